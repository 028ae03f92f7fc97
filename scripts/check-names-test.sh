#!/usr/bin/env bash
# Checks the naming check (.clang-tidy) on a small unity batch: every name that breaks the convention
# must be reported, from the included file as from the batch itself (the build's files reach
# clang-tidy only as included files), and every lawful spelling and listed exception must pass.
# check-names.sh runs this first, so CI runs it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"

# Names after "bad:" must be reported, names after "good:" must not.
cat >"$work/src/names.cpp" <<'EOF'
#include <string_view>

namespace fixture {

inline constexpr int UNLISTED_CONSTANT = 1;                      // bad: UNLISTED_CONSTANT
inline constexpr int lower_constant = 2;                         // bad: lower_constant
inline constexpr int kGoodConstant = 3;                          // good: kGoodConstant
inline constexpr std::string_view ROOT_PATH = "/root";           // good: ROOT_PATH
template <class T>
constexpr bool is_thing = sizeof(T) > 0;                         // good: is_thing
int BadVariable = 0;                                             // bad: BadVariable

struct bad_type {};                                              // bad: bad_type
enum class Colour { RED, dark_blue };                            // bad: dark_blue
void BadFunction();                                              // bad: BadFunction

struct Record {
    static constexpr std::string_view object_type = "Record";    // good: object_type
    static constexpr int UPPER_MEMBER = 4;                       // bad: UPPER_MEMBER
    static constexpr int kLimit = 5;                             // good: kLimit
    using value_type = int;                                      // good: value_type
    int field_name = 0;                                          // good: field_name
};

class Holder {
  public:
    int value() const { return count_ + Count; }                 // good: value
  protected:
    int fixture_member = 0;                                      // good: fixture_member
  private:
    int count_ = 0;                                              // good: count_
    int Count = 0;                                               // bad: Count
};

inline int local_names() {
    constexpr int kChunk = 2;                                    // good: kChunk
    constexpr int LOCAL_UPPER = 3;                               // bad: LOCAL_UPPER
    const int local_value = 4;                                   // good: local_value
    return kChunk + LOCAL_UPPER + local_value;
}

// NOLINTBEGIN(readability-identifier-naming)
struct Settings {
    int DATABASE_URL = 0;                                        // good: DATABASE_URL
};
// NOLINTEND(readability-identifier-naming)

}  // namespace fixture
EOF
# As CMake writes a unity batch, in the build folder outside the sources, with a name of its own to
# show the finding comes from the included file.
sed 's/UNLISTED_CONSTANT/BATCH_CONSTANT/; s/namespace fixture/namespace batch_fixture/' "$work/src/names.cpp" >"$work/src/batch_names.cpp"
mkdir -p "$work/build"
printf '#include "%s"\n#include "%s"\n' "$work/src/names.cpp" "$work/src/batch_names.cpp" >"$work/build/unity_0_cxx.cxx"

# Both checkers: clang-tidy (the benchmarks) and the compiler plugin (everything the gate compiles),
# which finds the rules as the gate's compile does, in the .clang-tidy above the file.
cp "$root/.clang-tidy" "$work/.clang-tidy"
plugin=$(bash "$root/scripts/names-plugin.sh")
status=0
for checker in clang-tidy plugin; do
    if [ "$checker" = clang-tidy ]; then
        out=$(cd "$work" && clang-tidy-16 --config-file="$root/.clang-tidy" "$work/build/unity_0_cxx.cxx" -- -std=c++20 -xc++ 2>&1 || true)
    else
        out=$(cd "$work" && clang++-16 -std=c++20 -fsyntax-only -fplugin="$plugin" -Xclang -add-plugin \
            -Xclang drovanel-names "$work/build/unity_0_cxx.cxx" 2>&1 || true)
        if ! grep -q "break the naming convention" <<<"$out"; then
            echo "check-names-test: the plugin's findings do not fail the compile" >&2
            status=1
        fi
    fi
    reported=$(printf '%s\n' "$out" | sed -nE "s/.*invalid case style for [a-z ]+ '([^']+)'.*/\1/p" | sort -u)
    failed=0
    for name in $(sed -nE 's|.*// bad: ([A-Za-z_]+)$|\1|p' "$work/src/names.cpp") BATCH_CONSTANT; do
        if ! grep -qx "$name" <<<"$reported"; then
            echo "check-names-test ($checker): '$name' breaks the convention and was not reported" >&2
            failed=1
        fi
    done
    for name in $(sed -nE 's|.*// good: ([A-Za-z_]+)$|\1|p' "$work/src/names.cpp"); do
        if grep -qx "$name" <<<"$reported"; then
            echo "check-names-test ($checker): '$name' is lawful and was reported" >&2
            failed=1
        fi
    done
    if [ "$failed" -ne 0 ]; then
        printf '%s\n' "$out" | grep -E 'warning|error' >&2 || true
        status=1
    fi
done
exit "$status"

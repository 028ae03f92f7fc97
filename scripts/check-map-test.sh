#!/usr/bin/env bash
# Checks check-map.sh on a small tree of three libraries (low; high, of two folders, above it; top
# above both) and test support: the true map must pass, and each way of the map and the CMake files
# drifting apart must fail and say which library. check-map.sh runs this first, so CI runs it.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check-map.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree every case starts from. A comment and a non-drovanel library in the DEPS must not count;
# top's links go on over a second line.
base="$work/base"
mkdir -p "$base/src/low" "$base/src/high/a" "$base/src/high/b" "$base/src/top" "$base/src/test_support"
cat >"$base/src/low/CMakeLists.txt" <<'EOF'
drovanel_module(low DEPS fmt::fmt)
EOF
cat >"$base/src/high/CMakeLists.txt" <<'EOF'
drovanel_module(high FOLDERS a b
  DEPS drovanel_low CURL::libcurl  # drovanel_top would be a comment
  TEST_DEPS drovanel_test_environment)
EOF
cat >"$base/src/top/CMakeLists.txt" <<'EOF'
drovanel_module(top DEPS drovanel_high drovanel_low)
EOF
cat >"$base/src/test_support/CMakeLists.txt" <<'EOF'
add_library(drovanel_test_support STATIC files.cpp)
EOF
cat >"$base/ARCHITECTURE.md" <<'EOF'
# Architecture

From the bottom up (each line names the libraries it links directly):

```
low          low
high         high/a high/b          <- low
top          top                    <- high
                                       low
```

Below the table a line may say low <- top without counting.
EOF

failures=0
fail() {
    echo "check-map-test: $*"
    failures=$((failures + 1))
}

out=$(bash "$check" "$base" 2>&1) || fail "the true map fails: $out"

# Each case edits one file of the base tree with sed; the check must fail and say what is expected.
# what goes wrong | file | sed script | what the check must say
cases='
a library has no line|ARCHITECTURE.md|/^top /,/^ *low$/d|top: missing from the table
a line names no library|ARCHITECTURE.md|/^top /i ghost        ghost                  <- low|ghost: in the table, but no CMakeLists.txt defines it
a link missing from the list|ARCHITECTURE.md|/^ *low$/d|top: links low, which its "<-" list leaves out
a link too many in the list|ARCHITECTURE.md|s/<- low$/<- low top/|high: its "<-" list names top, not in its DEPS
a link dropped from the DEPS|src/high/CMakeLists.txt|s/DEPS drovanel_low/DEPS/|high: its "<-" list names low, not in its DEPS
a link added to the DEPS|src/low/CMakeLists.txt|s/fmt::fmt/fmt::fmt drovanel_top/|low: links top, which its "<-" list leaves out
a folder missing from its line|ARCHITECTURE.md|s#high/a high/b#high/a       #|high: its folder high/b is not on its line
a folder on the wrong line|ARCHITECTURE.md|s#^low          low#low          low high/a#|low: its line names high/a, a folder of high
a line below one it links|ARCHITECTURE.md|/^high /{h;d};/^ *low$/G|top: links high, which the table lists after it
a library on two lines|ARCHITECTURE.md|/^low /p|low: the table has two lines for it
no table|ARCHITECTURE.md|s/From the bottom up/From the top down/|no table after "From the bottom up"
'
n=0
while IFS='|' read -r what file script expected; do
    [ -n "$what" ] || continue
    n=$((n + 1))
    tree="$work/case$n"
    cp -r "$base" "$tree"
    sed -i -e "$script" "$tree/$file"
    if cmp -s "$base/$file" "$tree/$file"; then
        fail "$what: the edit '$script' changed nothing in $file"
    elif out=$(bash "$check" "$tree" 2>&1); then
        fail "$what: the check passes"
    elif ! grep -qF -- "$expected" <<<"$out"; then
        fail "$what: the check does not say '$expected'; it said: $out"
    fi
done <<<"$cases"

if [ "$failures" -ne 0 ]; then
    echo "check-map-test: $failures case(s) wrong"
    exit 1
fi

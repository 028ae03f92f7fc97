#!/usr/bin/env bash
# Checks check-layers.sh on a small tree of two libraries (low, and high above it) and test support:
# each way of reaching upward or into test support must fail and name its file, and the lawful
# includes must pass. check-layers.sh runs this first, so CI runs it.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check-layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree every case starts from.
base="$work/base"
mkdir -p "$base/src/low/sub" "$base/src/high" "$base/src/test_support" "$base/src/core/one" "$base/src/core/two"
cat >"$base/src/low/CMakeLists.txt" <<'EOF'
drovanel_module(low DEPS fmt::fmt)  # drovanel_high would be a comment
EOF
cat >"$base/src/high/CMakeLists.txt" <<'EOF'
drovanel_module(high
  DEPS drovanel_low)
EOF
cat >"$base/src/core/CMakeLists.txt" <<'EOF'
drovanel_module(pair FOLDERS one two DEPS drovanel_low)
EOF
cat >"$base/src/test_support/CMakeLists.txt" <<'EOF'
add_library(drovanel_test_support STATIC files.cpp)
EOF
echo '#pragma once' >"$base/src/low/l.hpp"
echo '#pragma once' >"$base/src/low/sub/s.hpp"
echo '#pragma once' >"$base/src/high/h.hpp"
echo '#pragma once' >"$base/src/test_support/t.hpp"
printf '#include "high/h.hpp"\n#include "low/l.hpp"\n' >"$base/src/test_support/files.cpp"
cat >"$base/src/high/h.cpp" <<'EOF'
#include <vector>
#include <fmt/format.h>
#include <low/l.hpp>
#include "../low/sub/s.hpp"
#include "h.hpp"
#include "config/build_info.hpp"
EOF
cat >"$base/src/low/sub/s.cpp" <<'EOF'
#include "s.hpp"
#include "../l.hpp"
EOF
printf '#include "test_support/t.hpp"\n#include "low/l.hpp"\n' >"$base/src/low/l_test.cpp"
printf '#include "core/one/a.hpp"\n' >"$base/src/core/two/b.hpp"
echo '#pragma once' >"$base/src/core/one/a.hpp"

failures=0
fail() {
    echo "check-layers-test: $*"
    failures=$((failures + 1))
}

out=$(bash "$check" "$base" 2>&1) || fail "the lawful tree fails: $out"

# Every wrong include at once, each in a file of its own: the check must name each.
# file (under src/) | its content | what the check must say on a line of that file
cases='
low/a1.cpp|#include <high/h.hpp>|low includes high/h.hpp of high
low/sub/a2.cpp|#include "../../high/h.hpp"|low includes high/h.hpp of high
low/a3.cpp|#include "../high/h.hpp"|low includes high/h.hpp of high
low/a4.cpp|#  include "high/h.hpp"|low includes high/h.hpp of high
low/a5.cpp|  # include "high/h.hpp"|low includes high/h.hpp of high
low/a6.cpp|#include<high/h.hpp>|low includes high/h.hpp of high
low/a7.cxx|#include "high/h.hpp"|low includes high/h.hpp of high
low/a8.h|#include "high/h.hpp"|low includes high/h.hpp of high
low/a9.hpp|#include "./../high/h.hpp"|low includes high/h.hpp of high
low/a10.hpp|#include <../src/high/h.hpp>|low includes high/h.hpp of high
low/a11.hpp|#include "test_support/t.hpp"|test support, which only test files
high/a12_fake.hpp|#include <test_support/t.hpp>|test support, which only test files
low/a13_test.cpp|#include "high/h.hpp"|low includes high/h.hpp of high
stray/a14.cpp|#include "low/l.hpp"|in no library
low/a15.cpp|#include "stray/x.hpp"|which is in no library
core/one/a16.hpp|#include "core/two/b.hpp"|loop of core/one
'
tree="$work/wrong"
cp -r "$base" "$tree"
mkdir -p "$tree/src/stray"
echo '#pragma once' >"$tree/src/stray/x.hpp"
while IFS='|' read -r file content expected; do
    [ -n "$file" ] || continue
    mkdir -p "$tree/src/$(dirname "$file")"
    printf '%s\n' "$content" >>"$tree/src/$file"
done <<<"$cases"

if out=$(bash "$check" "$tree" 2>&1); then
    fail "a tree with every wrong include passes"
fi
while IFS='|' read -r file content expected; do
    [ -n "$file" ] || continue
    if [[ $expected == "loop of "* ]]; then  # a loop is told as its folders, one a line
        grep -qx -- "${expected#loop of }" <<<"$out" || fail "$file with '$content' makes no loop of ${expected#loop of }"
    else
        grep -F -- "src/$file:" <<<"$out" | grep -qF -- "$expected" ||
            fail "$file with '$content' is not reported as '$expected'"
    fi
done <<<"$cases"

# A library that links the maintainers' library.
linked="$work/linked"
cp -r "$base" "$linked"
echo 'drovanel_module(high DEPS drovanel_low drovanel_maint)' >"$linked/src/high/CMakeLists.txt"
if out=$(bash "$check" "$linked" 2>&1) || ! grep -qF "drovanel_high links drovanel_maint" <<<"$out"; then
    fail "a library linking drovanel_maint is not reported: $out"
fi

if [ "$failures" -ne 0 ]; then
    printf 'check-layers-test: %s case(s) wrong; the check said:\n%s\n' "$failures" "$out"
    exit 1
fi

#!/usr/bin/env bash
# Fails when a name breaks the naming convention (ARCHITECTURE.md; clang-tidy's identifier-naming
# check, configured with its exceptions in .clang-tidy). Every file the build compiles is checked,
# with every header of this repository it includes: the libraries, the tests, the benchmarks and the
# fuzz targets. clang-tidy reads the unity batches, so each file is parsed once, as the build does.
#
# usage: check-names.sh [BUILD]   (BUILD: where to configure the tree it reads, build/tidy by default;
#                                  JOBS=2 clang-tidy processes side by side)
set -euo pipefail
cd "$(dirname "$0")/.."
# First, that the configuration still tells every kind of name apart.
bash scripts/check-names-test.sh
build=${1:-build/tidy}
jobs=${JOBS:-2}

# The gate's configuration (the fuzz targets) with the benchmarks added, in unity batches of 16
# rather than the build's 8 and 4 (parsing needs little memory, and fewer batches parse the headers
# fewer times: an eighth less time), without precompiled headers (clang-tidy reports nothing declared
# in one); configured only, never built.
cmake --preset asan -B "$build" -DDROVANEL_BENCHMARKS=ON -DDROVANEL_MEMORY_SIZED_BATCHES=OFF \
    -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 -DDROVANEL_PCH=OFF >/dev/null

log=$build/check-names.log
status=0
run-clang-tidy-16 -p "$build" -j "$jobs" -quiet >"$log" 2>&1 || status=$?
# A header's finding is reported by every batch that includes it: each once.
grep -E '^/.*: (warning|error): ' "$log" | sed 's/,-warnings-as-errors\]/]/; s/: error: /: warning: /' |
    LC_ALL=C sort -u >"$build/check-names.found" || true
if [ -s "$build/check-names.found" ]; then
    cat "$build/check-names.found"
    echo "check-names: $(wc -l <"$build/check-names.found") names break the convention (.clang-tidy, ARCHITECTURE.md)" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    tail -50 "$log"
    echo "check-names: clang-tidy failed ($log)" >&2
    exit 1
fi

#!/usr/bin/env bash
# Fails when a name breaks the naming convention (ARCHITECTURE.md; clang-tidy's identifier-naming
# check, configured with its exceptions in .clang-tidy) in the benchmarks: the one part of the tree
# the gate's build does not compile. The gate checks every file it compiles inside the compile
# (tools/names-plugin), with the same rules. clang-tidy reads the benchmarks' unity batches, so each
# file is parsed once, with every header of this repository it includes.
#
# usage: check-names.sh [BUILD]   (BUILD: where to configure the tree it reads, build/tidy by default;
#                                  JOBS=2 clang-tidy processes side by side)
set -euo pipefail
cd "$(dirname "$0")/.."
# First, that the configuration and the plugin still tell every kind of name apart.
bash scripts/check-names-test.sh
build=${1:-build/tidy}
jobs=${JOBS:-2}

# The gate's configuration with the benchmarks added, without precompiled headers (clang-tidy
# reports nothing declared in one); configured only, never built.
cmake --preset asan -B "$build" -DDROVANEL_BENCHMARKS=ON -DDROVANEL_PCH=OFF -DDROVANEL_NAMES_PLUGIN= >/dev/null

log=$build/check-names.log
status=0
run-clang-tidy-16 -p "$build" -j "$jobs" -quiet '/bench/CMakeFiles/' >"$log" 2>&1 || status=$?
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

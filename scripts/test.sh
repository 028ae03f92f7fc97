#!/usr/bin/env bash
# Installs what is missing, configures and builds incrementally, then runs every test.
#   PRESET   CMake preset to build with (default: dev; CI uses ci, asan and tsan)
#   TARGETS  what to build (default: everything), e.g. TARGETS="runtime_tests runtime_itests"
#   Extra arguments go to ctest, e.g. `scripts/test.sh -L unit -R Ids`.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-dev}

bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
# shellcheck disable=SC2086 # TARGETS is a list
cmake --build "build/$preset" ${TARGETS:+--target $TARGETS}
ctest --test-dir "build/$preset" --output-on-failure --no-tests=error -j "$(nproc)" "$@"

#!/usr/bin/env bash
# Installs what is missing, configures and builds incrementally, then runs the program.
#   PRESET   CMake preset to build with (default: release)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-release}

bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset"
# The server does not exist yet: building the libraries and benchmarks is all there is to run.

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

# The integration tests' Docker engine: kept when already running, else started and stopped at exit.
# Under CI=true an engine that does not start fails the run (the tests needing it fail too).
if ! bash scripts/docker-engine.sh status; then trap 'bash scripts/docker-engine.sh stop' EXIT; fi
if docker_env=$(bash scripts/docker-engine.sh start); then
  eval "$docker_env"
elif [ "${CI:-}" = true ]; then
  exit 1
else
  echo "test.sh: no Docker engine; the tests that need it are skipped" >&2
fi
ctest --test-dir "build/$preset" --output-on-failure --no-tests=error -j "$(nproc)" "$@"

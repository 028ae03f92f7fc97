#!/usr/bin/env bash
# Installs what is missing, configures and builds incrementally, then runs every test.
#   PRESET   CMake preset to build with (default: dev; CI uses asan and tsan)
#   TARGETS  what to build (default: everything), e.g. TARGETS="runtime_tests runtime_itests"
#   BUILT    set to 1 when the build folder is up to date: no configure, no build (CI builds other
#            targets in it meanwhile, and two builds must not share a folder)
#   Extra arguments go to ctest, e.g. `scripts/test.sh -L unit -R Ids`.
# ctest runs each unit-test program whole and each integration program one suite at a time; with -R
# it runs one test per entry, so that `-R Suite.Case` picks one (DROVANEL_TEST_ENTRIES overrides:
# program, suite or case). Per-test results land in build/<preset>/test-results/*.xml.
# A throwaway PostgreSQL cluster runs for the tests (its URL in DROVANEL_TEST_POSTGRES_URL); under
# CI=true a cluster that does not start fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-dev}

bash scripts/install-deps.sh
if [ "${BUILT:-}" != 1 ]; then
  cmake --preset "$preset" >/dev/null
  # shellcheck disable=SC2086 # TARGETS is a list
  cmake --build "build/$preset" ${TARGETS:+--target $TARGETS}
fi

# Stopped at exit: the PostgreSQL cluster, and the Docker engine when this run started it.
pg_dir=$(mktemp -d -t drovanel-pg.XXXXXX)
is_docker_ours=false
cleanup() {
  bash scripts/pg-cluster.sh stop "$pg_dir"
  if [ "$is_docker_ours" = true ]; then bash scripts/docker-engine.sh stop; fi
}
trap cleanup EXIT

if url=$(bash scripts/pg-cluster.sh start "$pg_dir"); then
  export DROVANEL_TEST_POSTGRES_URL=$url
elif [ "${CI:-}" = true ]; then
  exit 1
else
  echo "test.sh: no PostgreSQL cluster; the PostgreSQL cases are skipped" >&2
fi

# The integration tests' Docker engine: kept when already running, else started here.
# Under CI=true an engine that does not start fails the run (the tests needing it fail too).
if ! bash scripts/docker-engine.sh status; then is_docker_ours=true; fi
if docker_env=$(bash scripts/docker-engine.sh start); then
  eval "$docker_env"
elif [ "${CI:-}" = true ]; then
  exit 1
else
  echo "test.sh: no Docker engine; the tests that need it are skipped" >&2
fi

if [ -z "${DROVANEL_TEST_ENTRIES:-}" ]; then
  for argument in "$@"; do
    case $argument in -R | --tests-regex | -R*) export DROVANEL_TEST_ENTRIES=case ;; esac
  done
fi
rm -rf "build/$preset/test-results"
ctest --test-dir "build/$preset" --output-on-failure --no-tests=error -j "${TEST_JOBS:-$(nproc)}" "$@"

#!/usr/bin/env bash
# Installs what is missing, configures and builds incrementally, then runs every test.
#   PRESET   CMake preset to build with (default: dev; CI uses ci and asan)
#   Extra arguments go to ctest, e.g. `scripts/test.sh -L unit -R Ids`.
# A throwaway PostgreSQL cluster runs for the tests (its URL in DROVANEL_TEST_POSTGRES_URL); under
# CI=true a cluster that does not start fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-dev}

bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset"

pg_dir=$(mktemp -d -t drovanel-pg.XXXXXX)
trap 'bash scripts/pg-cluster.sh stop "$pg_dir"' EXIT
if url=$(bash scripts/pg-cluster.sh start "$pg_dir"); then
  export DROVANEL_TEST_POSTGRES_URL=$url
elif [ "${CI:-}" = true ]; then
  exit 1
else
  echo "test: no PostgreSQL cluster; the PostgreSQL cases will be skipped" >&2
fi

ctest --test-dir "build/$preset" --output-on-failure --no-tests=error -j "$(nproc)" "$@"

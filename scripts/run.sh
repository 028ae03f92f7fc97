#!/usr/bin/env bash
# Installs what is missing, builds the program, prepares once what a task needs on the Docker engine
# (scripts/prepare-task-images.sh), then runs the program with the arguments given: by default the
# server on 127.0.0.1:5050, on the SQLite database in the data folder, until Ctrl-C.
#   PRESET   CMake preset to build with (default: release)
#   bash scripts/run.sh --no-open-browser --port 6000 ~/code/my-project
# With --dev first, it builds and runs the maintainers' program `drovanel_dev` instead, in this
# repository, with the arguments that follow (nothing is prepared on the Docker engine):
#   bash scripts/run.sh --dev generate-changelog 1.2.0 1.2.1 -f markdown -n ''
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-release}
step() { echo "== $*" >&2; }

if [ "${1:-}" = "--dev" ]; then
  shift
  step "building drovanel_dev"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" --target drovanel_dev
  exec "build/$preset/src/cli/maint/drovanel_dev" "$@"
fi

step "installing what is missing"
bash scripts/install-deps.sh
step "building Drovanel"
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" --target drovanel drovanel_dev
step "preparing what a task needs"
variables=$(bash scripts/prepare-task-images.sh "build/$preset/src/cli/maint/drovanel_dev")
while IFS= read -r variable; do
  if [ -n "$variable" ]; then export "${variable?}"; fi
done <<<"$variables"
# The build copies the local control plane's tag file into its resources.
cmake --build "build/$preset" --target drovanel >/dev/null
step "starting Drovanel"
exec "build/$preset/src/cli/drovanel" "$@"

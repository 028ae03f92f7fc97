#!/usr/bin/env bash
# Installs what is missing, configures and builds the program incrementally, then runs it with the
# arguments given: by default the server on 127.0.0.1:5050, on the SQLite database in the data
# folder, until Ctrl-C.
#   PRESET   CMake preset to build with (default: release)
#   bash scripts/run.sh --no-open-browser --port 6000 ~/code/my-project
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-release}

bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" --target drovanel
exec "build/$preset/src/cli/drovanel" "$@"

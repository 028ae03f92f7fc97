#!/usr/bin/env bash
# The OpenAPI validator the schema export's test runs on the exported document: @redocly/cli,
# pinned with its integrity hashes in tools/redocly. `install` or `path` (scripts/pinned-npm.sh).
# In the folder: bin/redocly (its command line, run as `redocly lint <file>`).
set -euo pipefail

name=redocly
source "$(dirname "$0")/pinned-npm.sh"

is_installed() { [ -x "$dir/bin/redocly" ]; }

finish_install() {
  local work=$1
  mkdir -p "$work/bin"
  ln -s ../node_modules/@redocly/cli/bin/cli.js "$work/bin/redocly"
  [ -x "$work/bin/redocly" ] || {
    echo "redocly: the package holds no command line" >&2
    exit 1
  }
}

pinned_npm_main "$@"

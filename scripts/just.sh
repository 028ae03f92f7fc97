#!/usr/bin/env bash
# The `just` command runner (npm `rust-just`, pinned with its integrity hashes in tools/just; Debian 12
# has no `just`): `install` or `path` (scripts/pinned-npm.sh). The release program runs `just refresh
# pkg`; its tests put bin/ of this folder first on the PATH.
#
# In the folder: bin/just, the native binary of the platform's package (not the package's node shim).
set -euo pipefail

name=just
source "$(dirname "$0")/pinned-npm.sh"

is_installed() { [ -x "$dir/bin/just" ]; }

finish_install() {
  local work=$1 binary
  binary=$(find "$work/node_modules" -path '*/rust-just-*/bin/just' -type f | head -n 1)
  [ -n "$binary" ] || {
    echo "just: no platform package of rust-just for $(uname -sm)" >&2
    exit 1
  }
  mkdir -p "$work/bin"
  ln -s "../${binary#"$work/"}" "$work/bin/just.link"
  mv "$work/bin/just.link" "$work/bin/just"
  "$work/bin/just" --version >/dev/null
}

pinned_npm_main "$@"

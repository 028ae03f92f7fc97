#!/usr/bin/env bash
# The S3-compatible object store the maintainer command line's tests publish image tarballs to
# (s3rver, pinned with its integrity hashes in tools/s3rver): `install` or `path`
# (scripts/pinned-npm.sh). Object storage has no lighter real server on Debian.
#
# In the folder: bin/s3rver (its command line; the tests start it on 127.0.0.1 only).
set -euo pipefail

name=s3rver
source "$(dirname "$0")/pinned-npm.sh"

is_installed() { [ -x "$dir/bin/s3rver" ]; }

finish_install() {
  local work=$1
  mkdir -p "$work/bin"
  ln -s ../node_modules/s3rver/bin/s3rver.js "$work/bin/s3rver"
  [ -x "$work/bin/s3rver" ] || {
    echo "s3rver: the package holds no command line" >&2
    exit 1
  }
}

pinned_npm_main "$@"

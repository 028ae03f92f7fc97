#!/usr/bin/env bash
# The browser test's driver: playwright-core, pinned with its integrity hash in tools/browser-test,
# which drives Debian's Chromium (/usr/bin/chromium; its own browser download is never run).
# `install` or `path` (scripts/pinned-npm.sh). In the folder: node_modules/playwright-core, which a
# test's script loads by that path.
set -euo pipefail
name=browser-test
source "$(dirname "$0")/pinned-npm.sh"

is_installed() { [ -f "$dir/node_modules/playwright-core/package.json" ]; }
finish_install() { :; }

pinned_npm_main "$@"

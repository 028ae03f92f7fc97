#!/usr/bin/env bash
# The agent programs the tests run inside containers, pinned with their integrity hashes in
# tools/agent-clis (npm verifies every package against the lock file). Installed once per lock file
# into a cache folder of this machine, never run on the host by the scripts: `install` or `path`
# (scripts/pinned-npm.sh).
#
# In the folder: bin/claude (Claude Code's native program for linux-x64) and bin/codex (the Codex CLI's
# static program for linux-x64).
set -euo pipefail

name=agent-clis
source "$(dirname "$0")/pinned-npm.sh"

is_installed() { [ -x "$dir/bin/claude" ] && [ -x "$dir/bin/codex" ]; }

finish_install() {
  local work=$1
  mkdir -p "$work/bin"
  ln -s ../node_modules/@anthropic-ai/claude-code-linux-x64/claude "$work/bin/claude"
  [ -x "$work/bin/claude" ] || {
    echo "agent-clis: the Claude Code package holds no linux-x64 program" >&2
    exit 1
  }
  ln -s ../node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex "$work/bin/codex"
  [ -x "$work/bin/codex" ] || {
    echo "agent-clis: the Codex package holds no linux-x64 program" >&2
    exit 1
  }
}

pinned_npm_main "$@"

#!/usr/bin/env bash
# The agent programs the tests run inside containers, pinned with their integrity hashes in
# tools/agent-clis (npm verifies every package against the lock file). Installed once per lock file
# into a cache folder of this machine, never run on the host by the scripts.
#
#   scripts/agent-clis.sh install    install when missing; print the folder
#   scripts/agent-clis.sh path       print the folder, or fail when it is not installed
#
# In the folder: bin/claude (Claude Code's native program for linux-x64) and bin/codex (the Codex CLI's
# static program for linux-x64).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)
recipe=$repo/tools/agent-clis
hash=$(cat "$recipe/package.json" "$recipe/package-lock.json" | sha256sum | cut -c1-16)
cache=${DROVANEL_AGENT_CLIS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/drovanel/agent-clis}
dir=$cache/$hash

is_installed() { [ -x "$dir/bin/claude" ] && [ -x "$dir/bin/codex" ]; }

case ${1:-} in
  path)
    is_installed || {
      echo "agent-clis: not installed (run scripts/install-deps.sh or scripts/agent-clis.sh install)" >&2
      exit 1
    }
    ;;
  install)
    if ! is_installed; then
      command -v npm >/dev/null || {
        echo "agent-clis: npm is missing (scripts/install-deps.sh installs it)" >&2
        exit 1
      }
      mkdir -p "$cache"
      work=$(mktemp -d "$cache/.install.XXXXXX")
      trap 'rm -rf "$work"' EXIT
      cp "$recipe/package.json" "$recipe/package-lock.json" "$work/"
      # No install scripts: the native program is taken from its platform package as it is.
      (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2)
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
      rm -rf "$dir"
      mv "$work" "$dir"
      trap - EXIT
      # Folders of earlier lock files are of no more use.
      find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$hash" ! -name '.install.*' -exec rm -rf {} +
    fi
    ;;
  *)
    echo "usage: agent-clis.sh install|path" >&2
    exit 2
    ;;
esac
echo "$dir"

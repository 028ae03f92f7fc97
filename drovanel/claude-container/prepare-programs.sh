#!/usr/bin/env bash
# The programs Dockerfile.base_nix copies into /telvo/bin but cannot build itself (its base has no
# compiler and no registry access): the terminal server and the model proxy, built here statically,
# and the pinned agent programs (scripts/agent-clis.sh, checked against their lock file's integrity
# hashes).
#
#   bash drovanel/claude-container/prepare-programs.sh OUT_DIR     run from the repository's root
set -euo pipefail
out=${1:?usage: prepare-programs.sh OUT_DIR}
repo=$(pwd)
mkdir -p "$out"

# Ours, each a CMake project of its own: the terminal server and the model proxy.
source "$repo/scripts/lib/build-tool.sh"
for program in ttyd model-proxy; do build_tool "$repo" "$program" "$out/$program"; done

bash "$repo/scripts/agent-clis.sh" install >&2
agents=$(bash "$repo/scripts/agent-clis.sh" path)
for program in claude codex; do
  install -m 755 "$agents/bin/$program" "$out/$program"
done

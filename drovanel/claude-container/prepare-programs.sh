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

# Ours, each a CMake project of its own: the terminal server and the model proxy. The terminal
# server's folder and arguments are those of scripts/docker-test-image.sh, which builds it too: one
# at a time, as both may run together.
for program in ttyd model-proxy; do
  build=$repo/build/control-plane-$program
  mkdir -p "$build"
  (
    flock 8
    cmake -S "$repo/tools/$program" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_COMPILER=clang++-16 -DTTYD_STATIC=ON --no-warn-unused-cli >/dev/null
    cmake --build "$build" >/dev/null
    install -m 755 "$build/$program" "$out/$program"
  ) 8>"$build/.lock"
done

bash "$repo/scripts/agent-clis.sh" install >&2
agents=$(bash "$repo/scripts/agent-clis.sh" path)
for program in claude codex; do
  install -m 755 "$agents/bin/$program" "$out/$program"
done

#!/usr/bin/env bash
# Prepares what a task needs on the Docker engine (the one DOCKER_HOST names, else the default socket),
# once: the control plane built from this repository (drovanel_dev build-control-plane-locally, again
# when its recipe changed) and the default development container (built here when its published image
# is not on the engine). Progress goes to standard error; standard output gets the variables the
# program is to run with (VAR=value lines).
#
#   bash scripts/prepare-task-images.sh DROVANEL_DEV
#   DROVANEL_IMAGE_BASE=host   take the images' base from this machine's packages without asking a
#                              registry (where none answers it comes to that anyway)
set -euo pipefail
cd "$(dirname "$0")/.."
drovanel_dev=${1:?usage: prepare-task-images.sh DROVANEL_DEV}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/drovanel/images
say() { echo "prepare: $*" >&2; }

if ! docker info >/dev/null 2>&1; then
  say "no Docker engine answers (DOCKER_HOST=${DOCKER_HOST:-unset}); tasks need one."
  say "Start Docker (for example \`sudo systemctl start docker\`), or this repository's own engine with"
  say "\`bash scripts/docker-engine.sh start\` and the variables it prints, then run this again."
  say "Serving without it: tasks are refused until an engine answers."
  exit 0
fi

# The pinned Debian image the recipes name, or the same programs from this machine's packages.
recipe=drovanel/claude-container/Dockerfile.base_nix
pinned_base=$(sed -n 's/^ARG CONTROL_PLANE_BASE=//p' "$recipe")
base=
image_base() {
  [ -n "$base" ] && return 0
  if [ "${DROVANEL_IMAGE_BASE:-}" != host ]; then
    if docker image inspect "$pinned_base" >/dev/null 2>&1 ||
      timeout 120 docker pull -q "$pinned_base" >/dev/null 2>&1; then
      base=$pinned_base
      return 0
    fi
    say "no registry answers for $pinned_base: assembling the base from this machine's packages"
  fi
  base=$(bash scripts/control-plane-base.sh "$cache/base")
}

# The control plane: rebuilt when the local tag names no image on the engine, or when its recipe
# changed since the commit that tag names.
required=(drovanel/claude-container tools/agent-clis tools/model-proxy tools/ttyd)
tag_file=resources/primitives/hashes/control_plane_local_tag.txt
tag=$(cat "$tag_file" 2>/dev/null || true)
if [ -n "$tag" ] && docker image inspect "drovanelbase_nix:local_build_$tag" >/dev/null 2>&1 &&
  git diff --quiet "$tag" HEAD -- "${required[@]}" 2>/dev/null; then
  say "control plane ready (drovanelbase_nix:local_build_$tag)"
else
  image_base
  say "building the control plane (a few minutes, once)"
  started=$(date +%s)
  if ! CONTROL_PLANE_BASE=$base "$drovanel_dev" build-control-plane-locally >&2; then
    if [ -n "$tag" ] && docker image inspect "drovanelbase_nix:local_build_$tag" >/dev/null 2>&1; then
      say "the control plane could not be rebuilt: tasks keep the one built from $tag"
    else
      say "the control plane could not be built: tasks will fail until it is"
    fi
  else
    say "control plane built in $(($(date +%s) - started)) s"
  fi
fi

# The default development container: its published image when the engine has it, else one built
# from the shipped recipe (named by the recipe and its base, so that it is built once).
definition=src/providers/docker/default_devcontainer
published=$(sed -n 's/.*"image": *"\([^"]*\)".*/\1/p' "$definition/devcontainer.json")
if docker image inspect "$published" >/dev/null 2>&1; then
  say "default development container ready ($published)"
  exit 0
fi
image_base
local_image=drovanel-default-devcontainer:local_build_$({
  cat "$definition/Dockerfile"
  echo "$base"
} | sha256sum | cut -c1-16)
if ! docker image inspect "$local_image" >/dev/null 2>&1; then
  say "building the default development container"
  # Docker's classic builder (every engine has it): its deprecation notice only on a failure.
  if ! output=$(DOCKER_BUILDKIT=0 docker build -q --build-arg "DEFAULT_DEVCONTAINER_BASE=$base" \
    -t "$local_image" "$definition" 2>&1); then
    echo "$output" >&2
    say "the default development container could not be built: tasks without a definition of their own will fail"
    exit 0
  fi
fi
say "default development container ready ($local_image)"
echo "DEFAULT_DEVCONTAINER_IMAGE=$local_image"

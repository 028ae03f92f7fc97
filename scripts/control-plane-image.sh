#!/usr/bin/env bash
# The control plane built from this working tree's recipe (Dockerfile.base_nix, as
# `drovanel_dev build-control-plane-locally` builds it, without its clean-tree check and tag file) on
# the engine DOCKER_HOST points at, its base assembled from this host's packages: no registry is asked.
# The tests run it as a locally built control plane of this tag.
#
#   scripts/control-plane-image.sh CACHE_DIR    prints the tag ("test-<hash>"); the image is
#                                               drovanelbase_nix:local_build_<tag>
#
# The hash covers the recipe's folders and the base's tag; an image with it already there is reused.
set -euo pipefail

mkdir -p "${1:?usage: control-plane-image.sh CACHE_DIR}"
cache=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
context=drovanel/claude-container
repository=drovanelbase_nix
prefix=local_build_test-
log() { echo "control-plane-image: $*" >&2; }

base=$(bash scripts/control-plane-base.sh "$cache/base")
tag=test-$({
  echo "$base"
  cat "$0" "$context/prepare-programs.sh"
  find "$context" tools/agent-clis tools/model-proxy tools/ttyd -path "$context/build" -prune -o -type f -print |
    LC_ALL=C sort | xargs sha256sum
} | sha256sum | cut -c1-16)
image=$repository:local_build_$tag
if docker image inspect "$image" >/dev/null 2>&1; then
  echo "$tag"
  exit 0
fi

log "building $image"
started=$(date +%s)
bash "$context/prepare-programs.sh" "$context/build/programs"
# The classic builder (Debian's engine has no buildx); its deprecation notice only on a failure.
if ! output=$(DOCKER_BUILDKIT=0 docker build -q -f "$context/Dockerfile.base_nix" \
  --build-arg "CONTROL_PLANE_BASE=$base" --build-arg "_TELVO_BUILT_FROM_GIT_HASH=$tag" \
  -t "$image" "$context" 2>&1); then
  echo "$output" >&2
  exit 1
fi
# Earlier recipes' images are of no more use, nor the volumes filled from them.
docker image ls --format '{{.Repository}}:{{.Tag}}' "$repository" | grep "^$repository:$prefix" |
  grep -vxF "$image" | xargs -r docker image rm >/dev/null 2>&1 || true
docker volume ls -q | grep '^telvo_control_plane_test-' | grep -v "^telvo_control_plane_${tag}_" |
  xargs -r docker volume rm >/dev/null 2>&1 || true
log "built $image in $(($(date +%s) - started)) s ($(docker image inspect -f '{{.Size}}' "$image" |
  awk '{printf "%.0f MB", $1 / 1e6}'))"
echo "$tag"

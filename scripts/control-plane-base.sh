#!/usr/bin/env bash
# The control plane's base image where no registry answers: the Debian programs the control plane
# carries (and patchelf, which makes them run from /telvo in any container), assembled from this host's
# packages on the engine DOCKER_HOST points at. Dockerfile.base_nix takes it as CONTROL_PLANE_BASE.
#
#   scripts/control-plane-base.sh CACHE_DIR    prints the image's tag
#
# The tag is a hash of this recipe and the host's package versions; an image with it is reused.
set -euo pipefail

mkdir -p "${1:?usage: control-plane-base.sh CACHE_DIR}"
cache=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/host-rootfs.sh"
repository=drovanel-control-plane-base

# Whole packages' programs; sshd comes from Debian's openssh-server, and the pairing session's
# in-container watcher inotifywait from inotify-tools, both downloaded (the host lacks them). unison
# is the host's own package, so that both sides of the two-way sync run the same release.
rootfs_packages=(bash coreutils dash tar gzip grep sed findutils diffutils procps git rsync tmux nginx
  hostname debianutils openssh-client patchelf unison-2.52)
rootfs_programs=(/usr/bin/setpriv /usr/bin/flock /usr/bin/getopt /usr/bin/getent /usr/bin/tini-static)
# The C library whole: programs a container brings along (the agents') load more of it than ours do.
rootfs_whole_packages=(libc6)
rootfs_folders=(/usr/lib/git-core /usr/share/git-core/templates /usr/share/terminfo /lib/terminfo
  /usr/lib/locale/C.utf8)
debs=$cache/debs
rootfs_fetch_deb "$debs" openssh-server
rootfs_fetch_deb "$debs" inotify-tools

tag=$repository:$({
  cat "$0" "$here/lib/host-rootfs.sh"
  rootfs_hash
  printf '%s\n' "$debs"/*.deb | sed 's|.*/||'
} | sha256sum | cut -c1-16)
if docker image inspect "$tag" >/dev/null 2>&1; then
  echo "$tag"
  exit 0
fi

echo "control-plane-base: assembling $tag from this host's packages" >&2
stage=$cache/stage
rm -rf "$stage"
# git-core's helpers load libraries (curl's) that no program above does.
rootfs_stage "$stage" "$debs" /usr/lib/git-core
mkdir -p "$stage"/{etc,root,tmp,var/tmp,dev,proc,sys}
chmod 1777 "$stage/tmp" "$stage/var/tmp"
printf 'root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$stage/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$stage/etc/group"
cp /etc/os-release "$stage/etc/os-release" 2>/dev/null || true
tar -C "$stage" --numeric-owner -cf - . | docker import \
  --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
  --change 'ENV LANG=C.UTF-8' \
  - "$tag" >/dev/null
rm -rf "$stage"
# Images of earlier recipes are of no more use.
docker image ls --format '{{.Repository}}:{{.Tag}}' "$repository" | grep -vxF "$tag" |
  xargs -r docker image rm >/dev/null 2>&1 || true
echo "$tag"

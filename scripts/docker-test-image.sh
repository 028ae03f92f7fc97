#!/usr/bin/env bash
# Makes the test base image on the engine DOCKER_HOST points at, without any registry: the host's own
# programs and the libraries they load, sshd out of Debian's openssh-server package (downloaded and
# unpacked, never installed), a container user, /code, an sshd configuration and tini as PID 1 (a
# plain `sleep` as PID 1 ignores SIGTERM and `docker stop` would wait its full 10 s). For the agents'
# terminal: the host's nginx and tmux, our terminal server (tools/ttyd, built with CMake, statically,
# in the build folder prepare-programs.sh uses), and the user's shell script
# /telvo_addons/bash_with_user_env.sh. The root file system comes from lib/host-rootfs.sh.
#
#   scripts/docker-test-image.sh CACHE_DIR    prints the base image's tag, then the agents' image's
#
# The tag is a hash of this recipe: this file, lib/host-rootfs.sh, the terminal server's sources, the
# versions of the host packages copied in and the downloaded packages. An image with that tag already
# there is reused as it is.
set -euo pipefail

mkdir -p "${1:?usage: docker-test-image.sh CACHE_DIR}"
cache=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/lib/host-rootfs.sh"
ttyd_sources=$repo/tools/ttyd
repository=drovanel-test-base
user=drovanel
uid=1000
ssh_port=2222

# Whole packages' programs; sshd comes from Debian's openssh-server, downloaded (the host lacks it).
rootfs_packages=(bash coreutils dash tar gzip grep sed findutils diffutils procps git rsync tmux hostname
  debianutils nginx)
# Single programs of packages too large to take whole (tini-static is static: nothing to resolve).
rootfs_programs=(/usr/bin/setpriv /usr/bin/flock /usr/bin/getopt /usr/bin/getent /usr/bin/tini-static)
# Data folders the programs need besides their libraries.
rootfs_folders=(/usr/lib/git-core /usr/share/git-core/templates /usr/share/terminfo /lib/terminfo
  /usr/lib/locale/C.utf8)

log() { echo "docker-test-image: $*" >&2; }

# The agent programs the tests run (scripts/agent-clis.sh) go into a second image on top of the base
# one, on the search path as /usr/local/bin/<name>: hundreds of megabytes that only the agents' tests
# need, kept out of the images every other test saves, loads and commits.
agents=$(bash "$(dirname "$0")/agent-clis.sh" path)
agent_programs=(claude codex)
agents_repository=drovanel-test-agents

debs=$cache/debs
# A fetch cut short leaves a package without its libraries: start over until one completes.
if [ ! -e "$debs/.complete" ]; then
  rm -rf "$debs"
  rootfs_fetch_deb "$debs" openssh-server
  : >"$debs/.complete"
fi

recipe_hash=$({
  cat "$0" "$repo/scripts/lib/host-rootfs.sh" "$repo/scripts/lib/build-tool.sh" "$ttyd_sources"/*
  rootfs_hash
  # The packages of rootfs_programs and of the terminal descriptions, which rootfs_hash only names.
  dpkg-query -W util-linux tini ncurses-base
  printf '%s\n' "$debs"/*.deb | sed 's|.*/||'
} | sha256sum | cut -c1-16)
tag=$repository:$recipe_hash
agents_tag=$agents_repository:$(printf '%s %s' "$tag" "$(basename "$agents")" | sha256sum | cut -c1-16)

# The agents' image: the base image and the agent programs.
make_agents_image() {
  docker image inspect "$agents_tag" >/dev/null 2>&1 && return 0
  local container program
  container=$(docker create "$tag")
  for program in "${agent_programs[@]}"; do
    docker cp -L "$agents/bin/$program" "$container:/usr/local/bin/$program" >/dev/null
  done
  docker commit "$container" "$agents_tag" >/dev/null
  docker rm "$container" >/dev/null
  docker image ls --format '{{.Repository}}:{{.Tag}}' "$agents_repository" | grep -vxF "$agents_tag" |
    xargs -r docker image rm >/dev/null 2>&1 || true
}

if docker image inspect "$tag" >/dev/null 2>&1; then
  make_agents_image
  printf '%s\n%s\n' "$tag" "$agents_tag"
  exit 0
fi

log "building $tag"
started=$(date +%s%N)
stage=$cache/stage
rm -rf "$stage"
# The agent programs' libraries (glibc's own) too, so that the agents' image adds only the programs;
# git-core's helpers load libraries (curl's) that no program above does.
rootfs_stage "$stage" "$debs" "${agent_programs[@]/#/$agents/bin/}" /usr/lib/git-core \
  "$debs/root/usr/sbin/sshd"
ln -sf tini-static "$stage/usr/bin/tini"
mkdir -p "$stage/usr/local/bin"
# Built where the control plane's preparation builds it too (scripts/lib/build-tool.sh).
source "$repo/scripts/lib/build-tool.sh"
build_tool "$repo" ttyd "$stage/usr/bin/ttyd"
# nginx's temporary folders lie below this one, which it does not make itself.
mkdir -p "$stage/var/lib/nginx"
# The user's shell in the terminal: the user's own search path back, then a login shell.
mkdir -p "$stage/telvo_addons"
cat >"$stage/telvo_addons/bash_with_user_env.sh" <<'SCRIPT'
#!/bin/bash
if [ -n "${_TELVO_USER_ORIGINAL_PATH:-}" ]; then export PATH=$_TELVO_USER_ORIGINAL_PATH; fi
exec bash --login
SCRIPT
chmod 755 "$stage/telvo_addons/bash_with_user_env.sh"

# Accounts, sshd and the container user's folders.
mkdir -p "$stage"/{etc/ssh,root,tmp,run/sshd,var/tmp,code,agent/data,home/$user/.ssh,dev,proc,sys}
chmod 1777 "$stage/tmp" "$stage/var/tmp"
chmod 700 "$stage/root" "$stage/home/$user/.ssh"
cat >"$stage/etc/passwd" <<EOF
root:x:0:0:root:/root:/bin/bash
sshd:x:100:65534:sshd privilege separation:/run/sshd:/bin/false
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
$user:x:$uid:$uid::/home/$user:/bin/bash
EOF
cat >"$stage/etc/group" <<EOF
root:x:0:
nogroup:x:65534:
$user:x:$uid:
EOF
# "*": no password, yet not locked (sshd refuses key logins to a locked account when PAM is off).
printf 'root:*:19000:0:99999:7:::\n%s:*:19000:0:99999:7:::\n' "$user" >"$stage/etc/shadow"
chmod 640 "$stage/etc/shadow"
printf 'passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n' >"$stage/etc/nsswitch.conf"
cp /etc/os-release "$stage/etc/os-release" 2>/dev/null || true
ssh-keygen -q -t ed25519 -N '' -C '' -f "$stage/etc/ssh/ssh_host_ed25519_key"
cat >"$stage/etc/ssh/sshd_config" <<EOF
Port $ssh_port
HostKey /etc/ssh/ssh_host_ed25519_key
PidFile /run/sshd.pid
UsePAM no
PermitRootLogin no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
PrintMotd no
EOF
# The checks volume takes this folder's owner when a container first mounts it.
chown -R "$uid:$uid" "$stage/code" "$stage/agent/data" "$stage/home/$user"

tar -C "$stage" --numeric-owner -cf - . | docker import \
  --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
  --change 'ENV LANG=C.UTF-8' \
  --change 'WORKDIR /code' \
  --change "EXPOSE $ssh_port" \
  --change 'ENTRYPOINT ["/usr/bin/tini", "--"]' \
  --change 'CMD ["sleep", "infinity"]' \
  - "$tag" >/dev/null
rm -rf "$stage"
# Images of earlier recipes are of no more use.
docker image ls --format '{{.Repository}}:{{.Tag}}' "$repository" | grep -vxF "$tag" |
  xargs -r docker image rm >/dev/null 2>&1 || true
make_agents_image
log "built $tag and $agents_tag in $((($(date +%s%N) - started) / 1000000)) ms"
printf '%s\n%s\n' "$tag" "$agents_tag"

#!/usr/bin/env bash
# Makes the test base image on the engine DOCKER_HOST points at, without any registry: the host's own
# programs and the libraries they load, sshd out of Debian's openssh-server package (downloaded and
# unpacked, never installed), a container user, /code, an sshd configuration and tini as PID 1 (a
# plain `sleep` as PID 1 ignores SIGTERM and `docker stop` would wait its full 10 s). For the agents'
# terminal: the host's nginx and tmux, our terminal server (tools/ttyd, built here with CMake,
# statically), and the user's shell script /telvo_addons/bash_with_user_env.sh.
#
#   scripts/docker-test-image.sh CACHE_DIR    prints the base image's tag, then the agents' image's
#
# The tag is a hash of this recipe: this file, the terminal server's sources, the versions of the host
# packages copied in and the downloaded packages. An image with that tag already there is reused as it is.
set -euo pipefail

mkdir -p "${1:?usage: docker-test-image.sh CACHE_DIR}"
cache=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
ttyd_sources=$repo/tools/ttyd
repository=drovanel-test-base
user=drovanel
uid=1000
ssh_port=2222

# Host packages whose programs are copied whole (their executables; libraries come via ld.so).
host_packages=(bash coreutils dash tar gzip grep sed findutils diffutils procps git rsync tmux hostname
  debianutils nginx)
# Single programs of packages too large to take whole.
host_programs=(/usr/bin/setpriv /usr/bin/flock /usr/bin/getopt /usr/bin/getent)
# Static (the loader cannot list it).
static_programs=(/usr/bin/tini-static)
# Data folders the programs need besides their libraries.
host_folders=(/usr/lib/git-core /usr/share/git-core/templates /usr/share/terminfo /lib/terminfo
  /usr/lib/locale/C.utf8)

log() { echo "docker-test-image: $*" >&2; }

# The agent programs the tests run (scripts/agent-clis.sh) go into a second image on top of the base
# one, on the search path as /usr/local/bin/<name>: hundreds of megabytes that only the agents' tests
# need, kept out of the images every other test saves, loads and commits.
agents=$(bash "$(dirname "$0")/agent-clis.sh" path)
agent_programs=(claude codex)
agents_repository=drovanel-test-agents

# Downloads a Debian package and those of its libraries missing on the host, unpacked into $debs/root.
debs=$cache/debs
fetch_deb() {
  local package=$1 dependency
  [ -e "$debs/.$package" ] && return 0
  # Package lists may be missing on a machine that had everything installed: fetch them then.
  (cd "$debs" && apt-get -qq -o APT::Sandbox::User=root download "$package" >/dev/null 2>&1) || {
    apt-get update -qq
    (cd "$debs" && apt-get -qq -o APT::Sandbox::User=root download "$package" >/dev/null)
  }
  local downloaded=("$debs/${package}_"*.deb)
  dpkg-deb -x "${downloaded[-1]}" "$debs/root"
  : >"$debs/.$package"
  for dependency in $(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "$package" | sed -n 's/^ *Depends: \(lib[^ <]*\)$/\1/p'); do
    dpkg-query -W -f='${Status}' "$dependency" 2>/dev/null | grep -q 'install ok installed' ||
      fetch_deb "$dependency"
  done
}
mkdir -p "$debs"
if [ ! -e "$debs/.complete" ]; then
  rm -rf "$debs"
  mkdir -p "$debs"
  fetch_deb openssh-server
  : >"$debs/.complete"
fi

recipe_hash=$({
  cat "$0" "$ttyd_sources"/*
  dpkg-query -W "${host_packages[@]}" util-linux tini ncurses-base libc6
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
ttyd_build=$cache/ttyd-build
rm -rf "$ttyd_build"
cmake -S "$ttyd_sources" -B "$ttyd_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTTYD_STATIC=ON >/dev/null
cmake --build "$ttyd_build" >/dev/null
stage=$cache/stage
rm -rf "$stage"
mkdir -p "$stage"/usr/{bin,sbin,lib,lib64}
# Debian 12's merged /usr, so that paths from either side resolve.
for link in bin sbin lib lib64; do ln -s "usr/$link" "$stage/$link"; done

# Every path is written with its folder resolved (/bin/ls becomes /usr/bin/ls) so that nothing in
# the archive lands on one of the links above; a link is taken together with what it points at.
# Written with shell built-ins where it can: a busy machine makes every started program costly.
declare -A files=()
add_path() {
  local path=$1
  case $path in /bin/* | /sbin/* | /lib/* | /lib64/*) path=/usr$path ;; esac
  files[${path#/}]=1
  if [ -L "$path" ]; then
    path=$(readlink -f "$path")
    files[${path#/}]=1
  fi
}

programs=("${host_programs[@]}")
for package in "${host_packages[@]}"; do
  while IFS= read -r path; do
    case $path in /bin/* | /sbin/* | /usr/bin/* | /usr/sbin/*) if [ -f "$path" ]; then programs+=("$path"); fi ;; esac
  done < <(dpkg -L "$package")
done
for path in "${programs[@]}" "${static_programs[@]}"; do add_path "$path"; done

# Libraries: whatever the dynamic loader resolves for each program, once per distinct file; the agent
# programs' too (glibc's own), so that the agents' image adds only the programs.
deb_libraries=$debs/root/usr/lib/x86_64-linux-gnu:$debs/root/lib/x86_64-linux-gnu
declare -A seen_inodes=()
while read -r inode path; do
  [ -n "${seen_inodes[$inode]:-}" ] && continue
  seen_inodes[$inode]=1
  IFS= read -r -n 4 magic <"$path" || true
  [ "$magic" = $'\x7fELF' ] || continue
  if ! output=$(LD_LIBRARY_PATH=$deb_libraries /lib64/ld-linux-x86-64.so.2 --list "$path" 2>&1) ||
    [[ $output == *"not found"* ]]; then
    log "cannot resolve the libraries of $path: $output"
    exit 1
  fi
  while read -r first arrow library _; do
    [ "$arrow" = "=>" ] || library=$first
    case $library in "$debs"/*) ;; /*) add_path "$library" ;; esac
  done <<<"$output"
done < <(find -L "${programs[@]}" "${agent_programs[@]/#/$agents/bin/}" "$debs/root/usr/sbin/sshd" /usr/lib/git-core -type f -perm -u+x \
  -printf '%D:%i %p\n')
# Loaded with dlopen by glibc for thread cancellation and unwinding.
add_path /usr/lib/x86_64-linux-gnu/libgcc_s.so.1

list=$cache/files
printf '%s\n' "${!files[@]}" | sort >"$list"
tar -C / --no-recursion -cf - --files-from="$list" | tar -C "$stage" -xf -
folders=()
for folder in "${host_folders[@]}"; do
  if [ -d "$folder" ]; then folders+=("$(readlink -f "$folder")"); fi
done
tar -C / -cf - "${folders[@]#/}" | tar -C "$stage" -xf -
# sshd and the libraries the host lacks, from the unpacked packages.
cp -a "$debs/root/usr/sbin/sshd" "$stage/usr/sbin/sshd"
for folder in usr/lib/x86_64-linux-gnu lib/x86_64-linux-gnu; do
  if [ -d "$debs/root/$folder" ]; then cp -a "$debs/root/$folder/." "$stage/usr/lib/x86_64-linux-gnu/"; fi
done
ln -sf tini-static "$stage/usr/bin/tini"
mkdir -p "$stage/usr/local/bin"
install -m 755 "$ttyd_build/ttyd" "$stage/usr/bin/ttyd"
rm -rf "$ttyd_build"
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
rm -rf "$stage" "$list"
# Images of earlier recipes are of no more use.
docker image ls --format '{{.Repository}}:{{.Tag}}' "$repository" | grep -vxF "$tag" |
  xargs -r docker image rm >/dev/null 2>&1 || true
make_agents_image
log "built $tag and $agents_tag in $((($(date +%s%N) - started) / 1000000)) ms"
printf '%s\n%s\n' "$tag" "$agents_tag"

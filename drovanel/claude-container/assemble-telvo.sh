#!/bin/bash
# Makes /telvo while Dockerfile.base_nix builds, inside the base image, as root:
#   nix_bin/  Debian's programs, each loading its libraries from lib/ through lib/'s own loader (so
#             that the container's system, whatever it is, plays no part), and scripts that set the
#             paths those programs otherwise take from the system (git's helpers, terminfo);
#   lib/      the loader and every library those programs load;
#   libexec/  git's helper programs;
#   bin/      the agent programs, the terminal server and the scripts of telvo/bin/.
# $1: the build folder (telvo/ and programs/ from the context).
set -euo pipefail
build=${1:?usage: assemble-telvo.sh BUILD_FOLDER}
telvo=/telvo
loader_name=ld-linux-x86-64.so.2

# A base without the programs (the pinned Debian image) installs them first.
programs=(sh bash git rsync tmux nginx sshd ssh-keygen inotifywait unison-2.52 xargs touch cat env mkdir rm ls sed grep
  sleep sort patchelf)
missing=()
for program in "${programs[@]}"; do
  PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$program" >/dev/null || missing+=("$program")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "assemble-telvo: installing what the base lacks (${missing[*]})"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends git rsync tmux nginx \
    openssh-server openssh-client inotify-tools unison-2.52 patchelf findutils >/dev/null
fi

mkdir -p "$telvo"/{nix_bin,lib,libexec,bin,share}
cp -L "/lib64/$loader_name" "$telvo/lib/$loader_name"

# Copies a dynamic ELF program to $2, pointed at /telvo's loader and libraries, and copies the
# libraries it loads; anything else is copied as it is.
declare -A libraries=()
add_program() {
  local source=$1 target=$2 line library
  cp -L "$source" "$target"
  chmod 755 "$target"
  local magic
  IFS= read -r -n 4 magic <"$target" || true
  [ "$magic" = $'\x7fELF' ] || return 0
  local listing
  if ! listing=$("/lib64/$loader_name" --list "$source" 2>&1); then
    [[ $listing == *"not a dynamic executable"* ]] && return 0
    echo "assemble-telvo: cannot list the libraries of $source: $listing" >&2
    return 1
  fi
  while read -r line; do
    case $line in
      *"=> not found"*) echo "assemble-telvo: $source needs a missing library: $line" >&2; return 1 ;;
      *"=> /"*) library=${line#*=> }; library=${library%% (*} ;;
      *) continue ;;
    esac
    if [ -z "${libraries[$library]:-}" ]; then
      libraries[$library]=1
      cp -L "$library" "$telvo/lib/"
    fi
  done <<<"$listing"
  # RPATH (not RUNPATH) so that it also serves the libraries' own dependencies and glibc's dlopen.
  patchelf --set-interpreter "$telvo/lib/$loader_name" --force-rpath --set-rpath "$telvo/lib" "$target"
}

where() { PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$1"; }
# inotifywait: the pairing session's watcher of the workspace.
for program in bash rsync sshd ssh-keygen inotifywait tmux nginx xargs touch cat env mkdir rm ls sed grep sleep sort; do
  add_program "$(where "$program")" "$telvo/nix_bin/$program"
done
add_program "$(where dash || where sh)" "$telvo/nix_bin/sh"
# unison: the far side of the pairing session's two-way sync, the same release as the host's (the
# protocol differs between releases).
add_program "$(where unison-2.52)" "$telvo/nix_bin/unison"
# Loaded with dlopen by glibc for thread cancellation and unwinding.
for library in /usr/lib/x86_64-linux-gnu/libgcc_s.so.1 /lib/x86_64-linux-gnu/libgcc_s.so.1; do
  if [ -e "$library" ]; then
    cp -L "$library" "$telvo/lib/"
    break
  fi
done

# git and its helpers; links stay links.
git_core=$(git --exec-path)
mkdir -p "$telvo/libexec/git-core"
for path in "$git_core"/*; do
  name=${path##*/}
  if [ -L "$path" ]; then
    cp -P "$path" "$telvo/libexec/git-core/$name"
  elif [ -f "$path" ]; then
    add_program "$path" "$telvo/libexec/git-core/$name"
  fi
done
cat >"$telvo/nix_bin/git" <<'SCRIPT'
#!/telvo/nix_bin/sh
GIT_EXEC_PATH=/telvo/libexec/git-core exec /telvo/libexec/git-core/git "$@"
SCRIPT

# tmux finds the terminal descriptions the container may lack here.
for folder in /usr/share/terminfo /lib/terminfo; do
  if [ -d "$folder" ]; then cp -a "$folder/." "$telvo/share/terminfo/"; fi
done
mv "$telvo/nix_bin/tmux" "$telvo/libexec/tmux"
cat >"$telvo/nix_bin/tmux" <<'SCRIPT'
#!/telvo/nix_bin/sh
export TERMINFO_DIRS="${TERMINFO_DIRS:+$TERMINFO_DIRS:}/telvo/share/terminfo"
exec /telvo/libexec/tmux "$@"
SCRIPT
chmod 755 "$telvo/nix_bin/git" "$telvo/nix_bin/tmux"

# Ours and the agents': built elsewhere (static, or needing only the container's glibc).
cp -a "$build/programs/." "$telvo/bin/"
cp -a "$build/telvo/." "$telvo/"
# What a container's search path finds here, after the user's own programs.
for program in git tmux nginx xargs; do ln -sfn "../nix_bin/$program" "$telvo/bin/$program"; done
chmod -R a+rX "$telvo"

# Every program loads its libraries from here alone, and starts.
for program in "$telvo"/nix_bin/* "$telvo"/libexec/git-core/* "$telvo/libexec/tmux"; do
  [ -L "$program" ] && continue
  IFS= read -r -n 4 magic <"$program" || true
  [ "$magic" = $'\x7fELF' ] || continue
  if "$telvo/lib/$loader_name" --list "$program" | grep -v -e "$telvo/lib/" -e linux-vdso; then
    echo "assemble-telvo: $program loads a library from outside $telvo" >&2
    exit 1
  fi
done
"$telvo/nix_bin/sh" -c true
"$telvo/nix_bin/git" --version >/dev/null
"$telvo/nix_bin/rsync" --version >/dev/null
"$telvo/nix_bin/unison" -version >/dev/null
"$telvo/nix_bin/tmux" -V >/dev/null
"$telvo/nix_bin/nginx" -v 2>/dev/null
echo "assemble-telvo: /telvo holds $(du -sh "$telvo" | cut -f1)"

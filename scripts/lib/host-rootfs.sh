# Sourced. Assembles a root file system from this host's Debian packages, without any registry:
# whole packages' programs, single programs, and the libraries the dynamic loader resolves for them;
# packages the host lacks are downloaded and unpacked (never installed). Used for the control plane's
# base image and the tests' images.
#
#   rootfs_fetch_deb CACHE PACKAGE     unpacks PACKAGE and the libraries it needs that the host lacks
#                                      into CACHE/root (once per cache)
#   rootfs_stage STAGE CACHE PATHS...  copies into STAGE the programs of rootfs_packages and
#                                      rootfs_programs, rootfs_folders, and the libraries all of
#                                      them load and those the ELF files below PATHS load
#   rootfs_hash                        a line per input that changes what rootfs_stage makes
#
# Callers set the arrays rootfs_packages, rootfs_programs and rootfs_folders first, and
# rootfs_whole_packages (packages copied with every file, such as the C library) when they need it.

rootfs_log() { echo "host-rootfs: $*" >&2; }

rootfs_fetch_deb() {
  local cache=$1 package=$2 dependency downloaded
  mkdir -p "$cache/root"
  [ -e "$cache/.$package" ] && return 0
  # Package lists may be missing on a machine that had everything installed: fetch them then.
  (cd "$cache" && apt-get -qq -o APT::Sandbox::User=root download "$package" >/dev/null 2>&1) || {
    apt-get update -qq
    (cd "$cache" && apt-get -qq -o APT::Sandbox::User=root download "$package" >/dev/null)
  }
  downloaded=("$cache/${package}_"*.deb)
  dpkg-deb -x "${downloaded[-1]}" "$cache/root"
  : >"$cache/.$package"
  for dependency in $(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "$package" | sed -n 's/^ *Depends: \(lib[^ <]*\)$/\1/p'); do
    dpkg-query -W -f='${Status}' "$dependency" 2>/dev/null | grep -q 'install ok installed' ||
      rootfs_fetch_deb "$cache" "$dependency"
  done
}

rootfs_hash() {
  dpkg-query -W "${rootfs_packages[@]}" ${rootfs_whole_packages[@]+"${rootfs_whole_packages[@]}"} libc6
  printf '%s\n' "${rootfs_programs[@]}" "${rootfs_folders[@]}" ${rootfs_whole_packages[@]+"${rootfs_whole_packages[@]}"}
}

rootfs_stage() {
  local stage=$1 cache=$2
  shift 2
  local extras=("$@") path link inode magic output first arrow library _
  mkdir -p "$stage"/usr/{bin,sbin,lib,lib64}
  # Debian 12's merged /usr, so that paths from either side resolve.
  for link in bin sbin lib lib64; do ln -sfn "usr/$link" "$stage/$link"; done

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
  local programs=("${rootfs_programs[@]}") package
  for package in "${rootfs_packages[@]}"; do
    while IFS= read -r path; do
      case $path in /bin/* | /sbin/* | /usr/bin/* | /usr/sbin/*) if [ -f "$path" ]; then programs+=("$path"); fi ;; esac
    done < <(dpkg -L "$package")
  done
  for path in "${programs[@]}"; do add_path "$path"; done
  for package in ${rootfs_whole_packages[@]+"${rootfs_whole_packages[@]}"}; do
    while IFS= read -r path; do
      if [ -f "$path" ] || [ -L "$path" ]; then add_path "$path"; fi
    done < <(dpkg -L "$package" | grep -v -e '^/usr/share/doc/' -e '^/usr/share/man/' -e '^/usr/share/locale/')
  done

  # Libraries: whatever the dynamic loader resolves for each program, once per distinct file.
  local deb_libraries=$cache/root/usr/lib/x86_64-linux-gnu:$cache/root/lib/x86_64-linux-gnu
  declare -A seen_inodes=()
  while read -r inode path; do
    [ -n "${seen_inodes[$inode]:-}" ] && continue
    seen_inodes[$inode]=1
    IFS= read -r -n 4 magic <"$path" || true
    [ "$magic" = $'\x7fELF' ] || continue
    if ! output=$(LD_LIBRARY_PATH=$deb_libraries /lib64/ld-linux-x86-64.so.2 --list "$path" 2>&1); then
      # A static program has nothing to resolve (the loader says so, or nothing at all).
      [[ -z $output || $output == *"not a dynamic executable"* ]] && continue
      rootfs_log "cannot resolve the libraries of $path: $output"
      return 1
    fi
    if [[ $output == *"not found"* ]]; then
      rootfs_log "cannot resolve the libraries of $path: $output"
      return 1
    fi
    while read -r first arrow library _; do
      [ "$arrow" = "=>" ] || library=$first
      case $library in "$cache"/*) ;; /*) add_path "$library" ;; esac
    done <<<"$output"
  done < <(find -L "${programs[@]}" "${extras[@]}" "$cache/root/usr" -type f -perm -u+x -printf '%D:%i %p\n')
  # Loaded with dlopen by glibc for thread cancellation and unwinding.
  add_path /usr/lib/x86_64-linux-gnu/libgcc_s.so.1

  printf '%s\n' "${!files[@]}" | sort | tar -C / --no-recursion -cf - --files-from=- | tar -C "$stage" -xf -
  local folders=() folder
  for folder in "${rootfs_folders[@]}"; do
    if [ -d "$folder" ]; then folders+=("$(readlink -f "$folder")"); fi
  done
  if [ ${#folders[@]} -gt 0 ]; then tar -C / -cf - "${folders[@]#/}" | tar -C "$stage" -xf -; fi
  # The downloaded packages' files (programs and the libraries the host lacks) as they are.
  tar -C "$cache/root" --exclude=./usr/share/doc --exclude=./usr/share/man -cf - . |
    tar -C "$stage" --keep-directory-symlink -xf -
  unset -f add_path
}

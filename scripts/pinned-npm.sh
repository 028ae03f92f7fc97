# Sourced by the scripts that install a pinned npm recipe of tools/<name> (package.json and its lock
# file, whose integrity hashes npm verifies) once per lock file into a cache folder of this machine.
# The caller sets `name` and defines `is_installed` (reading $dir) and `finish_install` (given the
# installed work folder), then calls `pinned_npm_main "$@"`:
#
#   scripts/<name>.sh install    install when missing; print the folder
#   scripts/<name>.sh path       print the folder, or fail when it is not installed

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
recipe=$repo/tools/$name
hash=$(cat "$recipe/package.json" "$recipe/package-lock.json" | sha256sum | cut -c1-16)
cache_variable=DROVANEL_$(echo "$name" | tr 'a-z-' 'A-Z_')_CACHE
cache=${!cache_variable:-${XDG_CACHE_HOME:-$HOME/.cache}/drovanel/$name}
dir=$cache/$hash

pinned_npm_main() {
  case ${1:-} in
    path)
      is_installed || {
        echo "$name: not installed (run scripts/install-deps.sh or scripts/$name.sh install)" >&2
        exit 1
      }
      ;;
    install)
      if ! is_installed; then
        command -v npm >/dev/null || {
          echo "$name: npm is missing (scripts/install-deps.sh installs it)" >&2
          exit 1
        }
        mkdir -p "$cache"
        work=$(mktemp -d "$cache/.install.XXXXXX")
        trap 'rm -rf "$work"' EXIT
        cp "$recipe/package.json" "$recipe/package-lock.json" "$work/"
        # No install scripts: nothing is fetched or run beyond the locked packages.
        (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2)
        finish_install "$work"
        rm -rf "$dir"
        mv "$work" "$dir"
        trap - EXIT
        # Folders of earlier lock files are of no more use.
        find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$hash" ! -name '.install.*' -exec rm -rf {} +
      fi
      ;;
    *)
      echo "usage: $name.sh install|path" >&2
      exit 2
      ;;
  esac
  echo "$dir"
}

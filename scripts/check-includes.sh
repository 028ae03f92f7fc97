#!/usr/bin/env bash
# Compiles source files one by one for syntax only, outside the unity batches every build uses: a
# file that uses a name without including its header compiles beside its batch mates, and fails
# here.
#   scripts/check-includes.sh [REVISION]
# Checks the .cpp files changed since REVISION (default: HEAD~10, or every file when the history is
# shorter), as many at once as there are processors. The flags come from a configure-only build
# folder, build/includes, with the ci preset's flags and no unity batches.
set -euo pipefail
cd "$(dirname "$0")/.."
revision=${1:-HEAD~10}

if git rev-parse --verify --quiet "$revision^{commit}" >/dev/null; then
  mapfile -t files < <(git diff --name-only --diff-filter=d "$revision" HEAD -- 'src/*.cpp')
else
  mapfile -t files < <(git ls-files 'src/*.cpp')
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check-includes: no changed source files"
  exit 0
fi

cmake --preset ci -B build/includes -DCMAKE_UNITY_BUILD=OFF -DDROVANEL_PCH=OFF -DCMAKE_CXX_COMPILER_LAUNCHER= >/dev/null
database=$PWD/build/includes/compile_commands.json

check_one() {
  local file=$PWD/$1 command output
  # compile_commands.json lists "command" just before "file"; the command is JSON-escaped.
  command=$(awk -v file="\"file\": \"$file\"" '
    /^ *"command": / { command = $0 }
    index($0, file) { print command; exit }
  ' "$database" | sed -e 's/^ *"command": "//' -e 's/",$//' -e 's/\\"/"/g' -e 's/\\\\/\\/g')
  if [ -z "$command" ]; then
    echo "!! $1: no compile command (a file outside every module?)"
    return 1
  fi
  if ! output=$(cd "$(dirname "$database")" && eval "$command -fsyntax-only" 2>&1); then
    printf '!! %s does not compile alone:\n%s\n' "$1" "$output" | head -30
    return 1
  fi
}
export -f check_one
export database

echo "check-includes: ${#files[@]} files changed since $revision"
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} bash -c 'check_one "$1"' _ {}

#!/usr/bin/env bash
# Fails when ARCHITECTURE.md's table of libraries (the code block after "From the bottom up") no
# longer tells the truth of the CMakeLists.txt files: a library missing from it, a line for a library
# that does not exist, a line whose "<-" list is not the library's DEPS (the drovanel_ ones, without
# the prefix), a folder of the library missing from its line or another library's folder in it, or a
# library listed below one that links it. The CMake files are read as check-layers.sh reads them.
#
# usage: check-map.sh [ROOT]   (ROOT: a tree with src/ and ARCHITECTURE.md, by default this repository;
#                               the repository's own run first checks that the check still catches each fault)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -eq 0 ]; then
    bash "$here/check-map-test.sh"
    cd "$here/.."
else
    cd "$1"
fi
[ -d src ] || { echo "check-map: no src/ in $PWD" >&2; exit 2; }
[ -f ARCHITECTURE.md ] || { echo "check-map: no ARCHITECTURE.md in $PWD" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{ find src -type f -name CMakeLists.txt || true; } | LC_ALL=C sort | tr '\n' '\0' |
    xargs -0 -r awk -f "$here/lib/cmake-modules.awk" >"$work/cmake"

status=0
awk -v cmake="$work/cmake" '
    function words(text, set,    n, w, i) {
        n = split(text, w, /[ \t,()`]+/)
        for (i = 1; i <= n; i++) if (w[i] != "") set[w[i]] = 1
    }
    BEGIN {
        while ((getline line < cmake) > 0) {
            split(line, f, "\t")
            if (f[1] == "module") { is_library[f[2]] = 1; where[f[2]] = (f[3] == "" ? "src" : "src/" f[3]) "/CMakeLists.txt" }
            else if (f[1] == "folder") folder[++folders] = f[2] SUBSEP f[3]
            else if (f[1] == "dep" && f[3] ~ /^drovanel_/) { d = f[3]; sub(/^drovanel_/, "", d); dep[f[2], d] = 1 }
        }
        for (i = 1; i <= folders; i++) {
            split(folder[i], p, SUBSEP)
            if (p[1] in is_library) { folder_of[p[1], p[2]] = 1; owner[p[2]] = p[1] }
        }
    }
    !done && /From the bottom up/ { heading = 1; next }
    heading && !inside && /^```/ { inside = 1; next }
    inside && /^```/ { inside = 0; heading = 0; done = 1; next }
    !inside { next }
    # A line naming a library starts at its first column; the lines below it that start with blanks
    # continue it: below its "<-" the links, to the left of it the folders.
    /^[^ \t]/ {
        name = $1; row++
        if (name in row_of) { printf "%s: the table has two lines for it\n", name; bad = 1 }
        row_of[name] = row
        arrow = index($0, "<-")
        if (arrow > 0) {
            words(substr($0, length(name) + 1, arrow - length(name) - 1), cells)
            words(substr($0, arrow + 2), links)
        } else words(substr($0, length(name) + 1), cells)
        for (w in cells) { seen_folder[name, w] = 1; delete cells[w] }
        for (w in links) { seen[name, w] = 1; delete links[w] }
        next
    }
    name != "" {
        if (arrow > 0) {
            words(substr($0, 1, arrow - 1), cells)
            words(substr($0, arrow), links)
        } else words($0, cells)
        for (w in cells) { seen_folder[name, w] = 1; delete cells[w] }
        for (w in links) { seen[name, w] = 1; delete links[w] }
    }
    END {
        if (!done) { print "check-map: no table after \"From the bottom up\" in ARCHITECTURE.md"; exit 2 }
        for (lib in is_library)
            if (!(lib in row_of)) { printf "%s: missing from the table (%s)\n", lib, where[lib]; bad = 1 }
        for (lib in row_of) {
            if (!(lib in is_library)) { printf "%s: in the table, but no CMakeLists.txt defines it\n", lib; bad = 1; continue }
            missing = ""; extra = ""; below = ""
            for (key in dep) {
                split(key, k, SUBSEP)
                if (k[1] != lib) continue
                if (!((lib, k[2]) in seen)) missing = missing " " k[2]
                else if ((k[2] in row_of) && row_of[k[2]] > row_of[lib]) below = below " " k[2]
            }
            for (key in seen) {
                split(key, k, SUBSEP)
                if (k[1] == lib && !((lib, k[2]) in dep)) extra = extra " " k[2]
            }
            if (missing != "") { printf "%s: links%s, which its \"<-\" list leaves out\n", lib, missing; bad = 1 }
            if (extra != "") { printf "%s: its \"<-\" list names%s, not in its DEPS\n", lib, extra; bad = 1 }
            if (below != "") { printf "%s: links%s, which the table lists after it (it goes from the bottom up)\n", lib, below; bad = 1 }
            for (key in folder_of) {
                split(key, k, SUBSEP)
                if (k[1] == lib && !((lib, k[2]) in seen_folder)) { printf "%s: its folder %s is not on its line\n", lib, k[2]; bad = 1 }
            }
            for (key in seen_folder) {
                split(key, k, SUBSEP)
                if (k[1] == lib && (k[2] in owner) && owner[k[2]] != lib) {
                    printf "%s: its line names %s, a folder of %s\n", lib, k[2], owner[k[2]]; bad = 1
                }
            }
        }
        exit bad
    }' ARCHITECTURE.md >"$work/out" || status=$?
LC_ALL=C sort "$work/out"
[ "$status" -eq 0 ] && echo "map: every library in ARCHITECTURE.md's table, with its folders and links"
exit "$status"

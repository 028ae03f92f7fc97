#!/usr/bin/env bash
# Fails when a file includes a header of a layer its own layer may not use, when a library file
# includes test support, or when folders include each other in a loop. Each layer is one library
# that links only the layers it may include (and the maintainers' library, drovanel_maint, is linked by
# their programs alone); the graph is read from the CMakeLists.txt files
# (drovanel_module's FOLDERS and DEPS, target_link_libraries, as lib/cmake-modules.awk reads them), so
# there is one copy of it, and this says early and plainly what the linker would say late.
#
# usage: check-layers.sh [ROOT]   (ROOT: a tree with src/, by default this repository; the repository's
#                                  own run first checks that the check still catches every spelling)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -eq 0 ]; then
    bash "$here/check-layers-test.sh"
    cd "$here/.."
else
    cd "$1"
fi
[ -d src ] || { echo "check-layers: no src/ in $PWD" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every file under src/ (to resolve quoted includes as the compiler does), the build files, and every
# include line of the C++ files in any spelling: "#include", "  #  include", <...> or "...".
find src -type f | LC_ALL=C sort >"$work/files"
{ grep -E '/CMakeLists\.txt$' "$work/files" || true; } | tr '\n' '\0' | xargs -0 -r awk -f "$here/lib/cmake-modules.awk" >"$work/cmake"
grep -E '\.(cpp|cc|cxx|hpp|hh|hxx|h|ipp|inl|in)$' "$work/files" | tr '\n' '\0' |
    xargs -0 -r grep -s -H -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' >"$work/includes" || true

status=0
awk -v files="$work/files" -v cmake="$work/cmake" -v edges="$work/edges" '
    function add_target(target, layer) { if (!(target in layer_of_target)) layer_of_target[target] = layer }
    function dirname(path) { if (path !~ /\//) return "."; sub(/\/[^\/]*$/, "", path); return path }
    # "a/./b/../c" as "a/c"; "" when the path climbs above its start.
    function normalize(path,    n, part, i, out, depth, result) {
        n = split(path, part, "/"); depth = 0
        for (i = 1; i <= n; i++) {
            if (part[i] == "" || part[i] == ".") continue
            if (part[i] == "..") { if (depth == 0) return ""; depth--; continue }
            out[++depth] = part[i]
        }
        result = ""
        for (i = 1; i <= depth; i++) result = result (i > 1 ? "/" : "") out[i]
        return result
    }
    # The layer of a path under src/: that of the longest folder of a library it lies in.
    function layer_of(path,    best, folder) {
        best = ""
        for (folder in folder_layer) {
            if ((path == folder || index(path, folder "/") == 1) && length(folder) > length(best)) best = folder
        }
        return best == "" ? "" : folder_layer[best]
    }
    function is_test(file) { return file ~ /_i?test\.(cpp|cxx)$/ }

    BEGIN {
        while ((getline line < files) > 0) exists[line] = 1
        while ((getline line < cmake) > 0) {
            split(line, f, "\t")
            if (f[1] == "module") {
                add_target("drovanel_" f[2], f[2])
                # Its test programs link the library and test support.
                edge[f[2] "_tests", "drovanel_" f[2]] = 1; edge[f[2] "_tests", "drovanel_test_support"] = 1
                edge[f[2] "_itests", "drovanel_" f[2]] = 1; edge[f[2] "_itests", "drovanel_test_support"] = 1
            } else if (f[1] == "folder") folder_layer[f[3]] = f[2]
            else if (f[1] == "dep") edge["drovanel_" f[2], f[3]] = 1
            else if (f[1] == "test_dep") { edge[f[2] "_tests", f[3]] = 1; edge[f[2] "_itests", f[3]] = 1 }
            else if (f[1] == "library") add_target(f[2], f[3])
            else if (f[1] == "program") { program[f[2]] = 1; add_target("drovanel_" f[2], f[2]) }
            else if (f[1] == "link") {
                edge[f[2], f[3]] = 1
                # A program uses what it links.
                if (f[2] in program) edge["drovanel_" f[2], f[3]] = 1
            }
        }
        # What each target reaches through its links.
        for (pair in edge) {
            split(pair, end, SUBSEP)
            reach[end[1], end[2]] = 1; node[end[1]] = 1; node[end[2]] = 1
        }
        # drovanel_maint: only the maintainer programs and its own tests link it, nothing the server links.
        for (pair in edge) {
            split(pair, end, SUBSEP)
            if (end[2] != "drovanel_maint" || end[1] ~ /^maint_i?tests$/) continue
            linker = end[1]; sub(/^drovanel_/, "", linker)
            if ((end[1] in program || linker in program) && linker != "drovanel" && end[1] != "drovanel") continue
            printf "%s links drovanel_maint, the maintainers\047 library, which only their programs link\n", end[1]
            bad = 1
        }
        for (k in node) for (i in node) if ((i, k) in reach) for (j in node) if ((k, j) in reach) reach[i, j] = 1
        for (pair in reach) {
            split(pair, end, SUBSEP)
            if (end[2] in layer_of_target) allowed[end[1], layer_of_target[end[2]]] = 1
        }
        for (folder in folder_layer) { top = folder; sub(/\/.*/, "", top); module[top] = 1 }
    }
    NF == 0 { next }
    {
        file = $0; sub(/:.*/, "", file)
        line = $0; sub(/^[^:]*:/, "", line); sub(/:.*/, "", line)
        text = $0; sub(/^[^:]*:[0-9]+:/, "", text)
        target = text; sub(/^[^<"]*[<"]/, "", target); sub(/[>"].*$/, "", target)
        source = file; sub(/^src\//, "", source)
        from = layer_of(source)
        if (from == "") {
            if (!(file in unplaced)) printf "%s: in no library (add its folder to a FOLDERS list)\n", file
            unplaced[file] = 1; bad = 1; next
        }
        # As the compiler looks: a quoted name beside the file first, then from src/.
        path = ""
        if (text ~ /"/) {
            beside = normalize(dirname(file) "/" target)
            if (beside in exists || target ~ /^\.\.?\//) path = beside
        }
        if (path == "") path = normalize("src/" target)
        if (path !~ /^src\//) next       # outside src/: the standard library, dependencies
        path = substr(path, 5)
        top = path; sub(/\/.*/, "", top)
        if (!(top in module) && !(("src/" path) in exists)) next   # generated or external headers
        to = layer_of(path)
        if (to == "") { printf "%s:%s: includes %s, which is in no library\n", file, line, path; bad = 1; next }
        if (from == "test_support") next  # test support may use any layer
        if (to == "test_support") {
            if (!is_test(file)) {
                printf "%s:%s: includes %s, test support, which only test files (*_test.cpp, *_itest.cpp) may use\n", file, line, path
                bad = 1
            }
            next
        }
        context = "drovanel_" from
        if (is_test(file)) context = from (file ~ /_itest\.[a-z]+$/ ? "_itests" : "_tests")
        if (to != from && !((context, to) in allowed)) {
            printf "%s:%s: %s includes %s of %s, which %s may not use\n", file, line, from, path, to, from
            bad = 1
        }
        # Folder loops count the code only: a test may use a neighbour of its own layer.
        if (dirname(source) != dirname(path) && !is_test(file))
            print dirname(source), dirname(path) > edges
    }
    END { exit bad }' "$work/includes" || status=1

# tsort names the folders of a loop on standard error.
touch "$work/edges"
if ! loop=$(tsort "$work/edges" 2>&1 >/dev/null) || [ -n "$loop" ]; then
    echo "$loop" | sed -e 's/^tsort: //' -e "s|^$work/edges: input contains a loop:|folders that include each other:|"
    status=1
fi
[ "$status" -eq 0 ] && echo "layers: no include of a higher layer or of test support, no folders that include each other"
exit "$status"

#!/usr/bin/env bash
# Fails when a file includes a header of a layer its own layer may not use, when a library file
# includes test support, or when folders include each other in a loop. Each layer is one library
# that links only the layers it may include; the graph is read from the CMakeLists.txt files
# (drovanel_module's FOLDERS and DEPS, target_link_libraries), so there is one copy of it, and this
# says early and plainly what the linker would say late.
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
grep -E '/CMakeLists\.txt$' "$work/files" >"$work/cmake" || true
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

    # One CMakeLists.txt as a list of words, without comments and quoted strings (no library name is
    # quoted), each bracket a word of its own.
    function read_cmake(path,    line, text, n, word, i, j, command, depth, count, arg, dir, mode, name, k) {
        text = ""
        while ((getline line < path) > 0) {
            gsub(/"[^"]*"/, "\"\"", line)
            sub(/#.*/, "", line)
            text = text " " line
        }
        close(path)
        gsub(/\(/, " ( ", text); gsub(/\)/, " ) ", text)
        n = split(text, word, /[ \t]+/)
        dir = dirname(path); sub(/^src\/?/, "", dir)
        for (i = 1; i < n; i++) {
            if (word[i + 1] != "(") continue
            command = word[i]; count = 0; depth = 0
            for (j = i + 2; j <= n; j++) {
                if (word[j] == "(") depth++
                else if (word[j] == ")") { if (depth == 0) break; depth-- }
                else if (word[j] != "") arg[++count] = word[j]
            }
            if (command == "drovanel_module") {
                name = arg[1]; mode = ""; folders = 0
                add_target("drovanel_" name, name)
                for (k = 2; k <= count; k++) {
                    if (arg[k] == "FOLDERS" || arg[k] == "DEPS" || arg[k] == "TEST_DEPS") { mode = arg[k]; continue }
                    if (mode == "FOLDERS") { folder_layer[dir "/" arg[k]] = name; folders++ }
                    if (mode == "DEPS") edge["drovanel_" name, arg[k]] = 1
                    if (mode == "TEST_DEPS") { edge[name "_tests", arg[k]] = 1; edge[name "_itests", arg[k]] = 1 }
                }
                if (folders == 0) folder_layer[dir] = name
                # Its test programs link the library and test support.
                edge[name "_tests", "drovanel_" name] = 1; edge[name "_tests", "drovanel_test_support"] = 1
                edge[name "_itests", "drovanel_" name] = 1; edge[name "_itests", "drovanel_test_support"] = 1
            } else if (command == "add_library" && arg[1] ~ /^drovanel_/) {
                # A library outside drovanel_module (test support): its folder is its layer.
                name = dir; sub(/.*\//, "", name)
                add_target(arg[1], name)
                folder_layer[dir] = name
            } else if (command == "add_executable" && dir != "") {
                # A program under src/ (the main of the command line): its files are a layer of their own,
                # which uses what the program links.
                program[arg[1]] = 1
                add_target("drovanel_" arg[1], arg[1])
                for (k = 2; k <= count; k++) if (arg[k] ~ /\.cpp$/) folder_layer[dir "/" arg[k]] = arg[1]
            } else if (command == "target_link_libraries") {
                for (k = 2; k <= count; k++) {
                    if (arg[k] !~ /^(PUBLIC|PRIVATE|INTERFACE)$/) {
                        edge[arg[1], arg[k]] = 1
                        if (arg[1] in program) edge["drovanel_" arg[1], arg[k]] = 1
                    }
                }
            }
            i = j
        }
    }
    BEGIN {
        while ((getline line < files) > 0) exists[line] = 1
        while ((getline line < cmake) > 0) read_cmake(line)
        # What each target reaches through its links.
        for (pair in edge) {
            split(pair, end, SUBSEP)
            reach[end[1], end[2]] = 1; node[end[1]] = 1; node[end[2]] = 1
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

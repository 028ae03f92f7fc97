# The libraries and programs of the CMakeLists.txt files named as arguments (paths below src/, from
# the tree's root), one fact a line, tab-separated, in the order the files say them:
#
#   module    NAME  FOLDER      drovanel_module(NAME ...) in src/FOLDER ("" for src/ itself)
#   folder    NAME  FOLDER      a folder of the layer NAME (below src/; a program's own .cpp too)
#   dep       NAME  TARGET      NAME's DEPS, as written (drovanel_x, CURL::libcurl...)
#   test_dep  NAME  TARGET      NAME's TEST_DEPS
#   library   TARGET NAME       a drovanel_ library outside drovanel_module (test support), layer NAME
#   program   NAME              a program under src/, a layer of its own
#   link      TARGET LIB        target_link_libraries(TARGET ... LIB ...), scope words left out
#
# Read by check-layers.sh and check-map.sh, so that both see one graph.
#
# usage: awk -f cmake-modules.awk src/a/CMakeLists.txt ...
function dirname(path) { if (path !~ /\//) return "."; sub(/\/[^\/]*$/, "", path); return path }
function fact(kind, a, b) { printf "%s\t%s\t%s\n", kind, a, b }

# One CMakeLists.txt as a list of words, without comments and quoted strings (no library name is
# quoted), each bracket a word of its own.
function read_cmake(path,    line, text, n, word, i, j, command, depth, count, arg, dir, mode, name, k, folders) {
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
            fact("module", name, dir)
            for (k = 2; k <= count; k++) {
                if (arg[k] == "FOLDERS" || arg[k] == "DEPS" || arg[k] == "TEST_DEPS") { mode = arg[k]; continue }
                if (mode == "FOLDERS") { fact("folder", name, dir "/" arg[k]); folders++ }
                if (mode == "DEPS") fact("dep", name, arg[k])
                if (mode == "TEST_DEPS") fact("test_dep", name, arg[k])
            }
            if (folders == 0) fact("folder", name, dir)
        } else if (command == "add_library" && arg[1] ~ /^drovanel_/) {
            # A library outside drovanel_module (test support): its folder is its layer.
            name = dir; sub(/.*\//, "", name)
            fact("library", arg[1], name)
            fact("folder", name, dir)
        } else if (command == "add_executable" && dir != "") {
            # A program under src/ (the main of the command line): its files are a layer of their own.
            fact("program", arg[1], "")
            for (k = 2; k <= count; k++) if (arg[k] ~ /\.cpp$/) fact("folder", arg[1], dir "/" arg[k])
        } else if (command == "target_link_libraries") {
            for (k = 2; k <= count; k++) if (arg[k] !~ /^(PUBLIC|PRIVATE|INTERFACE)$/) fact("link", arg[1], arg[k])
        }
        i = j
    }
}
BEGIN {
    for (i = 1; i < ARGC; i++) read_cmake(ARGV[i])
    exit
}

#!/usr/bin/env bash
# Fails when a file includes a header of a layer its own layer may not use, or when folders include
# each other in a loop. Each layer is one library (src/core/CMakeLists.txt) that links only the
# layers it may include, so this says early and plainly what the linker would say late.
set -euo pipefail
cd "$(dirname "$0")/.."

# layer      may include            folders (paths under src/)
layers='
base         -                      core/errors core/text core/ids core/models core/secrets core/utils
                                    core/constants.hpp
runtime      base                   core/log core/threads core/processes core/concurrency core/retry
                                    core/serialization
http         base                   core/http
telemetry    base runtime http      core/user_config core/reporting core/analytics core/primitives
                                    core/services
git          base runtime http      core/git
async        base runtime           core/async
llm          base runtime           core/llm
config       base runtime http telemetry
                                    config
interfaces   base runtime http telemetry config
                                    interfaces
database     base runtime http telemetry config interfaces
                                    database
startup      base runtime http telemetry config database
                                    startup
services     base runtime http telemetry config interfaces
                                    services
git_repo     base runtime http telemetry git config interfaces database
                                    services/git_repo
data_model   base runtime http telemetry config interfaces database
                                    services/data_model_service
providers    base runtime http telemetry git config interfaces git_repo
                                    providers
environment  base runtime http telemetry git config interfaces git_repo providers
                                    services/environment
project      base runtime http telemetry git config interfaces database services git_repo data_model providers environment
                                    services/project
service_collections base runtime http telemetry git config interfaces database git_repo data_model providers environment services project
                                    service_collections
'

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

# Every include line of the tracked and the new files, as "file:line:#include ...".
# Test support is linked into tests only and may use any layer.
includes=$(git ls-files -z --cached --others --exclude-standard 'src/*' ':!src/test_support/*' |
    grep -z -E '\.(cpp|hpp|in)$' | xargs -0 -r grep -s -H -n -E '^#include "' || true)

status=0
echo "$includes" |
    awk -v table="$layers" -v edges="$edges" '
    BEGIN {
        n = split(table, lines, "\n")
        for (i = 1; i <= n; i++) {
            count = split(lines[i], word, " ")
            if (count == 0) continue
            first = 1
            if (lines[i] !~ /^ /) {          # a new layer: its name, the layers it may include, folders
                layer = word[1]
                for (j = 2; j <= count && word[j] !~ /\//; j++) {
                    if (word[j] != "-") allowed[layer, word[j]] = 1
                }
                first = j
            }
            for (j = first; j <= count; j++) {
                folder_layer[word[j]] = layer
                top = word[j]; sub(/\/.*/, "", top); module[top] = 1
            }
        }
    }
    # The layer of a path under src/: the longest folder of the table it lies in.
    function layer_of(path,    best, folder) {
        best = ""
        for (folder in folder_layer) {
            if ((path == folder || index(path, folder "/") == 1) && length(folder) > length(best)) best = folder
        }
        return best == "" ? "" : folder_layer[best]
    }
    function folder_of(path) { sub(/\/[^\/]*$/, "", path); return path }
    NF == 0 { next }
    {
        split($0, part, ":")
        file = part[1]; line = part[2]
        target = $0; sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
        source = file; sub(/^src\//, "", source)
        from = layer_of(source)
        if (from == "") {
            if (!(file in unplaced)) printf "%s: in no layer (add its folder to scripts/check-layers.sh)\n", file
            unplaced[file] = 1; bad = 1; next
        }
        top = target; sub(/\/.*/, "", top)
        if (!(top in module)) next        # the standard library, test support, generated headers
        to = layer_of(target)
        if (to == "") { printf "%s:%s: includes %s, which is in no layer\n", file, line, target; bad = 1; next }
        if (to != from && !allowed[from, to]) {
            printf "%s:%s: %s includes %s of %s, which %s may not use\n", file, line, from, target, to, from
            bad = 1
        }
        # Folder loops count the code only: a test may use a neighbour of its own layer.
        if (folder_of(source) != folder_of(target) && file !~ /_i?test\.cpp$/)
            print folder_of(source), folder_of(target) > edges
    }
    END { exit bad }' || status=1

# tsort names the folders of a loop on standard error.
if ! loop=$(tsort "$edges" 2>&1 >/dev/null) || [ -n "$loop" ]; then
    echo "$loop" | sed -e 's/^tsort: //' -e "s|^$edges: input contains a loop:|folders that include each other:|"
    status=1
fi
[ "$status" -eq 0 ] && echo "layers: no include of a higher layer, no folders that include each other"
exit "$status"

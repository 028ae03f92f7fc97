#!/usr/bin/env bash
# Where the test time went, from the XML reports of the last run in a build folder: seconds per test
# program, then the slowest tests.
#   scripts/test-report.sh BUILD_DIR [COUNT]    COUNT slowest tests (default 10)
set -euo pipefail
results=${1:?usage: test-report.sh BUILD_DIR [COUNT]}/test-results
count=${2:-10}
shopt -s nullglob
reports=("$results"/*/*.xml)
if [ ${#reports[@]} -eq 0 ]; then
  echo "test-report: no reports in $results" >&2
  exit 1
fi

# One line per test: seconds, program, Suite.Case (the program is the report's folder).
tests=$(for report in "${reports[@]}"; do
  program=$(basename "$(dirname "$report")")
  sed -n 's/.*<testcase name="\([^"]*\)".* time="\([0-9.]*\)".* classname="\([^"]*\)".*/\2 \3.\1/p' "$report" |
    awk -v program="$program" '{ print $1, program, $2 }'
done)

echo "-- test-seconds per program"
echo "$tests" | awk '{ seconds[$2] += $1; count[$2]++ }
  END { for (p in seconds) printf "%9.1f s  %4d tests  %s\n", seconds[p], count[p], p }' | sort -rn
echo "$tests" | awk '{ total += $1 } END { printf "%9.1f s  in all\n", total }'
echo "-- the ${count} slowest tests"
# awk reads to the end: `head` would leave sort writing into a closed pipe (SIGPIPE under pipefail).
echo "$tests" | sort -rn | awk -v count="$count" 'NR <= count { printf "%9.1f s  %s (%s)\n", $1, $3, $2 }'

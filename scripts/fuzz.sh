#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang, ASan, UBSan) and runs each for a bounded time,
# starting from its corpus under fuzz/corpus/<target>/ (seeds and the inputs of faults mended so far,
# each of which is replayed first). Any crash, leak or sanitizer report fails the run; the input
# that caused it is left in build/fuzz/findings/<target>/.
#   FUZZ_SECONDS  time per target (default 30)
#   FUZZ_TARGETS  targets to run (default: all)
#   FUZZ_JOBS     build jobs (default: the processor count)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
# Every fuzz/<name>_fuzz.cpp unless told.
all_targets=$(cd fuzz && ls ./*_fuzz.cpp | sed -e 's|^\./||' -e 's|_fuzz\.cpp$||' | tr '\n' ' ')
targets=${FUZZ_TARGETS:-$all_targets}

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target fuzzers -j "${FUZZ_JOBS:-$(nproc)}"

failed=()
for target in $targets; do
  binary="build/fuzz/fuzz/fuzz_${target}"
  corpus="fuzz/corpus/${target}"
  findings="build/fuzz/findings/${target}"
  # New inputs go to a scratch corpus, so the committed one only grows by hand.
  scratch="build/fuzz/corpus/${target}"
  mkdir -p "$corpus" "$findings" "$scratch"
  dict=()
  [ -f "fuzz/${target}.dict" ] && dict=(-dict="fuzz/${target}.dict")
  echo "== fuzz ${target}: the committed corpus, then ${seconds} s"
  # Each committed input once, whole (the fuzzing below may cut long ones to its length limit).
  if ! "$binary" -runs=1 "$corpus"/* >"build/fuzz/${target}.replay.log" 2>&1; then
    echo "!! fuzz ${target}: a committed input fails; see build/fuzz/${target}.replay.log"
    grep -a -E "ERROR|SUMMARY|runtime error|Assertion|deadly|Running:" "build/fuzz/${target}.replay.log" | tail -20 || true
    failed+=("$target")
    continue
  fi
  if ! "$binary" "$scratch" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="${findings}/" -print_final_stats=1 >"build/fuzz/${target}.log" 2>&1; then
    echo "!! fuzz ${target} failed; the input is in ${findings}/ and the report in build/fuzz/${target}.log"
    grep -a -E "ERROR|SUMMARY|runtime error|Assertion|deadly|Test unit written|what\(\)" "build/fuzz/${target}.log" | head -20 || true
    failed+=("$target")
  else
    grep -a -E "stat::number_of_executed_units" "build/fuzz/${target}.log" || true
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failures in ${failed[*]}"
  exit 1
fi
echo "fuzz: no failures"

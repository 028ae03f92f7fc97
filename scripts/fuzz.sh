#!/usr/bin/env bash
# Builds the libFuzzer targets (in the asan preset's folder, on the tests' objects: clang, ASan,
# UBSan) and runs each for a bounded time, starting from its corpus under fuzz/corpus/<target>/ (seeds and the inputs of faults mended so far,
# each of which is replayed first). Any crash, leak or sanitizer report fails the run; the input
# that caused it is left in build/asan/fuzz-runs/findings/<target>/.
#   FUZZ_SECONDS  time per target (default 30)
#   FUZZ_TARGETS  targets to run (default: all)
#   FUZZ_JOBS     build jobs (default: the processor count)
#   FUZZ_PARALLEL targets fuzzed at once (default: the processor count)
# With --build-only it builds the targets and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
# Every fuzz/<name>_fuzz.cpp unless told.
all_targets=$(cd fuzz && ls ./*_fuzz.cpp | sed -e 's|^\./||' -e 's|_fuzz\.cpp$||' | tr '\n' ' ')
targets=${FUZZ_TARGETS:-$all_targets}

# Configured once; CI's tests run from this folder while the targets build.
[ -f build/asan/build.ninja ] || cmake --preset asan >/dev/null
runs=build/asan/fuzz-runs  # logs, findings and new inputs
cmake --build build/asan --target fuzzers -j "${FUZZ_JOBS:-$(nproc)}"
if [ "${1:-}" = --build-only ]; then exit 0; fi

# Reports name their lines (the runtime's own search may settle on a symbolizer that is not there).
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer)
export ASAN_OPTIONS=external_symbolizer_path=$symbolizer
export UBSAN_OPTIONS=external_symbolizer_path=$symbolizer:print_stacktrace=1

# One target: its committed corpus replayed whole, then fuzzing for the time given. Prints its own
# lines; returns non-zero on a failure.
fuzz_target() {
  local target=$1
  local binary="build/asan/fuzz/fuzz_${target}"
  local corpus="fuzz/corpus/${target}"
  local findings="${runs}/findings/${target}"
  # New inputs go to a scratch corpus, so the committed one only grows by hand.
  local scratch="${runs}/corpus/${target}"
  mkdir -p "$corpus" "$findings" "$scratch"
  local dict=()
  [ -f "fuzz/${target}.dict" ] && dict=(-dict="fuzz/${target}.dict")
  # Each committed input once, whole (the fuzzing below may cut long ones to its length limit).
  if ! "$binary" -runs=1 "$corpus"/* >"${runs}/${target}.replay.log" 2>&1; then
    echo "!! fuzz ${target}: a committed input fails; see ${runs}/${target}.replay.log"
    grep -a -E "ERROR|SUMMARY|runtime error|Assertion|deadly|Running:" "${runs}/${target}.replay.log" | tail -20 || true
    return 1
  fi
  if ! "$binary" "$scratch" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="${findings}/" -print_final_stats=1 >"${runs}/${target}.log" 2>&1; then
    echo "!! fuzz ${target} failed; the input is in ${findings}/ and the report in ${runs}/${target}.log"
    grep -a -E "ERROR|SUMMARY|runtime error|Assertion|deadly|Test unit written|what\(\)" "${runs}/${target}.log" | head -20 || true
    return 1
  fi
  echo "== fuzz ${target}: $(grep -a -o -E "stat::number_of_executed_units: *[0-9]+" "${runs}/${target}.log" | grep -o -E "[0-9]+$") runs in ${seconds} s"
}

# As many targets at once as there are processors, each for its full time.
jobs=${FUZZ_PARALLEL:-$(nproc)}
echo "== fuzz: $(echo "$targets" | wc -w) targets, ${jobs} at a time, the committed corpus then ${seconds} s each"
mkdir -p "${runs}/status"
rm -f "${runs}"/status/*
running=0
for target in $targets; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  (fuzz_target "$target" || : >"${runs}/status/${target}.failed") &
  running=$((running + 1))
done
wait

failed=()
for target in $targets; do
  [ -e "${runs}/status/${target}.failed" ] && failed+=("$target")
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failures in ${failed[*]}"
  exit 1
fi
echo "fuzz: no failures"

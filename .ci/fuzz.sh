#!/usr/bin/env bash
# Builds the libFuzzer harnesses (preset fuzz) and runs each for a bounded time on a scratch
# copy of its seed corpus and fixed findings. Fails on any finding; the input that caused it is
# kept in build-fuzz/findings/. FUZZ_SECONDS sets the time per harness (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
# The pipeline harness writes its input and output files on every run; memory is much faster.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

scratch=$(mktemp -d "${TMPDIR:-/tmp}/gronfel-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
status=0
# Every fuzz/fuzz_<name>.cpp is a harness.
for source in fuzz/fuzz_*.cpp; do
  name=${source#fuzz/fuzz_}
  name=${name%.cpp}
  harness=build-fuzz/fuzz/fuzz_$name
  corpus=$scratch/$name
  findings=build-fuzz/findings/$name
  mkdir -p "$corpus" "$findings"
  cp -r "fuzz/corpus/$name/." "$corpus/"
  # A harness has a regressions folder once one of its findings has been fixed.
  if [ -d "fuzz/regressions/$name" ]; then cp -r "fuzz/regressions/$name/." "$corpus/"; fi
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$findings/")
  # Only harnesses whose input has tokens ship a dictionary.
  dict=fuzz/fuzz_$name.dict
  if [ -f "$dict" ]; then options+=(-dict="$dict"); fi

  printf '\n== fuzz_%s for %s s\n' "$name" "$seconds"
  log=$scratch/$name.log
  # libFuzzer stops itself after max_total_time; the limit ends a harness that does not.
  harness_status=0
  timeout --kill-after=30 $((seconds + 300)) "$harness" "${options[@]}" "$corpus" >"$log" 2>&1 ||
    harness_status=$?
  if [ "$harness_status" = 0 ]; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
  elif [ "$harness_status" = 124 ] || [ "$harness_status" = 137 ]; then
    status=1
    tail -n 60 "$log"
    printf 'fuzz_%s: TIMED OUT after %s s\n' "$name" $((seconds + 300))
  else
    status=1
    tail -n 60 "$log"
    printf 'fuzz_%s: FINDING, input kept in %s\n' "$name" "$findings"
  fi
done
exit "$status"

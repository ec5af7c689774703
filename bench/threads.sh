#!/usr/bin/env bash
# The writer's default thread count against forced counts and against the write floors, on each
# file system given, on every processor, and under taskset on the last one, two and four
# processors, with the machine as it is and with a busy loop on every processor outside the set.
# Each scenario is one interleaved run of table_bench goals (20 M 16-bit samples, a 1 GB table):
# the default, 1 to 4 threads, cat of the finished table, its bytes from memory on one thread in
# 1 MiB writes and on four threads in aligned 1 MiB pwrites after a space claim; it prints the
# medians and the ratios of the goals. Then, with GRONFEL_BENCH_GROWTH=1, the default on 1 M to
# 200 M rows against the four-thread floor on the first file system (about 20 GB of writes).
#
#   bench/threads.sh [BUILD_DIR]        (default: build-bench; build it first)
#
# Environment:
#   GRONFEL_BENCH_DIRS   scratch directories, one per file system (/tmp/gronfel-bench
#                        /dev/shm/gronfel-bench: ext4 and tmpfs here)
#   GRONFEL_BENCH_RUNS   interleaved rounds per scenario (5)
#   GRONFEL_BENCH_NICE   niceness of the measured commands (0); -20, as root, keeps other work
#                        of a shared machine off the processors under test
#   GRONFEL_BENCH_GROWTH 1 for the growth from 1 M to 200 M rows
set -euo pipefail

die() {
  echo "threads.sh: $*" >&2
  exit 1
}

build_dir=${1:-build-bench}
dirs=${GRONFEL_BENCH_DIRS:-/tmp/gronfel-bench /dev/shm/gronfel-bench}
runs=${GRONFEL_BENCH_RUNS:-5}
niceness=${GRONFEL_BENCH_NICE:-0}
bench=$build_dir/bench/table_bench
[[ -x $bench ]] || die "no table_bench at $bench (cmake --preset bench && cmake --build --preset bench)"

processors=$(nproc)
last=$((processors - 1))
loops=()
stop_loops() {
  if ((${#loops[@]})); then
    kill "${loops[@]}" 2>/dev/null || true
    wait "${loops[@]}" 2>/dev/null || true
  fi
  loops=()
}
scratches=()
clean_up() {
  stop_loops
  if ((${#scratches[@]})); then rm -rf "${scratches[@]}"; fi
}
trap clean_up EXIT

# busy_outside FIRST: a busy loop on every processor below FIRST, the set being FIRST..last.
busy_outside() {
  local processor
  for ((processor = 0; processor < $1; ++processor)); do
    taskset -c "$processor" bash -c 'while :; do :; done' &
    loops+=($!)
  done
}

echo "cpu: $(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $processors processors"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); niceness $niceness; $runs rounds"
echo "dirty limits: vm.dirty_ratio $(cat /proc/sys/vm/dirty_ratio)%, background" \
  "$(cat /proc/sys/vm/dirty_background_ratio)% of $(awk '/MemAvailable/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) available"
for base in $dirs; do
  mkdir -p "$base"
  scratch=$(mktemp -d "$base/threads.XXXXXX")
  scratches+=("$scratch")
  echo
  echo "== $scratch ($(df -T "$scratch" | awk 'NR == 2 { print $2 }'))"
  for count in "$processors" 1 2 4; do
    ((count <= processors)) || continue
    first=$((processors - count))
    for busy in no yes; do
      ((count == processors)) && [[ $busy == yes ]] && continue
      label="processors $first-$last"
      [[ $busy == yes ]] && label+=", a busy loop on each of the other $first" && busy_outside "$first"
      echo "-- $label"
      nice -n "$niceness" taskset -c "$first-$last" "$bench" "$scratch" goals "$runs"
      stop_loops
    done
  done
done
if [[ ${GRONFEL_BENCH_GROWTH:-0} == 1 ]]; then
  first_dir=${scratches[0]}
  echo
  echo "== growth in $first_dir, every processor"
  nice -n "$niceness" "$bench" "$first_dir" growth 3
fi
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

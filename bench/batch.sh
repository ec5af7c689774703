#!/usr/bin/env bash
# The table writer in a batch: many tables at once under xargs -P, each on one thread, on four and
# on the writer's default, rounds alternating, with wall and CPU seconds of the whole batch.
#
#   bench/batch.sh [BUILD_DIR]        (default: build-bench; build it first)
#
# Environment:
#   GRONFEL_BENCH_DIR    scratch directory, on the file system to measure (/tmp/gronfel-bench)
#   GRONFEL_BENCH_RUNS   rounds (3)
#   GRONFEL_BATCH        TABLES:PARALLEL:TYPE:SAMPLES (60:15:i16:2000000)
set -euo pipefail

die() {
  echo "batch.sh: $*" >&2
  exit 1
}

build_dir=${1:-build-bench}
base_dir=${GRONFEL_BENCH_DIR:-/tmp/gronfel-bench}
runs=${GRONFEL_BENCH_RUNS:-3}
IFS=: read -r tables parallel type samples <<<"${GRONFEL_BATCH:-60:15:i16:2000000}"
bench=$build_dir/bench/table_bench
[[ -x $bench ]] || die "no table_bench at $bench (cmake --preset bench && cmake --build --preset bench)"
/usr/bin/time --version >/dev/null 2>&1 || die "GNU time is missing: apt-get install -y time"

mkdir -p "$base_dir"
scratch=$(mktemp -d "$base_dir/batch.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

echo "batch: $tables tables of $samples $type samples, $parallel at a time, $(nproc) processors"
for ((run = 1; run <= runs; ++run)); do
  for threads in 1 4 0; do
    sync
    /usr/bin/time -f "%e %U %S" -o "$scratch/time" \
      xargs -P "$parallel" -I{} "$bench" "$scratch" once "$type" "$samples" "$threads" \
      < <(seq "$tables")
    read -r wall user system <"$scratch/time"
    label=$(case $threads in 1) echo "1 thread" ;; 0) echo "default" ;; *) echo "$threads threads" ;; esac)
    awk -v l="$label" -v w="$wall" -v u="$user" -v s="$system" \
      'BEGIN { printf "  %-9s wall %6.2f s  cpu %7.2f s (user %.2f, system %.2f)\n", l, w, u + s, u, s }'
  done
done

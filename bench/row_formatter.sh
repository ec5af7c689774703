#!/usr/bin/env bash
# The row formatter's figures: instructions a row counted by callgrind for each row kernel and
# value type; pinned to the last processor, the time a row of each kernel formatting into memory
# (table_bench kernels), and the table writer on one thread against cat of its finished table
# into a new file and against writing the same bytes from memory, in one interleaved run
# (table_bench one-processor).
#
#   bench/row_formatter.sh [BUILD_DIR]     (default: build-bench; build it first)
#
# Environment:
#   GRONFEL_BENCH_DIR    scratch directory, on the file system to measure (/tmp/gronfel-bench)
#   GRONFEL_BENCH_RUNS   interleaved rounds of the timed run (5)
#   GRONFEL_BENCH_ROWS   rows of each callgrind count (2000000)
set -euo pipefail

die() {
  echo "row_formatter.sh: $*" >&2
  exit 1
}

build_dir=${1:-build-bench}
base_dir=${GRONFEL_BENCH_DIR:-/tmp/gronfel-bench}
runs=${GRONFEL_BENCH_RUNS:-5}
rows=${GRONFEL_BENCH_ROWS:-2000000}
table_bench=$build_dir/bench/table_bench
[[ -x $table_bench ]] || die "no table_bench at $table_bench (cmake --preset bench && cmake --build --preset bench)"
[[ $rows =~ ^[1-9][0-9]*$ ]] || die "GRONFEL_BENCH_ROWS must be a positive number"

mkdir -p "$base_dir"
scratch=$(mktemp -d "$base_dir/rows.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
last=$(($(nproc) - 1))

if command -v valgrind >/dev/null; then
  echo "instructions a row (callgrind, $rows rows of the benchmark's time axis, decoding excluded):"
  printf '%-8s' kernel
  for type in i16 f32 f64; do printf ' %8s' "$type"; done
  echo
  for kernel in fastest avx2 sse2 general; do
    # A kernel this processor lacks is left out.
    "$table_bench" "$scratch" rows i16 1 "$kernel" >/dev/null 2>&1 || continue
    printf '%-8s' "$kernel"
    for type in i16 f32 f64; do
      collected=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null \
        --toggle-collect='*counted_format*' "$table_bench" "$scratch" rows "$type" "$rows" \
        "$kernel" 2>&1 | awk '/Collected/ {print $4}')
      [[ -n $collected ]] || die "callgrind counted nothing for $type on $kernel"
      awk -v c="$collected" -v n="$rows" 'BEGIN { printf " %8.1f", c / n }'
    done
    echo
  done
else
  echo "valgrind is missing (apt-get install -y valgrind): no instruction counts"
fi

echo
echo "one processor (taskset -c $last), medians of $runs interleaved rounds:"
taskset -c "$last" "$table_bench" "$scratch" kernels "$runs"
echo
taskset -c "$last" "$table_bench" "$scratch" one-processor "$runs"

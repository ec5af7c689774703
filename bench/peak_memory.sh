#!/usr/bin/env bash
# Peak memory and time of the converter's run against the size of the table it writes: tables of
# about 10 MB, 100 MB, 1 GB and 10 GB from 16-bit (scaled) and 64-bit float samples, each table
# written to a new file on the file system of the scratch directory, on every processor the run may
# use. The goal beside each row: 32 MiB plus the header blocks.
#
#   bench/peak_memory.sh [BUILD_DIR]       (default: build-bench; build it first)
#
# Environment:
#   GRONFEL_BENCH_DIR    scratch directory (/tmp/gronfel-bench); the largest case needs 12 GB
#   GRONFEL_PEAK_TYPES   element types (i16 f64)
#   GRONFEL_PEAK_ROWS    rows of each table (200000 2000000 20000000 200000000); 51 bytes a row
set -euo pipefail

die() {
  echo "peak_memory.sh: $*" >&2
  exit 1
}

build_dir=${1:-build-bench}
base_dir=${GRONFEL_BENCH_DIR:-/tmp/gronfel-bench}
types=${GRONFEL_PEAK_TYPES:-i16 f64}
row_counts=${GRONFEL_PEAK_ROWS:-200000 2000000 20000000 200000000}
gnu_time=/usr/bin/time

converter=$build_dir/gronfel
[[ -x $converter ]] || die "no converter at $converter (cmake --preset bench && cmake --build --preset bench)"
make_fixture=$build_dir/tests/make_fixture
[[ -x $make_fixture ]] || die "no make_fixture at $make_fixture"
"$gnu_time" --version >/dev/null 2>&1 || die "GNU time is missing: apt-get install -y time"

mkdir -p "$base_dir"
scratch=$(mktemp -d "$base_dir/peak.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

sample_bytes() {
  case $1 in
    i16) echo 2 ;;
    f32) echo 4 ;;
    f64) echo 8 ;;
    *) die "unknown type $1" ;;
  esac
}

echo "converter: $converter"
echo "scratch: $scratch ($(df -T "$scratch" | awk 'NR == 2 { print $2 }'))"
printf '%-5s %10s %10s %10s %9s %9s %10s %9s\n' type rows input_MB table_MB seconds peak_MiB \
  header_B goal_MiB
for type in $types; do
  for rows in $row_counts; do
    input=$scratch/input.dat
    table=$scratch/table.txt
    "$make_fixture" --generate "$type" "$rows" "$input" || die "cannot generate $input"
    input_bytes=$(stat -c %s "$input")
    header_bytes=$((input_bytes - rows * $(sample_bytes "$type")))
    sync
    start=$(date +%s%N)
    "$gnu_time" -v -o "$scratch/time" "$converter" "$input" "$table" >/dev/null ||
      die "failed: $converter $input $table"
    end=$(date +%s%N)
    peak_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$scratch/time")
    table_bytes=$(stat -c %s "$table")
    awk -v type="$type" -v rows="$rows" -v input="$input_bytes" -v table="$table_bytes" \
      -v ns=$((end - start)) -v peak="$peak_kib" -v header="$header_bytes" 'BEGIN {
        goal = 32 + header / 1048576
        printf "%-5s %10d %10.1f %10.1f %9.3f %9.1f %10d %9.1f %s\n", type, rows, input / 1e6,
          table / 1e6, ns / 1e9, peak / 1024, header, goal, (peak / 1024 <= goal ? "ok" : "OVER")
      }'
    rm -f "$input" "$table"
  done
done
echo
echo "seconds: wall time of the run, table into a new file; peak MiB: maximum resident set size"
echo "(GNU time -v); header B: the input's bytes other than its samples."

#!/usr/bin/env bash
# Times the converter on large generated inputs, on all the processors it may use and on one
# (taskset on the last processor), against two floors: copying its table with cat, and writing
# the table's bytes from memory (bench/table_bench's copy mode, the write alone timed).
#
#   bench/end_to_end.sh [BUILD_DIR]        (default: build-bench; build it first)
#
# Environment:
#   GRONFEL_BENCH_DIR        scratch directory, on the file system to measure (/tmp/gronfel-bench)
#   GRONFEL_BENCH_RUNS       timed runs per command and workload, at least 5 (5)
#   GRONFEL_BENCH_WORKLOADS  TYPE:SAMPLES list (i16:20000000 f32:10000000 f64:5000000)
#
# Per workload, the four commands alternate; each removes its own previous output just before
# it runs, so both always write a new file after the same clean-up, and dirty pages are synced
# before each timed command, so neither pays for the other's writeback. Wall time is taken around
# GNU time (peak RSS).
set -euo pipefail

die() {
  echo "end_to_end.sh: $*" >&2
  exit 1
}

build_dir=${1:-build-bench}
base_dir=${GRONFEL_BENCH_DIR:-/tmp/gronfel-bench}
runs=${GRONFEL_BENCH_RUNS:-5}
workloads=${GRONFEL_BENCH_WORKLOADS:-i16:20000000 f32:10000000 f64:5000000}
gnu_time=/usr/bin/time

converter=$build_dir/gronfel
[[ -x $converter ]] || die "no converter at $converter (cmake --preset bench && cmake --build --preset bench)"
make_fixture=$build_dir/tests/make_fixture
if [[ ! -x $make_fixture ]]; then
  make_fixture=$(find "$build_dir" -type f -name make_fixture -perm -u+x -print -quit)
fi
[[ -n $make_fixture && -x $make_fixture ]] || die "no make_fixture under $build_dir"
table_bench=$build_dir/bench/table_bench
[[ -x $table_bench ]] || die "no table_bench at $table_bench"
"$gnu_time" --version >/dev/null 2>&1 || die "GNU time is missing: apt-get install -y time"
if ! [[ $runs =~ ^[0-9]+$ ]] || ((runs < 5)); then
  die "GRONFEL_BENCH_RUNS must be a number of at least 5"
fi

mkdir -p "$base_dir"
scratch=$(mktemp -d "$base_dir/run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

elapsed_ns=0
peak_kib=0
# Runs a command with its standard output sent to the first argument; sets elapsed_ns, peak_kib.
timed() {
  local stdout_path=$1 start end
  shift
  sync
  start=$(date +%s%N)
  "$gnu_time" -f '%M' -o "$scratch/rss" "$@" >"$stdout_path" || die "failed: $*"
  end=$(date +%s%N)
  elapsed_ns=$((end - start))
  peak_kib=$(tail -n 1 "$scratch/rss")
}

median() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 }
    END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

seconds() {
  printf '%s\n' "$@" | awk '{ printf "%s%.3f", (NR > 1 ? " " : ""), $1 / 1e9 }'
}

maximum() {
  printf '%s\n' "$@" | sort -n | tail -n 1
}

echo "converter: $converter"
echo "cpu: $(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) threads"
echo "scratch: $scratch ($(df -T "$scratch" | awk 'NR == 2 { print $2 }')), $runs runs each"
echo

results=()
details=()
for workload in $workloads; do
  type=${workload%%:*}
  samples=${workload##*:}
  input=$scratch/input_$type.dat
  table=$scratch/table_$type.txt
  copy=$scratch/copy_$type.txt
  "$make_fixture" --generate "$type" "$samples" "$input" || die "cannot generate $input"
  input_bytes=$(stat -c %s "$input")

  converter_ns=()
  single_ns=()
  cat_ns=()
  memory_ns=()
  rss_kib=()
  for ((run = 1; run <= runs; ++run)); do
    # Each command writes a new file after the same work before it: one table-sized file removed.
    rm -f "$table"
    timed /dev/null "$converter" "$input" "$table"
    converter_ns+=("$elapsed_ns")
    rss_kib+=("$peak_kib")
    rm -f "$table"
    timed /dev/null taskset -c "$(($(nproc) - 1))" "$converter" "$input" "$table"
    single_ns+=("$elapsed_ns")
    rss_kib+=("$peak_kib")
    rm -f "$copy"
    timed "$copy" cat "$table"
    cat_ns+=("$elapsed_ns")
    sync
    memory_ns+=("$("$table_bench" "$scratch" copy "$table")")
  done

  lines=$(wc -l <"$table")
  rows=$((lines - 2))
  ((rows == samples)) || die "$type: $rows rows for $samples samples"
  output_bytes=$(stat -c %s "$table")
  details+=("$type converter: $(seconds "${converter_ns[@]}"); one processor: \
$(seconds "${single_ns[@]}"); cat: $(seconds "${cat_ns[@]}"); from memory: \
$(seconds "${memory_ns[@]}")")
  rm -f "$table" "$copy" "$input"

  results+=("$type $rows $input_bytes $output_bytes $(median "${converter_ns[@]}") \
$(median "${cat_ns[@]}") $(maximum "${rss_kib[@]}") $(median "${single_ns[@]}") \
$(median "${memory_ns[@]}")")
done

printf '%s\n' "${results[@]}" | awk '
  BEGIN {
    printf "%-5s %10s %8s %8s %8s %8s %8s %8s %8s %8s %9s %7s\n", "type", "rows", "conv s",
           "1 cpu s", "cat s", "mem s", "conv/cat", "1cpu/cat", "conv/mem", "out MB/s",
           "peak MiB", "xinput"
  }
  {
    rows = $2; input = $3; output = $4; conv = $5 / 1e9; floor = $6 / 1e9; rss = $7 * 1024
    single = $8 / 1e9; memory = $9 / 1e9
    printf "%-5s %10d %8.3f %8.3f %8.3f %8.3f %8.2f %8.2f %8.2f %8.1f %9.1f %7.2f\n", $1, rows,
           conv, single, floor, memory, conv / floor, single / floor, conv / memory,
           output / conv / 1e6, rss / 1048576, rss / input
  }'
echo
printf '%s\n' "${details[@]}"
echo
echo "conv s: median wall seconds on every processor it may use; 1 cpu s: under taskset on the last processor;"
echo "cat s: cat of the table into a new file; mem s: the table's bytes written from memory;"
echo "peak MiB: largest RSS of the converter runs; xinput: that peak over the input size."

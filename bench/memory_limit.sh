#!/usr/bin/env bash
# The converter under a control group's memory limit (version 1 memory controller, as root):
# a 1 GB recording of 64-bit floats (a 6.4 GB table) inside a 128 MiB limit, then a sweep of
# limits from below to above a large run's need, where every run must end complete or with the
# out-of-memory diagnostic, never killed (status 137) and never with a partial table left.
#
#   bench/memory_limit.sh [BUILD_DIR]      (default: build-bench; build it first)
#
# Environment:
#   GRONFEL_BENCH_DIR      scratch directory (/tmp/gronfel-bench); needs 8 GB
#   GRONFEL_LIMIT_SAMPLES  64-bit samples of the first case (125000000: 1 GB)
#   GRONFEL_SWEEP_SAMPLES  16-bit samples of the sweep (20000000: a 1 GB table)
#   GRONFEL_SWEEP_KIB      limits of the sweep in KiB (1 to 12 MiB by 1 MiB, to 20 MiB by 256 KiB,
#                          to 40 MiB by 2 MiB: the finest steps where the need of some 16 MiB is)
#
# The groups are made inside this shell's own memory group and removed again.
set -euo pipefail

die() {
  echo "memory_limit.sh: $*" >&2
  exit 1
}

build_dir=${1:-build-bench}
base_dir=${GRONFEL_BENCH_DIR:-/tmp/gronfel-bench}
large_samples=${GRONFEL_LIMIT_SAMPLES:-125000000}
sweep_samples=${GRONFEL_SWEEP_SAMPLES:-20000000}
sweep_kib=${GRONFEL_SWEEP_KIB:-$(seq -s ' ' 1024 1024 12288) $(seq -s ' ' 12544 256 20480) \
$(seq -s ' ' 22528 2048 40960)}
gnu_time=/usr/bin/time

converter=$(realpath "$build_dir/gronfel")
[[ -x $converter ]] || die "no converter at $build_dir/gronfel"
make_fixture=$build_dir/tests/make_fixture
[[ -x $make_fixture ]] || die "no make_fixture at $make_fixture"
"$gnu_time" --version >/dev/null 2>&1 || die "GNU time is missing: apt-get install -y time"
((EUID == 0)) || die "only root can make control groups"
own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup)
parent=/sys/fs/cgroup/memory$own
[[ -n $own && -e $parent/memory.limit_in_bytes ]] || die "no version 1 memory group"

mkdir -p "$base_dir"
scratch=$(mktemp -d "$base_dir/limit.XXXXXX")
group=$parent/gronfel-bench-$$
cleanup() {
  [[ -d $group ]] && rmdir "$group"
  rm -rf "$scratch"
}
trap cleanup EXIT

# limited_run LIMIT_BYTES INPUT OUTPUT: runs the converter in a fresh group with that limit; sets
# status, seconds, peak_mib (the converter's resident peak), group_mib (the group's peak charge,
# page cache included), kills (the group's OOM kills) and first_error.
limited_run() {
  local limit=$1 input=$2 output=$3 start end
  mkdir "$group"
  echo "$limit" >"$group/memory.limit_in_bytes"
  sync
  start=$(date +%s%N)
  status=0
  "$gnu_time" -f '%M' -o "$scratch/time" /bin/sh -c \
    'echo $$ > "$0/cgroup.procs" && exec "$@"' "$group" "$converter" "$input" "$output" \
    >/dev/null 2>"$scratch/stderr" || status=$?
  end=$(date +%s%N)
  seconds=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e9 }')
  peak_mib=$(awk 'END { printf "%.1f", $1 / 1024 }' "$scratch/time")
  group_mib=$(awk '{ printf "%.1f", $1 / 1048576 }' "$group/memory.max_usage_in_bytes")
  kills=$(awk '$1 == "oom_kill" { print $2 }' "$group/memory.oom_control")
  first_error=$(head -n 1 "$scratch/stderr")
  rmdir "$group"
}

echo "converter: $converter"
echo "scratch: $scratch ($(df -T "$scratch" | awk 'NR == 2 { print $2 }')); groups in $parent"
echo

input=$scratch/large.dat
table=$scratch/large.txt
"$make_fixture" --generate f64 "$large_samples" "$input" || die "cannot generate $input"
limited_run $((128 << 20)) "$input" "$table"
rows=$(($(wc -l <"$table" 2>/dev/null || echo 2) - 2))
printf 'f64 %d samples (%.2f GB) in a 128 MiB group: status %d, %s s, table %.2f GB with %d rows,\n' \
  "$large_samples" "$(awk -v b="$(stat -c %s "$input")" 'BEGIN { print b / 1e9 }')" "$status" \
  "$seconds" "$(awk -v b="$(stat -c %s "$table" 2>/dev/null || echo 0)" 'BEGIN { print b / 1e9 }')" \
  "$rows"
echo "  converter peak $peak_mib MiB, group peak $group_mib MiB (page cache included), OOM kills $kills"
((status == 0 && rows == large_samples && kills == 0)) || echo "  FAILED"
rm -f "$input" "$table"
echo

input=$scratch/sweep.dat
table=$scratch/sweep.txt
"$make_fixture" --generate i16 "$sweep_samples" "$input" || die "cannot generate $input"
"$converter" "$input" "$table" >/dev/null || die "the unlimited run fails"
expected=$(md5sum <"$table")
rm -f "$table"
echo "i16 $sweep_samples samples: sweep of limits"
printf '%9s %7s %8s %9s %9s %6s  %s\n' limit_KiB status seconds peak_MiB group_MiB kills outcome
complete=0
refused=0
failed=0
for kib in $sweep_kib; do
  limited_run $((kib << 10)) "$input" "$table"
  if ((status == 0)) && [[ $(md5sum <"$table") == "$expected" ]]; then
    outcome=complete
    complete=$((complete + 1))
  elif ((status == 1)) && [[ $first_error == *": out of memory"* && ! -e $table ]]; then
    outcome="out of memory${first_error##*out of memory}"
    refused=$((refused + 1))
  else
    outcome="FAILED: $first_error"
    failed=$((failed + 1))
  fi
  printf '%9s %7s %8s %9s %9s %6s  %s\n' "$kib" "$status" "$seconds" "$peak_mib" "$group_mib" \
    "$kills" "$outcome"
  rm -f "$table"
done
rm -f "$input"
echo
echo "$complete complete, $refused refused with the out-of-memory diagnostic, $failed otherwise"
echo "(status 137 is a kill; kills counts the group's OOM kills from memory.oom_control)"

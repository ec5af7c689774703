#!/usr/bin/env bash
# The converter under a control group's memory limit (version 1 memory controller, as root):
# a 1 GB recording of 64-bit floats (a 6.4 GB table) inside a 128 MiB limit, then a sweep of
# limits where every run must end with the complete table or with the out-of-memory diagnostic and
# the old output unchanged, and never be killed: a 1 GB table on the scratch directory's file
# system (ext4 here) and a 200 MB table on tmpfs, each run on one processor and on four, each limit
# three times. It prints every limit's outcomes and then the counts: kills, complete tables,
# diagnostics with the old output unchanged, anything else.
#
#   bench/memory_limit.sh [BUILD_DIR]      (default: build-bench; build it first)
#
# Environment:
#   GRONFEL_BENCH_DIR      scratch directory for the disk's tables (/tmp/gronfel-bench); needs 8 GB
#   GRONFEL_MEMORY_DIR     scratch directory on tmpfs (/dev/shm/gronfel-bench)
#   GRONFEL_LIMIT_SAMPLES  64-bit samples of the first case (125000000: 1 GB; 0 leaves it out)
#   GRONFEL_SWEEP_LIMITS   limits of the sweep in MiB (4 to 128 by 4, and 12 to 32 by 1)
#   GRONFEL_SWEEP_REPEATS  runs at each limit (3)
#   GRONFEL_SWEEP_TABLES   tables of the sweep, PLACE:SAMPLES with PLACE disk or memory
#                          (disk:20000000 memory:4000000: 16-bit samples, 1 GB and 200 MB tables)
#   GRONFEL_SWEEP_CPUS     processors a run may use, pinned to the last ones by taskset (1 4);
#                          the run writes on as many threads, fewer when other tasks keep them busy
#   GRONFEL_SWEEP_JOBS     runs at once, each in its own group on processors of its own (1)
#
# The groups are made inside this shell's own memory group and removed again; a run's group
# limits memory and, where the kernel counts it, memory and swap alike.
set -euo pipefail

die() {
  echo "memory_limit.sh: $*" >&2
  exit 1
}

build_dir=${1:-build-bench}
base_dir=${GRONFEL_BENCH_DIR:-/tmp/gronfel-bench}
memory_dir=${GRONFEL_MEMORY_DIR:-/dev/shm/gronfel-bench}
large_samples=${GRONFEL_LIMIT_SAMPLES:-125000000}
sweep_limits=${GRONFEL_SWEEP_LIMITS:-$( (seq 4 4 128; seq 12 32) | sort -n -u | tr '\n' ' ')}
repeats=${GRONFEL_SWEEP_REPEATS:-3}
tables=${GRONFEL_SWEEP_TABLES:-disk:20000000 memory:4000000}
cpu_counts=${GRONFEL_SWEEP_CPUS:-1 4}
jobs=${GRONFEL_SWEEP_JOBS:-1}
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
processors=$(nproc)
widest=0
for cpus in $cpu_counts; do ((cpus > widest)) && widest=$cpus; done
((jobs * widest <= processors)) || die "$jobs jobs of $widest processors need more than $processors"

mkdir -p "$base_dir" "$memory_dir"
scratch=$(mktemp -d "$base_dir/limit.XXXXXX")
memory_scratch=$(mktemp -d "$memory_dir/limit.XXXXXX")
[[ $(stat -f -c %T "$memory_scratch") == tmpfs ]] || die "$memory_dir is not on tmpfs"
cleanup() {
  local running
  running=$(jobs -p)
  if [[ -n $running ]]; then
    kill $running 2>/dev/null || true
    wait || true
  fi
  for group in "$parent"/gronfel-bench-$$-*; do
    [[ -d $group ]] || continue
    # A converter still running in it ends within seconds.
    for ((tries = 0; tries < 60 && $(wc -l <"$group/cgroup.procs") > 0; ++tries)); do sleep 0.5; done
    rmdir "$group" || true
  done
  rm -rf "$scratch" "$memory_scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# limited_run NAME LIMIT_BYTES CPUS INPUT OUTPUT: runs the converter in a fresh group NAME with
# that limit on processors CPUS; sets status, seconds, peak_mib (the converter's resident peak),
# group_mib (the group's peak charge, page cache and tmpfs included), kills (the group's OOM kills)
# and first_error.
limited_run() {
  local name=$1 limit=$2 cpus=$3 input=$4 output=$5 start end
  local group=$parent/gronfel-bench-$$-$name notes=$scratch/$name
  mkdir "$group"
  echo "$limit" >"$group/memory.limit_in_bytes"
  if [[ -e $group/memory.memsw.limit_in_bytes ]]; then
    echo "$limit" >"$group/memory.memsw.limit_in_bytes"
  fi
  start=$(date +%s%N)
  status=0
  "$gnu_time" -f '%M' -o "$notes.time" taskset -c "$cpus" /bin/sh -c \
    'echo $$ > "$0/cgroup.procs" && exec "$@"' "$group" "$converter" "$input" "$output" \
    >/dev/null 2>"$notes.stderr" || status=$?
  end=$(date +%s%N)
  seconds=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e9 }')
  peak_mib=$(awk 'END { printf "%.1f", $1 / 1024 }' "$notes.time")
  group_mib=$(awk '{ printf "%.1f", $1 / 1048576 }' "$group/memory.max_usage_in_bytes")
  kills=$(awk '$1 == "oom_kill" { print $2 }' "$group/memory.oom_control")
  first_error=$(head -n 1 "$notes.stderr")
  rmdir "$group"
  rm -f "$notes.time" "$notes.stderr"
}

# The last COUNT processors of job JOB's share, as taskset takes them.
job_cpus() {
  local job=$1 count=$2 last
  last=$((processors - 1 - job * widest))
  if ((count == 1)); then echo "$last"; else echo "$((last - count + 1))-$last"; fi
}

echo "converter: $converter"
echo "scratch: $scratch ($(df -T "$scratch" | awk 'NR == 2 { print $2 }')) and $memory_scratch" \
  "(tmpfs); groups in $parent"
echo

if ((large_samples > 0)); then
  input=$scratch/large.dat
  table=$scratch/large.txt
  "$make_fixture" --generate f64 "$large_samples" "$input" || die "cannot generate $input"
  sync
  limited_run large $((128 << 20)) "$(job_cpus 0 "$widest")" \
    "$input" "$table"
  rows=$(($(wc -l <"$table" 2>/dev/null || echo 2) - 2))
  printf 'f64 %d samples (%.2f GB) in a 128 MiB group: status %d, %s s, table %.2f GB with %d rows,\n' \
    "$large_samples" "$(awk -v b="$(stat -c %s "$input")" 'BEGIN { print b / 1e9 }')" "$status" \
    "$seconds" "$(awk -v b="$(stat -c %s "$table" 2>/dev/null || echo 0)" 'BEGIN { print b / 1e9 }')" \
    "$rows"
  echo "  converter peak $peak_mib MiB, group peak $group_mib MiB (page cache included), OOM kills $kills"
  ((status == 0 && rows == large_samples && kills == 0)) || echo "  FAILED"
  rm -f "$input" "$table"
  echo
fi

old_text="an old output that a failed run leaves as it was"
results=$scratch/results
: >"$results"

# sweep_job JOB PLACE INPUT REFERENCE: the job's share of the runs of one table, one line each
# in the results: place cpus limit outcome seconds group_mib.
sweep_job() {
  local job=$1 place=$2 input=$3 reference=$4 directory index=0 cpus limit repeat outcome output
  directory=$scratch
  [[ $place == memory ]] && directory=$memory_scratch
  output=$directory/out-$job.txt
  for cpus in $cpu_counts; do
    for limit in $sweep_limits; do
      for ((repeat = 0; repeat < repeats; ++repeat)); do
        index=$((index + 1))
        ((index % jobs == job)) || continue
        echo "$old_text" >"$output"
        limited_run "$job" $((limit << 20)) "$(job_cpus "$job" "$cpus")" \
          "$input" "$output"
        if ((status > 128 || kills > 0)); then
          outcome=killed
        elif ((status == 0)) && cmp -s "$output" "$reference"; then
          outcome=complete
        elif ((status == 1)) && [[ $first_error == *": out of memory"* ]] &&
          [[ $(cat "$output") == "$old_text" ]]; then
          outcome=diagnostic
        else
          outcome="other(status=$status:${first_error// /_})"
        fi
        echo "$place $cpus $limit $outcome $seconds $group_mib" >>"$results.$job"
      done
    done
  done
  rm -f "$output"
}

sweep_start=$(date +%s%N)
for entry in $tables; do
  place=${entry%%:*}
  samples=${entry#*:}
  input=$scratch/sweep-$place.dat
  reference=$scratch/sweep-$place.txt
  "$make_fixture" --generate i16 "$samples" "$input" || die "cannot generate $input"
  "$converter" "$input" "$reference" >/dev/null || die "the unlimited run fails"
  directory=$scratch
  [[ $place == memory ]] && directory=$memory_scratch
  echo "$place: i16 $samples samples, a $(awk -v b="$(stat -c %s "$reference")" \
    'BEGIN { printf "%.0f", b / 1e6 }') MB table on $(df -T "$directory" | awk 'NR == 2 { print $2 }')"
  for ((job = 0; job < jobs; ++job)); do
    sweep_job "$job" "$place" "$input" "$reference" &
  done
  wait
  for ((job = 0; job < jobs; ++job)); do cat "$results.$job" >>"$results" && rm "$results.$job"; done
  rm -f "$input" "$reference"
done
sweep_seconds=$(awk -v ns=$(($(date +%s%N) - sweep_start)) 'BEGIN { printf "%.0f", ns / 1e9 }')

echo
echo "Each limit's runs: c complete, d the out-of-memory diagnostic with the old output unchanged,"
echo "K killed, ? anything else; then the mean seconds and the group's highest peak charge."
printf '%-7s %5s %9s  %-8s %8s %10s\n' table cpus limit_MiB outcomes seconds group_MiB
sort -k1,1 -k2,2n -k3,3n -s "$results" | awk '
  function flush() {
    if (key != "") printf "%-7s %5s %9s  %-8s %8.2f %10.1f\n", place, cpus, limit, marks,
      total / count, peak
  }
  {
    this = $1 " " $2 " " $3
    if (this != key) { flush(); key = this; place = $1; cpus = $2; limit = $3; marks = "";
      total = 0; count = 0; peak = 0 }
    mark = $4 == "complete" ? "c" : $4 == "diagnostic" ? "d" : $4 == "killed" ? "K" : "?"
    marks = marks mark; total += $5; count++; if ($6 > peak) peak = $6
  }
  END { flush() }'
echo
printf '%-7s %5s %6s %6s %9s %12s %6s\n' table cpus runs kills complete diagnostics other
awk '{ key = $1 " " $2; runs[key]++
       if ($4 == "killed") kills[key]++; else if ($4 == "complete") done[key]++
       else if ($4 == "diagnostic") refused[key]++; else other[key]++ }
     END { for (key in runs) { split(key, part, " ")
             printf "%-7s %5s %6d %6d %9d %12d %6d\n", part[1], part[2], runs[key], kills[key],
               done[key], refused[key], other[key] } }' "$results" | sort -k1,1 -k2,2n
awk '{ runs++; if ($4 == "killed") kills++; else if ($4 == "complete") done++
       else if ($4 == "diagnostic") refused++; else other++ }
     END { printf "%-13s %6d %6d %9d %12d %6d\n", "all", runs, kills, done, refused, other }' "$results"
grep -v ' complete \| diagnostic ' "$results" | sed 's/^/  not complete or refused: /' || true
echo "sweep: $sweep_seconds s with $jobs run(s) at once"

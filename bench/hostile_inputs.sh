#!/usr/bin/env bash
# Runs the converter on pathological inputs of growing size and prints seconds and peak memory
# per run, so that growth faster than the input size shows. The last two columns are the peak
# above the file per input byte, over the whole run and from the size before (which leaves out
# the process's fixed memory); for the block of commas that is the cost of one comma.
#   bench/hostile_inputs.sh [PATH/TO/gronfel] (default build/gronfel; SIZES_MB="1 4 16 64")
set -euo pipefail
binary=${1:-build/gronfel}
sizes=${SIZES_MB:-1 4 16 64}
[ -x "$binary" ] || { echo "hostile_inputs: no converter at '$binary'" >&2; exit 2; }
if [ ! -x /usr/bin/time ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/gronfel-hostile.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The blocks a conversion reads: u16 samples, no scaling, step 0.5 s, origin 0.
header='|CD,2,1,0.5,1,1,s;|Cb,1,1,1,0,1,1,0,0,0,0,1,0;|CP,1,1,1,2,3,16;|CR,1,1,0,1,0,1,1,bar;'

# repeat TEXT BYTES: TEXT over and over, cut to BYTES bytes.
repeat() { yes "$1" | tr -d '\n' | head -c "$2" || true; }

# make CASE BYTES: the input of one case on standard output.
make() {
  local bytes=$2
  case $1 in
    key_prefixes) repeat '|C' "$bytes" ;;
    key_without_end) repeat '|CF' "$bytes" ;;
    commas_in_block)
      printf '%s|CN,1,1,0,0,0,1,chan' "$header"
      head -c "$bytes" /dev/zero | tr '\0' ','
      printf ';|CS,1,2,1,\001\000;'
      ;;
    semicolons_before_data)
      printf '%s|CN,1,1,0,0,0,1,chan' "$header"
      head -c "$bytes" /dev/zero | tr '\0' ';'
      printf '|CS,1,2,1,\001\000;'
      ;;
    data_of_keys)
      # An even number of keys, so that the samples are whole u16 values.
      printf '%s|CN,1,1,0,0,0,1,chan;|CS,1,1,1,' "$header"
      repeat '|CS' $(((bytes / 6) * 6))
      printf ';'
      ;;
  esac
}

printf '%-24s %8s %9s %12s %6s %10s %11s %8s\n' case input_MB seconds peak_RSS_MB status output_MB \
  B_over_file B_growth
for name in key_prefixes key_without_end commas_in_block semicolons_before_data data_of_keys; do
  previous_input=0
  previous_peak_kb=0
  for mb in $sizes; do
    input=$work/$name.dat
    make "$name" $((mb << 20)) >"$input"
    status=0
    /usr/bin/time -o "$work/time" -f '%e %M' "$binary" "$input" "$work/out.txt" \
      >/dev/null 2>"$work/stderr" || status=$?
    # A failed run adds a line about its status before the figures.
    read -r seconds peak_kb < <(tail -n 1 "$work/time")
    output_bytes=$(stat -c %s "$work/out.txt" 2>/dev/null || echo 0)
    awk -v name="$name" -v input="$(stat -c %s "$input")" -v seconds="$seconds" \
      -v peak="$peak_kb" -v status="$status" -v output="$output_bytes" \
      -v previous_input="$previous_input" -v previous_peak="$previous_peak_kb" 'BEGIN {
        growth = sprintf("%8s", "-")
        if (previous_input) {
          growth = sprintf("%8.2f", (peak - previous_peak) * 1024 / (input - previous_input) - 1)
        }
        printf "%-24s %8.1f %9s %12.1f %6s %10.1f %11.2f %s\n", name, input / 1048576, seconds,
          peak / 1024, status, output / 1048576, (peak * 1024 - input) / input, growth }'
    previous_input=$(stat -c %s "$input")
    previous_peak_kb=$peak_kb
    rm -f "$input" "$work/out.txt"
  done
done

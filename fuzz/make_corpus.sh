#!/usr/bin/env bash
# Regenerates the seed corpus of the pipeline fuzzer, fuzz/corpus/pipeline/, from readable
# descriptions (the format of tests/fixture/make_fixture.cpp) plus a few raw byte strings. Every seed
# starts with the harness's layout byte: 2 the driver's columns, 0 delimited, 1 very wide columns.
# A layout byte with bit 3 set (":" for 2) reads the input from a file instead of from memory.
#   fuzz/make_corpus.sh PATH/TO/make_fixture
set -euo pipefail
make_fixture=${1:?usage: fuzz/make_corpus.sh PATH/TO/make_fixture}
out=$(cd "$(dirname "$0")" && pwd)/corpus/pipeline
work=$(mktemp -d "${TMPDIR:-/tmp}/gronfel-corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$out"
mkdir -p "$out"

# seed NAME [LAYOUT]: the description on standard input becomes the seed NAME, in the driver's
# layout unless LAYOUT says otherwise.
seed() {
  cat >"$work/$1.txt"
  "$make_fixture" "$work/$1.txt" "$work/$1.dat"
  { printf '%s' "${2:-2}" && cat "$work/$1.dat"; } >"$out/$1"
}

# raw NAME FORMAT [ARGS]: bytes that no description can express, through printf, in the driver's
# layout.
raw() {
  local name=$1
  shift
  # shellcheck disable=SC2059
  { printf 2 && printf "$@"; } >"$out/$name"
}

# The header blocks of a u16 recording without scaling, minus every block whose key is $1.
blocks_without() {
  grep -v -F "$1," <<'EOF'
|CF,2,@len,1
|CK,1,@len,1,1
|NO,1,@len,0,9,bench gen,3,1.0,0,
|CG,1,@len,1,1,1
|CD,2,@len,1.000000000000000E-04,1,1,s,0,0,0
|NT,1,@len,20,12,2024,14,3,27.123456
|CC,1,@len,1,1
|CP,1,@len,1,2,3,16,0,0,1,0
|Cb,1,@len,1,0,1,1,0,@size,0,@size,1,2.500000000000000E-01,-1.000000000000000E+03,1.000000000000000E+03
|CR,1,@len,0,1.000000000000000E+00,0.000000000000000E+00,1,3,bar
|CN,1,@len,0,0,0,13,Pressure_Cyl1,0,
EOF
}

# Every element type, with the values at the edges of its range; the seeds that reach the table
# spread over its three layouts.
seed type3_u16 0 <<<$'typical u16\nsamples u16 0 1 513 65535'
seed type4_i16_scaled <<<$'typical i16\nsamples i16 -1 -32768 32767 -2'
seed type5_u64 <<<$'typical u64\nsamples u64 0 0xffffffffffffffff 9007199254740993'
seed type6_i64 0 <<<$'typical i64\nsamples i64 -1 0x8000000000000000 42'
seed type7_f32 0 <<<$'typical f32\nsamples f32 1.5 -0 nan inf -inf 1e-45 3.4e38'
seed type8_f64 1 <<<$'typical f64\nsamples f64 1.5 -0.25 nan -inf 1e300 5e-324'
seed type8_empty 0 <<<$'typical f64'

# Scaling: on, on with NaN (which passes), and factor or flag that the check refuses.
seed scaling_on 0 <<<$'typical f64\nelement |CR 2 1\nelement |CR 3 0.5\nelement |CR 4 -3\nsamples f64 1 2'
seed scaling_nan <<<$'typical i16\nelement |CR 3 nan\nelement |CR 4 nan\nsamples i16 7'
seed scaling_off_factor <<<$'typical u16\nelement |CR 3 2\nsamples u16 1'
seed scaling_flag_2 <<<$'typical u16\nelement |CR 2 2\nelement |CR 3 2\nelement |CR 4 5\nsamples u16 1'

# Missing blocks: no time step, no type, no origin, no data block at all.
for key in CD CP Cb CR CN; do
  layout=2
  if [ "$key" = CN ]; then layout=1; fi
  { blocks_without "|$key" && echo 'samples u16 1 2'; } | seed "missing_$key" "$layout"
done
{ blocks_without none && echo data; } | seed missing_CS

# Elements too short for what is read from them.
{ blocks_without '|Cb' && printf '%s\n' '|Cb,1,@len,1,0' 'samples u16 1'; } | seed short_Cb
{ blocks_without '|CP' && printf '%s\n' '|CP,1,@len,1,2,3' 'samples u16 1'; } | seed short_CP
{ blocks_without '|CN' && printf '%s\n' '|CN' 'samples u16 1'; } | seed short_CN 0
{ blocks_without none && printf '%s\n' 'data |CS,1,2' 'tail ;'; } | seed short_CS

# Numbers that do not convert, or convert from a leading part only.
seed bad_type_text <<<$'typical u16\nelement |CP 4 abc\nsamples u16 1'
seed bad_width_range <<<$'typical u16\nelement |CP 5 2147483648\nsamples u16 1'
seed bad_type_9 <<<$'typical u16\nelement |CP 4 9\nsamples u16 1'
seed bad_type_2 <<<$'typical u16\nelement |CP 4 2\nsamples u16 1'
seed bad_time_step <<<$'typical u16\nelement |CD 2 x1\nsamples u16 1'
seed bad_origin_range <<<$'typical u16\nelement |Cb 11 1e-400\nsamples u16 1'
seed bad_factor_range <<<$'typical i16\nelement |CR 3 1e309\nsamples i16 1'
seed step_with_unit <<<$'typical u16\nelement |CD 2 0.5ms\nelement |Cb 11 10\nsamples u16 1 2 3'

# Widths that do not match the type, buffers that are not a whole number of samples.
seed wrong_width_f32 <<<$'typical f32\nelement |CP 5 64\nsamples f32 1'
seed wrong_width_f64 <<<$'typical f64\nelement |CP 5 32\nhex 0102030405'
seed length_not_multiple_f64 <<<$'typical f64\nhex 000000000000'
seed length_not_multiple_i64 <<<$'typical i64\nhex 000000000000000000000000'

# Framing: separators and keys inside the samples, bytes after the data block, long texts.
seed separators_in_samples <<<$'typical u16\nhex 2c3b 3b2c 7c43 5300 7c43 4400 0a0d'
seed tail_after_data 0 <<<$'typical u16\nsamples u16 1 2\ntail ;\\r\\n'
seed tail_block_after_data <<<$'typical f64\nsamples f64 1\ntail ;\\r\\n|CN,1,9,0,0,0,1,x,0,;'
seed separator_lf <<<$'typical i16\nseparator ;\\n\nsamples i16 1 2'
seed long_channel_name <<<$'typical u16\nelement |CN 6 A_channel_name_longer_than_twenty_five\nelement |CR 7 kPa_per_square_metre_and_more\nsamples u16 1'
{ blocks_without '|CD' && echo 'hex 7c43 442c 322c 332c 302e 352c 312c 312c 6d73 3b00'; } |
  seed key_inside_samples

# The other two layouts of the table, on enough rows that the wide one overflows the buffer.
seed layout_delimited 0 <<<$'typical f32\nsamples f32 -1.5 0 nan 1e30\nelement |CN 6 ch 1'
seed layout_wide 1 <<<$'typical u16\ngenerate u16 80 ramp'

# Raw bytes: the shortest inputs, keys without ';', texts with line ends and blanks.
raw empty ''
raw key_prefixes '|C|C|C|C|N|'
raw data_key_last 'abc|CS'
raw data_key_only '|CS'
raw no_semicolon '|CF,2,1,1|CD,,,1,,,s|Cb,,,,,,,,,,,,0|CP,,,,,3,16|CR,,,0,1,0,,,u|CS,,,,\001\000\002\000X'
raw junk_before_comma '|CDxy,a,b,1,c,d,s|Cb,,,,,,,,,,,,0;|CPzz,,,,,3,16;|CR,,,0,1,0,,,u;|CSq,1,2,3,\001\000;'
raw texts_with_line_ends '|CN,,,,,,, name\n2 ;|CD,,,2.5,,,se\rc;|Cb,,,,,,,,,,,,-1;|CR,,,0,1.0,0,,, b\tar;|CP,,,,,4,16;|CS,,,,\377\177\000\200;'
raw consecutive_commas '|CF,,,;|CK,;|NO,,,,,,,,,,,,;|CG;|CS,,,,,,,,;'

# A few of them read from a file instead of from bytes in memory: ':' is layout 2 with bit 3 set.
for name in scaling_on key_inside_samples data_key_last no_semicolon tail_block_after_data; do
  { printf ':' && tail -c +2 "$out/$name"; } >"$out/${name}_from_file"
done

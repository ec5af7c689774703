#!/usr/bin/env bash
# Builds the Debian package and checks what a user gets from it: the unpacked program converts
# the example, the man page is there, an installed prefix serves find_package(gronfel), and
# the batch recipe of the README gives every file the table of a single run.
#
#   .ci/package.sh [BUILD_DIR]     (run from the repository root; default build)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
example=$PWD/examples/example.dat
scratch=$(mktemp -d "${TMPDIR:-/tmp}/gronfel-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

progress() { printf 'package: %s\n' "$*"; }
fail() {
  printf 'package: FAILED: %s\n' "$*" >&2
  exit 1
}
# Runs a command quietly and shows its output only when it fails.
quiet() {
  local log=$scratch/last.log
  "$@" >"$log" 2>&1 || {
    cat "$log" >&2
    fail "$*"
  }
}
check_header() {
  local table=$1
  [ "$(sed -n '1s/^ *Time  *[^ ].*$/ok/p' "$table")" = ok ] || fail "$table: first header line"
  [ "$(sed -n '2s/^ *[^ ].*  *[^ ].*$/ok/p' "$table")" = ok ] || fail "$table: second header line"
  [ "$(wc -l <"$table")" -gt 2 ] || fail "$table: no sample rows"
}

[ -f "$example" ] || fail "missing $example"
[ -x "$build/gronfel" ] || fail "no gronfel in $build; build it first"

progress "cpack -G DEB in $build"
rm -f "$build"/package/gronfel_*.deb
(cd "$build" && quiet cpack -G DEB)
debs=("$build"/package/gronfel_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no gronfel_*.deb"
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = gronfel ] || fail "package name"
[ -n "$(dpkg-deb -f "$deb" Depends)" ] || fail "package has no Depends"
progress "$(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"

unpacked=$scratch/deb
dpkg-deb -x "$deb" "$unpacked"
single=$scratch/single.txt
"$unpacked/usr/bin/gronfel" "$example" "$single" >/dev/null || fail "packaged gronfel exited $?"
check_header "$single"
"$build/gronfel" "$example" "$scratch/built.txt" >/dev/null
cmp -s "$single" "$scratch/built.txt" || fail "packaged and built gronfel write different tables"
rows=$(($(wc -l <"$single") - 2))
progress "packaged gronfel converts the example: $rows rows"

for file in usr/include/gronfel.hpp usr/include/gronfel_error.hpp usr/lib/libgronfel.a usr/lib/cmake/gronfel/gronfelConfig.cmake \
  usr/lib/cmake/gronfel/gronfelConfigVersion.cmake usr/lib/cmake/gronfel/gronfelTargets.cmake; do
  [ -f "$unpacked/$file" ] || fail "package lacks $file"
done
if [ -f README.md ]; then
  [ -f "$unpacked/usr/share/doc/gronfel/README.md" ] || fail "package lacks the README"
fi
man_page=$unpacked/usr/share/man/man1/gronfel.1
[ -s "$man_page" ] || fail "package lacks usr/share/man/man1/gronfel.1"
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$man_page" 2>&1)
  [ -z "$warnings" ] || fail "groff: $warnings"
fi
if command -v mandoc >/dev/null; then
  warnings=$(mandoc -T lint -W warning "$man_page" 2>&1) || fail "mandoc: $warnings"
fi
progress "man page present and clean"

prefix=$scratch/prefix
quiet cmake --install "$build" --prefix "$prefix"
consumer_build=$scratch/consumer
quiet cmake -S examples/consumer -B "$consumer_build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release
quiet cmake --build "$consumer_build"
summary=$("$consumer_build/consumer" "$example") || fail "consumer exited $?"
field() { sed -n "s/^$1: //p" <<<"$summary"; }
[ "$(field samples)" = "$rows" ] || fail "consumer counts $(field samples) samples, table has $rows"
table_min=$(awk 'NR > 2 { if (n++ == 0 || $2 < m) m = $2 } END { print m }' "$single")
table_max=$(awk 'NR > 2 { if (n++ == 0 || $2 > m) m = $2 } END { print m }' "$single")
[ "$(field min)" = "$table_min" ] || fail "consumer min $(field min), table min $table_min"
[ "$(field max)" = "$table_max" ] || fail "consumer max $(field max), table max $table_max"
progress "consumer built against the installed prefix: $rows samples, min $table_min, max $table_max"

batch=$scratch/batch
mkdir -p "$batch/sub dir"
for name in one.dat "two words.dat" "sub dir/three.dat" "sub dir/four.dat"; do
  cp "$example" "$batch/$name"
done
PATH=$unpacked/usr/bin:$PATH
# shellcheck disable=SC2016 # the inner shell expands $1, once per file
find "$batch" -name '*.dat' -print0 |
  xargs -0 -P "$(nproc)" -I{} sh -c 'gronfel "$1" "${1%.dat}.txt" >/dev/null' _ {} ||
  fail "batch conversion"
converted=0
while IFS= read -r -d '' input; do
  cmp -s "${input%.dat}.txt" "$single" || fail "${input%.dat}.txt differs from the single run"
  converted=$((converted + 1))
done < <(find "$batch" -name '*.dat' -print0)
[ "$converted" -eq 4 ] || fail "batch converted $converted files, expected 4"
progress "batch recipe: $converted tables equal the single run"

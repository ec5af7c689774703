#!/usr/bin/env bash
# Builds the two Debian packages (preset package) and checks what a user gets from them: lintian
# finds no error or warning; the unpacked program converts the example, its manual page is
# there; the development package serves find_package(gronfel) and pkg-config, and its static
# library defines no global names but gronfel's; the batch recipe of the README gives every
# file the table of a single run.
#
#   .ci/package.sh     (run from the repository root)
set -euo pipefail

build=$PWD/build-package
example=$PWD/examples/example.dat
scratch=$(mktemp -d "${TMPDIR:-/tmp}/gronfel-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

ci_name=package
# shellcheck source=.ci/script_support.sh
source "$(dirname "$0")/script_support.sh"
check_header() {
  local table=$1
  [ "$(sed -n '1s/^ *Time  *[^ ].*$/ok/p' "$table")" = ok ] || fail "$table: first header line"
  [ "$(sed -n '2s/^ *[^ ].*  *[^ ].*$/ok/p' "$table")" = ok ] || fail "$table: second header line"
  [ "$(wc -l <"$table")" -gt 2 ] || fail "$table: no sample rows"
}
[ -f "$example" ] || fail "missing $example"

progress "cmake --workflow --preset package"
rm -f "$build"/package/*.deb
quiet cmake --workflow --preset package
program_deb=$(echo "$build"/package/gronfel_*_*.deb)
dev_deb=$(echo "$build"/package/libgronfel-dev_*_*.deb)
for deb in "$program_deb" "$dev_deb"; do
  [ -f "$deb" ] || fail "cpack made no $deb"
done
[ "$(dpkg-deb -f "$program_deb" Package)" = gronfel ] || fail "package name"
[ -n "$(dpkg-deb -f "$program_deb" Depends)" ] || fail "gronfel has no Depends"
[ -z "$(dpkg-deb -f "$dev_deb" Depends)" ] || fail "libgronfel-dev depends on $(dpkg-deb -f "$dev_deb" Depends)"
progress "$(basename "$program_deb"), Depends: $(dpkg-deb -f "$program_deb" Depends)"
progress "$(basename "$dev_deb"), no Depends"

# Info tags are shown; an error or a warning fails.
lintian_status=0
lintian --display-info --fail-on error,warning "$program_deb" "$dev_deb" >"$scratch/lintian.log" 2>&1 ||
  lintian_status=$?
grep -v '^running with root privileges' "$scratch/lintian.log" || true
[ "$lintian_status" = 0 ] || fail "lintian"
progress "lintian: no error or warning on either package"

unpacked=$scratch/deb
dpkg-deb -x "$program_deb" "$unpacked"
dpkg-deb -x "$dev_deb" "$unpacked"
single=$scratch/single.txt
"$unpacked/usr/bin/gronfel" "$example" "$single" >/dev/null || fail "packaged gronfel exited $?"
"$unpacked/usr/bin/gronfel-info" "$example" | grep -q "^samples: " || fail "packaged gronfel-info"
check_header "$single"
# Against the release build the tests ran on, not the package's own build of the same sources.
tested=$PWD/build/gronfel
if [ -x "$tested" ]; then
  "$tested" "$example" "$scratch/tested.txt" >/dev/null
  cmp -s "$single" "$scratch/tested.txt" || fail "packaged and tested gronfel write different tables"
else
  progress "no tested build in build/: the packaged table is not compared"
fi
rows=$(($(wc -l <"$single") - 2))
progress "packaged gronfel converts the example: $rows rows"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || g++ -print-multiarch)
libdir=usr/lib/$multiarch
for file in usr/include/gronfel/gronfel.hpp usr/include/gronfel/gronfel_error.hpp \
  usr/include/gronfel/gronfel_export.hpp \
  usr/include/gronfel.hpp usr/include/gronfel_error.hpp usr/include/gronfel_export.hpp \
  "$libdir/libgronfel.a" "$libdir/pkgconfig/gronfel.pc" "$libdir/cmake/gronfel/gronfelConfig.cmake" \
  "$libdir/cmake/gronfel/gronfelConfigVersion.cmake" "$libdir/cmake/gronfel/gronfelTargets.cmake" \
  usr/share/doc/gronfel/README.md usr/share/doc/gronfel/docs/example-plot.png \
  usr/share/doc/gronfel/docs/plot.gp \
  usr/share/doc/gronfel/copyright usr/share/doc/gronfel/changelog.gz \
  usr/share/doc/libgronfel-dev/copyright usr/share/doc/libgronfel-dev/changelog.gz; do
  [ -f "$unpacked/$file" ] || fail "packages lack $file"
done
# Every C++ symbol the library defines lies in namespace gronfel_detail, the class gronfel, the
# class gronfel_error or the standard library's templates.
globals=$(nm --defined-only "$unpacked/$libdir/libgronfel.a" | awk 'NF == 3 && $2 ~ /[A-Z]/ { print $3 }' |
  grep -Ev '^_Z(N|NK|T[ISV]N?|GVZ?N|ZN)?(14gronfel_detail|7gronfel|13gronfel_error|St|9__gnu_cxx)|^DW\.ref\.(__gxx_personality_v0|_ZTISt[0-9A-Za-z_]*)$' |
  c++filt || true)
[ -z "$globals" ] || fail "libgronfel.a defines global names:
$globals"
progress "libgronfel.a in $libdir defines no global names but gronfel and gronfel_error"

man_page=$unpacked/usr/share/man/man1/gronfel.1.gz
[ -s "$man_page" ] || fail "package lacks usr/share/man/man1/gronfel.1.gz"
zcat "$man_page" >"$scratch/gronfel.1"
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$scratch/gronfel.1" 2>&1)
  [ -z "$warnings" ] || fail "groff: $warnings"
fi
if command -v mandoc >/dev/null; then
  warnings=$(mandoc -T lint -W warning "$scratch/gronfel.1" 2>&1) || fail "mandoc: $warnings"
fi
progress "man page present and clean"

consumer_build=$scratch/consumer
quiet cmake -S examples/consumer -B "$consumer_build" -DCMAKE_PREFIX_PATH="$unpacked/usr" \
  -DCMAKE_BUILD_TYPE=Release
quiet cmake --build "$consumer_build"
summary=$("$consumer_build/consumer" "$example") || fail "consumer exited $?"
field() { sed -n "s/^$1: //p" <<<"$summary"; }
[ "$(field samples)" = "$rows" ] || fail "consumer counts $(field samples) samples, table has $rows"
table_min=$(awk 'NR > 2 { if (n++ == 0 || $2 < m) m = $2 } END { print m }' "$single")
table_max=$(awk 'NR > 2 { if (n++ == 0 || $2 > m) m = $2 } END { print m }' "$single")
[ "$(field min)" = "$table_min" ] || fail "consumer min $(field min), table min $table_min"
[ "$(field max)" = "$table_max" ] || fail "consumer max $(field max), table max $table_max"
progress "CMake consumer built against the package: $rows samples, min $table_min, max $table_max"

# The sysroot puts the package's /usr paths below the folder it is unpacked into.
pkg_config() {
  PKG_CONFIG_SYSROOT_DIR=$unpacked PKG_CONFIG_LIBDIR=$unpacked/$libdir/pkgconfig pkg-config "$@"
}
[ "$(pkg_config --modversion gronfel)" = "$(dpkg-deb -f "$dev_deb" Version)" ] || fail "gronfel.pc version"
# shellcheck disable=SC2046 # the flags are separate words
quiet g++ -std=c++20 -o "$scratch/pkg-config-consumer" examples/consumer/main.cpp \
  $(pkg_config --cflags --libs gronfel)
[ "$("$scratch/pkg-config-consumer" "$example")" = "$summary" ] || fail "pkg-config consumer differs"
progress "pkg-config consumer: g++ -std=c++20 main.cpp $(pkg_config --cflags --libs gronfel)"

# The public headers alone, in include/gronfel/; the flat names of 1.0 only as forwarding headers.
headers=$(cd "$unpacked/usr/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./gronfel.hpp ./gronfel/gronfel.hpp ./gronfel/gronfel_error.hpp ./gronfel/gronfel_export.hpp ./gronfel_error.hpp ./gronfel_export.hpp " ] ||
  fail "usr/include holds $headers"
# A consumer written against the old include name still builds and runs, by pkg-config and by CMake.
old_consumer=$scratch/old-consumer
mkdir -p "$old_consumer"
sed 's|#include <gronfel/gronfel.hpp>|#include <gronfel.hpp>|' examples/consumer/main.cpp >"$old_consumer/main.cpp"
grep -q '^#include <gronfel.hpp>$' "$old_consumer/main.cpp" || fail "the old-name consumer lacks #include <gronfel.hpp>"
cp examples/consumer/CMakeLists.txt "$old_consumer/"
# shellcheck disable=SC2046 # the flags are separate words
quiet g++ -std=c++20 -o "$scratch/old-pkg-config-consumer" "$old_consumer/main.cpp" \
  $(pkg_config --cflags --libs gronfel)
[ "$("$scratch/old-pkg-config-consumer" "$example")" = "$summary" ] || fail "old-name pkg-config consumer differs"
quiet cmake -S "$old_consumer" -B "$old_consumer/build" -DCMAKE_PREFIX_PATH="$unpacked/usr" \
  -DCMAKE_BUILD_TYPE=Release
quiet cmake --build "$old_consumer/build"
[ "$("$old_consumer/build/consumer" "$example")" = "$summary" ] || fail "old-name CMake consumer differs"
progress "a consumer with #include <gronfel.hpp> builds and runs, by pkg-config and by CMake"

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

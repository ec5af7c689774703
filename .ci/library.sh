#!/usr/bin/env bash
# Builds the library the ways a user outside this tree does and checks what each gets:
#   - a shared build configured as on a machine without GoogleTest: the program still builds,
#     libgronfel.so.1 has its SONAME and shows only the public classes, and a consumer built
#     against the installed prefix links and runs with it;
#   - a parent project that adds the sources with add_subdirectory and keeps its own build type
#     and flags (examples/subproject).
#
#   .ci/library.sh     (run from the repository root)
set -euo pipefail

example=$PWD/examples/example.dat
scratch=$(mktemp -d "${TMPDIR:-/tmp}/gronfel-library.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

ci_name=library
# shellcheck source=.ci/script_support.sh
source "$(dirname "$0")/script_support.sh"
needs() {
  local file=$1 library=$2
  readelf -d "$file" | grep -q "(NEEDED).*\[$library\]" || fail "$file does not link $library"
}

reference=$scratch/reference.txt

progress "shared library, configured without GoogleTest"
shared=$scratch/shared-build
prefix=$scratch/shared-prefix
cmake -S . -B "$shared" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DGRONFEL_WERROR=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_INSTALL_PREFIX="$prefix" >"$scratch/configure.log" 2>&1 ||
  {
    cat "$scratch/configure.log" >&2
    fail "configure"
  }
grep -q 'GoogleTest not found: the tests are not built' "$scratch/configure.log" ||
  fail "configure did not say that the tests are left out"
quiet cmake --build "$shared"
[ ! -e "$shared/tests" ] || fail "tests were configured without GoogleTest"
library=$shared/libgronfel.so.1
[ -f "$library" ] || fail "no libgronfel.so.1"
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libgronfel.so.1 ] || fail "SONAME is '$soname'"
[ "$(readlink -f "$library")" = "$shared/libgronfel.so.1.0.0" ] || fail "libgronfel.so.1 -> $(readlink "$library")"
# Only the public classes, and the standard library's templates that they instantiate.
others=$(nm -D --defined-only "$library" | awk '{ print $3 }' |
  grep -Ev '^_Z(N|NK|T[ISV])?(7gronfel|13gronfel_error)|^_ZZ?(N|NK|T[ISV])?(St|9__gnu_cxx)' | c++filt ||
  true)
[ -z "$others" ] || fail "libgronfel.so.1 exports more than the public API:
$others"
progress "libgronfel.so.1: SONAME $soname, exports $(nm -D --defined-only "$library" | grep -Ec ' _Z(N|NK|T[ISV])?(7gronfel|13gronfel_error)') symbols of its own, all public"
needs "$shared/gronfel" libgronfel.so.1
"$shared/gronfel" "$example" "$reference" >/dev/null || fail "shared-library program exited $?"

quiet cmake --install "$shared"
"$prefix/bin/gronfel" "$example" "$scratch/installed.txt" >/dev/null || fail "installed program exited $?"
cmp -s "$reference" "$scratch/installed.txt" || fail "installed program writes another table"
[ -f "$prefix/lib/pkgconfig/gronfel.pc" ] || fail "no lib/pkgconfig/gronfel.pc"
consumer=$scratch/shared-consumer
quiet cmake -S examples/consumer -B "$consumer" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake --build "$consumer"
needs "$consumer/consumer" libgronfel.so.1
expected=$("$consumer/consumer" "$example") || fail "consumer linked with libgronfel.so.1 exited $?"
progress "consumer linked with the installed libgronfel.so.1 runs: $(tail -n 3 <<<"$expected" | tr '\n' ' ')"

progress "parent project with add_subdirectory, no build type"
parent=$scratch/subproject
quiet cmake -S examples/subproject -B "$parent" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
quiet cmake --build "$parent"
commands=$parent/compile_commands.json
grep '"command"' "$commands" | grep 'consumer/main.cpp' | grep -q -- '-ffp-contract=off' &&
  fail "the parent's program got gronfel's -ffp-contract=off"
grep '"command"' "$commands" | grep 'src/gronfel.cpp' | grep -q -- '-ffp-contract=off' ||
  fail "gronfel's own sources lost -ffp-contract=off"
[ "$("$parent/subproject_consumer" "$example")" = "$expected" ] ||
  fail "the parent's program reads the example differently"
progress "parent keeps its build type and flags; gronfel's sources keep theirs"

#!/usr/bin/env bash
# Plants each fault of this folder in a copy of the checkout, one at a time, rebuilds it (release
# preset, incrementally) and runs the everyday suite, the Python module's tests among them:
# prints "caught NAME" where the suite fails and "missed NAME" where it passes, then the total.
# Not part of CI: a run takes about forty seconds a fault.
#
#   tests/faults/run.sh [NAME...]     (default: every NAME.patch here)
#
# FAULTS_WORK=DIR holds the copy, its build and a log per fault (default: build-faults in the
# checkout); FAULTS_JOBS=N the build's and the suite's parallel jobs (default 6).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$here/../.." && pwd)
work=${FAULTS_WORK:-$checkout/build-faults}
jobs=${FAULTS_JOBS:-6}
copy=$work/source
logs=$work/logs

names=("$@")
if ((${#names[@]} == 0)); then
  for patch in "$here"/*.patch; do
    name=$(basename "$patch" .patch)
    names+=("$name")
  done
fi

# The checkout as it stands, uncommitted and untracked files too, and nothing else but the build.
# Every file gets the time of the copy, so that nothing a fault left in an earlier build is taken
# for up to date.
mkdir -p "$copy" "$logs"
find "$copy" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
# git apply in the copy must not take the checkout around it for the repository it works in.
export GIT_CEILING_DIRECTORIES=$work
(cd "$checkout" && git ls-files -z --cached --others --exclude-standard |
  tar --null -T - -cf -) | (cd "$copy" && tar -xmf -)

printf 'building the copy without a fault in %s\n' "$copy"
(cd "$copy" && cmake --preset release >"$logs/configure.log" 2>&1 &&
  cmake --build --preset release -j "$jobs" >"$logs/build.log" 2>&1) ||
  { echo "the copy does not build without a fault: $logs/build.log" >&2; exit 1; }

caught=0
missed=0
unbuilt=0
for name in "${names[@]}"; do
  patch=$here/$name.patch
  log=$logs/$name.log
  if ! (cd "$copy" && git apply "$patch") >"$log" 2>&1; then
    echo "does not apply $name"
    unbuilt=$((unbuilt + 1))
    continue
  fi
  if ! (cd "$copy" && cmake --build --preset release -j "$jobs") >>"$log" 2>&1; then
    echo "does not build $name"
    unbuilt=$((unbuilt + 1))
  elif (cd "$copy" && ctest --preset release -j "$jobs") >>"$log" 2>&1; then
    echo "missed $name"
    missed=$((missed + 1))
  else
    echo "caught $name"
    caught=$((caught + 1))
  fi
  # Reverting rewrites the files, so the next build compiles them again.
  (cd "$copy" && git apply -R "$patch") >>"$log" 2>&1 ||
    { echo "cannot take $name out of the copy again: $log" >&2; exit 1; }
done

total=$((caught + missed))
printf 'caught %d of %d faults that build' "$caught" "$total"
((unbuilt == 0)) || printf '; %d did not apply or build' "$unbuilt"
printf '\n'
((missed == 0 && unbuilt == 0))

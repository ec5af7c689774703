#!/usr/bin/env bash
# Runs the README's shell blocks (```sh and ```bash) in order, in one shell, in a fresh clone of
# the committed tree, as a new user would paste them; HOME is a folder of its own, so that
# ~/.local and ~/gronfel-env are made there. A block right after a line
#   <!-- ci: skip (REASON) -->
# or whose first line is `# ci: skip (REASON)` is not run, and its reason is printed. Also checks
# that the README stays within 300 lines.
#
#   .ci/readme_blocks.sh     (run from the repository root)
set -euo pipefail

readme_limit=300
repository=$PWD
scratch=$(mktemp -d "${TMPDIR:-/tmp}/gronfel-readme.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

ci_name=readme
# shellcheck source=.ci/script_support.sh
source "$(dirname "$0")/script_support.sh"

lines=$(wc -l <README.md)
((lines <= readme_limit)) || fail "README.md has $lines lines, more than $readme_limit"
progress "README.md: $lines lines"

# The blocks as one script: before each, a line that says where it starts in the README.
extract_blocks() {
  awk '
    function shell_quote(text) { gsub(/\047/, "\047\\\047\047", text); return "\047" text "\047" }
    in_block && /^```/ {
      in_block = 0
      if (skip == "") printf "progress %s\n", shell_quote("README line " start ": done")
      next
    }
    in_block {
      if (first && match($0, /^# ci: skip \(.*\)$/)) skip = substr($0, 13, length($0) - 13)
      first = 0
      if (skip == "") print
      else if (!announced) {
        printf "progress %s\n", shell_quote("README line " start ": skipped (" skip ")")
        announced = 1
      }
      next
    }
    /^```(sh|bash)[ \t]*$/ {
      in_block = 1; first = 1; start = NR + 1; announced = 0
      skip = marked
      if (skip != "") {
        printf "progress %s\n", shell_quote("README line " start ": skipped (" skip ")")
        announced = 1
      } else {
        printf "progress %s\n", shell_quote("README line " start)
      }
      marked = ""
      next
    }
    /^<!-- ci: skip \(.*\) -->[ \t]*$/ { marked = $0; sub(/^<!-- ci: skip \(/, "", marked); sub(/\) -->[ \t]*$/, "", marked); next }
    { marked = "" }
    END { if (in_block) { print "README: a shell block is not closed" > "/dev/stderr"; exit 1 } }
  ' README.md
}

script=$scratch/readme_blocks.bash
{
  printf 'set -euo pipefail\nci_name=readme\nsource %q\n' "$repository/.ci/script_support.sh"
  extract_blocks
} >"$script"
grep -q '^progress .README line [0-9]*.$' "$script" || fail "no shell block of the README is run"

progress "fresh clone of $(git rev-parse --short HEAD)"
quiet git clone --quiet --no-local "$repository" "$scratch/clone"
mkdir "$scratch/home"
(cd "$scratch/clone" && HOME=$scratch/home scratch=$scratch bash "$script") ||
  fail "a README block failed: the last 'README line N' above is where it starts"
progress "every README block that is not marked ran"

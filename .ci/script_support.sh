# Shared by the CI scripts: set ci_name and scratch before sourcing.

progress() { printf '%s: %s\n' "$ci_name" "$*"; }
fail() {
  printf '%s: FAILED: %s\n' "$ci_name" "$*" >&2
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

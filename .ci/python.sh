#!/usr/bin/env bash
# Installs the Python module from the repository into a fresh virtual environment, as the README
# tells users to, and runs its tests against the installed copy.
#
#   .ci/python.sh [BUILD_DIR]     (run from the repository root; default build, for the program)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
python=/usr/bin/python3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/gronfel-python.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

ci_name=python
# shellcheck source=.ci/script_support.sh
source "$(dirname "$0")/script_support.sh"

[ -x "$build/gronfel" ] || fail "no gronfel in $build; build it first"

progress "virtual environment with the system's packages"
"$python" -m venv --system-site-packages "$scratch/venv"
venv_python=$scratch/venv/bin/python

progress "pip install --no-build-isolation --no-index ."
"$venv_python" -m pip install --no-build-isolation --no-index --quiet . ||
  fail "pip install"

# Run from elsewhere, so that nothing but the installed copy can be imported.
installed=$(cd "$scratch" && "$venv_python" -c 'import gronfel; print(gronfel.__file__)')
case $installed in
  "$scratch"/venv/*) progress "installed at $installed" ;;
  *) fail "imported gronfel from $installed, not from the virtual environment" ;;
esac

project_version=$(sed -n 's/^project(gronfel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$project_version" ] || fail "no version in the project() line of CMakeLists.txt"
installed_version=$(cd "$scratch" &&
  "$venv_python" -c 'import importlib.metadata; print(importlib.metadata.version("gronfel"))')
[ "$installed_version" = "$project_version" ] ||
  fail "installed gronfel $installed_version, but the project is $project_version"
progress "version $installed_version, as the project's"

progress "type stubs of the installed module (mypy --strict)"
command -v mypy >/dev/null || fail "no mypy (Debian: mypy)"
for typed in py.typed __init__.pyi _gronfel.pyi _errors.pyi; do
  [ -e "$(dirname "$installed")/$typed" ] || fail "$typed not installed beside $installed"
done
(cd "$scratch" && mypy --python-executable "$venv_python" --config-file "$OLDPWD/pyproject.toml" \
  --no-incremental --strict "$OLDPWD/python/tests/typing/usage.py") || fail "mypy of the stubs"
mypy --python-executable "$venv_python" --config-file pyproject.toml --no-incremental \
  python/gronfel || fail "mypy of the package"

progress "the console command gronfel-batch"
mkdir "$scratch/batch"
cp examples/example.dat "$scratch/batch/example.dat"
"$scratch/venv/bin/gronfel-batch" "$scratch/batch" >/dev/null 2>&1 || fail "gronfel-batch"
"$build/gronfel" examples/example.dat "$scratch/cli.txt" >/dev/null
cmp -s "$scratch/cli.txt" "$scratch/batch/example.txt" ||
  fail "gronfel-batch wrote another table than the program"

progress "pytest against the installed module"
# Skipped tests are listed with their reasons; a hang ends the run naming its test, where
# python3-pytest-timeout is installed (its thread method also ends a wait inside the extension).
pytest_options=(-q -p no:cacheprovider -rs)
if "$venv_python" -c 'import pytest_timeout' 2>/dev/null; then
  pytest_options+=(--timeout=300 --timeout-method=thread)
fi
shim=$build/tests/liboutput_shim.so
[ -e "$shim" ] || fail "no $shim; build the tests first"
(cd "$scratch" && GRONFEL_BINARY=$build/gronfel GRONFEL_OUTPUT_SHIM=$shim PYTHONDONTWRITEBYTECODE=1 \
  "$venv_python" -m pytest "${pytest_options[@]}" "$OLDPWD/python/tests")

progress "passed"

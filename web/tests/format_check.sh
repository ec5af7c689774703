#!/bin/sh
# format_check.sh NATIVE_EXPECTATIONS "NODE FLAGS" CHECK.js FOLDER: the native build's printf
# writes the expectations, the WebAssembly formatter under node checks them; 77 (skipped) when
# there is no native build.
set -eu
[ -x "$1" ] || { echo "no native build at $1: skipped"; exit 77; }
mkdir -p "$4"
"$1" >"$4/expectations.txt"
# shellcheck disable=SC2086 # the node command and its flags are words of their own
$2 "$3" "$4/expectations.txt"
rm -f "$4/expectations.txt"

#!/usr/bin/python3
"""The WebAssembly program under node against the native program, input by input: the console
report after the argument echo, standard error with the system's reason texts read as reasons,
the exit status and the table. Seeds start with the fuzzer's layout byte, which is dropped."""
import argparse
import errno
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile


def after_echo(stdout):
    lines = stdout.split(b"\n")
    if not lines[0].startswith(b"number of CLI-arguments: "):
        return stdout
    count = int(lines[0].split(b": ")[1])
    return b"\n".join(lines[1 + count:])


def reason_names(reasons_js, node):
    wasm = subprocess.run(node + [reasons_js], capture_output=True, check=True).stdout.decode()
    texts = {}
    for line in wasm.splitlines():
        name, text = line.split("\t")
        texts[text] = name
        texts[os.strerror(getattr(errno, name))] = name
    # Longest first, so that no text is replaced inside a longer one.
    return sorted(texts.items(), key=lambda item: -len(item[0]))


def as_reasons(stderr, names):
    text = stderr.decode("utf-8", "replace")
    for reason, name in names:
        text = text.replace(reason, "<" + name + ">")
    return text


def run(command, folder, arguments):
    result = subprocess.run(command + arguments, cwd=folder, capture_output=True, timeout=120)
    table = folder / "out.txt"
    return result, table.read_bytes() if table.exists() else None


def compare(name, data, args, names, work):
    outcomes = []
    for side, command in (("native", [args.native]), ("wasm", args.node + [args.wasm])):
        folder = work / side
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        if data is not None:
            (folder / "in.dat").write_bytes(data)
        outcomes.append(run(command, folder, ["in.dat", "out.txt"]))
    (native, native_table), (wasm, wasm_table) = outcomes
    differences = []
    if native.returncode != wasm.returncode:
        differences.append(f"status {native.returncode} != {wasm.returncode}")
    if after_echo(native.stdout) != after_echo(wasm.stdout):
        differences.append("standard output differs")
    if as_reasons(native.stderr, names) != as_reasons(wasm.stderr, names):
        differences.append(f"standard error {native.stderr!r} != {wasm.stderr!r}")
    if native_table != wasm_table:
        differences.append("tables differ")
    for difference in differences:
        print(f"{name}: {difference}", file=sys.stderr)
    return not differences


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", required=True)
    parser.add_argument("--wasm", required=True)
    parser.add_argument("--reasons", required=True)
    parser.add_argument("--node", required=True, type=shlex.split)
    parser.add_argument("folders", nargs="+", type=pathlib.Path)
    args = parser.parse_args()
    if not os.access(args.native, os.X_OK):
        print(f"no native program at {args.native}: skipped")
        return 77
    names = reason_names(args.reasons, args.node)
    cases = [(seed.name, seed.read_bytes()[1:]) for folder in args.folders if folder.is_dir()
             for seed in sorted(folder.iterdir())]
    # A missing input carries the system's reason.
    cases.append(("missing input", None))
    with tempfile.TemporaryDirectory(prefix="gronfel-compare.") as work:
        agreed = sum(compare(name, data, args, names, pathlib.Path(work)) for name, data in cases)
    print(f"{agreed} of {len(cases)} inputs: the same report, diagnostics, status and table")
    return 0 if agreed == len(cases) else 1


if __name__ == "__main__":
    sys.exit(main())

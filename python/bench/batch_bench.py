"""Prints how long the batch takes for a folder of small recordings and one of large ones,
against the xargs recipe of the README (one gronfel process per file, one per core), and with
--workers 1 for the large ones so that the use of the cores shows.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/batch_bench.py build/gronfel [--runs R]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from recordings import recording  # noqa: E402


def make_folder(root, count, samples):
    root.mkdir()
    rng = np.random.default_rng(count)
    for index in range(count):
        data = rng.integers(-32768, 32767, samples, dtype=np.int64).astype("<i2").tobytes()
        (root / f"run{index:04d}.dat").write_bytes(recording(4, data))
    return root


def clean(root):
    for table in root.glob("*.txt"):
        table.unlink()


def xargs_recipe(program, root):
    recipe = (f"find {root} -name '*.dat' -print0 | xargs -0 -P \"$(nproc)\" -I{{}} "
              f"sh -c '{program} \"$1\" \"${{1%.dat}}.txt\" >/dev/null' _ {{}}")
    return ["sh", "-c", recipe]


def batch(root, *options):
    return [sys.executable, "-m", "gronfel.batch", str(root), *options]


def seconds(command, root):
    clean(root)
    start = time.perf_counter()
    run = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"{command[-1] if command[0] == 'sh' else ' '.join(command)}: status "
                 f"{run.returncode}\n{run.stderr}")
    assert len(list(root.glob("*.txt"))) == len(list(root.glob("*.dat")))
    return elapsed


def compare(name, root, commands, runs):
    times = {label: [] for label in commands}
    for _ in range(runs):  # interleaved, so that the machine's load falls on all alike
        for label, command in commands.items():
            times[label].append(seconds(command, root))
    floor = statistics.median(times["xargs recipe"])
    print(f"\n{name}")
    print("| | median s | range s | × xargs |\n|---|---|---|---|")
    for label, values in times.items():
        median = statistics.median(values)
        print(f"| {label} | {median:.3f} | {min(values):.3f}–{max(values):.3f} | "
              f"{median / floor:.2f} |")
    clean(root)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program", help="the gronfel program, for the xargs recipe")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--small", type=int, default=200, help="small recordings (2,000 samples)")
    parser.add_argument("--large", type=int, default=len(os.sched_getaffinity(0)),
                        help="large recordings (2,000,000 samples; default one per core)")
    options = parser.parse_args()
    program = shutil.which(options.program) or str(Path(options.program).resolve())
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} cores, medians of {options.runs} interleaved runs")
    with tempfile.TemporaryDirectory(prefix="gronfel-batch-bench-") as scratch:
        small = make_folder(Path(scratch) / "small", options.small, 2_000)
        compare(f"{options.small} small recordings (4 KB each)", small,
                {"xargs recipe": xargs_recipe(program, small), "gronfel-batch": batch(small)},
                options.runs)
        shutil.rmtree(small)
        large = make_folder(Path(scratch) / "large", options.large, 2_000_000)
        compare(f"{options.large} large recordings (4 MB each, 102 MB tables)", large,
                {"xargs recipe": xargs_recipe(program, large), "gronfel-batch": batch(large),
                 "gronfel-batch --workers 1": batch(large, "--workers", "1")}, options.runs)


if __name__ == "__main__":
    main()

"""Prints how long gronfel.read takes to get a 16-bit scaled recording into numpy, on one thread
and on four, against the floor (numpy.fromfile of the sample bytes, astype and the scaling); how
long read(path, threads=T).to_pandas() takes against the floor of values and time together (the
same, and numpy.arange times the step plus the origin), with the goals; how long a read of the
last 1000 samples of a 1 GB recording takes; and the peak memory of read for 10 MB, 100 MB and
1 GB inputs, against file + 8 bytes a sample + 16 MiB.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/read_bench.py [--samples N] [--runs R]
        [--large-bytes B] [--module-paths DIR,DIR...]

With --module-paths, every measure of read is made with the module found in each folder in
turn, interleaved, so that two builds compare in one run.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from recordings import SCALED, recording  # noqa: E402

FACTOR, OFFSET = float(SCALED[1]), float(SCALED[2])
# The time axis of the recordings the tests write.
STEP, ORIGIN = 1e-4, 0.25


def damped_samples(count, seed=1):
    # A damped oscillation with noise, so that the values are not all alike.
    index = np.arange(count, dtype=np.float64)
    burst = np.exp(-(index % 5000) / 1500.0) * np.sin(index * 0.05)
    noise = np.random.default_rng(seed).normal(0.0, 0.01, count)
    return np.clip((burst + noise) * 30000, -32768, 32767).astype("<i2")


def write_recording(path, count):
    """A recording of count 16-bit samples, written a block at a time; returns where its sample
    bytes start."""
    head = recording(4, b"\0\0" * count, tail=b"")[: -2 * count]
    block = 1 << 24
    with open(path, "wb") as file:
        file.write(head)
        for first in range(0, count, block):
            file.write(damped_samples(min(block, count - first), first).tobytes())
        file.write(b";")
    return len(head)


# Run in a child per module folder and measure: prints one figure a line.
CHILD = r"""
import statistics, sys, time
import numpy as np
import gronfel

measure, path, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])


def median(action):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = action()
        times.append(time.perf_counter() - start)
        del result
    return statistics.median(times), min(times), max(times)


def high_water():
    # VmHWM starts afresh with the program; ru_maxrss keeps the parent's from before exec.
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmHWM:"))


if measure == "peak":
    before = high_water()
    values = gronfel.read(path).values
    print(high_water() - before, len(values))
elif measure.startswith("pandas"):
    threads = int(measure[len("pandas"):])
    print(*median(lambda: gronfel.read(path, threads=threads).to_pandas()))
elif measure == "range":
    print(*median(lambda: gronfel.read(path, start=-1000).values))
else:
    threads = int(measure)
    print(*median(lambda: gronfel.read(path, threads=threads).values))
"""


def child(module_path, measure, path, runs):
    environment = dict(os.environ, PYTHONPATH=module_path)
    result = subprocess.run([sys.executable, "-c", CHILD, measure, str(path), str(runs)],
                            env=environment, capture_output=True, text=True, check=True)
    return [float(field) for field in result.stdout.split()]


def floor_seconds(path, start, count, runs, with_time=False):
    def floor():
        raw = np.fromfile(path, dtype="<i2", count=count, offset=start)
        values = raw.astype(np.float64) * FACTOR + OFFSET
        if not with_time:
            return values
        return values, np.arange(count, dtype=np.float64) * STEP + ORIGIN

    times = []
    for _ in range(runs):
        begin = time.perf_counter()
        result = floor()
        times.append(time.perf_counter() - begin)
        del result
    return statistics.median(times), min(times), max(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=20_000_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--large-bytes", type=int, default=1 << 30)
    parser.add_argument("--module-paths", default=os.environ.get("PYTHONPATH", ""))
    options = parser.parse_args()
    modules = [p for p in options.module_paths.split(",") if p] or [""]
    n = options.samples

    with tempfile.TemporaryDirectory(prefix="gronfel-bench-") as scratch:
        big = Path(scratch) / "big.dat"
        start = write_recording(big, n)
        size = big.stat().st_size
        print(f"read: {n:,} signed 16-bit samples, scaled ({size:,} bytes, in the page cache); "
              f"median of {options.runs} runs (min-max), each module in turn")
        floor = None
        rows = []
        for round_ in range(2):  # interleaved: floor, then each module, twice
            floor = floor_seconds(big, start, n, options.runs)
            rows.append(("floor: numpy.fromfile + astype + scaling", floor, floor))
            for module in modules:
                for threads in (1, 4):
                    figure = child(module, str(threads), big, options.runs)
                    rows.append((f"read(path, threads={threads}).values {module}", figure, floor))
        for round_ in range(2):  # values and time, interleaved in the same way
            both = floor_seconds(big, start, n, options.runs, with_time=True)
            rows.append(("floor: the same + numpy.arange * step + origin", both, both))
            for module in modules:
                for threads, goal in ((1, 1.0), (4, 0.6)):
                    figure = child(module, f"pandas{threads}", big, options.runs)
                    rows.append((f"read(path, threads={threads}).to_pandas() (goal <= {goal}) "
                                 f"{module}", figure, both))
        for name, (median, low, high), (floor_median, _, _) in rows:
            print(f"  {name:60s} {median:7.3f} s ({low:.3f}-{high:.3f})  "
                  f"{median / floor_median:5.2f} x floor")
        big.unlink()

        large = Path(scratch) / "large.dat"
        write_recording(large, options.large_bytes // 2)
        print(f"\nrange: read(path, start=-1000).values of {large.stat().st_size:,} bytes, "
              f"median of 101 runs (min-max)")
        for module in modules:
            median, low, high = child(module, "range", large, 101)
            print(f"  {module or 'module':60s} {median * 1e3:7.3f} ms ({low * 1e3:.3f}-"
                  f"{high * 1e3:.3f})")
        large.unlink()

        print("\npeak: what read(path).values adds to the process's peak resident memory")
        for target in (10 << 20, 100 << 20, options.large_bytes):
            path = Path(scratch) / "peak.dat"
            count = target // 2
            write_recording(path, count)
            file_bytes = path.stat().st_size
            goal = file_bytes + 8 * count + (16 << 20)
            for module in modules:
                peak, values = child(module, "peak", path, 1)
                print(f"  {file_bytes / 1e6:7.0f} MB file, {int(values):,} samples: "
                      f"{peak / 2**20:8.1f} MiB = 8 bytes a sample + {(peak - 8 * values) / 2**20:5.1f}"
                      f" MiB; goal {goal / 2**20:7.1f} MiB  {module}")
            path.unlink()


if __name__ == "__main__":
    main()

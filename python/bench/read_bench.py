"""Prints how long gronfel.read takes to get a 16-bit scaled recording into numpy, against the
floor (numpy.fromfile of the sample bytes plus the scaling) and against numpy.loadtxt of the
command line's table.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/read_bench.py [--samples N] [--runs R]
"""

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import gronfel  # noqa: E402
from recordings import SCALED, recording  # noqa: E402


def damped_samples(count):
    # A damped oscillation with noise, so that the values are not all alike.
    index = np.arange(count, dtype=np.float64)
    burst = np.exp(-(index % 5000) / 1500.0) * np.sin(index * 0.05)
    noise = np.random.default_rng(1).normal(0.0, 0.01, count)
    return np.clip((burst + noise) * 30000, -32768, 32767).astype("<i2")


def write_recording(path, count):
    samples = damped_samples(count).tobytes()
    data = recording(4, samples)
    path.write_bytes(data)
    return len(data) - len(samples) - 1  # where the sample bytes start


def median_seconds(action, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = action()
        times.append(time.perf_counter() - start)
        del result
    return statistics.median(times), min(times), max(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=20_000_000)
    parser.add_argument("--table-rows", type=int, default=200_000)
    parser.add_argument("--runs", type=int, default=7)
    options = parser.parse_args()
    _, factor_text, offset_text = SCALED
    factor, offset = float(factor_text), float(offset_text)

    with tempfile.TemporaryDirectory(prefix="gronfel-bench-") as scratch:
        big = Path(scratch) / "big.dat"
        start = write_recording(big, options.samples)
        n = options.samples
        size = big.stat().st_size

        def read_values():
            return gronfel.read(big).values

        def read_values_and_time():
            rec = gronfel.read(big)
            return rec.values, rec.time

        def floor():
            raw = np.fromfile(big, dtype="<i2", count=n, offset=start)
            return raw.astype(np.float64) * factor + offset

        check = gronfel.read(big).values
        assert np.array_equal(check.view(np.uint64), floor().view(np.uint64))
        del check

        results = {
            "gronfel.read(path).values": median_seconds(read_values, options.runs),
            "  ... and .time": median_seconds(read_values_and_time, options.runs),
            "floor: numpy.fromfile + astype + scaling": median_seconds(floor, options.runs),
        }

        small = Path(scratch) / "small.dat"
        write_recording(small, options.table_rows)
        table = Path(scratch) / "small.txt"
        gronfel.convert(small, table)
        loadtxt = median_seconds(lambda: np.loadtxt(table, skiprows=2), max(1, options.runs // 3))

    floor_median = results["floor: numpy.fromfile + astype + scaling"][0]
    print(f"{n:,} signed 16-bit samples, scaled ({size:,} bytes); "
          f"median of {options.runs} runs (min-max)")
    for name, (median, low, high) in results.items():
        print(f"  {name:42s} {median:8.3f} s  ({low:.3f}-{high:.3f})  "
              f"{median / floor_median:5.2f} x floor  {n / median / 1e6:7.1f} M values/s")
    per_row = loadtxt[0] / options.table_rows
    print(f"  numpy.loadtxt of the table, {options.table_rows:,} rows: {loadtxt[0]:.3f} s, "
          f"{per_row * 1e9:.0f} ns a row; for {n:,} rows about {per_row * n:.1f} s, "
          f"{per_row * n / results['gronfel.read(path).values'][0]:.0f} x gronfel.read")


if __name__ == "__main__":
    main()

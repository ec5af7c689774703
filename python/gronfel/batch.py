"""Converts every matching file below a folder to a table beside it, on a dask cluster.

    python3 -m gronfel.batch DIR [--scheduler ADDRESS] [--workers N] [--pattern GLOB]

Without --scheduler, a local cluster of N worker processes (default: one per core) does the
work. Each input NAME.dat gets NAME.txt, the command line's table. Progress goes to standard
error, the summary to standard output; the exit status is 1 when any input failed.
"""

import argparse
import logging
import os
import sys
import tempfile
from pathlib import Path


def convert_one(input_path, output_path):
    """Runs on a worker: the diagnostic of a failed conversion, or None."""
    import gronfel

    try:
        gronfel.convert(input_path, output_path)
    except gronfel.Error as error:
        return str(error)
    return None


def find_inputs(folder, pattern):
    # Absolute, so that workers on other machines or in other folders find the same files.
    return sorted(path for path in Path(folder).resolve().rglob(pattern) if path.is_file())


def table_path(input_path):
    return input_path.with_suffix(".txt")


def shown(input_path, diagnostic):
    """The diagnostic as the command line would print it after its prefix, naming the input."""
    name = str(input_path)
    return diagnostic if diagnostic.startswith(name + ":") else f"{name}: {diagnostic}"


class Progress:
    """One line per finished file; on a terminal a single line that is rewritten."""

    def __init__(self, total, stream=sys.stderr):
        self.total = total
        self.done = 0
        self.stream = stream
        self.rewrite = stream.isatty()

    def step(self, input_path, failed):
        self.done += 1
        state = "failed" if failed else "converted"
        line = f"[{self.done}/{self.total}] {state} {input_path}"
        if self.rewrite:
            self.stream.write("\r\033[K" + line)
            if self.done == self.total:
                self.stream.write("\n")
        else:
            self.stream.write(line + "\n")
        self.stream.flush()


def convert_all(client, inputs):
    """{input: diagnostic or None} for every input, as the cluster finishes them."""
    from distributed import as_completed

    futures = {}
    for path in inputs:
        future = client.submit(convert_one, str(path), str(table_path(path)), pure=False)
        futures[future] = path
    progress = Progress(len(inputs))
    outcomes = {}
    for future in as_completed(futures):
        path = futures[future]
        try:
            outcomes[path] = future.result()
        except Exception as error:  # a worker that died or could not import gronfel
            outcomes[path] = f"{type(error).__name__}: {error}"
        progress.step(path, outcomes[path] is not None)
    return outcomes


def summary(outcomes):
    failed = [(path, text) for path, text in sorted(outcomes.items()) if text is not None]
    lines = [f"converted {len(outcomes) - len(failed)} of {len(outcomes)} files"]
    if failed:
        lines.append(f"failed {len(failed)}:")
        lines += [f"  {shown(path, text)}" for path, text in failed]
    return "\n".join(lines) + "\n"


def parse_arguments(arguments):
    parser = argparse.ArgumentParser(
        prog="python3 -m gronfel.batch",
        description="Converts every matching file below DIR to a .txt table beside it.",
    )
    parser.add_argument("dir", help="folder searched recursively")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running dask scheduler")
    parser.add_argument(
        "--workers",
        type=int,
        default=len(os.sched_getaffinity(0)),
        metavar="N",
        help="worker processes of the local cluster (default: one per core)",
    )
    parser.add_argument("--pattern", default="*.dat", metavar="GLOB", help="default: *.dat")
    options = parser.parse_args(arguments)
    if options.workers < 1:
        parser.error("--workers needs at least 1")
    if not Path(options.dir).is_dir():
        parser.error(f"{options.dir}: not a folder")
    return options


def connect(options, scratch):
    from distributed import Client, LocalCluster

    if options.scheduler:
        return Client(options.scheduler), None
    cluster = LocalCluster(
        local_directory=scratch,
        n_workers=options.workers,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        silence_logs=logging.ERROR,
    )
    return Client(cluster), cluster


def main(arguments=None):
    options = parse_arguments(arguments)
    try:
        import distributed  # noqa: F401
    except ImportError:
        sys.stderr.write("gronfel.batch needs dask.distributed (Debian: python3-distributed)\n")
        return 2
    inputs = find_inputs(options.dir, options.pattern)
    if not inputs:
        sys.stdout.write(f"no file matching {options.pattern} below {options.dir}\n")
        return 0
    with tempfile.TemporaryDirectory(prefix="gronfel-batch-") as scratch:
        client, cluster = connect(options, scratch)
        try:
            outcomes = convert_all(client, inputs)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    sys.stdout.write(summary(outcomes))
    return 1 if any(text is not None for text in outcomes.values()) else 0


if __name__ == "__main__":
    sys.exit(main())

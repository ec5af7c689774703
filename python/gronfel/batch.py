"""Converts every matching file below a folder to a table, on this machine's cores or on a dask
cluster.

    gronfel-batch DIR [--output-dir OUT] [--pattern GLOB] [--skip-existing] [--overwrite]
                      [--workers N] [--threads N] [--scheduler ADDRESS [--timeout SECONDS]]

Each input NAME.dat gets NAME.txt, the command line's table, beside it or at the same place
below OUT; a file there that is not a table is replaced only with --overwrite. Progress, warnings
and failures go to standard error as they happen, the summary to standard output. Status 0 when
every file was converted, 1 when any failed or nothing could start, 2 for a wrong command line,
130 after Ctrl-C, which stops the local workers (or cancels the files a scheduler has not
finished) and prints what finished. Killed, the batch takes its local workers with it.
"""

import argparse
import os
import signal
import sys
from pathlib import Path

PROGRAM = "gronfel-batch"


def convert_table(input_path, output_path, threads):
    """The one call that converts a file, wherever the batch runs it: the list of its
    warnings."""
    from gronfel._gronfel import _convert_quietly

    return _convert_quietly(input_path, output_path, threads=threads)


def convert_one(input_path, output_path, threads=1):
    """Runs on a worker: the diagnostic of a failed conversion (a str), the list of the warnings
    of a conversion that gave any, or None."""
    import gronfel

    try:
        Path(output_path).parent.mkdir(parents=True, exist_ok=True)
        given = convert_table(input_path, output_path, threads)
    except gronfel.Error as error:
        return str(error)
    except OSError as error:  # the output folder could not be made
        return f"cannot write '{output_path}': {error.strerror}"
    # Each warning goes to the summary as a line of its own, not through the worker's stderr.
    return given or None


def shown(input_path, diagnostic):
    """The diagnostic as the command line would print it after its prefix, naming the input."""
    name = str(input_path)
    return diagnostic if diagnostic.startswith(name + ":") else f"{name}: {diagnostic}"


class Outcomes:
    """What became of each input: converted (some with warnings), failed (with its diagnostic)
    or not finished."""

    def __init__(self, total, skipped):
        self.total = total
        self.skipped = skipped
        self.converted = 0
        self.warned = []
        self.failed = []
        self.unfinished = []

    def add(self, input_path, outcome):
        if isinstance(outcome, str):
            self.failed.append((input_path, outcome))
            return
        self.converted += 1
        self.warned += [(input_path, text) for text in outcome or []]

    def summary(self, interrupted=False):
        lines = []
        if interrupted:
            lines.append("interrupted")
        counted = f"converted {self.converted} of {self.total} files"
        if self.skipped:
            counted += f", skipped {self.skipped} whose table is newer than the input"
        if self.warned:
            files = len({path for path, _ in self.warned})
            counted += f", {files} with a warning:"
        lines.append(counted)
        lines += [f"  {shown(path, text)}" for path, text in sorted(self.warned)]
        if self.failed:
            lines.append(f"failed {len(self.failed)}:")
            lines += [f"  {shown(path, text)}" for path, text in sorted(self.failed)]
        if interrupted:
            left = self.total - self.skipped - self.converted - len(self.failed)
            lines.append(f"not converted {left}, their tables left as they were; stopped in:")
            lines += [f"  {path}" for path in sorted(self.unfinished)]
        return "\n".join(lines) + "\n"


def run_local(jobs, workers, threads, progress, outcomes):
    from ._pool import Pool

    pool = Pool(convert_one, min(workers, len(jobs)))
    try:
        for (input_path, *_), diagnostic in pool.run([(str(i), str(t), threads) for i, t in jobs]):
            finish(Path(input_path), diagnostic, progress, outcomes)
    except KeyboardInterrupt:
        ignore_interrupts()
        outcomes.unfinished = [Path(job[0]) for job in pool.running()]
        pool.stop()
        raise


def connect(address, timeout):
    """A client of the scheduler at address, or None after one line on standard error."""
    import logging

    from distributed import Client

    quiet = logging.getLogger("distributed")
    level = quiet.level
    quiet.setLevel(logging.CRITICAL + 1)
    try:
        return Client(address, timeout=timeout)
    except (OSError, TimeoutError, ValueError) as error:
        reason = str(error).splitlines()[0] if str(error) else type(error).__name__
        sys.stderr.write(f"{PROGRAM}: cannot reach the scheduler {address} within {timeout:g} s "
                         f"({reason})\n")
        return None
    finally:
        quiet.setLevel(level)


def run_cluster(client, jobs, threads, progress, outcomes):
    from distributed import as_completed

    futures = {client.submit(convert_one, str(i), str(t), threads, pure=False): i
               for i, t in jobs}
    try:
        for future in as_completed(futures):
            input_path = futures[future]
            try:
                diagnostic = future.result()
            except Exception as error:  # a worker that died or could not import gronfel
                diagnostic = f"{type(error).__name__}: {error}"
            finish(input_path, diagnostic, progress, outcomes)
            del futures[future]
    except KeyboardInterrupt:
        ignore_interrupts()
        try:
            held = {key for keys in client.processing().values() for key in keys}
            outcomes.unfinished = [path for f, path in futures.items() if f.key in held]
            client.cancel(list(futures))
        except Exception:  # the scheduler gone as well: the summary is all that is left to give
            pass
        raise


def ignore_interrupts():
    """A second Ctrl-C while the workers are stopped would cut the summary short."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def finish(input_path, outcome, progress, outcomes):
    """outcome: what convert_one gave, or the diagnostic of a failure around it."""
    outcomes.add(input_path, outcome)
    if isinstance(outcome, str):
        progress.step(input_path, shown(input_path, outcome))
    else:
        progress.step(input_path, None, [shown(input_path, text) for text in outcome or []])


def parse_arguments(arguments):
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Converts every matching file below DIR to a .txt table, beside it or below "
                    "--output-dir.",
    )
    parser.add_argument("dir", help="folder searched recursively")
    parser.add_argument("--output-dir", metavar="OUT",
                        help="write the tables below OUT, the folders of DIR mirrored")
    parser.add_argument("--pattern", default="*.dat", metavar="GLOB",
                        help="names of the inputs (default: *.dat)")
    parser.add_argument("--skip-existing", action="store_true",
                        help="leave out every input whose table is newer than it")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace files at the tables' paths that are not tables (without "
                             "it, such a file stops the batch before any work)")
    parser.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)), metavar="N",
                        help="processes on this machine (default: one per core)")
    parser.add_argument("--threads", type=int, default=1, metavar="N",
                        help="threads each conversion writes its table on (default: 1, as the "
                             "workers fill the cores; 0: all a worker may use)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running dask scheduler, e.g. tcp://host:8786")
    parser.add_argument("--timeout", type=float, default=10.0, metavar="SECONDS",
                        help="how long to try to reach the scheduler (default: 10)")
    options = parser.parse_args(arguments)
    if options.workers < 1:
        parser.error("--workers needs at least 1")
    if options.threads < 0:
        parser.error("--threads needs 0 (all processors) or more")
    if options.timeout <= 0:
        parser.error("--timeout needs more than 0 seconds")
    if not Path(options.dir).is_dir():
        parser.error(f"{options.dir}: not a folder")
    return options


def refused(plan):
    """One line for each table that two inputs would write and for each file at a table's path
    that is not a table; True when there is any."""
    for table, inputs in sorted(plan.collisions.items()):
        names = " and ".join(str(path) for path in inputs)
        sys.stderr.write(f"{PROGRAM}: {names} would all write {table}; nothing converted\n")
    for table in sorted(plan.foreign):
        sys.stderr.write(f"{PROGRAM}: {table} is not a table and would be replaced; nothing "
                         "converted (--overwrite replaces it)\n")
    return bool(plan.collisions or plan.foreign)


def convert_folder(options):
    from ._leftovers import remove_leftovers
    from ._plan import plan
    from ._progress import Progress

    work = plan(options.dir, options.pattern, options.output_dir, options.skip_existing,
                options.overwrite)
    if refused(work):
        return 1
    remove_leftovers(work.tables())
    if options.scheduler:
        try:
            import distributed  # noqa: F401
        except ImportError:
            sys.stderr.write(f"{PROGRAM}: --scheduler needs dask.distributed "
                             "(Debian: python3-distributed)\n")
            return 1
    total = len(work.inputs) + len(work.failures) + len(work.skipped)
    if total == 0:
        sys.stdout.write(f"no file matching {options.pattern} below {options.dir}\n")
        return 0
    outcomes = Outcomes(total, len(work.skipped))
    progress = Progress(len(work.inputs) + len(work.failures))
    for path, reason in work.failures:
        finish(path, reason, progress, outcomes)
    client = None
    try:
        if work.inputs and options.scheduler:
            client = connect(options.scheduler, options.timeout)
            if client is None:
                return 1
            run_cluster(client, work.inputs, options.threads, progress, outcomes)
        elif work.inputs:
            run_local(work.inputs, options.workers, options.threads, progress, outcomes)
    except KeyboardInterrupt:
        progress.interrupted()
        sys.stdout.write(outcomes.summary(interrupted=True))
        return 130
    finally:
        if client is not None:
            client.close()
    sys.stdout.write(outcomes.summary())
    return 1 if outcomes.failed else 0


def main(arguments=None):
    try:
        return convert_folder(parse_arguments(arguments))
    except KeyboardInterrupt:  # before any work started
        sys.stdout.write("interrupted before any file was converted\n")
        return 130


if __name__ == "__main__":
    sys.exit(main())

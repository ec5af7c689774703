"""The batch converter: its plan, its local processes, a dask scheduler, interrupts."""

import io
import os
import signal
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

import gronfel
from recordings import recording, sample_bytes

MODULE_ROOT = str(Path(gronfel.__file__).resolve().parents[1])


def batch_environment():
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [MODULE_ROOT] + [p for p in [environment.get("PYTHONPATH")] if p])
    return environment


def batch_command(arguments, prelude=None):
    """The batch's command line; prelude is Python run before it, e.g. to plant a crash."""
    command = ([sys.executable, "-m", "gronfel.batch"] if prelude is None else
               [sys.executable, "-c", prelude + "\nimport gronfel.batch as batch, sys\n"
                "sys.exit(batch.main())"])
    return command + [str(a) for a in arguments]


def run_batch(*arguments, prelude=None, timeout=600, environment=None):
    """The batch in a process of its own."""
    return subprocess.run(batch_command(arguments, prelude), capture_output=True, text=True,
                          env=environment or batch_environment(), timeout=timeout)


# The diagnostic of the damaged recording, as the converter gives it.
TYPE_9 = "dattype > 2 && dattype < 9: the element type code (|CP element 4) is 9; known codes are 3 to 8"

GOOD = {
    "with blank/engine run 1.dat": recording(4, sample_bytes(4, np.arange(-500, 500))),
    "sub/deeper/ramp.dat": recording(3, sample_bytes(3, np.arange(2000))),
    "floats.dat": recording(7, sample_bytes(7, np.linspace(-1, 1, 300))),
}


# A recording cut short inside its samples: converted, with a warning.
CUT = recording(4, sample_bytes(4, [1, -2, 3]) + b"\x07", tail=b"")


def warning_of(source, tmp_path):
    """The one warning that converting source gives in this process."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gronfel.convert(source, tmp_path / "warned.txt")
    (tmp_path / "warned.txt").unlink()
    assert len(caught) == 1
    return str(caught[0].message)


@pytest.fixture
def folder(write, tmp_path):
    root = tmp_path / "recordings"
    inputs = dict(GOOD, **{"sub/damaged.dat": recording(9, sample_bytes(4, [1, 2])),
                           "sub/other.rec": recording(8, sample_bytes(8, [0.5, 1.5]))})
    for name, data in inputs.items():
        write(data, name=f"recordings/{name}")
    return root


def tables_of(root):
    return {p.relative_to(root).as_posix() for p in root.rglob("*.txt")}


def check_table(cli, source, table, tmp_path):
    assert cli(source, tmp_path / "cli.txt").returncode == 0
    assert table.read_bytes() == (tmp_path / "cli.txt").read_bytes()


def failure_lines(result):
    lines = result.stdout.splitlines()
    return lines[lines.index(next(l for l in lines if l.startswith("failed "))) + 1:]


@pytest.mark.parametrize("relative", [False, True], ids=["absolute folder", "relative folder"])
def test_converts_the_folder_and_names_each_failure_with_its_diagnostic(
        folder, cli, tmp_path, monkeypatch, relative):
    if relative:
        monkeypatch.chdir(folder.parent)
    result = run_batch(folder.name if relative else folder, "--workers", "2")
    assert result.returncode == 1, result.stderr
    assert result.stdout.splitlines()[0] == "converted 3 of 4 files"
    damaged = folder / "sub" / "damaged.dat"
    assert failure_lines(result) == [f"  {damaged}: {TYPE_9}"]
    assert f"failed: {damaged}: dattype > 2 && dattype < 9" in result.stderr
    assert "[4/4] " in result.stderr and " files/s, " in result.stderr and " left" in result.stderr
    assert tables_of(folder) == {name[:-4] + ".txt" for name in GOOD}
    for name in GOOD:
        check_table(cli, folder / name, (folder / name).with_suffix(".txt"), tmp_path)


def test_output_dir_mirrors_the_tree_and_is_never_read_back(folder, cli, tmp_path):
    out = folder / "tables"
    # Below OUT, even what is no table of this run's inputs is never an input.
    (out / "sub").mkdir(parents=True)
    (out / "sub" / "copied.dat").write_bytes((folder / "floats.dat").read_bytes())
    for attempt in range(2):
        result = run_batch(folder, "--output-dir", out, "--pattern", "*")
        assert result.returncode == 1, result.stderr
        assert result.stdout.splitlines()[0] == "converted 4 of 5 files", attempt
    assert tables_of(out) == {name[:-4] + ".txt" for name in GOOD} | {"sub/other.txt"}
    assert tables_of(folder) == {f"tables/{name}" for name in tables_of(out)}
    check_table(cli, folder / "sub/other.rec", out / "sub/other.txt", tmp_path)


def test_two_inputs_of_one_table_are_refused_before_any_work(folder):
    (folder / "sub" / "ramp.rec").write_bytes((folder / "sub/deeper/ramp.dat").read_bytes())
    (folder / "sub" / "ramp.dat").write_bytes((folder / "sub/deeper/ramp.dat").read_bytes())
    result = run_batch(folder, "--pattern", "*")
    assert result.returncode == 1 and result.stdout == ""
    sub = folder / "sub"
    assert result.stderr == (f"gronfel-batch: {sub / 'ramp.dat'} and {sub / 'ramp.rec'} would all "
                             f"write {sub / 'ramp.txt'}; nothing converted\n")
    assert tables_of(folder) == set()


def test_its_own_tables_are_never_inputs(write, tmp_path):
    write(GOOD["floats.dat"], name="data/a.dat")
    write(b"a table of an input deleted since", name="data/ab.txt")
    for attempt in range(2):
        result = run_batch(tmp_path / "data", "--pattern", "a*")
        assert (result.returncode, result.stdout) == (0, "converted 1 of 1 files\n"), attempt
    assert (tmp_path / "data" / "ab.txt").read_bytes() == b"a table of an input deleted since"


def test_a_dangling_link_is_a_failure_and_a_matching_folder_no_input(write, tmp_path):
    write(GOOD["floats.dat"], name="data/a.dat")
    (tmp_path / "data" / "folder.dat").mkdir()
    (tmp_path / "data" / "gone.dat").symlink_to(tmp_path / "nowhere.dat")
    result = run_batch(tmp_path / "data")
    assert result.returncode == 1
    assert result.stdout.splitlines()[0] == "converted 1 of 2 files"
    assert failure_lines(result) == [f"  {tmp_path / 'data' / 'gone.dat'}: a symbolic link to "
                                     f"{tmp_path / 'nowhere.dat'}, which does not exist"]


# Root lists every folder: there the listing's refusal is planted.
REFUSED_LISTING = """
import errno, os
listed = os.scandir
def scandir(path="."):
    if os.fsdecode(path) == {locked!r}:
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
    return listed(path)
os.scandir = scandir
"""


def test_a_folder_that_cannot_be_listed_is_a_failure(write, tmp_path):
    write(GOOD["floats.dat"], name="data/a.dat")
    locked = tmp_path / "data" / "locked"
    locked.mkdir()
    locked.chmod(0)
    try:
        result = run_batch(tmp_path / "data", prelude=(REFUSED_LISTING.format(locked=str(locked))
                                                       if os.geteuid() == 0 else None))
    finally:
        locked.chmod(0o755)
    assert result.stdout.splitlines()[0] == "converted 1 of 2 files"
    assert failure_lines(result) == [f"  {locked}: cannot list: Permission denied"]


# (the input and what stands in its table's way, below the test's folder; with --output-dir
# out or not; the table; the reason).
BLOCKED_TABLES = {
    "a folder at the table's path": ("data/a.dat", "folder data/a.txt", False, "data/a.txt",
                                     "Is a directory"),
    "a file at the output folder's path": ("data/sub/a.dat", "file out/sub", True,
                                           "out/sub/a.txt", "File exists"),
    "a file above the output folder": ("data/sub/deeper/a.dat", "file out/sub", True,
                                       "out/sub/deeper/a.txt", "Not a directory"),
}


@pytest.mark.parametrize("source, blocking, output_dir, table, reason", BLOCKED_TABLES.values(),
                         ids=BLOCKED_TABLES.keys())
def test_a_table_that_cannot_be_written_is_a_failure_naming_input_and_table(
        write, tmp_path, source, blocking, output_dir, table, reason):
    source = write(GOOD["floats.dat"], name=source)
    kind, path = blocking.split()
    if kind == "folder":
        (tmp_path / path).mkdir()
    else:
        write(b"a file", name=path)
    options = ["--output-dir", tmp_path / "out"] if output_dir else []
    result = run_batch(tmp_path / "data", *options)
    assert result.returncode == 1
    assert failure_lines(result) == [f"  {source}: cannot write '{tmp_path / table}': {reason}"]


def test_skip_existing_skips_a_table_newer_than_its_input(folder):
    assert run_batch(folder).returncode == 1
    ramp = folder / "sub/deeper/ramp.dat"
    engine = folder / "with blank/engine run 1.dat"
    floats = (folder / "floats.txt").stat().st_mtime_ns
    table = ramp.with_suffix(".txt").stat().st_mtime_ns
    os.utime(ramp, ns=(table + 10**9, table + 10**9))  # the input changed after its table
    # A table of the very time of its input may be older, on a file system with coarse times.
    same = engine.with_suffix(".txt").stat().st_mtime_ns
    os.utime(engine, ns=(same, same))
    result = run_batch(folder, "--skip-existing")
    assert result.stdout.splitlines()[0] == (
        "converted 2 of 4 files, skipped 1 whose table is newer than the input")
    assert failure_lines(result) == [f"  {folder / 'sub/damaged.dat'}: {TYPE_9}"]
    assert (folder / "floats.txt").stat().st_mtime_ns == floats
    assert ramp.with_suffix(".txt").stat().st_mtime_ns > table
    assert engine.with_suffix(".txt").stat().st_mtime_ns > same


# (what a planted convert_table does to the worker, the reason shown).
CRASHES = {
    "killed": ("os.kill(os.getpid(), signal.SIGKILL)", "the worker died of SIGKILL"),
    "exited": ("os._exit(3)", "the worker ended with status 3"),
    "raised": ("raise RuntimeError('planted')", "RuntimeError: planted"),
}


# Of the files a single worker converts in turn, the first and one after others.
CRASHING_FILES = ["floats.dat", "sub/deeper/ramp.dat"]


@pytest.mark.parametrize("crashing", CRASHING_FILES, ids=["first file", "later file"])
@pytest.mark.parametrize("action, reason", CRASHES.values(), ids=CRASHES.keys())
def test_a_worker_that_crashes_fails_its_file_only(folder, action, reason, crashing):
    crashing = folder / crashing
    prelude = ("import os, signal, gronfel.batch as batch\n"
               "original = batch.convert_table\n"
               "def planted(source, table, threads):\n"
               f"    if source == {str(crashing)!r}:\n"
               f"        {action}\n"
               "    original(source, table, threads)\n"
               "batch.convert_table = planted")
    result = run_batch(folder, "--workers", "1", prelude=prelude)
    assert result.returncode == 1, result.stderr
    assert result.stdout.splitlines()[0] == "converted 2 of 4 files"
    assert f"  {crashing}: {reason}" in failure_lines(result)
    assert f"  {folder / 'sub/damaged.dat'}: {TYPE_9}" in failure_lines(result)
    assert len(failure_lines(result)) == 2
    assert tables_of(folder) == {name[:-4] + ".txt" for name in GOOD
                                 if folder / name != crashing}


@pytest.mark.parametrize("arguments, threads", [([], 1), (["--threads", "3"], 3),
                                                (["--threads", "0"], 0)],
                         ids=["default", "three", "all"])
def test_each_conversion_gets_the_threads_asked_for(folder, arguments, threads):
    prelude = ("import gronfel.batch as batch\n"
               "def planted(source, table, threads):\n"
               "    raise RuntimeError(f'threads={threads!r}')\n"
               "batch.convert_table = planted")
    result = run_batch(folder, "--workers", "2", *arguments, prelude=prelude)
    assert result.stdout.splitlines()[0] == "converted 0 of 4 files", result.stderr
    lines = failure_lines(result)
    assert len(lines) == 4 and all(line.endswith(f": RuntimeError: threads={threads}")
                                   for line in lines)


def test_an_unreachable_scheduler_is_one_line_and_status_1(folder):
    pytest.importorskip("distributed")
    result = run_batch(folder, "--scheduler", "tcp://127.0.0.1:9", "--timeout", "1", timeout=60)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.startswith(
        "gronfel-batch: cannot reach the scheduler tcp://127.0.0.1:9 within 1 s (")
    assert result.stderr.count("\n") == 1
    assert tables_of(folder) == set()


def test_ctrl_c_stops_the_workers_and_prints_what_finished(folder, tmp_path):
    # A FIFO that nobody writes holds its worker in open() until the batch stops it.
    stuck = folder / "stuck.dat"
    os.mkfifo(stuck)
    cut = folder / "cut.dat"
    cut.write_bytes(CUT)
    floats = folder / "floats.dat"
    gronfel.convert(floats, floats.with_suffix(".txt"))
    later = floats.stat().st_mtime_ns + 10**9
    os.utime(floats.with_suffix(".txt"), ns=(later, later))
    batch = subprocess.Popen(batch_command([folder, "--workers", "8", "--skip-existing"]),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=batch_environment())
    try:
        done = 0
        while done < 4:  # every file but the FIFO and the skipped one
            line = batch.stderr.readline()
            assert line, "the batch ended early"
            done += line.startswith("[")
        batch.send_signal(signal.SIGINT)
        out, err = batch.communicate(timeout=60)
    finally:
        batch.kill()
    assert batch.returncode == 130
    assert "Traceback" not in err
    assert out.splitlines() == [
        "interrupted",
        "converted 3 of 6 files, skipped 1 whose table is newer than the input, 1 with a warning:",
        f"  {warning_of(cut, tmp_path)}",
        "failed 1:",
        f"  {folder / 'sub/damaged.dat'}: {TYPE_9}",
        "not converted 1, their tables left as they were; stopped in:",
        f"  {stuck}"]
    assert not stuck.with_suffix(".txt").exists()


def test_a_running_scheduler_and_another_pattern(folder, cli, tmp_path):
    pytest.importorskip("distributed")
    from distributed import LocalCluster

    cut = folder / "cut.rec"
    cut.write_bytes(CUT)
    with LocalCluster(n_workers=1, processes=False, protocol="tcp", host="127.0.0.1",
                      dashboard_address=None, local_directory=tmp_path / "dask") as cluster:
        result = run_batch(folder, "--scheduler", cluster.scheduler_address, "--pattern", "*.rec")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("converted 2 of 2 files, 1 with a warning:\n"
                             f"  {warning_of(cut, tmp_path)}\n")
    assert tables_of(folder) == {"cut.txt", "sub/other.txt"}
    check_table(cli, folder / "sub" / "other.rec", folder / "sub" / "other.txt", tmp_path)


def test_a_warning_is_one_line_and_counted_in_the_summary(write, tmp_path):
    cut = write(CUT, name="data/cut.dat")
    write(GOOD["floats.dat"], name="data/whole.dat")
    result = run_batch(tmp_path / "data")
    text = warning_of(cut, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"converted 2 of 2 files, 1 with a warning:\n  {text}\n"
    # The warning, as it happens, on a line of its own: no Python source line around it.
    lines = result.stderr.splitlines()
    assert [line for line in lines if not line.startswith("[")] == [text]
    assert lines.index(text) == lines.index(next(l for l in lines if l.endswith(f" {cut}"))) + 1


def folder_of_two(write, tmp_path):
    """data/a.dat and data/b.dat, whose tables are data/a.txt and data/b.txt."""
    for name in ("a", "b"):
        write(GOOD["floats.dat"], name=f"data/{name}.dat")
    return tmp_path / "data"


# (what is at data/a.txt and data/b.txt before the batch, None for nothing; extra options;
# the tables refused, none when the batch converts both).
EXISTING_FILES = {
    "a text file": (b"notes\n", None, [], ["a.txt"]),
    "two text files": (b"notes\n", b"more notes", [], ["a.txt", "b.txt"]),
    "an empty file": (b"", None, [], ["a.txt"]),
    "a title cut short": (b" " * 21 + b"Tim", None, [], ["a.txt"]),
    "an earlier table": ("table", None, [], []),
    "a text file, --overwrite": (b"notes\n", b"more notes", ["--overwrite"], []),
    "a newer text file, --skip-existing": (b"notes\n", None, ["--skip-existing"], ["a.txt"]),
    "a text file, --scheduler": (b"notes\n", None, ["--scheduler", "tcp://127.0.0.1:9",
                                                     "--timeout", "1"], ["a.txt"]),
}


@pytest.mark.parametrize("a, b, options, refused", EXISTING_FILES.values(),
                         ids=EXISTING_FILES.keys())
def test_a_file_at_a_tables_path_that_is_no_table_stops_the_plan(write, tmp_path, a, b, options,
                                                                 refused):
    data = folder_of_two(write, tmp_path)
    for name, content in (("a.txt", a), ("b.txt", b)):
        if content == "table":
            gronfel.convert(data / "a.dat", data / name)
        elif content is not None:
            (data / name).write_bytes(content)
    before = {p.name: p.read_bytes() for p in data.glob("*.txt")}
    later = (data / "a.dat").stat().st_mtime_ns + 10**9
    os.utime(data / "a.txt", ns=(later, later))
    result = run_batch(data, *options, timeout=60)
    if refused:
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr == "".join(
            f"gronfel-batch: {data / name} is not a table and would be replaced; nothing "
            "converted (--overwrite replaces it)\n" for name in refused)
        assert {p.name: p.read_bytes() for p in data.glob("*.txt")} == before
    else:
        assert result.returncode == 0, result.stderr
        assert result.stdout == "converted 2 of 2 files\n"
        assert (data / "a.txt").read_bytes() == (data / "b.txt").read_bytes()
        assert (data / "a.txt").read_bytes().startswith(b" " * 21 + b"Time")


def descendants(pid):
    """The processes whose parent is pid."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            status = (entry / "stat").read_text()
        except OSError:
            continue
        if entry.name.isdigit() and int(status.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry.name))
    return found


def process_state(pid):
    """The state letter of a process (R, S, T, Z...), None once it is reaped."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def sigterm_pending(pid):
    try:
        lines = Path(f"/proc/{pid}/status").read_text().splitlines()
    except OSError:
        return False
    pending = next(line for line in lines if line.startswith("ShdPnd:")).split()[1]
    return bool(int(pending, 16) & (1 << (signal.SIGTERM - 1)))


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def temporaries_in(folder):
    return sorted(p.name for p in folder.iterdir() if ".gronfel-" in p.name)


@pytest.mark.timeout(20)
@pytest.mark.parametrize("stop", ["SIGKILL", "SIGINT"], ids=["main killed", "Ctrl-C"])
def test_workers_end_with_the_batch_in_the_middle_of_a_table_and_leave_nothing(
        write, tmp_path, output_shim, stop):
    data = folder_of_two(write, tmp_path)
    # Each worker writes a hidden temporary table and stops just before its first row.
    environment = output_shim(batch_environment(), REFUSE_UNNAMED="1", STOP_AT="reserve")
    batch = subprocess.Popen(batch_command([data, "--workers", "2"]), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=environment)
    workers = []
    try:
        assert wait_for(lambda: len(temporaries_in(data)) == 2, 10), "no worker began a table"
        workers = descendants(batch.pid)
        assert len(workers) == 2
        assert wait_for(lambda: all(process_state(w) == "T" for w in workers), 10)
        batch.send_signal(getattr(signal, stop))
        # Continued once the SIGTERM that is to end them is pending, so that they cannot finish.
        wait_for(lambda: all(sigterm_pending(w) for w in workers), 1)
        for worker in workers:
            os.kill(worker, signal.SIGCONT)
        ended = wait_for(lambda: all(process_state(w) in (None, "Z") for w in workers), 1)
        out, _ = batch.communicate(timeout=10)
    finally:
        batch.kill()
        for worker in workers:
            if process_state(worker) not in (None, "Z"):
                os.kill(worker, signal.SIGKILL)
    assert ended, "a worker outlived the batch"
    assert temporaries_in(data) == [] and tables_of(data) == set()
    if stop == "SIGINT":
        assert batch.returncode == 130
        assert out.splitlines()[:2] == ["interrupted", "converted 0 of 2 files"]


@pytest.mark.timeout(20)
def test_temporaries_that_no_one_writes_are_removed_beside_the_batchs_tables(write, tmp_path,
                                                                             program, output_shim):
    from conftest import program_environment

    data = folder_of_two(write, tmp_path)
    # A run of the program writing b.txt, stopped in the middle of it, holds its temporary.
    writer = subprocess.Popen([str(program), str(data / "b.dat"), str(data / "b.txt")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              env=output_shim(program_environment(), REFUSE_UNNAMED="1",
                                              STOP_AT="reserve"))
    try:
        assert wait_for(lambda: process_state(writer.pid) == "T", 10)
        [written] = temporaries_in(data)
        # What a killed run left, beside a table of the batch and beside a file of no batch.
        left = ".a.txt.gronfel-Left01"
        (data / left).write_bytes(b" " * 21 + b"Time")
        (data / ".notes.txt.gronfel-Left02").write_bytes(b"notes")
        # The temporaries are no inputs, whatever the pattern; a rerun removes them too.
        result = run_batch(data, "--pattern", "*", "--skip-existing")
        assert temporaries_in(data) == sorted([written, ".notes.txt.gronfel-Left02"])
    finally:
        os.kill(writer.pid, signal.SIGCONT)
        _, err = writer.communicate(timeout=10)
    assert (result.returncode, result.stdout) == (0, "converted 2 of 2 files\n"), result.stderr
    assert (writer.returncode, err) == (0, b"")
    assert temporaries_in(data) == [".notes.txt.gronfel-Left02"]
    assert (data / "a.txt").read_bytes() == (data / "b.txt").read_bytes()


@pytest.mark.parametrize("arguments, status, text", [
    (["--pattern", "*.none"], 0, "no file matching *.none"),
    (["--workers", "0"], 2, "--workers"),
    (["--threads", "-1"], 2, "--threads"),
    (["--timeout", "0"], 2, "--timeout"),
])
def test_nothing_to_do_and_usage_errors(folder, arguments, status, text):
    result = run_batch(folder, *arguments)
    assert result.returncode == status
    assert text in result.stdout + result.stderr
    assert tables_of(folder) == set()


def test_a_missing_folder_is_a_usage_error(tmp_path):
    result = run_batch(tmp_path / "missing")
    assert result.returncode == 2 and "not a folder" in result.stderr


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("done, elapsed, total, expected", [
    (1, 0.5, 4, "[1/4] 2.0 files/s, 2 s left"),
    (10, 1.0, 1000, "[10/1000] 10.0 files/s, 1 min 39 s left"),
    (1, 2.0, 4000, "[1/4000] 0.5 files/s, 2 h 13 min left"),
    (4, 1.0, 4, "[4/4] 4.0 files/s, 0 s left"),
])
def test_progress_shows_the_rate_and_the_time_left(done, elapsed, total, expected):
    from gronfel._progress import Progress

    now = [0.0]
    progress = Progress(total, stream=io.StringIO(), clock=lambda: now[0])
    progress.done = done
    now[0] = elapsed
    assert progress.state() == expected


def test_on_a_terminal_progress_is_one_line_with_failures_above_it():
    from gronfel._progress import Progress

    now = [0.0]
    terminal = Terminal()
    progress = Progress(2, stream=terminal, clock=lambda: now[0])
    now[0] = 1.0
    progress.step("a.dat", "a.dat: dattype > 2 && dattype < 9")
    progress.step("b.dat", None)
    assert terminal.getvalue() == ("\r\033[Kfailed: a.dat: dattype > 2 && dattype < 9\n"
                                   "\r\033[K[1/2] 1.0 files/s, 1 s left"
                                   "\r\033[K[2/2] 2.0 files/s, 0 s left\n")

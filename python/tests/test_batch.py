"""The batch converter: its plan, its local processes, a dask scheduler, interrupts."""

import io
import os
import signal
import subprocess
import sys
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


def run_batch(*arguments, prelude=None, timeout=600):
    """The batch in a process of its own; prelude is Python run before it, e.g. to plant a
    crash."""
    command = ([sys.executable, "-m", "gronfel.batch"] if prelude is None else
               [sys.executable, "-c", prelude + "\nimport gronfel.batch as batch, sys\n"
                "sys.exit(batch.main())"])
    return subprocess.run(command + [str(a) for a in arguments], capture_output=True, text=True,
                          env=batch_environment(), timeout=timeout)


# The diagnostic of the damaged recording, as the converter gives it.
TYPE_9 = "dattype > 2 && dattype < 9: the element type code (|CP element 4) is 9; known codes are 3 to 8"

GOOD = {
    "with blank/engine run 1.dat": recording(4, sample_bytes(4, np.arange(-500, 500))),
    "sub/deeper/ramp.dat": recording(3, sample_bytes(3, np.arange(2000))),
    "floats.dat": recording(7, sample_bytes(7, np.linspace(-1, 1, 300))),
}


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


@pytest.mark.skipif(os.geteuid() == 0, reason="root lists every folder")
def test_a_folder_that_cannot_be_listed_is_a_failure(write, tmp_path):
    write(GOOD["floats.dat"], name="data/a.dat")
    locked = tmp_path / "data" / "locked"
    locked.mkdir()
    locked.chmod(0)
    try:
        result = run_batch(tmp_path / "data")
    finally:
        locked.chmod(0o755)
    assert failure_lines(result) == [f"  {locked}: cannot list: Permission denied"]


def test_a_diagnostic_without_the_inputs_name_is_shown_with_it(write, tmp_path):
    source = write(GOOD["floats.dat"], name="data/a.dat")
    (tmp_path / "data" / "a.txt").mkdir()
    result = run_batch(tmp_path / "data")
    assert failure_lines(result) == [
        f"  {source}: cannot write '{tmp_path / 'data' / 'a.txt'}': Is a directory"]


def test_skip_existing_skips_a_table_newer_than_its_input(folder):
    assert run_batch(folder).returncode == 1
    ramp = folder / "sub/deeper/ramp.dat"
    floats = (folder / "floats.txt").stat().st_mtime_ns
    table = ramp.with_suffix(".txt").stat().st_mtime_ns
    os.utime(ramp, ns=(table + 10**9, table + 10**9))  # the input changed after its table
    result = run_batch(folder, "--skip-existing")
    assert result.stdout.splitlines()[0] == (
        "converted 1 of 4 files, skipped 2 whose table is newer than the input")
    assert failure_lines(result) == [f"  {folder / 'sub/damaged.dat'}: {TYPE_9}"]
    assert (folder / "floats.txt").stat().st_mtime_ns == floats
    assert ramp.with_suffix(".txt").stat().st_mtime_ns > table


# (what a planted convert_table does to the worker, the reason shown).
CRASHES = {
    "killed": ("os.kill(os.getpid(), signal.SIGKILL)", "the worker died of SIGKILL"),
    "exited": ("os._exit(3)", "the worker ended with status 3"),
    "raised": ("raise RuntimeError('planted')", "RuntimeError: planted"),
}


@pytest.mark.parametrize("action, reason", CRASHES.values(), ids=CRASHES.keys())
def test_a_worker_that_crashes_fails_its_file_only(folder, action, reason):
    crashing = folder / "floats.dat"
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
    assert tables_of(folder) == {name[:-4] + ".txt" for name in GOOD if name != "floats.dat"}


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


def test_ctrl_c_stops_the_workers_and_prints_what_finished(folder):
    # A FIFO that nobody writes holds its worker in open() until the batch stops it.
    stuck = folder / "stuck.dat"
    os.mkfifo(stuck)
    batch = subprocess.Popen([sys.executable, "-m", "gronfel.batch", str(folder), "--workers", "8"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=batch_environment())
    try:
        done = 0
        while done < 4:  # every file but the FIFO
            line = batch.stderr.readline()
            assert line, "the batch ended early"
            done += line.startswith("[")
        batch.send_signal(signal.SIGINT)
        out, err = batch.communicate(timeout=60)
    finally:
        batch.kill()
    assert batch.returncode == 130
    assert "Traceback" not in err
    assert out.splitlines()[:4] == ["interrupted", "converted 3 of 5 files", "failed 1:",
                                    f"  {folder / 'sub/damaged.dat'}: {TYPE_9}"]
    assert out.splitlines()[4:] == ["not converted 1, their tables left as they were; stopped in:",
                                    f"  {stuck}"]
    assert not stuck.with_suffix(".txt").exists()


def test_a_running_scheduler_and_another_pattern(folder, cli, tmp_path):
    pytest.importorskip("distributed")
    from distributed import LocalCluster

    with LocalCluster(n_workers=1, processes=False, protocol="tcp", host="127.0.0.1",
                      dashboard_address=None, local_directory=tmp_path / "dask") as cluster:
        result = run_batch(folder, "--scheduler", cluster.scheduler_address, "--pattern", "*.rec")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "converted 1 of 1 files\n"
    assert tables_of(folder) == {"sub/other.txt"}
    check_table(cli, folder / "sub" / "other.rec", folder / "sub" / "other.txt", tmp_path)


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

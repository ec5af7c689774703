"""The batch converter on a local cluster and on a running scheduler."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import gronfel
from recordings import recording, sample_bytes

pytest.importorskip("distributed")


def run_batch(*arguments):
    environment = dict(os.environ)
    module_root = str(Path(gronfel.__file__).resolve().parents[1])
    environment["PYTHONPATH"] = os.pathsep.join(
        [module_root] + [p for p in [environment.get("PYTHONPATH")] if p])
    return subprocess.run([sys.executable, "-m", "gronfel.batch", *map(str, arguments)],
                          capture_output=True, text=True, env=environment, timeout=600)


@pytest.fixture
def folder(write, tmp_path):
    root = tmp_path / "recordings"
    inputs = {
        "with blank/engine run 1.dat": recording(4, sample_bytes(4, np.arange(-500, 500))),
        "sub/deeper/ramp.dat": recording(3, sample_bytes(3, np.arange(2000))),
        "floats.dat": recording(7, sample_bytes(7, np.linspace(-1, 1, 300))),
        "sub/damaged.dat": recording(9, sample_bytes(4, [1, 2])),
        "sub/other.rec": recording(8, sample_bytes(8, [0.5, 1.5])),
    }
    for name, data in inputs.items():
        write(data, name=f"recordings/{name}")
    return root


def tables_of(root):
    return {p.relative_to(root).as_posix() for p in root.rglob("*.txt")}


def check_table(cli, source, tmp_path):
    assert cli(source, tmp_path / "cli.txt").returncode == 0
    assert source.with_suffix(".txt").read_bytes() == (tmp_path / "cli.txt").read_bytes()


@pytest.mark.parametrize("relative", [False, True], ids=["absolute folder", "relative folder"])
def test_local_cluster_converts_the_folder_and_names_the_damaged_file(
        folder, cli, tmp_path, monkeypatch, relative):
    if relative:
        monkeypatch.chdir(folder.parent)
    result = run_batch(folder.name if relative else folder, "--workers", "2")
    assert result.returncode == 1, result.stderr
    assert "converted 3 of 4 files" in result.stdout
    failure = next(line for line in result.stdout.splitlines() if "damaged.dat" in line)
    assert str(folder / "sub" / "damaged.dat") in failure
    assert "dattype > 2 && dattype < 9" in failure
    assert "[4/4]" in result.stderr
    assert tables_of(folder) == {"with blank/engine run 1.txt", "sub/deeper/ramp.txt",
                                 "floats.txt"}
    for name in ("with blank/engine run 1.dat", "sub/deeper/ramp.dat", "floats.dat"):
        check_table(cli, folder / name, tmp_path)


def test_a_running_scheduler_and_another_pattern(folder, cli, tmp_path):
    from distributed import LocalCluster

    with LocalCluster(n_workers=1, processes=False, protocol="tcp", host="127.0.0.1",
                      dashboard_address=None, local_directory=tmp_path / "dask") as cluster:
        result = run_batch(folder, "--scheduler", cluster.scheduler_address, "--pattern", "*.rec")
    assert result.returncode == 0, result.stderr
    assert "converted 1 of 1 files" in result.stdout
    assert tables_of(folder) == {"sub/other.txt"}
    check_table(cli, folder / "sub" / "other.rec", tmp_path)


@pytest.mark.parametrize("arguments, status, text", [
    (["--pattern", "*.none"], 0, "no file matching *.none"),
    (["--workers", "0"], 2, "--workers"),
])
def test_nothing_to_do_and_usage_errors(folder, arguments, status, text):
    result = run_batch(folder, *arguments)
    assert result.returncode == status
    assert text in result.stdout + result.stderr
    assert tables_of(folder) == set()


def test_a_missing_folder_is_a_usage_error(tmp_path):
    result = run_batch(tmp_path / "missing")
    assert result.returncode == 2 and "not a folder" in result.stderr

import os
import subprocess
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[2]


def _cli_path():
    named = os.environ.get("GRONFEL_BINARY")
    if named:
        return Path(named)
    built = REPOSITORY / "build" / "gronfel"
    return built if built.exists() else None


@pytest.fixture(scope="session")
def cli():
    """Runs the command-line program: cli(input, output) returns the CompletedProcess."""
    program = _cli_path()
    if program is None or not program.exists():
        pytest.skip("no gronfel program: set GRONFEL_BINARY")

    # The program brings its own sanitizer runtime, if any; the one preloaded for the
    # interpreter would clash with it.
    environment = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

    def run(input_path, output_path):
        return subprocess.run([str(program), str(input_path), str(output_path)],
                              capture_output=True, env=environment)

    return run


@pytest.fixture
def write(tmp_path):
    """Writes bytes to a new file in the test's folder and returns its path."""
    counter = iter(range(1 << 30))

    def write_file(data, name=None):
        path = tmp_path / (name or f"input{next(counter)}.dat")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path

    return write_file

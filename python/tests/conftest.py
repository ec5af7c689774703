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


def program_environment():
    """The environment for the command-line program: it brings its own sanitizer runtime, if
    any, and the one preloaded for the interpreter would clash with it."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.fixture(scope="session")
def program():
    """The command-line program's path."""
    path = _cli_path()
    if path is None or not path.exists():
        pytest.skip("no gronfel program: set GRONFEL_BINARY")
    return path


@pytest.fixture(scope="session")
def cli(program):
    """Runs the command-line program: cli(input, output) returns the CompletedProcess."""
    environment = program_environment()

    def run(input_path, output_path):
        return subprocess.run([str(program), str(input_path), str(output_path)],
                              capture_output=True, env=environment)

    return run


@pytest.fixture(scope="session")
def output_shim():
    """shim(environment, NAME=VALUE...) preloads the tests' output shim into whatever runs with
    the environment, with its settings (OUTPUT_SHIM_NAME=VALUE): it can make unnamed files
    unavailable and stop a process at a known point of its output."""
    named = os.environ.get("GRONFEL_OUTPUT_SHIM")
    path = Path(named) if named else REPOSITORY / "build" / "tests" / "liboutput_shim.so"
    if not path.exists():
        pytest.skip("no output shim: set GRONFEL_OUTPUT_SHIM")

    def preloaded(environment, **settings):
        environment = dict(environment)
        environment["LD_PRELOAD"] = ":".join(
            p for p in [environment.get("LD_PRELOAD"), str(path)] if p)
        # AddressSanitizer's runtime otherwise insists on coming first among the libraries.
        environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + \
            ":verify_asan_link_order=0"
        environment.update({f"OUTPUT_SHIM_{name}": value for name, value in settings.items()})
        return environment

    return preloaded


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

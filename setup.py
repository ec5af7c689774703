"""Builds the extension from the library's own sources, so that pip needs nothing but a compiler."""

import re
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup

root = Path(__file__).resolve().parent
# The version lives in one place, the project() line of CMakeLists.txt.
version = re.search(r"^project\(gronfel VERSION ([0-9.]+)", (root / "CMakeLists.txt").read_text(),
                    re.MULTILINE).group(1)
# The program's driver and console report are not part of the library.
program_only = {"main.cpp", "report.cpp"}
library = sorted(p.name for p in (root / "src").glob("*.cpp") if p.name not in program_only)
binding = sorted(p.name for p in (root / "python" / "src").glob("*.cpp"))

extension = Pybind11Extension(
    "gronfel._gronfel",
    [f"src/{name}" for name in library] + [f"python/src/{name}" for name in binding],
    include_dirs=["src"],
    # Objects are kept in build-python between builds; a changed header rebuilds them all.
    depends=[str(p.relative_to(root)) for p in sorted(root.glob("src/*.hpp"))]
    + [str(p.relative_to(root)) for p in sorted(root.glob("python/src/*.hpp"))],
    cxx_std=20,
    define_macros=[("GRONFEL_VERSION", f'"{version}"')],
    # Scaling and the time axis are two separate roundings; a fused multiply-add would change them.
    extra_compile_args=["-O2", "-ffp-contract=off"],
    # Exports the module's entry point only, so that the library inside it stays its own.
    extra_link_args=[f"-Wl,--version-script={root / 'python' / 'src' / 'module.map'}"],
)

setup(
    version=version,
    ext_modules=[extension],
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
)

"""Builds the extension from the library's own sources, so that pip needs nothing but a compiler."""

import re
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup

root = Path(__file__).resolve().parent
# The version lives in one place, the project() line of CMakeLists.txt.
version = re.search(r"^project\(gronfel VERSION ([0-9.]+)", (root / "CMakeLists.txt").read_text(),
                    re.MULTILINE).group(1)
# The library's sources, one path a line, the same list CMake reads.
library = (root / "src" / "library_sources.txt").read_text().split()
binding = sorted(str(p.relative_to(root)) for p in (root / "python" / "src").glob("*.cpp"))
headers = ["include/gronfel/*.hpp", "src/**/*.hpp", "python/src/*.hpp"]

extension = Pybind11Extension(
    "gronfel._gronfel",
    library + binding,
    include_dirs=["include", "src"],
    # Objects are kept in build-python between builds; a changed header rebuilds them all.
    depends=[str(p.relative_to(root)) for pattern in headers for p in sorted(root.glob(pattern))],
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

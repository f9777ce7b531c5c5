"""Builds the extension nkpipe._nkpipe with the project's CMake for pip.

The module is the CMake target nkPythonModule, the one the tests use in
<build>/python; here it is built in a build tree of its own and copied into the
wheel, with the peer library linked in statically, and the nkpipe tool beside it
in nkpipe/bin, which python -m nkpipe runs.
"""

import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        tree = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(tree),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DNK_BUILD_TESTS=OFF",
            "-DNK_BUILD_BENCH=OFF",
            # The interpreter pip runs is the one the module is for, a venv's included.
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(tree), "--target", "nkPythonModule", "nkpipe", "-j", "4"], check=True)
        built = tree / "python" / "nkpipe" / pathlib.Path(self.get_ext_filename(ext.name)).name
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)
        (target.parent / "bin").mkdir(exist_ok=True)
        shutil.copy2(tree / "peer" / "tool" / "nkpipe", target.parent / "bin" / "nkpipe")


def refuse_a_wheel_without_wheel():
    """pip builds a wheel, and its metadata, with the package `wheel`; without it
    setuptools says only "invalid command 'bdist_wheel'". Said plainly instead, with
    the ways out."""
    if not {"bdist_wheel", "dist_info", "editable_wheel"} & set(sys.argv[1:]):
        return
    try:
        import wheel  # noqa: F401
    except ImportError:
        sys.exit(
            f"nkpipe: this Python ({sys.executable}) cannot build a wheel: it has no package 'wheel'. "
            "Install with Debian's /usr/bin/python3 (which has python3-wheel), as docs/python.md shows, "
            "or install 'wheel' into this Python, or let pip fetch the build's needs "
            "(leave out --no-build-isolation and --no-index)."
        )


refuse_a_wheel_without_wheel()


setup(
    ext_modules=[Extension("nkpipe._nkpipe", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Beside, not inside, the usual CMake build directory build/.
    options={"build": {"build_base": "build-pip"}},
)

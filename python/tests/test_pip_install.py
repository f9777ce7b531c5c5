"""pip installs the package as a user would: into a fresh venv that sees Debian's
numpy, built from a copy of the source with the packages already installed and no
index. The installed package then fetches a frame from a live host, runs the tool
it carries, and starts a host of its own. A Python that cannot build a wheel is
told so plainly."""

import os
import pathlib
import shutil
import subprocess

from conftest import host_script

SOURCE = pathlib.Path(__file__).resolve().parents[2]

CHECK = """
import importlib.metadata, pathlib, sys
import nkpipe
pipe, version = sys.argv[1:]
assert pathlib.Path(nkpipe.__file__).is_relative_to(sys.prefix), nkpipe.__file__
assert nkpipe.__version__ == version, nkpipe.__version__
assert importlib.metadata.version("nkpipe") == version, importlib.metadata.version("nkpipe")
with nkpipe.Peer(pipe) as peer:
    peer.run_python(sys.stdin.read())
    frame = peer.render_image()
print(frame.shape, frame.dtype)
with nkpipe.Host() as own:
    print(next(own.frames()).dtype)
"""


def copy_of_the_source(tmp_path):
    """A copy, so that pip's build, which runs in the tree it is given, leaves the checkout alone."""
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("build*", ".git", "__pycache__", "*.egg-info"))
    return source


# Neither the built package nor a sanitizer runtime of the test's own run.
CLEAN = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "LD_PRELOAD")}


def pip_install(python, source):
    return subprocess.run(
        [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--disable-pip-version-check",
         "--no-cache-dir", str(source)],
        env=CLEAN,
        capture_output=True,
        text=True,
    )


def test_pip_installs_into_a_venv_that_then_renders_a_frame(tmp_path, host):
    source = copy_of_the_source(tmp_path)
    venv = tmp_path / "venv"
    # Debian's interpreter, not whichever python3 comes first on PATH.
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    install = pip_install(python, source)
    assert install.returncode == 0, install.stdout + install.stderr

    version = (SOURCE / "VERSION").read_text().strip()
    tool = subprocess.run([python, "-m", "nkpipe", "--version"], env=CLEAN, cwd=tmp_path, capture_output=True, text=True)
    assert (tool.returncode, tool.stdout) == (0, f"nkpipe {version}\n"), tool.stderr
    run = subprocess.run(
        [python, "-c", CHECK, host.pipe, version],
        input=host_script("nkhost.set_frame_size(48, 20)"),
        env=CLEAN,
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout == "(20, 48, 4) uint8\nuint8\n"


def test_pip_under_a_python_without_wheel_says_why_it_cannot_build(tmp_path):
    venv = tmp_path / "venv"
    # A venv of its own packages only: pip and setuptools, no wheel.
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    assert subprocess.run([python, "-c", "import wheel"], capture_output=True).returncode != 0
    install = pip_install(python, copy_of_the_source(tmp_path))
    assert install.returncode != 0
    assert "cannot build a wheel: it has no package 'wheel'" in install.stdout + install.stderr
    assert "invalid command" not in install.stdout + install.stderr

"""The package as tools and generic code see it: its version, signatures,
exception classes, and an import that cannot find numpy."""

import inspect
import pathlib
import subprocess
import sys

import nkpipe
import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]


def test_version_is_the_projects():
    assert nkpipe.__version__ == (SOURCE / "VERSION").read_text().strip()


@pytest.mark.parametrize(
    "function, parameters",
    [
        (nkpipe.Peer, "(pipe=None, *, pid=None, name='scene', timeout=5.0)"),
        (nkpipe.Peer.run_python, "(self, /, text, *, check=False)"),
        (nkpipe.Peer.has_scene, "(self, /)"),
        (nkpipe.Peer.is_running, "(self, /)"),
        (nkpipe.Peer.render_image, "(self, /, out=None)"),
        (nkpipe.Peer.close, "(self, /)"),
        (nkpipe.list_pipes, "()"),
    ],
)
def test_signatures_name_the_parameters_and_defaults(function, parameters):
    assert str(inspect.signature(function)) == parameters


def test_signature_of_a_bound_method_leaves_out_self(host):
    with nkpipe.Peer(host.pipe) as peer:
        assert str(inspect.signature(peer.render_image)) == "(out=None)"
        assert peer.render_image(out=None).shape[2] == 4


@pytest.mark.parametrize(
    "error, standard",
    [
        (nkpipe.Timeout, TimeoutError),
        (nkpipe.HostGone, ConnectionError),
        (nkpipe.NoHost, ConnectionError),
        (nkpipe.Busy, None),
        (nkpipe.BadReply, None),
    ],
)
def test_errors_are_pipe_errors_and_where_they_fit_standard_ones(error, standard):
    assert issubclass(error, nkpipe.PipeError)
    assert issubclass(error, RuntimeError)
    if standard is not None:
        assert issubclass(error, standard)
    else:
        assert not issubclass(error, OSError)


def test_generic_handler_catches_a_missing_host():
    with pytest.raises(ConnectionError, match="no host"):
        nkpipe.Peer("py_package_no_such_pipe")


def test_import_without_numpy_fails_with_one_clear_line(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    package = pathlib.Path(nkpipe.__file__).parent.parent
    run = subprocess.run(
        [str(venv / "bin" / "python"), "-c", "import nkpipe"],
        env={"PYTHONPATH": str(package), "PYTHONDONTWRITEBYTECODE": "1"},
        capture_output=True,
        text=True,
    )
    assert run.returncode == 1
    assert run.stderr.splitlines()[-1] == (
        "ImportError: nkpipe needs numpy: install python3-numpy, and make a venv with "
        "--system-site-packages to see it"
    )
    assert "During handling" not in run.stderr

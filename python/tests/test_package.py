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
        (nkpipe.Peer.shared_frame, "(self, /, in_flight=1)"),
        (nkpipe.Peer.frames, "(self, count: 'int | None' = None, *, shared: 'bool' = True, copy: 'bool' = True) "
                             "-> 'collections.abc.Iterator[numpy.typing.NDArray[numpy.uint8]]'"),
        (nkpipe.SharedFrame.release, "(self, /)"),
        (nkpipe.SharedFrame.__enter__, "(self, /)"),
        (nkpipe.SharedFrame.__exit__, "(self, /, exc_type, exc_value, traceback)"),
        (nkpipe.SharedFrame.__array__, "(self, /, dtype=None, copy=None)"),
        (nkpipe.list_pipes, "()"),
    ],
)
def test_signatures_name_the_parameters_and_defaults(function, parameters):
    assert str(inspect.signature(function)) == parameters


PUBLIC_CALLABLES = [
    (owner, name)
    for owner in (nkpipe.Peer, nkpipe.SharedFrame, nkpipe.Host)
    for name in sorted(vars(owner))
    if callable(vars(owner)[name]) and (not name.startswith("_") or name in ("__enter__", "__exit__", "__array__", "__repr__"))
]


@pytest.mark.parametrize("owner, name", PUBLIC_CALLABLES, ids=[f"{o.__name__}.{n}" for o, n in PUBLIC_CALLABLES])
def test_every_public_callable_has_a_signature(owner, name):
    assert "self" in inspect.signature(getattr(owner, name)).parameters


def test_python_m_nkpipe_runs_the_tool(host):
    version = subprocess.run([sys.executable, "-m", "nkpipe", "--version"], capture_output=True, text=True)
    assert (version.returncode, version.stdout) == (0, f"nkpipe {nkpipe.__version__}\n"), version.stderr
    listed = subprocess.run([sys.executable, "-m", "nkpipe", "list"], capture_output=True, text=True)
    assert listed.returncode == 0 and host.pipe in listed.stdout, listed.stderr
    unknown = subprocess.run([sys.executable, "-m", "nkpipe", "no-such-command"], capture_output=True, text=True)
    assert unknown.returncode != 0 and "no-such-command" in unknown.stderr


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
        (nkpipe.LimitReached, None),
        (nkpipe.BadReply, None),
        (nkpipe.AllSlotsLent, None),
        (nkpipe.BadArgument, ValueError),
        (nkpipe.NotOffered, None),
        (nkpipe.OutOfResources, OSError),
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

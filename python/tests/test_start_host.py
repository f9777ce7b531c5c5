"""nkpipe.Host starts a real nkhost, hands out a Peer attached to it and stops the
host again, however the block ends."""

import os
import subprocess
import sys

import nkpipe
import pytest

from conftest import host_executable, unique_base


def pid_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def pipe_names():
    return {pipe.name for pipe in nkpipe.list_pipes()}


def test_with_block_attaches_to_a_new_host_and_stops_it(request):
    host_executable()
    base = unique_base(request)
    host = nkpipe.Host(name=base)
    with host as peer:
        pid = host.pid
        assert peer.pipe_name == f"{base}_{pid:08x}"
        assert peer.has_scene() in (True, False)
        assert peer.pipe_name in pipe_names()
    assert peer.closed
    assert host.pid is None
    assert pid_gone(pid)
    assert peer.pipe_name not in pipe_names()


def test_block_that_raises_still_stops_the_host(request):
    host_executable()
    host = nkpipe.Host(name=unique_base(request))
    with pytest.raises(ZeroDivisionError):
        with host:
            pid = host.pid
            1 / 0
    assert pid_gone(pid)


def test_host_that_ignores_sigterm_is_killed_after_the_stop_timeout(request):
    host_executable()
    host = nkpipe.Host(name=unique_base(request), stop_timeout=0.2)
    peer = host.start()
    peer.run_python("import signal\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n", check=True)
    assert host.stop() == -9


@pytest.mark.parametrize(
    "command, settings, error, text",
    [
        ([sys.executable, "-c", "raise SystemExit(3)"], {}, RuntimeError, "ended with status 3 before opening its pipe"),
        ([sys.executable, "-c", "import time; time.sleep(60)"], {"start_timeout": 0.2}, nkpipe.NoHost,
         "did not open its pipe .* within 0.2 s"),
    ],
)
def test_a_command_that_opens_no_pipe_fails_and_is_stopped(request, monkeypatch, command, settings, error, text):
    started = []

    def recorded(*args, **kwargs):
        started.append(popen(*args, **kwargs))
        return started[-1]

    popen = subprocess.Popen
    monkeypatch.setattr(subprocess, "Popen", recorded)
    host = nkpipe.Host(command, name=unique_base(request), **settings)
    with pytest.raises(error, match=text):
        host.start()
    assert host.process is None
    # Stopped and reaped.
    assert started[0].returncode is not None


def test_own_command_is_run_as_given(request):
    base = unique_base(request)
    with nkpipe.Host([host_executable(), "--name", base, "-q"], name=base) as peer:
        assert peer.pipe_name.startswith(base + "_")


def test_no_nkhost_anywhere_names_the_ways_to_give_one(monkeypatch):
    monkeypatch.setenv("NK_HOST", "")
    monkeypatch.setenv("PATH", "")
    with pytest.raises(FileNotFoundError, match="set NK_HOST, or give nkpipe.Host a command"):
        nkpipe.Host().start()


def test_command_as_one_string_is_refused():
    with pytest.raises(TypeError, match="list of words"):
        nkpipe.Host("nkhost --name x")

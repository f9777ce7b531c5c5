"""Attaching a Peer, the queries and scripts, and listing pipes."""

import math
import os
import time

import nkpipe
import pytest
from conftest import host_script


def test_script_loads_a_scene_and_has_scene_turns_true(host):
    with nkpipe.Peer(host.pipe) as peer:
        assert peer.has_scene() is False
        peer.run_python(host_script("nkhost.load_scene()"))
        assert peer.has_scene() is True
        peer.run_python(host_script("nkhost.clear_scene()"))
        assert peer.has_scene() is False


def test_is_running_follows_the_controller(host):
    with nkpipe.Peer(host.pipe) as peer:
        assert peer.is_running() is False
        peer.run_python(host_script("nkhost.start_controller()"))
        assert peer.is_running() is True
        peer.run_python(host_script("nkhost.stop_controller()"))
        assert peer.is_running() is False


def test_script_given_as_bytes_runs_as_it_is(host):
    with nkpipe.Peer(host.pipe) as peer:
        peer.run_python(host_script("nkhost.load_scene()").encode())
        assert peer.has_scene() is True


def test_failing_script_leaves_the_pipe_working(host):
    with nkpipe.Peer(host.pipe) as peer:
        peer.run_python("raise RuntimeError('a script that fails on purpose')\n")
        peer.run_python(host_script("nkhost.load_scene()"))
        assert peer.has_scene() is True


def test_checked_script_that_fails_raises_script_error_with_its_parts(host):
    failing = "import sys\nprint('before')\nsys.stderr.write('warned')\ndef inner():\n    raise ValueError('boom 17')\ninner()\n"
    with nkpipe.Peer(host.pipe) as peer:
        with pytest.raises(nkpipe.ScriptError) as raised:
            peer.run_python(failing, check=True)
        error = raised.value
        assert isinstance(error, nkpipe.PipeError)
        text = str(error)
        assert host.pipe in text
        assert text.index("Traceback (most recent call last):") < text.index("in inner") < text.index("ValueError: boom 17")
        assert (error.type, error.message, error.stdout, error.stderr) == ("ValueError", "boom 17", "before\n", "warned")
        assert error.traceback.endswith("in inner\nValueError: boom 17\n") and error.traceback in text
        assert peer.run_python(host_script("nkhost.load_scene()"), check=True) == nkpipe.ScriptOutput("", "", None, False)
        assert peer.has_scene() is True


@pytest.mark.parametrize(
    "script, result, is_repr",
    [
        ("result = 41 + 1", 42, False),
        ("result = {'a': [1, 2.5, None, True], 'b': 'h\u00e9'}", {"a": [1, 2.5, None, True], "b": "h\u00e9"}, False),
        ("result = (1, 2)", [1, 2], False),
        ("result = None", None, False),
        ("result = {1, 2}", "{1, 2}", True),
        ("x = 1", None, False),
    ],
)
def test_checked_script_returns_its_output_and_result_as_a_python_value(host, script, result, is_repr):
    with nkpipe.Peer(host.pipe) as peer:
        output = peer.run_python("import sys\nprint('hi')\nsys.stderr.write('e')\n" + script, check=True)
    assert output == nkpipe.ScriptOutput("hi\n", "e", result, is_repr)
    assert (output.stdout, output.stderr, output.result, output.result_is_repr) == ("hi\n", "e", result, is_repr)


def test_checked_script_with_a_nul_byte_is_refused_before_it_runs(host):
    with nkpipe.Peer(host.pipe) as peer:
        with pytest.raises(nkpipe.RequestFailed, match="NUL byte at byte 34"):
            peer.run_python(host_script("nkhost.load_scene()") + "\0", check=True)
        assert peer.has_scene() is False
        assert peer.run_python("x = 1") is None


@pytest.mark.parametrize("choice", ["exact pipe", "pid and name", "only running host"])
def test_peer_finds_the_pipe_as_the_tool_does(host, choice):
    arguments = {
        "exact pipe": dict(pipe=host.pipe),
        "pid and name": dict(pid=host.pid, name=host.base),
        "only running host": dict(name=host.base),
    }[choice]
    with nkpipe.Peer(**arguments) as peer:
        assert peer.pipe_name == host.pipe
        assert peer.has_scene() is False


def test_no_host_on_the_pipe_raises_no_host():
    pipe = f"py{os.getpid()}_nobody_here"
    with pytest.raises(nkpipe.NoHost, match=pipe) as raised:
        nkpipe.Peer(pipe)
    assert isinstance(raised.value, nkpipe.PipeError)
    assert isinstance(raised.value, RuntimeError)


def test_several_hosts_under_one_base_name_raise_no_host_naming_them(start_host):
    first = start_host()
    second = start_host()
    assert first.base == second.base
    with pytest.raises(nkpipe.NoHost) as raised:
        nkpipe.Peer(name=first.base)
    assert first.pipe in str(raised.value) and second.pipe in str(raised.value)
    with nkpipe.Peer(pid=second.pid, name=second.base) as peer:
        assert peer.pipe_name == second.pipe


def test_second_peer_of_a_host_without_channels_raises_busy_until_the_first_closes(start_host):
    host = start_host(arguments=["--channels", "0"])
    with nkpipe.Peer(host.pipe) as first:
        with pytest.raises(nkpipe.Busy, match=host.pipe):
            nkpipe.Peer(host.pipe)
        assert first.has_scene() is False
    with nkpipe.Peer(host.pipe) as second:
        assert second.has_scene() is False


def test_peer_beyond_the_hosts_channel_limit_raises_limit_reached_naming_the_limit(start_host):
    host = start_host(arguments=["--channels", "1"])
    with nkpipe.Peer(host.pipe) as first:
        with pytest.raises(nkpipe.LimitReached, match="serves 1 private channel, its limit"):
            nkpipe.Peer(host.pipe)
        assert first.has_scene() is False
    # The host ends the closed peer's channel at its next look; then the next one comes.
    deadline = time.monotonic() + 5
    while any(listing.channels for listing in nkpipe.list_pipes() if listing.name == host.pipe):
        assert time.monotonic() < deadline, "the closed peer's channel stayed"
        time.sleep(0.005)
    with nkpipe.Peer(host.pipe) as second:
        assert second.has_scene() is False


def test_closed_peer_refuses_requests_and_frees_the_pipe(host):
    peer = nkpipe.Peer(host.pipe)
    assert not peer.closed
    peer.close()
    peer.close()
    assert peer.closed
    assert "closed" in repr(peer)
    for request in (peer.has_scene, peer.is_running, peer.render_image, lambda: peer.run_python("pass")):
        with pytest.raises(ValueError, match="closed"):
            request()
    with nkpipe.Peer(host.pipe) as other:
        assert other.is_running() is False


def test_leaving_the_with_block_by_an_exception_closes_the_peer(host):
    with pytest.raises(KeyError):
        with nkpipe.Peer(host.pipe) as peer:
            raise KeyError("leaving")
    assert peer.closed


@pytest.mark.parametrize(
    "arguments",
    [
        dict(pipe="p", pid=1234),
        dict(pipe="p", name="other"),
        dict(pipe=""),
        dict(name=""),
        dict(pid=0),
        dict(pid=-5),
        dict(pid=2**31),
        dict(timeout=0),
        dict(timeout=-1.0),
        dict(timeout=math.nan),
    ],
    ids=repr,
)
def test_contradicting_or_impossible_arguments_raise_value_error(arguments):
    with pytest.raises(ValueError):
        nkpipe.Peer(**arguments)


@pytest.mark.parametrize("pipe", [3, ["scene"]], ids=repr)
def test_pipe_of_another_type_raises_type_error(pipe):
    with pytest.raises(TypeError):
        nkpipe.Peer(pipe)


@pytest.mark.parametrize(
    "given, kept",
    [(5.0, 5.0), (0.25, 0.25), (0.0001, 0.001), (0.0015, 0.002), (None, None), (math.inf, None)],
    ids=repr,
)
def test_timeout_is_kept_in_milliseconds_rounded_up(host, given, kept):
    with nkpipe.Peer(host.pipe, timeout=given) as peer:
        assert peer.timeout == kept
        peer.timeout = 2.5
        assert peer.timeout == 2.5
        peer.timeout = given
        assert peer.timeout == kept
        with pytest.raises(ValueError):
            peer.timeout = 0
        assert peer.timeout == kept


def test_list_pipes_shows_the_host_and_whether_a_peer_is_attached(host):
    def listing():
        found = [pipe for pipe in nkpipe.list_pipes() if pipe.name == host.pipe]
        assert len(found) == 1
        return found[0]

    alone = listing()
    assert isinstance(alone, nkpipe.PipeListing) and isinstance(alone, tuple)
    assert alone == (host.pipe, host.pid, True, False, ())
    with nkpipe.Peer(host.pipe), nkpipe.Peer(host.pipe):
        attached = listing()
        # Each peer left the plain pipe for a channel of its own.
        assert (attached.host_pid, attached.host_alive, attached.peer_attached) == (host.pid, True, False)
        assert len(attached.channels) == 2 and all(name.startswith("nk.channel-") for name in attached.channels)
    assert listing().peer_attached is False


def test_list_pipes_gives_no_pid_for_a_name_without_suffix(host):
    names = {pipe.name: pipe for pipe in nkpipe.list_pipes()}
    assert names[host.pipe].host_pid == host.pid
    assert all(pipe.host_pid is None or pipe.name.endswith(f"_{pipe.host_pid:08x}") for pipe in names.values())

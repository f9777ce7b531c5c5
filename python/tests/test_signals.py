"""Signal handlers that call the Peer while one of its requests waits: each case runs
in a process of its own against a real host, so a deadlock shows as a child that
never ends instead of a hung test run."""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import nkpipe
import pytest
from conftest import HeldHost

# The handler fires while `outer` waits for a host that a script holds busy; it lets
# the host go first, then makes its own call. Prints what each call gave.
CHILD = r"""
import json, pathlib, signal, sys, threading, time
import nkpipe

pipe, flag, outer, call = sys.argv[1:]
peer = nkpipe.Peer(pipe, timeout=20)
frame = peer.shared_frame()
held = flag + ".held"
holding = f"import os, time\nopen({held!r}, 'w').close()\nwhile not os.path.exists({flag!r}):\n    time.sleep(0.005)\n"
outcome = {}

def reentrant():
    global frame
    if call == "release":
        return frame.release()
    if call == "del":
        del frame
    elif call == "has_scene":
        return peer.has_scene()
    elif call == "close":
        return peer.close()
    elif call == "raise":
        raise LookupError("raised by the handler")

def on_alarm(number, stack):
    pathlib.Path(flag).touch()
    outcome["handler"] = repr(reentrant())

signal.signal(signal.SIGALRM, on_alarm)
if outer != "run_python":
    peer.run_python(holding)
asker = None

def wait_for(condition):
    deadline = time.monotonic() + 20
    while not condition():
        if time.monotonic() > deadline:
            sys.exit("gave up waiting")
        time.sleep(0.001)

if outer == "Peer":
    wait_for(lambda: pathlib.Path(held).exists())
    # On its way to a channel of its own, it holds the plain pipe until the host is let go.
    asker = threading.Thread(target=lambda: nkpipe.Peer(pipe, timeout=20).close())
    asker.start()
    wait_for(lambda: any(p.name == pipe and p.peer_attached for p in nkpipe.list_pipes()))
# Long enough for the call below to be waiting; the host stays held until the handler ran.
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    if outer == "run_python":
        outcome["outer"] = repr(peer.run_python(holding, check=True))
    elif outer == "Peer":
        with nkpipe.Peer(pipe, timeout=20) as waited:
            outcome["outer"] = repr(waited.has_scene())
    else:
        outcome["outer"] = repr(peer.has_scene())
except BaseException as error:
    outcome["outer"] = type(error).__name__
if asker:
    asker.join()
outcome["after"] = "closed" if peer.closed else repr(peer.has_scene())
print(json.dumps(outcome))
"""

SCRIPT_RAN = "ScriptOutput(stdout='', stderr='', result=None, result_is_repr=False)"

# A checked script is never sent twice: once a handler that returned cut its wait
# short, the wait goes on for the script's outcome, unless the handler's own request
# took its place. Any other request is asked again, and a Peer(...) that waits to
# attach (beside a peer on its way to a channel) tries again.
CASES = {
    # call: (handler gives, outer run_python(check=True), has_scene and Peer(...) give)
    "nothing": ("None", SCRIPT_RAN, "False", "False"),
    "release": ("None", SCRIPT_RAN, "False", "False"),
    "del": ("None", SCRIPT_RAN, "False", "False"),
    "has_scene": ("False", "InterruptedError", "False", "False"),
    "close": ("None", "ValueError", "ValueError", "False"),
    "raise": (None, "LookupError", "LookupError", "LookupError"),
}
OUTERS = ["run_python", "has_scene", "Peer"]


@pytest.mark.parametrize("outer", OUTERS)
@pytest.mark.parametrize("call", CASES)
def test_handler_calling_the_peer_while_it_waits_never_deadlocks(host, tmp_path, outer, call):
    handler = CASES[call][0]
    gives = dict(zip(OUTERS, CASES[call][1:]))
    run = subprocess.run(
        [sys.executable, "-c", CHILD, host.pipe, str(tmp_path / "release"), outer, call],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert run.returncode == 0, run.stderr
    outcome = json.loads(run.stdout)
    assert outcome.get("handler") == handler
    assert outcome["outer"] == gives[outer]
    assert outcome["after"] == ("closed" if call == "close" else "False")


def interrupt_later(delay, signal_number):
    """Sends the signal to this process once `delay` seconds passed; returns when it was sent."""
    sent = []

    def send():
        time.sleep(delay)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal_number)

    thread = threading.Thread(target=send)
    thread.start()
    return thread, sent


def test_ctrl_c_ends_a_wait_for_a_peer_another_thread_uses(host, tmp_path):
    with nkpipe.Peer(host.pipe, timeout=None) as peer:
        held = HeldHost(peer, tmp_path)
        # The other thread's request holds the Peer until the host is let go.
        worker = threading.Thread(target=peer.has_scene)
        worker.start()
        interrupter, sent = interrupt_later(0.3, signal.SIGINT)
        try:
            with pytest.raises(KeyboardInterrupt):
                peer.is_running()
            ended = time.monotonic()
        finally:
            interrupter.join()
            held.release()
            worker.join()
        # Unbounded without the signal: the host is held until after this.
        assert ended - sent[0] < 2.0
        assert peer.has_scene() is False


def marking_script(mark, result):
    """A script of 3 MB, three times what the host's queue holds, that appends a line to
    `mark` when it runs and leaves `result`."""
    return f"with open({str(mark)!r}, 'a') as f:\n    f.write('ran\\n')\nresult = {result}\n" + "#" * (3 << 20) + "\n"


def test_ctrl_c_ends_a_send_that_waits_for_room_and_the_host_drops_what_was_cut(host, tmp_path):
    mark = tmp_path / "ran"
    with nkpipe.Peer(host.pipe, timeout=None) as peer:
        held = HeldHost(peer, tmp_path)
        interrupter, sent = interrupt_later(0.3, signal.SIGINT)
        try:
            with pytest.raises(KeyboardInterrupt):
                peer.run_python(marking_script(mark, 1))
            ended = time.monotonic()
        finally:
            interrupter.join()
            held.release()
        assert ended - sent[0] < 2.0
        assert peer.run_python("result = 2", check=True).result == 2
        assert not mark.exists()


def test_handler_that_returns_during_a_checked_send_has_the_script_run_once(host, tmp_path):
    mark = tmp_path / "ran"
    with nkpipe.Peer(host.pipe, timeout=20) as peer:
        # In step, so that the signal comes while the script itself is being sent.
        assert peer.has_scene() is False
        held = HeldHost(peer, tmp_path)
        previous = signal.signal(signal.SIGALRM, lambda number, stack: held.release())
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.3)
            output = peer.run_python(marking_script(mark, 3), check=True)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        assert output.result == 3
        assert mark.read_text() == "ran\n"


def test_wakeup_fd_set_before_gets_the_signals_and_is_set_again(host, tmp_path):
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    os.set_blocking(write_end, False)
    before = signal.set_wakeup_fd(write_end)
    previous_handler = signal.signal(signal.SIGALRM, lambda number, stack: held.release())
    try:
        with nkpipe.Peer(host.pipe, timeout=20) as peer:
            held = HeldHost(peer, tmp_path)
            interrupter, _ = interrupt_later(0.3, signal.SIGALRM)
            try:
                assert peer.has_scene() is False
            finally:
                interrupter.join()
        assert signal.set_wakeup_fd(write_end) == write_end
        assert signal.SIGALRM in os.read(read_end, 64)
    finally:
        signal.signal(signal.SIGALRM, previous_handler)
        signal.set_wakeup_fd(before)
        os.close(read_end)
        os.close(write_end)

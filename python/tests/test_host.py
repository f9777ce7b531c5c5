"""The demo host as Python peers meet it: frames in flight across size changes, the
traceback of a deep recursion, a stop beside a thread that a script left running."""

import contextlib
import time

import numpy
import nkpipe
import pytest
from conftest import frame_pattern
from test_frames import set_frame

# The sizes of the sequence that once lost frames: each a segment of its own.
SIZES = [(29, 47), (87, 158), (109, 19)]


def test_two_in_flight_across_three_sizes_each_frame_shows_its_own_pattern(host):
    with nkpipe.Peer(host.pipe) as peer:
        for _ in range(20):
            with contextlib.ExitStack() as held:
                for width, height in SIZES:
                    set_frame(peer, width, height, phase=4)
                    frame = held.enter_context(peer.shared_frame(in_flight=2))
                    rows, columns = frame.shape[:2]
                    numpy.testing.assert_array_equal(frame, frame_pattern(columns, rows, 4))


def test_traceback_of_a_deep_recursion_holds_only_the_frames_at_either_end(host):
    with nkpipe.Peer(host.pipe) as peer:
        with pytest.raises(nkpipe.ScriptError) as raised:
            peer.run_python(
                "import sys\nsys.setrecursionlimit(100000)\n"
                "def ping(n): return pong(n + 1)\ndef pong(n): return ping(n + 1)\nping(0)\n",
                check=True,
            )
        traceback = raised.value.traceback
        assert traceback.count('  File "') == 50
        assert " frames left out ...\n" in traceback
        assert traceback.endswith("RecursionError: maximum recursion depth exceeded\n")
        assert peer.run_python("result = 1", check=True).result == 1


def test_sigterm_ends_the_host_beside_a_thread_a_script_left_running(host):
    with nkpipe.Peer(host.pipe) as peer:
        peer.run_python(
            "import threading, time\ndef forever():\n    while True: time.sleep(0.01)\n"
            "threading.Thread(target=forever).start()\n",
            check=True,
        )
    start = time.monotonic()
    assert host.stop() == 0
    assert time.monotonic() - start < 10

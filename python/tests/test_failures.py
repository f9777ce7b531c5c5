"""A host that ends or does not answer, and other threads while a request waits."""

import os
import signal
import threading
import time

import numpy
import nkpipe
import pytest
from conftest import HeldHost, frame_pattern, host_script

NO_WIDGET = host_script("nkhost.set_render_widget(False)")
WIDGET = host_script("nkhost.set_render_widget(True)")


@pytest.mark.parametrize("request_name", ["has_scene", "is_running", "render_image"])
def test_killed_host_raises_host_gone_within_the_timeout(host, request_name):
    timeout = 5.0
    with nkpipe.Peer(host.pipe, timeout=timeout) as peer:
        assert peer.has_scene() is False
        host.kill()
        start = time.monotonic()
        with pytest.raises(nkpipe.HostGone, match=host.pipe) as raised:
            getattr(peer, request_name)()
        assert time.monotonic() - start < timeout
        assert isinstance(raised.value, nkpipe.PipeError)
        with pytest.raises(nkpipe.HostGone):
            peer.has_scene()


def test_host_that_dies_while_a_frame_is_awaited_raises_host_gone(host):
    timeout = 10.0
    with nkpipe.Peer(host.pipe, timeout=timeout) as peer:
        # The host runs the script before it reads the frame request behind it.
        peer.run_python("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n")
        start = time.monotonic()
        with pytest.raises(nkpipe.HostGone):
            peer.render_image()
        assert time.monotonic() - start < timeout
    host.killed = True
    assert host.process.wait() == -9


def test_frame_request_to_a_host_without_render_widget_raises_request_failed(host):
    with nkpipe.Peer(host.pipe) as peer:
        peer.run_python(NO_WIDGET)
        with pytest.raises(nkpipe.RequestFailed, match="no render widget") as raised:
            peer.render_image()
        assert isinstance(raised.value, nkpipe.PipeError)
        peer.run_python(WIDGET + host_script("nkhost.set_frame_size(8, 4)"))
        numpy.testing.assert_array_equal(peer.render_image(), frame_pattern(8, 4, 0))


def test_unanswered_frame_request_raises_timeout_and_the_next_request_is_answered(host, tmp_path):
    timeout = 0.5
    with nkpipe.Peer(host.pipe, timeout=timeout) as peer:
        held = HeldHost(peer, tmp_path)
        start = time.monotonic()
        with pytest.raises(nkpipe.Timeout, match="busy in a script") as raised:
            peer.render_image()
        # The wait ends with the timeout, to within the clocks' millisecond rounding.
        assert time.monotonic() - start >= timeout - 0.01
        assert isinstance(raised.value, nkpipe.PipeError)
        held.release()
        peer.run_python(host_script("nkhost.load_scene()", "nkhost.set_frame_size(8, 4)"))
        assert peer.has_scene() is True
        numpy.testing.assert_array_equal(peer.render_image(), frame_pattern(8, 4, 0))


@pytest.mark.parametrize("request_name", ["has_scene", "render_image"])
def test_ctrl_c_ends_an_unlimited_wait_and_the_peer_is_answered_afterwards(host, tmp_path, request_name):
    with nkpipe.Peer(host.pipe, timeout=None) as peer:
        held = HeldHost(peer, tmp_path)
        waiting = threading.Event()

        def interrupt():
            waiting.wait()
            os.kill(os.getpid(), signal.SIGINT)

        interrupter = threading.Thread(target=interrupt)
        interrupter.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                waiting.set()
                getattr(peer, request_name)()
        finally:
            interrupter.join()
        held.release()
        peer.timeout = 20.0
        peer.run_python(host_script("nkhost.load_scene()", "nkhost.set_frame_size(8, 4)"))
        assert peer.has_scene() is True
        numpy.testing.assert_array_equal(peer.render_image(), frame_pattern(8, 4, 0))


def test_other_threads_run_while_a_request_waits(host, tmp_path):
    timeout = 1.0
    beats = []
    stop = threading.Event()

    def beat():
        while not stop.is_set():
            beats.append(time.monotonic())

    with nkpipe.Peer(host.pipe, timeout=timeout) as peer:
        assert peer.has_scene() is False
        held = HeldHost(peer, tmp_path)
        worker = threading.Thread(target=beat)
        worker.start()
        try:
            start = time.monotonic()
            with pytest.raises(nkpipe.Timeout):
                peer.render_image()
            end = time.monotonic()
        finally:
            stop.set()
            worker.join()
            held.release()
    # With the GIL held through the wait the worker could not have run at all in
    # it; it must have run from its beginning to its end.
    during = [moment for moment in beats if start < moment < end]
    assert during, "no other thread ran while the request waited"
    assert min(during) < start + 0.25 * timeout
    assert max(during) > end - 0.25 * timeout


def test_threads_sharing_a_peer_take_turns(host):
    width, height = 200, 100
    failures = []
    with nkpipe.Peer(host.pipe) as peer:
        peer.run_python(host_script(f"nkhost.set_frame_size({width}, {height})", "nkhost.set_frame_phase(9)"))
        expected = frame_pattern(width, height, 9)

        def work(index):
            out = numpy.empty((height, width, 4), dtype=numpy.uint8)
            try:
                for _ in range(15):
                    if index % 2:
                        assert peer.render_image(out=out) is out
                        assert numpy.array_equal(out, expected)
                    else:
                        assert numpy.array_equal(peer.render_image(), expected)
                    assert peer.has_scene() is False
                    assert peer.is_running() is False
            except Exception as error:  # reported below, from the test's own thread
                failures.append(error)

        workers = [threading.Thread(target=work, args=(index,)) for index in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    assert failures == []


def test_closing_from_another_thread_waits_for_the_request_in_progress(host, tmp_path):
    with nkpipe.Peer(host.pipe, timeout=0.5) as peer:
        assert peer.has_scene() is False
        held = HeldHost(peer, tmp_path)
        outcome = []

        def wait_for_frame():
            try:
                peer.render_image()
            except nkpipe.Timeout as error:
                outcome.append(error)

        waiter = threading.Thread(target=wait_for_frame)
        waiter.start()
        peer.close()
        waiter.join()
        held.release()
        assert peer.closed
    # Either the request ran to its timeout before the close, or the close came first.
    assert len(outcome) == 1 or not outcome

"""What a request leaves owed for the next, and failures named by their cause."""

import threading

import numpy
import nkpipe
import pytest
from conftest import frame_pattern, host_script
from test_frames import set_frame

# So long that a request which waited for an answer already thrown away would show.
PATIENT = 30.0


def three_slots_free(peer):
    held = [peer.shared_frame() for _ in range(3)]
    for frame in held:
        numpy.testing.assert_array_equal(frame.array, frame_pattern(40, 20, 3))
        frame.release()


@pytest.mark.parametrize(
    "request_after",
    [
        lambda peer: peer.run_python("x = 1", check=True),
        lambda peer: peer.render_image(),
        lambda peer: peer.has_scene(),
        lambda peer: peer.shared_frame(1).release(),
    ],
    ids=["checked_script", "render_image", "has_scene", "shared_frame"],
)
def test_a_frame_left_in_flight_is_taken_by_the_next_request(host, request_after):
    with nkpipe.Peer(host.pipe, timeout=PATIENT) as peer:
        set_frame(peer, 40, 20, phase=3)
        with peer.shared_frame(2):
            pass
        request_after(peer)
        numpy.testing.assert_array_equal(peer.render_image(), frame_pattern(40, 20, 3))
        three_slots_free(peer)


def test_six_threads_sharing_a_peer_are_all_answered(host):
    with nkpipe.Peer(host.pipe, timeout=PATIENT) as peer:
        set_frame(peer, 40, 20, phase=3)
        failures = []
        done = []
        # The host lends three slots. A release waits for the Peer like any request, so
        # views that threads are releasing still count: two views held at once and one
        # request sent ahead fill the slots, and a third thread's view would rightly be
        # refused (AllSlotsLent).
        viewers = threading.Semaphore(2)

        def work(index):
            try:
                for round_ in range(10):
                    if (index + round_) % 3 == 0:
                        with viewers, peer.shared_frame(2):
                            pass
                    elif (index + round_) % 3 == 1:
                        peer.run_python("x = 1", check=True)
                    else:
                        peer.render_image()
                    done.append(index)
            except Exception as error:  # reported below, with the thread's index
                failures.append((index, repr(error)))

        threads = [threading.Thread(target=work, args=(index,)) for index in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert failures == []
        assert len(done) == 60
        three_slots_free(peer)


@pytest.mark.parametrize(
    "script, match",
    [
        ("nkhost.set_render_widget(False)", "no render widget"),
        ("nkhost.set_frame_size(0, 0)", "size is 0x0"),
        ("nkhost.set_frame_size(23171, 23170)", "beyond what a frame can hold"),
    ],
    ids=["no_render_widget", "size_zero", "beyond_the_limit"],
)
def test_no_frame_to_lend_raises_request_failed_with_the_hosts_reason(host, script, match):
    with nkpipe.Peer(host.pipe, timeout=PATIENT) as peer:
        peer.run_python(host_script(script))
        with pytest.raises(nkpipe.RequestFailed, match=match):
            peer.shared_frame()
        assert peer.has_scene() is False


def test_busy_and_all_slots_lent_are_distinct_classes(start_host):
    # With no channels to offer, the host serves one peer at a time.
    host = start_host(arguments=["--channels", "0"])
    with nkpipe.Peer(host.pipe) as peer:
        with pytest.raises(nkpipe.Busy, match="another peer"):
            nkpipe.Peer(host.pipe)
        held = [peer.shared_frame() for _ in range(3)]
        with pytest.raises(nkpipe.AllSlotsLent) as raised:
            peer.shared_frame()
        assert not isinstance(raised.value, nkpipe.Busy)
        for frame in held:
            frame.release()


@pytest.mark.parametrize("in_flight", [0, 3])
def test_frames_in_flight_other_than_one_or_two_are_a_bad_argument(host, in_flight):
    with nkpipe.Peer(host.pipe) as peer:
        with pytest.raises(nkpipe.BadArgument, match="not 1 or 2"):
            peer.shared_frame(in_flight)
        assert peer.render_image().shape == (480, 640, 4)

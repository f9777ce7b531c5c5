"""Frames lent in shared memory: read-only arrays over the host's slots."""

import threading

import numpy
import nkpipe
import pytest
from conftest import frame_pattern, host_script
from test_frames import set_frame


@pytest.mark.parametrize("width, height", [(37, 23), (1, 1), (1920, 1080)])
def test_shared_frame_is_a_read_only_array_of_the_exact_pattern(host, width, height):
    with nkpipe.Peer(host.pipe) as peer:
        assert peer.offers_shared_frames
        set_frame(peer, width, height, phase=300)
        with peer.shared_frame() as frame:
            assert frame.shape == (height, width, 4) and frame.dtype == numpy.uint8
            assert frame.flags.c_contiguous and not frame.flags.writeable
            numpy.testing.assert_array_equal(frame, frame_pattern(width, height, 300))
            with pytest.raises(ValueError):
                frame[0, 0, 0] = 1


def test_two_in_flight_come_in_order_each_the_pattern_of_its_capture(host):
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, 96, 54, phase=20, running=True)
        sequences = []
        for index in range(10):
            lent = peer.shared_frame(in_flight=2)
            with lent as frame:
                numpy.testing.assert_array_equal(frame, frame_pattern(96, 54, 20 + index))
            sequences.append(lent.sequence)
            assert lent.released
        assert sequences == list(range(sequences[0], sequences[0] + 10))
        # The request still in flight is settled before a plain one.
        assert peer.is_running()


def test_every_slot_held_is_refused_until_one_is_released(host):
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, 8, 4, phase=1)
        held = [peer.shared_frame() for _ in range(3)]
        with pytest.raises(nkpipe.AllSlotsLent):
            peer.shared_frame()
        held[0].release()
        with pytest.raises(ValueError):
            held[0].array
        again = peer.shared_frame()
        assert again.sequence > held[2].sequence
        numpy.testing.assert_array_equal(again.array, frame_pattern(8, 4, 1))


def test_arrays_kept_past_their_release_never_change_and_give_their_slots_up_to_lends(host):
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, 8, 4, phase=1, running=True)
        kept = []
        for _ in range(3):
            with peer.shared_frame() as frame:
                kept.append(frame[1:])
        # Every slot is held by a kept view of an array, not by a SharedFrame: the lends
        # take the slots back, and the host captures later frames into them.
        held = [peer.shared_frame() for _ in range(3)]
        for phase, lent in enumerate(held, start=4):
            numpy.testing.assert_array_equal(lent.array, frame_pattern(8, 4, phase))
        for phase, array in enumerate(kept, start=1):
            numpy.testing.assert_array_equal(array, frame_pattern(8, 4, phase)[1:])
        # Only SharedFrames hold slots now, and they are not taken.
        with pytest.raises(nkpipe.AllSlotsLent, match="release a frame view first"):
            peer.shared_frame()


@pytest.mark.parametrize("threads", [2, 3])
def test_threads_sharing_a_peer_loop_on_with_as_and_each_kept_frame_stays_as_it_was(host, threads):
    width, height = 96, 40
    with nkpipe.Peer(host.pipe, timeout=30) as peer:
        set_frame(peer, width, height, phase=0, running=True)
        failures = []

        def work():
            # `frame` of the last round is still bound (and kept in `last`) while the next is asked for.
            last = last_phase = None
            try:
                for _ in range(300):
                    with peer.shared_frame() as frame:
                        phase = int(frame[0, 0, 0])
                        numpy.testing.assert_array_equal(frame, frame_pattern(width, height, phase))
                        if last is not None:
                            numpy.testing.assert_array_equal(last, frame_pattern(width, height, last_phase))
                    last, last_phase = frame, phase
            except Exception as error:  # noqa: BLE001 - reported by the test's own thread
                failures.append(error)

        workers = [threading.Thread(target=work) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        assert failures == []
        assert peer.is_running() is True


def test_render_image_copies_out_and_leaves_every_slot_free(host):
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, 64, 48, phase=5)
        frame = peer.render_image()
        assert frame.flags.writeable and frame.flags.owndata
        numpy.testing.assert_array_equal(frame, frame_pattern(64, 48, 5))
        held = [peer.shared_frame() for _ in range(3)]
        assert all(not lent.released for lent in held)


def test_a_frame_deleted_unreleased_hands_its_slot_back(host):
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, 8, 4, phase=1)
        for _ in range(10):
            peer.shared_frame()
        assert peer.has_scene() is False


def test_a_shared_frame_is_an_array_to_numpy_and_says_what_it_holds(host):
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, 8, 4, phase=2)
        lent = peer.shared_frame()
        assert numpy.asarray(lent) is lent.array
        widened = numpy.asarray(lent, dtype=numpy.float32)
        assert widened.dtype == numpy.float32 and widened.flags.writeable
        numpy.testing.assert_array_equal(widened, frame_pattern(8, 4, 2))
        assert lent.__array__(copy=True) is not lent.array
        assert repr(lent) == f"<nkpipe.SharedFrame 8x4 sequence={lent.sequence} frame_counter={lent.frame_counter}>"
        lent.release()
        assert repr(lent).endswith(" released>")
        with pytest.raises(ValueError, match="released"):
            numpy.asarray(lent)


@pytest.mark.parametrize("shared", [True, False])
@pytest.mark.parametrize("copy", [True, False])
def test_frames_come_in_order_and_leave_nothing_owed(host, shared, copy):
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, 16, 8, phase=10, running=True)
        taken = []
        for frame in peer.frames(5, shared=shared, copy=copy):
            taken.append(frame if copy else frame.copy())
            # A copy is the caller's; a view over a slot is read-only.
            assert frame.flags.writeable == (copy or not shared)
        first = int(taken[0][0, 0, 0]) - 10
        for index, frame in enumerate(taken):
            numpy.testing.assert_array_equal(frame, frame_pattern(16, 8, 10 + first + index))
        # Nothing in flight and no slot held afterwards.
        assert peer.is_running() is True
        held = [peer.shared_frame() for _ in range(3)]
        assert all(not lent.released for lent in held)


def test_frames_without_a_count_go_on_and_a_bad_count_is_refused(host):
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, 4, 4, phase=0)
        endless = peer.frames()
        assert [next(endless).shape for _ in range(7)] == [(4, 4, 4)] * 7
        endless.close()
        assert list(peer.frames(0)) == []
        for count in (-1, 1.5, True):
            with pytest.raises(ValueError, match="count must be a whole number"):
                next(peer.frames(count))

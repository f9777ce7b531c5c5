"""Frames as numpy arrays: size, bytes, and receiving into a caller's array."""

import numpy
import nkpipe
import pytest
from conftest import frame_pattern, host_script


def set_frame(peer, width, height, phase, running=False):
    peer.run_python(
        host_script(
            f"nkhost.set_frame_size({width}, {height})",
            f"nkhost.set_frame_phase({phase})",
            "nkhost.start_controller()" if running else "nkhost.stop_controller()",
        )
    )


@pytest.mark.parametrize("width, height", [(37, 23), (1, 1), (640, 480), (1920, 1080)])
def test_frame_has_the_hosts_size_and_its_exact_pattern(host, width, height):
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, width, height, phase=1000)
        frame = peer.render_image()
    assert frame.shape == (height, width, 4)
    assert frame.dtype == numpy.uint8
    assert frame.flags.c_contiguous and frame.flags.writeable and frame.flags.owndata
    numpy.testing.assert_array_equal(frame, frame_pattern(width, height, 1000))


def test_untouched_host_sends_640x480_at_phase_zero(host):
    with nkpipe.Peer(host.pipe) as peer:
        frame = peer.render_image()
    numpy.testing.assert_array_equal(frame, frame_pattern(640, 480, 0))


def test_stopped_controller_keeps_the_frame_and_a_running_one_advances_it(host):
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, 64, 48, phase=7)
        first, second = peer.render_image(), peer.render_image()
        numpy.testing.assert_array_equal(first, frame_pattern(64, 48, 7))
        numpy.testing.assert_array_equal(second, first)
        assert first.ctypes.data != second.ctypes.data

        peer.run_python(host_script("nkhost.start_controller()"))
        for phase in (7, 8, 9):
            numpy.testing.assert_array_equal(peer.render_image(), frame_pattern(64, 48, phase))


def test_out_is_filled_in_place_and_returned(host):
    width, height = 320, 200
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, width, height, phase=40, running=True)
        out = numpy.zeros((height, width, 4), dtype=numpy.uint8)
        address = out.ctypes.data
        for phase in (40, 41, 42):
            result = peer.render_image(out=out)
            assert result is out
            assert out.ctypes.data == address
            numpy.testing.assert_array_equal(out, frame_pattern(width, height, phase))


def test_out_may_be_a_contiguous_view_into_a_larger_array(host):
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, 16, 8, phase=3)
        frames = numpy.zeros((3, 8, 16, 4), dtype=numpy.uint8)
        assert peer.render_image(out=frames[1]) is not None
    numpy.testing.assert_array_equal(frames[1], frame_pattern(16, 8, 3))
    assert not frames[0].any() and not frames[2].any()


def bad_outs(width, height):
    good = numpy.zeros((height, width, 4), dtype=numpy.uint8)
    read_only = good.copy()
    read_only.setflags(write=False)
    return {
        "float32": numpy.zeros((height, width, 4), dtype=numpy.float32),
        "int8": numpy.zeros((height, width, 4), dtype=numpy.int8),
        "bool": numpy.zeros((height, width, 4), dtype=bool),
        "two axes": numpy.zeros((height, width * 4), dtype=numpy.uint8),
        "flat": numpy.zeros(height * width * 4, dtype=numpy.uint8),
        "four axes": numpy.zeros((1, height, width, 4), dtype=numpy.uint8),
        "three channels": numpy.zeros((height, width, 3), dtype=numpy.uint8),
        "fortran order": numpy.asfortranarray(good),
        "every other column": numpy.zeros((height, width * 2, 4), dtype=numpy.uint8)[:, ::2],
        "read-only": read_only,
    }


@pytest.mark.parametrize("kind", list(bad_outs(1, 1)))
def test_out_of_the_wrong_kind_raises_value_error_before_anything_is_sent(host, kind):
    width, height = 24, 10
    out = bad_outs(width, height)[kind]
    before = out.copy()
    with nkpipe.Peer(host.pipe) as peer:
        # A running controller advances the phase with every capture, so a frame
        # request that went out would show in the next frame.
        set_frame(peer, width, height, phase=50, running=True)
        with pytest.raises(ValueError, match=r"out must be a writable C-contiguous uint8 array"):
            peer.render_image(out=out)
        numpy.testing.assert_array_equal(peer.render_image(), frame_pattern(width, height, 50))
    numpy.testing.assert_array_equal(out, before)


@pytest.mark.parametrize("out", [b"\0" * 16, bytearray(16), [[[0, 0, 0, 0]]], 0], ids=lambda o: type(o).__name__)
def test_out_that_is_no_array_raises_type_error(host, out):
    with nkpipe.Peer(host.pipe) as peer:
        with pytest.raises(TypeError, match="numpy.ndarray"):
            peer.render_image(out=out)


@pytest.mark.parametrize("shape", [(11, 24, 4), (10, 23, 4), (24, 10, 4), (0, 0, 4)])
def test_out_of_another_size_raises_value_error_and_the_peer_stays_usable(host, shape):
    width, height = 24, 10
    out = numpy.full(shape, 17, dtype=numpy.uint8)
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, width, height, phase=60, running=True)
        with pytest.raises(ValueError, match=r"\(10, 24, 4\)"):
            peer.render_image(out=out)
        assert (out == 17).all()
        # The frame of phase 60 was taken in and dropped; the pipe is quiet again.
        assert peer.has_scene() is False
        numpy.testing.assert_array_equal(peer.render_image(), frame_pattern(width, height, 61))
        right = numpy.zeros((height, width, 4), dtype=numpy.uint8)
        assert peer.render_image(out=right) is right
        numpy.testing.assert_array_equal(right, frame_pattern(width, height, 62))


def test_frame_that_no_longer_fits_out_after_a_resize_raises_value_error(host):
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, 1920, 1080, phase=5)
        out = peer.render_image()
        set_frame(peer, 1280, 720, phase=5)
        with pytest.raises(ValueError, match=r"\(1080, 1920, 4\).*\(720, 1280, 4\)"):
            peer.render_image(out=out)
        numpy.testing.assert_array_equal(out, frame_pattern(1920, 1080, 5))
        numpy.testing.assert_array_equal(peer.render_image(), frame_pattern(1280, 720, 5))


@pytest.mark.parametrize("width, height", [(0, 480), (640, 0), (0, 0)])
def test_frame_without_pixels_is_an_empty_array_of_that_shape(host, width, height):
    with nkpipe.Peer(host.pipe) as peer:
        set_frame(peer, width, height, phase=0)
        frame = peer.render_image()
        assert frame.shape == (height, width, 4) and frame.dtype == numpy.uint8
        out = numpy.zeros((height, width, 4), dtype=numpy.uint8)
        assert peer.render_image(out=out) is out
        assert peer.has_scene() is False

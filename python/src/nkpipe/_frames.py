"""Peer.frames: the host's frames one after another, the loop every user would write."""

from __future__ import annotations

import collections.abc

import numpy
import numpy.typing


def frames(
    self, count: int | None = None, *, shared: bool = True, copy: bool = True
) -> collections.abc.Iterator[numpy.typing.NDArray[numpy.uint8]]:
    """The host's frames one after another: `count` of them, or without end.

    Each is an array of shape (height, width, 4), dtype uint8. From a host that
    lends shared frames (and with shared=True) the next frame is asked for while
    you hold this one (shared_frame(in_flight=2)); otherwise each is a
    render_image().

    copy=True (the default): every frame is an array of its own, yours to keep.

    copy=False: NO COPY. Each frame is the READ-ONLY array over the host's
    shared slot, valid until the next step of the iterator, where the
    iterator lets go of it. Keep it longer and it still never changes: when a
    later step finds every slot held, the slot of a kept frame goes back, its
    pixels first copied into this process's memory in place. Each kept frame
    costs that copy then; take numpy.array(frame) of what you mean to keep.
    (Without shared frames every frame is a new array anyway.)

        for frame in peer.frames(100, copy=False):
            totals.append(int(frame[..., 0].sum()))
    """
    if count is not None and (isinstance(count, bool) or not isinstance(count, int) or count < 0):
        raise ValueError(f"count must be a whole number >= 0, or None for frames without end; not {count!r}")
    lends = shared and self.offers_shared_frames
    taken = 0
    while count is None or taken < count:
        taken += 1
        if not lends:
            yield self.render_image()
            continue
        # The last frame asks for none beyond it, so the iterator leaves nothing owed.
        lent = self.shared_frame(in_flight=2 if count is None or taken < count else 1)
        try:
            yield numpy.array(lent.array) if copy else lent.array
        finally:
            lent.release()

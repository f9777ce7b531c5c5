"""Drive a host over its message pipe from Python; frames arrive as numpy arrays.

The work is done by the compiled module nkpipe._nkpipe over the C++ peer library;
see help(nkpipe.Peer).
"""

from ._nkpipe import (
    BadReply,
    Busy,
    HostGone,
    NoHost,
    Peer,
    PipeError,
    PipeListing,
    Timeout,
    list_pipes,
)
from ._nkpipe import __doc__ as __doc__

import numpy
import numpy.typing

Frame = numpy.typing.NDArray[numpy.uint8]
"""The type of a frame: an array of shape (height, width, 4) and dtype uint8."""

__all__ = [
    "BadReply",
    "Busy",
    "Frame",
    "HostGone",
    "NoHost",
    "Peer",
    "PipeError",
    "PipeListing",
    "Timeout",
    "list_pipes",
]

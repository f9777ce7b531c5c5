"""Drive a host over its message pipe from Python; frames arrive as numpy arrays.

The work is done by the compiled module nkpipe._nkpipe over the C++ peer library;
see help(nkpipe.Peer).
"""

try:
    import numpy
except ImportError:
    # The compiled module's own failure would say only "initialization failed".
    raise ImportError(
        "nkpipe needs numpy: install python3-numpy, and make a venv with --system-site-packages to see it"
    ) from None
import numpy.typing

from ._nkpipe import (
    DEFAULT_PIPE_BASE,
    AllSlotsLent,
    BadArgument,
    BadReply,
    Busy,
    HostGone,
    LimitReached,
    NoHost,
    NotOffered,
    OutOfResources,
    Peer,
    PipeError,
    PipeListing,
    RequestFailed,
    ScriptError,
    ScriptOutput,
    SharedFrame,
    Timeout,
    list_pipes,
)
from ._nkpipe import __doc__ as __doc__
from ._nkpipe import __version__ as __version__
from ._frames import frames as _frames
from ._host import Host

# A method of Peer, written in Python.
Peer.frames = _frames

Frame = numpy.typing.NDArray[numpy.uint8]
"""The type of a frame: an array of shape (height, width, 4) and dtype uint8."""

__all__ = [
    "DEFAULT_PIPE_BASE",
    "AllSlotsLent",
    "BadArgument",
    "BadReply",
    "Busy",
    "Frame",
    "Host",
    "HostGone",
    "LimitReached",
    "NoHost",
    "NotOffered",
    "OutOfResources",
    "Peer",
    "PipeError",
    "PipeListing",
    "RequestFailed",
    "ScriptError",
    "ScriptOutput",
    "SharedFrame",
    "Timeout",
    "list_pipes",
]

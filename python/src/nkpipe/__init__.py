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

__all__ = [
    "BadReply",
    "Busy",
    "HostGone",
    "NoHost",
    "Peer",
    "PipeError",
    "PipeListing",
    "Timeout",
    "list_pipes",
]

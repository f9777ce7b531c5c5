"""Drive a host over its message pipe from Python; frames arrive as numpy arrays."""

import collections.abc
import subprocess
from types import TracebackType
from typing import IO, Any, NamedTuple

import numpy
import numpy.typing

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

__version__: str
"""This release's version, the one its package metadata carries."""
DEFAULT_PIPE_BASE: str
"""The base name of a host's default pipe, BASE_<pid as 8 hex digits>."""

Frame = numpy.typing.NDArray[numpy.uint8]
"""The type of a frame: an array of shape (height, width, 4) and dtype uint8."""

class PipeError(RuntimeError):
    """A request over the message pipe failed; the text names the pipe and why."""

class NoHost(PipeError, ConnectionError):
    """No host has the pipe open, or not exactly one host runs under that base name."""

class HostGone(PipeError, ConnectionError):
    """The host ended (or closed its end) while this Peer was attached."""

class Timeout(PipeError, TimeoutError):
    """The host did not answer within the Peer's timeout, though it lives."""

class Busy(PipeError):
    """Another peer is attached to the pipe."""

class LimitReached(PipeError):
    """The host serves as many peers on private channels as its limit allows (the text names it): another is served once one of them closes."""

class BadReply(PipeError):
    """The host answered with something that is no answer to the request, or the pipe's shared memory failed or is of another version."""

class ScriptError(PipeError):
    """A script sent with run_python(text, check=True) failed in the host; the text ends with its traceback."""

    type: str | None
    """The exception's type ("ZeroDivisionError"); None from a host that reports only the traceback."""
    message: str | None
    """str() of the exception; None from a host that reports only the traceback."""
    traceback: str
    """The exception as Python prints it, traceback first."""
    stdout: str
    """What the script wrote to sys.stdout before it failed."""
    stderr: str
    """What the script wrote to sys.stderr before it failed."""

class RequestFailed(PipeError):
    """The host answered that the request failed, and why, or has no frame to lend."""

class AllSlotsLent(PipeError):
    """Every shared frame slot is lent to this Peer: release a SharedFrame first."""

class BadArgument(PipeError, ValueError):
    """A request was given a value it cannot take."""

class NotOffered(PipeError):
    """The host does not offer what the request needs (shared frames)."""

class OutOfResources(PipeError, OSError):
    """The system refused this process what the request needs: too many open files (in the process or the system), or no memory."""

class PipeListing(NamedTuple):
    """One pipe on this machine, as `nkpipe list` shows it."""

    name: str
    """The pipe's name."""
    host_pid: int | None
    """The process id the name ends in; None when it ends in none."""
    host_alive: bool | None
    """True while a host of ours holds the pipe, False when nothing of it lives, None when its host shows no liveness of ours."""
    peer_attached: bool
    """Whether a peer holds the pipe's other side."""
    channels: tuple[str, ...]
    """The private channels its host serves, one for each peer of ours on one."""

class ScriptOutput(NamedTuple):
    """What a script run with run_python(text, check=True) wrote and left behind."""

    stdout: str
    """What it wrote to sys.stdout (up to 1 MiB; beyond that cut, ending in a note)."""
    stderr: str
    """What it wrote to sys.stderr (up to 1 MiB; beyond that cut, ending in a note)."""
    result: Any
    """The value it left in a variable named result, read back from its JSON form; None when it left none; repr() of a value with no JSON form."""
    result_is_repr: bool
    """Whether result is the text of repr() rather than the value itself."""

def list_pipes() -> list[PipeListing]:
    """This user's pipes, found by their three shared objects, sorted by name."""

class Peer:
    """The peer's end of one host's pipe.

    The pipe is `pipe` (its whole name); else that of the host with process id
    `pid` (name_<pid as 8 hex digits>); else that of the one running host whose
    pipe is named name_<pid>. `timeout` bounds each wait for the host, in
    seconds (whole milliseconds, rounded up); None waits without limit while
    the host lives. Threads may share a Peer: their requests take turns. A wait
    lets other threads run. A signal ends a wait of the main thread within about
    100 ms and its handler runs with the Peer free (it may use the Peer): a
    handler that raises (Ctrl-C) ends the request with its exception; one that
    returns has the request made anew, except run_python(check=True) once the
    host has the script, which waits on for its outcome rather than run it
    twice (InterruptedError when the handler's own request took its place).
    The Peer's next request drops what an interrupted one left.

    After os.fork() the child's copy of a Peer is inert: it holds none of the
    parent's locks, and closing or deleting it changes nothing of the pipe. A
    child must not send or receive through it (its requests and the parent's
    would mix); it may open a Peer of its own on a pipe that has no peer.

    Raises NoHost when no host has the pipe open, Busy when another peer is
    attached, LimitReached when the host serves as many peers on private
    channels as its limit allows, ValueError for contradicting arguments.
    """

    def __init__(
        self,
        pipe: str | bytes | None = None,
        *,
        pid: int | None = None,
        name: str | bytes = ...,
        timeout: float | None = 5.0,
    ) -> None: ...
    def run_python(self, text: str | bytes, *, check: bool = False) -> ScriptOutput | None:
        """Queues the script for the host's script runner; the host sends nothing back.

        With check=True, waits until the script has run and returns what it wrote
        and the value it left in `result`; raises ScriptError when it failed and
        RequestFailed, before anything runs, for a text with a NUL byte. None
        without check, and from a host that cannot report (with a RuntimeWarning).
        """
    def has_scene(self) -> bool:
        """Whether the host has a scene loaded."""
    def is_running(self) -> bool:
        """Whether the host's controller runs."""
    def render_image(self, out: Frame | None = None) -> Frame:
        """The host's current frame, shape (height, width, 4), dtype uint8, rows top to bottom.

        With `out` (a writable C-contiguous uint8 array of shape (height, width, 4))
        the frame is written into it and `out` is returned. A wrong dtype, rank,
        last axis, layout or a read-only `out` raises ValueError before anything is
        sent; a height and width other than the host's raise ValueError once the
        host told its size, leaving `out` as it was.
        """
    def shared_frame(self, in_flight: int = 1) -> "SharedFrame":
        """The host's current frame, lent in place as a read-only array over a slot of
        shared memory. The slot goes back when the SharedFrame is released and no array
        over it is held any more. A kept array never changes: when every slot is held, a
        lend first gives back the slot of an array kept past its release, copying that
        array's pixels into this process's memory in place. in_flight=2 asks for the next
        frame before this one is answered. NotOffered when the host does not offer shared
        frames, BadArgument when in_flight is not 1 or 2, AllSlotsLent while SharedFrames
        not yet released hold all three slots, RequestFailed with the host's reason when
        it has no frame to lend."""
    def frames(
        self, count: int | None = None, *, shared: bool = True, copy: bool = True
    ) -> collections.abc.Iterator[Frame]:
        """The host's frames one after another: `count` of them, or without end.

        copy=True (the default): each an array of its own. copy=False: NO COPY,
        the read-only array over the host's slot, valid until the next step; one
        kept longer never changes (when a lend needs its slot, it is copied first).
        """
    @property
    def offers_shared_frames(self) -> bool:
        """Whether the host lends frames in shared memory."""
    def close(self) -> None:
        """Closes this end of the pipe; further requests raise ValueError."""
    @property
    def closed(self) -> bool:
        """Whether close() was called."""
    @property
    def pipe_name(self) -> str:
        """The whole name of the pipe this Peer attached to."""
    @property
    def timeout(self) -> float | None:
        """Seconds each wait for the host may take; None waits without limit."""
    @timeout.setter
    def timeout(self, seconds: float | None) -> None: ...
    def __enter__(self) -> "Peer": ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None: ...

class SharedFrame:
    """A frame the host lent in shared memory; see Peer.shared_frame."""

    @property
    def array(self) -> Frame:
        """The read-only array over the slot; ValueError once released."""
    @property
    def released(self) -> bool:
        """Whether the slot was handed back."""
    @property
    def sequence(self) -> int:
        """Grows by one with every frame the host lends."""
    @property
    def frame_counter(self) -> int:
        """The host's count of the frames it has captured, for plain requests too."""
    @property
    def capture_ns(self) -> int:
        """time.monotonic_ns() of the moment the host's capture ended."""
    @property
    def width(self) -> int:
        """The frame's width in pixels."""
    @property
    def height(self) -> int:
        """The frame's height in pixels."""
    def release(self) -> None:
        """Lets go of the array; the slot goes back once no array over it is held, or
        when a lend needs it (a kept array's pixels are copied first)."""
    def __array__(self, dtype: Any = None, copy: bool | None = None) -> Frame:
        """The array over the slot for numpy.asarray(frame); a new one with a dtype or copy=True."""
    def __enter__(self) -> Frame: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None: ...

class Host:
    """A host process of this program's own, with a Peer attached to it.

    ``with nkpipe.Host() as peer:`` starts nkhost (NK_HOST, else PATH) or
    `command`, waits for its pipe ``<name>_<pid>``, gives an attached Peer and
    stops the host on exit: SIGTERM, then SIGKILL after `stop_timeout`
    seconds. Timeouts are seconds; None waits without limit.
    """

    command: list[str] | None
    name: str
    timeout: float | None
    start_timeout: float | None
    stop_timeout: float | None
    stdout: IO[Any] | int | None
    stderr: IO[Any] | int | None
    process: subprocess.Popen[bytes] | None
    peer: Peer | None
    def __init__(
        self,
        command: collections.abc.Sequence[str] | None = None,
        *,
        name: str = ...,
        timeout: float | None = 5.0,
        start_timeout: float | None = 30.0,
        stop_timeout: float | None = 10.0,
        stdout: IO[Any] | int | None = None,
        stderr: IO[Any] | int | None = None,
    ) -> None: ...
    @property
    def pid(self) -> int | None:
        """The host's process id while it runs under this Host; None before start()."""
    def start(self) -> Peer:
        """Starts the host and returns the Peer attached to it."""
    def stop(self) -> int | None:
        """Closes the Peer and stops the host; its exit status, None when not started."""
    def __enter__(self) -> Peer: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None: ...

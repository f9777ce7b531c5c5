"""Render jobs over many hosts with Dask: one host per worker, jobs on whichever is free.

Register a HostPlugin with the client; every worker then starts a host of its own
(nkhost by default), keeps a Peer to it, starts it again when it dies and stops it
when the worker closes. render_jobs submits jobs (a script plus the frames to take)
and returns one Dask future per job, so Dask's own tools show the progress::

    from dask.distributed import Client, LocalCluster, progress
    from nkpipe import fleet

    with LocalCluster(n_workers=4, threads_per_worker=1) as cluster, Client(cluster) as client:
        client.register_worker_plugin(fleet.HostPlugin())
        futures = fleet.render_jobs(client, [fleet.Job(script, frames=10, size=(1920, 1080))])
        progress(futures)
        results = client.gather(futures)

A job whose host fails (dies, stops answering) is tried again on the worker's
restarted host; a job that fails of itself (its script raises ScriptError with the
host's traceback, the host refuses a request with RequestFailed, a frame has another
size) fails at once, with the reason, and restarts nothing. A Job that cannot be
rendered (no frames, a size without pixels, a name unfit for a file) is refused
when it is made.
"""

from __future__ import annotations

import collections.abc
import concurrent.futures
import dataclasses
import logging
import os
import re
import threading
import time

import distributed
import numpy
# Debian ships Pillow without its type stubs.
import PIL.Image  # type: ignore[import]

import nkpipe

PLUGIN_NAME = "nkpipe.fleet"

# A child of the Dask worker's logger: what goes here is in the worker's log
# (client.get_worker_logs()) and follows the worker's logging settings.
_log = logging.getLogger("distributed.worker.nkpipe")

NKHOST_SIZE_SCRIPT = "import nkhost\nnkhost.set_frame_size({width}, {height})\n"
"""How nkhost is told the frame size; HostPlugin(size_script=...) for another host."""


# A job's name starts its files' names: letters, digits, '.', '_' and '-', not
# starting with '.' or '-', so that it stays one plain file name in any directory.
_FILE_NAME_SAFE = re.compile(r"[A-Za-z0-9_][A-Za-z0-9._-]{0,199}")


@dataclasses.dataclass(frozen=True)
class Job:
    """A script for the host's runner, then `frames` frames taken one after another.

    With `size` (width, height) the host is told that frame size after the script ran,
    and every frame must have it. `name` names the job's PNG files; render_jobs
    numbers the jobs that have none. A field that cannot work raises TypeError or
    ValueError naming it: frames is a whole number of at least 1, size a pair
    (tuple or list) of whole numbers above 0, name empty or up to 200 of the
    letters, digits, '.', '_' and '-' (not first '.' or '-').
    """

    script: str
    frames: int = 1
    size: tuple[int, int] | None = None
    name: str = ""

    def __post_init__(self) -> None:
        if not isinstance(self.script, str):
            raise TypeError(f"Job.script must be a str, not {type(self.script).__name__}")
        if not _is_whole_number(self.frames) or self.frames < 1:
            raise ValueError(f"Job.frames must be a whole number of at least 1, not {self.frames!r}")
        object.__setattr__(self, "frames", int(self.frames))
        if self.size is not None:
            pair: tuple = tuple(self.size) if isinstance(self.size, collections.abc.Sequence) else ()
            if len(pair) != 2 or not all(_is_whole_number(side) and side > 0 for side in pair):
                raise ValueError(f"Job.size must be (width, height), whole numbers above 0, or None; not {self.size!r}")
            object.__setattr__(self, "size", (int(pair[0]), int(pair[1])))
        if not isinstance(self.name, str):
            raise TypeError(f"Job.name must be a str, not {type(self.name).__name__}")
        if self.name and not _FILE_NAME_SAFE.fullmatch(self.name):
            raise ValueError(
                f"Job.name {self.name!r} is not fit for a file name: up to 200 of the letters, digits, "
                "'.', '_' and '-', not starting with '.' or '-'"
            )


def _is_whole_number(value: object) -> bool:
    return isinstance(value, (int, numpy.integer)) and not isinstance(value, bool)


@dataclasses.dataclass
class JobResult:
    """What a job made, and where and when.

    `frames` holds the frames as arrays, or `files` the paths of the PNG files
    they were written to. `frame_numbers` counts the frames that host served
    since it started, from 0, one number per frame of this job; `host_start` is 1
    for the worker's first host and grows by one whenever it had to start anew.
    Times are seconds: `started` and `finished` of the clock time.time() reads,
    the others durations.
    """

    job: Job
    worker: str
    host_pid: int
    host_start: int
    frame_numbers: list[int]
    frames: list[nkpipe.Frame] | None
    files: list[str] | None
    started: float
    finished: float
    script_seconds: float
    frame_seconds: float


class HostPlugin(distributed.WorkerPlugin):
    """Keeps one host running beside each Dask worker, with a Peer attached to it.

    Each host is an nkpipe.Host: `command` starts it (default: nkhost, the one
    NK_HOST names else the one on PATH, quiet, given `--name pipe_base`); a
    command of your own must open its pipe as `<pipe_base>_<pid>`, the way the
    module names it, where pid is the command's own process id. `size_script` is the script that sets the frame size
    ({width} and {height} filled in). `timeout` bounds every wait of the Peer,
    a job's scripts included (they are sent checked), `start_timeout` the wait for a new host's pipe, `stop_timeout` the wait
    after SIGTERM before SIGKILL.

    What the host writes to its output and error streams goes to the worker's log,
    a line at a time under the logger distributed.worker.nkpipe.

    Jobs of one worker take turns on its host, so one thread per worker is the
    right size. Hosts end with their worker; should a worker process die without
    closing, its hosts get SIGTERM from the kernel.
    """

    name = PLUGIN_NAME

    def __init__(
        self,
        command: collections.abc.Sequence[str] | None = None,
        *,
        pipe_base: str = nkpipe.DEFAULT_PIPE_BASE,
        size_script: str = NKHOST_SIZE_SCRIPT,
        timeout: float = 30.0,
        start_timeout: float = 30.0,
        stop_timeout: float = 10.0,
    ) -> None:
        self.command = list(command) if command is not None else None
        self.pipe_base = pipe_base
        self.size_script = size_script
        self.timeout = timeout
        self.start_timeout = start_timeout
        self.stop_timeout = stop_timeout

    # Only the settings travel to the workers; setup makes the rest there.
    def __getstate__(self) -> dict:
        settings = ("command", "pipe_base", "size_script", "timeout", "start_timeout", "stop_timeout")
        return {key: self.__dict__[key] for key in settings}

    def setup(self, worker: distributed.Worker) -> None:
        self.worker_address = worker.address
        self.lock = threading.Lock()
        # A host started from a thread gets SIGTERM when that thread ends, so every
        # host is started from this one thread, which lives as long as the plugin.
        self.starter = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="nkpipe-host")
        self.host: nkpipe.Host | None = None
        self.host_log: _HostLog | None = None
        self.peer: nkpipe.Peer | None = None
        self.starts = 0
        self.frames_served = 0
        with self.lock:
            self._start()

    def teardown(self, worker: distributed.Worker) -> None:
        with self.lock:
            self._stop()
        self.starter.shutdown()

    @property
    def host_pid(self) -> int | None:
        """The process id of the host started last; None while there is none."""
        return self.host.pid if self.host is not None else None

    def render(self, job: Job, directory: str | None, stem: str) -> JobResult:
        """Runs one job on this worker's host (started anew first if it died).

        When the host failed (host_failed(error)), it is stopped and started anew
        before the error goes on to the caller; a job's own failure leaves it be.
        """
        with self.lock:
            if self.host is None or self.host.process is None or self.host.process.poll() is not None:
                self._restart()
            try:
                return self._render(job, directory, stem)
            except BaseException as error:
                if host_failed(error):
                    self._restart()
                raise

    def _render(self, job: Job, directory: str | None, stem: str) -> JobResult:
        assert self.peer is not None and self.host is not None and self.host.pid is not None
        started, clock = time.time(), time.monotonic()
        self.peer.run_python(job.script, check=True)
        if job.size is not None:
            width, height = job.size
            self.peer.run_python(self.size_script.format(width=width, height=height), check=True)
        scripted = time.monotonic()
        first_number = self.frames_served
        frames = []
        for _ in range(job.frames):
            out = None if job.size is None else numpy.empty((job.size[1], job.size[0], 4), dtype=numpy.uint8)
            frames.append(self.peer.render_image(out=out))
            self.frames_served += 1
        rendered = time.monotonic()
        files = None
        if directory is not None:
            os.makedirs(directory, exist_ok=True)
            files = [os.path.join(directory, f"{stem}_{index:04d}.png") for index in range(len(frames))]
            for path, frame in zip(files, frames):
                write_png(path, frame)
        return JobResult(
            job=job,
            worker=self.worker_address,
            host_pid=self.host.pid,
            host_start=self.starts,
            frame_numbers=list(range(first_number, self.frames_served)),
            frames=None if directory is not None else frames,
            files=files,
            started=started,
            finished=time.time(),
            script_seconds=scripted - clock,
            frame_seconds=rendered - scripted,
        )

    def _restart(self) -> None:
        self._stop()
        self._start()

    def _start(self) -> None:
        self.host, self.host_log, self.peer = self.starter.submit(self._spawn).result()
        self.starts += 1
        self.frames_served = 0

    def _spawn(self) -> tuple[nkpipe.Host, _HostLog, nkpipe.Peer]:
        log = _HostLog()
        host = nkpipe.Host(
            self.command,
            name=self.pipe_base,
            timeout=self.timeout,
            start_timeout=self.start_timeout,
            stop_timeout=self.stop_timeout,
            stdout=log.writing,
            stderr=log.writing,
        )
        log.follow(host)
        try:
            peer = host.start()
            log.pid = host.pid
            return host, log, peer
        finally:
            # The host holds its own copy; the log ends when the host does.
            log.close_writing()

    def _stop(self) -> None:
        if self.host is not None:
            self.host.stop()
            self.host = None
        if self.host_log is not None:
            # Its last lines are logged unless a child of the host still holds its output.
            self.host_log.thread.join(self.stop_timeout)
            self.host_log = None
        self.peer = None


class _HostLog:
    """What a host writes to its output and error streams, handed to the worker's
    log a line at a time under the host's pid. A thread drains the pipe from before
    the host starts, so that nothing the host writes can fill it and stall it."""

    def __init__(self) -> None:
        reading, self.writing = os.pipe()
        self.host: nkpipe.Host | None = None
        self.pid: int | None = None
        self.thread = threading.Thread(target=self._hand_on, args=(reading,), name="nkpipe-host-log", daemon=True)
        self.thread.start()

    def follow(self, host: nkpipe.Host) -> None:
        self.host = host

    def close_writing(self) -> None:
        os.close(self.writing)

    def _hand_on(self, reading: int) -> None:
        with open(reading, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                # The pid is the host's from its start; a line before that has none yet.
                if self.pid is None and self.host is not None:
                    self.pid = self.host.pid
                _log.info("host %s: %s", self.pid if self.pid is not None else "(starting)", line.rstrip("\n"))


def write_png(path: str, frame: nkpipe.Frame) -> None:
    """Writes an RGBA frame (height, width, 4) as an 8-bit RGBA PNG."""
    PIL.Image.fromarray(frame, "RGBA").save(path, format="PNG")


def host_failed(error: BaseException) -> bool:
    """Whether the error is the host's failure (it died, stopped answering, broke
    the protocol) rather than the job's own: a script that raised, a request the
    host refused or the job asked wrongly, a frame of another size. A new host
    would fail the job's own requests the same way, so those are not retried."""
    own = (nkpipe.ScriptError, nkpipe.RequestFailed, nkpipe.BadArgument, nkpipe.NotOffered)
    return isinstance(error, nkpipe.PipeError) and not isinstance(error, own)


def render_job(job: Job, directory: str | None, stem: str, retries: int) -> JobResult:
    """The task that runs a job on its worker's host, again on a restarted host
    after a host failure, up to `retries` times; the job's own failure raises at once."""
    plugin = distributed.get_worker().plugins.get(PLUGIN_NAME)
    if not isinstance(plugin, HostPlugin):
        raise RuntimeError(f"no host on this worker: register {HostPlugin.__qualname__} with the client first")
    for _ in range(retries):
        try:
            return plugin.render(job, directory, stem)
        except BaseException as error:
            if not host_failed(error):
                raise
            _log.warning("job %s: its host failed (%s: %s); trying again on a new host", stem, type(error).__name__, error)
    return plugin.render(job, directory, stem)


def host_pids(client: distributed.Client) -> dict[str, int | None]:
    """The process id of each worker's host, by worker address; None while it has none."""
    return client.run(_host_pid)


def _host_pid(dask_worker: distributed.Worker) -> int | None:
    plugin = dask_worker.plugins.get(PLUGIN_NAME)
    return plugin.host_pid if isinstance(plugin, HostPlugin) else None


def render_jobs(
    client: distributed.Client,
    jobs: collections.abc.Iterable[Job],
    directory: str | os.PathLike[str] | None = None,
    *,
    retries: int = 2,
) -> list[distributed.Future]:
    """Submits the jobs; one future per job, in order, each resolving to a JobResult.

    With `directory`, a job's frames are written there as PNG files named
    `<job name>_<frame index>.png` (on a cluster: a directory every worker sees)
    and the results name the files; else the results hold the frames. A job
    whose host fails is tried again on the worker's restarted host up to
    `retries` times. Raises ValueError, submitting nothing, when two jobs would
    write files of the same name.
    """
    folder = os.fspath(directory) if directory is not None else None
    jobs = list(jobs)
    stems = [job.name or f"job{index:04d}" for index, job in enumerate(jobs)]
    first_with: dict[str, int] = {}
    for index, stem in enumerate(stems):
        if stem in first_with:
            raise ValueError(
                f"Job.name {stem!r} names jobs {first_with[stem]} and {index} (a job without a name is "
                "job<index>): their files would overwrite each other"
            )
        first_with[stem] = index
    count = len(jobs)
    return client.map(render_job, jobs, [folder] * count, stems, [retries] * count, pure=False)

"""Start a host process from Python and attach a Peer to it: nkpipe.Host."""

from __future__ import annotations

import collections.abc
import os
import shutil
import signal
import subprocess
import time
import types
import typing

# From the package, where the stub describes them; it has them before it imports this.
from . import DEFAULT_PIPE_BASE, NoHost, Peer

# A file object, a descriptor, subprocess.DEVNULL or PIPE, or None to inherit.
Output = typing.IO[typing.Any] | int | None


def host_command() -> list[str]:
    """The default host: the nkhost named by NK_HOST, else the one on PATH."""
    path = os.environ.get("NK_HOST") or shutil.which("nkhost")
    if not path:
        raise FileNotFoundError("no nkhost: put it on PATH, set NK_HOST, or give nkpipe.Host a command")
    return [path]


def ended_with_parent(command: list[str]) -> list[str]:
    """The command, made to get SIGTERM when the thread that starts it ends, so that a
    host never outlives a peer process that died without stopping it."""
    setpriv = shutil.which("setpriv")
    return [setpriv, "--pdeathsig", "TERM", "--", *command] if setpriv else command


def end_process(process: subprocess.Popen, patience: float | None) -> None:
    """SIGTERM, then SIGKILL once `patience` seconds passed (None: never); returns when it is gone."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=patience)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Host:
    """A host process of this program's own, with a Peer attached to it.

    ``with nkpipe.Host() as peer:`` starts nkhost (the one NK_HOST names, else the
    one on PATH) quietly under a pipe base name of `name`, waits until its pipe
    is open (at most `start_timeout` seconds), and gives a Peer attached to it
    whose waits `timeout` bounds. When the block ends, the Peer is closed and
    the host is asked to stop with SIGTERM; should it still run after
    `stop_timeout` seconds, SIGKILL ends it.

    `command` starts a host of your own instead, run as given (a list of words,
    no shell): it must open its pipe as ``<name>_<pid>`` the way the module
    names it, where pid is the command's own process id. `stdout` and `stderr`
    take what subprocess.Popen takes (a file, subprocess.DEVNULL, None to share
    this process's). Every timeout is in seconds; None waits without limit.

    The host runs in a process group of its own, so a Ctrl-C in this program's
    terminal reaches this program only, and the host stops when the block ends.
    It gets SIGTERM when the thread that started it ends, so a host never
    outlives a program that died without stopping it; start and stop it on the
    same thread. start() and stop() do what the `with` block does, for a host
    that lives longer than one block.

    Raises FileNotFoundError when no nkhost can be found, RuntimeError when the
    host ends before its pipe opens, NoHost when it does not open it in time.
    """

    def __init__(
        self,
        command: collections.abc.Sequence[str] | None = None,
        *,
        name: str = DEFAULT_PIPE_BASE,
        timeout: float | None = 5.0,
        start_timeout: float | None = 30.0,
        stop_timeout: float | None = 10.0,
        stdout: Output = None,
        stderr: Output = None,
    ) -> None:
        if isinstance(command, (str, bytes)):
            raise TypeError("command must be a list of words, as subprocess.Popen takes it without a shell")
        self.command = list(command) if command is not None else None
        self.name = name
        self.timeout = timeout
        self.start_timeout = start_timeout
        self.stop_timeout = stop_timeout
        self.stdout = stdout
        self.stderr = stderr
        self.process: subprocess.Popen | None = None
        self.peer: Peer | None = None

    @property
    def pid(self) -> int | None:
        """The host's process id while it runs under this Host; None before start()."""
        return self.process.pid if self.process is not None else None

    def start(self) -> Peer:
        """Starts the host and returns the Peer attached to it."""
        if self.process is not None:
            raise RuntimeError(f"this Host already runs host process {self.process.pid}; stop() it first")
        command = self.command if self.command is not None else host_command() + ["--name", self.name, "--quiet"]
        # In a process group of its own: a Ctrl-C meant for this program's terminal
        # group must not end the host under a handler that still uses it; stop() does.
        self.process = subprocess.Popen(
            ended_with_parent(command),
            process_group=0,
            stdin=subprocess.DEVNULL,
            stdout=self.stdout,
            stderr=self.stderr,
        )
        try:
            self.peer = self._attach(command)
        except BaseException:
            self.stop()
            raise
        return self.peer

    def stop(self) -> int | None:
        """Closes the Peer and stops the host: SIGTERM, SIGKILL after stop_timeout.

        Returns the host's exit status (negative: the signal that ended it), None
        when it was not started. Stopping again does nothing.
        """
        # The host goes first, then the Peer, which as the pipe's last end removes
        # its shared objects even when the host had to be killed.
        process, self.process = self.process, None
        if process is not None:
            end_process(process, self.stop_timeout)
        if self.peer is not None:
            self.peer.close()
            self.peer = None
        return process.returncode if process is not None else None

    def _attach(self, command: list[str]) -> Peer:
        """Waits for the new host's pipe, backing off, until it opens or the host ends.

        Polling is the one way that works for any host command: nothing else tells
        when a pipe's objects appear."""
        assert self.process is not None
        deadline = None if self.start_timeout is None else time.monotonic() + self.start_timeout
        pause = 0.001
        while True:
            try:
                return Peer(pid=self.process.pid, name=self.name, timeout=self.timeout)
            except NoHost as error:
                if self.process.poll() is not None:
                    raise RuntimeError(
                        f"host {command} ended with status {self.process.returncode} before opening its pipe"
                    ) from None
                if deadline is not None and time.monotonic() > deadline:
                    raise NoHost(
                        f"host {command} (pid {self.process.pid}) did not open its pipe {self.name}_<pid> "
                        f"within {self.start_timeout} s"
                    ) from error
            time.sleep(pause)
            pause = min(2 * pause, 0.05)

    def __enter__(self) -> Peer:
        return self.start()

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: types.TracebackType | None,
    ) -> None:
        self.stop()

    def __repr__(self) -> str:
        state = f"pid={self.process.pid}" if self.process is not None else "stopped"
        return f"<nkpipe.Host name={self.name!r} {state}>"

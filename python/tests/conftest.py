"""Fixtures: demo hosts started as processes, each with a pipe of its own, and the
frame pattern of the stand-in host."""

import os
import re
import shutil
import signal
import subprocess
import threading

import numpy
import pytest

PIPE_OPEN_LINE = re.compile(r"^nkhost: pipe (\S+) open$")


def host_executable():
    """The nkhost that ctest names in NK_HOST, else one on PATH."""
    path = os.environ.get("NK_HOST") or shutil.which("nkhost")
    if not path:
        pytest.skip("no nkhost: set NK_HOST to the built host (ctest does)")
    return path


class Host:
    """One running nkhost with its own pipe base name; stopped when the test ends.

    The host's standard output is read to its end by a thread, so that scripts which
    print cannot fill the pipe and stall the host; its error stream goes to pytest's.
    """

    def __init__(self, base, arguments=()):
        self.base = base
        self.process = subprocess.Popen(
            [host_executable(), "--name", base, *arguments],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.output = []
        self.pipe = None
        for line in self.process.stdout:
            self.output.append(line)
            match = PIPE_OPEN_LINE.match(line.rstrip("\n"))
            if match:
                self.pipe = match.group(1)
                break
        if self.pipe is None:
            status = self.process.wait()
            raise RuntimeError(f"nkhost ended with status {status} before opening its pipe: {''.join(self.output)}")
        self.reader = threading.Thread(target=self._read_rest, daemon=True)
        self.reader.start()
        self.killed = False

    @property
    def pid(self):
        return self.process.pid

    def _read_rest(self):
        for line in self.process.stdout:
            self.output.append(line)

    def kill(self):
        """Ends the host with SIGKILL, as a crash would, and waits until it is gone."""
        self.killed = True
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        """Asks the host to stop (SIGTERM) and returns its exit status."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join()
        self.process.stdout.close()
        return self.process.returncode


def unique_base(request, suffix=""):
    """A base name that no other test, here or in a parallel ctest run, uses."""
    words = re.sub(r"\W+", "_", request.node.name).strip("_")[:40]
    return f"py{os.getpid()}_{words}{suffix}"


@pytest.fixture
def start_host(request):
    """Starts hosts for one test; every host that was not killed must end cleanly."""
    hosts = []

    def start(suffix="", arguments=()):
        host = Host(unique_base(request, suffix), arguments)
        hosts.append(host)
        return host

    yield start
    for host in hosts:
        status = host.stop()
        if not host.killed:
            assert status == 0, f"nkhost {host.pipe} ended with status {status}"


@pytest.fixture
def host(start_host):
    """One running host."""
    return start_host()


def frame_pattern(width, height, phase):
    """The stand-in host's frame at `phase`: R=(x+t), G=(y+2t), B=((x^y)+3t), A=255,
    all modulo 256, rows top to bottom."""
    x = numpy.arange(width, dtype=numpy.int64)[numpy.newaxis, :]
    y = numpy.arange(height, dtype=numpy.int64)[:, numpy.newaxis]
    # Only the phase's low byte shows, and it keeps the sums small.
    t = phase & 255
    frame = numpy.empty((height, width, 4), dtype=numpy.uint8)
    frame[:, :, 0] = (x + t) & 255
    frame[:, :, 1] = (y + 2 * t) & 255
    frame[:, :, 2] = ((x ^ y) + 3 * t) & 255
    frame[:, :, 3] = 255
    return frame


def host_script(*lines):
    """A script for the host's runner that drives the stand-in through its nkhost module."""
    return "\n".join(("import nkhost",) + lines) + "\n"


class HeldHost:
    """Keeps the host busy in a script, answering nothing, until release()."""

    def __init__(self, peer, tmp_path):
        self.flag = tmp_path / "release"
        peer.run_python(f"import os, time\nwhile not os.path.exists({str(self.flag)!r}):\n    time.sleep(0.005)\n")

    def release(self):
        self.flag.touch()

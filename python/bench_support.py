"""What the Python benchmarks share: the programs of the build tree, a host of their
own and the one timing loop."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import time

import nkpipe

PIPE_OPEN_LINE = re.compile(r"^nkhost: pipe (\S+) open$")


def bench_name():
    return pathlib.Path(sys.argv[0]).stem


def built_program(environment_name, relative_path, program_name):
    """The program `environment_name` names, else the one of the build tree the imported
    nkpipe package lies in, else the one on PATH."""
    named = os.environ.get(environment_name)
    if named:
        return named
    candidate = pathlib.Path(nkpipe.__file__).resolve().parents[2] / relative_path
    if candidate.is_file():
        return str(candidate)
    found = shutil.which(program_name)
    if not found:
        sys.exit(f"{bench_name()}: no {program_name}; name it with {environment_name} or an option")
    return found


def start_host(host_path):
    """An nkhost under a base name of this process's own, and the name of its pipe."""
    host = subprocess.Popen(
        [host_path, "--name", f"{bench_name().replace('_', '')}{os.getpid()}"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        text=True,
    )
    for line in host.stdout:
        match = PIPE_OPEN_LINE.match(line.rstrip("\n"))
        if match:
            # What scripts print goes to the host's output too: read, it never fills the pipe.
            threading.Thread(target=host.stdout.read, daemon=True).start()
            return host, match.group(1)
    sys.exit(f"{bench_name()}: nkhost ended with status {host.wait()} before opening its pipe")


def per_call(calls, action):
    """Seconds per call of `action`, over `calls` calls in a row."""
    start = time.perf_counter()
    for _ in range(calls):
        action()
    return (time.perf_counter() - start) / calls

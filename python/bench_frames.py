#!/usr/bin/python3
"""Frames per second at 1920 x 1080 from Python, beside the C++ peer on the same host.

Starts an nkhost, sets its frame size, then alternates rounds: N render_image(out=buf)
calls from Python, and `nkpipe bench --frames N` (the C++ peer library) against the
same host. Prints the median of each, their ratio, and the figure for render_image()
that allocates a new array per frame; then the same for frames of one pixel, which
shows what a request costs apart from its bytes.

    PYTHONPATH=build/python /usr/bin/python3 python/bench_frames.py [--frames N] [--rounds R]

nkhost and nkpipe are taken from the build tree the imported nkpipe package lies in,
unless --host / --tool (or NK_HOST / NK_PIPE_TOOL) name them.
"""

import argparse
import functools
import os
import re
import statistics
import subprocess
import sys

import nkpipe
from bench_support import built_program, per_call, start_host

WIDTH, HEIGHT = 1920, 1080
TOOL_FIGURE = re.compile(r"([0-9.]+) frames/s")


def python_round(pipe, frames, reuse):
    with nkpipe.Peer(pipe, timeout=30.0) as peer:
        out = peer.render_image()
        return 1 / per_call(frames, functools.partial(peer.render_image, out=out) if reuse else peer.render_image)


def tool_round(tool_path, pipe, frames):
    result = subprocess.run(
        [tool_path, "--pipe", pipe, "--timeout", "30000", "bench", "--frames", str(frames)],
        capture_output=True,
        text=True,
        check=True,
    )
    match = TOOL_FIGURE.search(result.stdout)
    if not match:
        sys.exit(f"bench_frames: cannot read the figure of nkpipe bench: {result.stdout!r}")
    return float(match.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=100, help="frames per round (default 100)")
    parser.add_argument("--rounds", type=int, default=11, help="rounds of each peer, alternating (default 11)")
    parser.add_argument(
        "--cpus",
        default="auto",
        help="HOST,PEER: pin the host to one CPU and both peers to another, so that the two peers are "
        "measured on the same footing and no process wanders between CPUs mid-frame; auto (the default) "
        "takes the last two CPUs this process may use, none leaves scheduling alone",
    )
    parser.add_argument("--host", help="the nkhost to start")
    parser.add_argument("--tool", help="the nkpipe tool")
    arguments = parser.parse_args()
    host_path = arguments.host or built_program("NK_HOST", "host/app/nkhost", "nkhost")
    tool_path = arguments.tool or built_program("NK_PIPE_TOOL", "peer/tool/nkpipe", "nkpipe")

    host, pipe = start_host(host_path)
    if arguments.cpus == "auto" and len(os.sched_getaffinity(0)) >= 2:
        host_cpu, peer_cpu = sorted(os.sched_getaffinity(0))[-2:]
    elif arguments.cpus not in ("auto", "none"):
        host_cpu, peer_cpu = (int(cpu) for cpu in arguments.cpus.split(","))
    else:
        host_cpu = peer_cpu = None
    if host_cpu is not None:
        os.sched_setaffinity(host.pid, {host_cpu})
        # The nkpipe tool inherits this process's CPU.
        os.sched_setaffinity(0, {peer_cpu})
    try:
        large = measure(pipe, tool_path, WIDTH, HEIGHT, arguments.frames, arguments.rounds)
        # A frame of one pixel leaves only what a request costs besides its bytes.
        small = measure(pipe, tool_path, 1, 1, arguments.frames * 20, arguments.rounds)
    finally:
        host.terminate()
        host.wait()

    if host_cpu is not None:
        print(f"host on CPU {host_cpu}, both peers on CPU {peer_cpu}")
    report(WIDTH, HEIGHT, arguments.frames, arguments.rounds, large)
    report(1, 1, arguments.frames * 20, arguments.rounds, small)


def set_frame_size(pipe, width, height):
    with nkpipe.Peer(pipe) as peer:
        # A running controller draws each frame anew, as a live scene would.
        peer.run_python(
            f"import nkhost\nnkhost.set_frame_size({width}, {height})\nnkhost.load_scene()\n"
            "nkhost.start_controller()\n"
        )
        assert peer.render_image().shape == (height, width, 4)


def measure(pipe, tool_path, width, height, frames, rounds):
    """Per round, frames/s of each peer; the two peers take turns going first, so
    that neither always runs on a warmer or quieter machine."""
    set_frame_size(pipe, width, height)
    figures = {"tool": [], "out": [], "fresh": []}
    for index in range(rounds):
        order = ["out", "tool"] if index % 2 == 0 else ["tool", "out"]
        for peer in order + ["fresh"]:
            if peer == "tool":
                figures[peer].append(tool_round(tool_path, pipe, frames))
            else:
                figures[peer].append(python_round(pipe, frames, reuse=peer == "out"))
    return figures


def report(width, height, frames, rounds, figures):
    frame_megabytes = width * height * 4 / 1e6
    tool_fps = statistics.median(figures["tool"])
    out_fps = statistics.median(figures["out"])
    fresh_fps = statistics.median(figures["fresh"])
    # Neighbouring rounds share the machine's load, so their ratio is steadier than
    # the ratio of two medians.
    paired = statistics.median(o / t for o, t in zip(figures["out"], figures["tool"]))
    print(f"{width}x{height} frames, median of {rounds} rounds of {frames} frames each:")
    print(f"  C++ peer (nkpipe bench):           {tool_fps:9.1f} frames/s  {tool_fps * frame_megabytes:8.1f} MB/s")
    print(f"  Python render_image(out=buf):      {out_fps:9.1f} frames/s  {out_fps * frame_megabytes:8.1f} MB/s")
    print(f"  Python render_image() (new array): {fresh_fps:9.1f} frames/s  {fresh_fps * frame_megabytes:8.1f} MB/s")
    print(f"  Python out=buf / C++: {out_fps / tool_fps:.3f} of the medians, {paired:.3f} median of round pairs")
    print(f"    per round, C++:     {' '.join(f'{f:.0f}' for f in figures['tool'])}")
    print(f"    per round, out=buf: {' '.join(f'{f:.0f}' for f in figures['out'])}")


if __name__ == "__main__":
    main()

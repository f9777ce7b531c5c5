#!/usr/bin/python3
"""What a frame kept past its release costs a lend, from Python at 1920 x 1080.

Starts an nkhost with a running controller and times three ways of taking frames
with shared_frame(): nothing kept (the array goes with its block), one frame kept at
a time (`with ... as frame` and the name outlives the block: nothing to give back
while a slot is free), and three kept, so that every lend finds each slot held by an
array of a released frame and first gives one back, its pixels copied into the
process's own memory. Each figure is the median over the rounds, in microseconds per
lend; then the idiom in 2 and 3 threads sharing one Peer, in frames per second.

    PYTHONPATH=build/python /usr/bin/python3 python/bench_kept_frames.py [--frames N] [--rounds R]

nkhost is taken from the build tree the imported nkpipe package lies in, unless
--host (or NK_HOST) names it.
"""

import argparse
import collections
import statistics
import threading
import time

import nkpipe
from bench_support import built_program, start_host

WIDTH, HEIGHT = 1920, 1080


def none_kept(peer, frames):
    for _ in range(frames):
        with peer.shared_frame() as frame:
            frame[0, 0, 0]
        del frame


def one_kept(peer, frames):
    for _ in range(frames):
        with peer.shared_frame() as frame:
            frame[0, 0, 0]


def three_kept(peer, frames):
    kept = collections.deque(maxlen=3)
    for _ in range(frames):
        with peer.shared_frame() as frame:
            kept.append(frame)


def threads_of(count):
    def run(peer, frames):
        workers = [threading.Thread(target=one_kept, args=(peer, frames)) for _ in range(count)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    return run


def seconds(peer, way, frames):
    start = time.perf_counter()
    way(peer, frames)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=100, help="lends per round (default 100)")
    parser.add_argument("--rounds", type=int, default=7, help="rounds of each way, taking turns (default 7)")
    parser.add_argument("--host", help="the nkhost to start")
    arguments = parser.parse_args()
    host, pipe = start_host(arguments.host or built_program("NK_HOST", "host/app/nkhost", "nkhost"))
    ways = {"nothing kept": none_kept, "one kept": one_kept, "three kept": three_kept}
    threaded = {"2 threads": threads_of(2), "3 threads": threads_of(3)}
    figures = collections.defaultdict(list)
    try:
        with nkpipe.Peer(pipe, timeout=30) as peer:
            peer.run_python(
                f"import nkhost\nnkhost.set_frame_size({WIDTH}, {HEIGHT})\nnkhost.start_controller()\n"
            )
            for _ in range(arguments.rounds):
                for name, way in ways.items():
                    figures[name].append(seconds(peer, way, arguments.frames) / arguments.frames)
                for name, way in threaded.items():
                    figures[name].append(arguments.frames * int(name[0]) / seconds(peer, way, arguments.frames))
    finally:
        host.terminate()
        host.wait()
    print(f"shared_frame() at {WIDTH}x{HEIGHT}, median of {arguments.rounds} rounds of {arguments.frames} lends:")
    base = statistics.median(figures["nothing kept"])
    for name in ways:
        median = statistics.median(figures[name])
        print(f"  {name:>13}: {median * 1e6:8.0f} us per lend ({(median - base) * 1e6:+.0f} us)")
    for name in threaded:
        print(f"  {name:>13}: {statistics.median(figures[name]):8.0f} frames/s, each thread with one kept")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Render a batch of shots on Dask, one host per worker, each frame a PNG file.

On this machine, with a LocalCluster of worker processes:

    PYTHONPATH=build/python NK_HOST=build/host/app/nkhost /usr/bin/python3 \\
        python/examples/render_on_dask.py --workers 3 --out frames

On a running cluster (`dask scheduler`, and `dask worker` on every machine), with
a directory that every worker sees:

    /usr/bin/python3 python/examples/render_on_dask.py --scheduler tcp://HOST:8786 --out /shared/frames

Each shot is a script that puts the host's scene where the shot starts, then a
number of frames with the controller running. A line counts the shots done; the
summary names the worker and host that rendered each shot. Ctrl-C stops the batch,
its hosts with it, and says how many shots were written (exit status 130).
"""

import argparse
import signal
import sys

import distributed
import nkpipe
from nkpipe import fleet

SHOT = """import nkhost
nkhost.load_scene()
nkhost.set_frame_phase({start})
nkhost.start_controller()
"""


def shots(count, frames, size):
    return [
        fleet.Job(SHOT.format(start=40 * index), frames=frames, size=size, name=f"shot{index:02d}")
        for index in range(count)
    ]


def frame_size(text):
    width, x, height = text.partition("x")
    if not (x and width.isdigit() and height.isdigit() and int(width) > 0 and int(height) > 0):
        raise argparse.ArgumentTypeError(f"{text!r} is not WIDTHxHEIGHT, two whole numbers above 0")
    return int(width), int(height)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, default=3, help="worker processes of a LocalCluster (default 3)")
    where.add_argument("--scheduler", help="the address of a running cluster's scheduler")
    parser.add_argument("--out", required=True, help="the directory for the PNG files")
    parser.add_argument("--shots", type=int, default=12, help="shots to render (default 12)")
    parser.add_argument("--frames", type=int, default=5, help="frames per shot (default 5)")
    parser.add_argument("--size", type=frame_size, default="640x360", help="frame size WIDTHxHEIGHT (default 640x360)")
    parser.add_argument(
        "--pipe-base",
        default=nkpipe.DEFAULT_PIPE_BASE,
        help=f"the base name of the hosts' pipes (default {nkpipe.DEFAULT_PIPE_BASE})",
    )
    arguments = parser.parse_args()

    cluster = client = None
    futures = []
    try:
        if arguments.scheduler:
            client = distributed.Client(arguments.scheduler)
        else:
            # Ctrl-C in a terminal reaches every process of its group: the worker
            # processes inherit the ignoring, so that this one alone ends the batch.
            default = signal.signal(signal.SIGINT, signal.SIG_IGN)
            try:
                cluster = distributed.LocalCluster(n_workers=arguments.workers, threads_per_worker=1, processes=True)
            finally:
                signal.signal(signal.SIGINT, default)
            client = distributed.Client(cluster)
        client.register_worker_plugin(fleet.HostPlugin(pipe_base=arguments.pipe_base))
        futures = fleet.render_jobs(client, shots(arguments.shots, arguments.frames, arguments.size), arguments.out)
        for done, _ in enumerate(distributed.as_completed(futures), 1):
            print(f"\r{done} of {len(futures)} shots done", end="", flush=True)
        print()
        return summary(futures)
    except KeyboardInterrupt:
        # Ctrl-C: what was written stays, the rest is given up, and closing the
        # cluster below stops its hosts.
        written = sum(future.status == "finished" for future in futures)
        if client is not None:
            client.cancel(futures)
        print(f"\ninterrupted: {written} of {len(futures)} shots written to {arguments.out}", file=sys.stderr)
        return 130
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()


def summary(futures):
    """Prints a line per shot; 1 when any failed, else 0."""
    failed = 0
    for future in futures:
        if future.status == "error":
            failed += 1
            print(f"failed: {future.exception()}", file=sys.stderr)
            continue
        result = future.result()
        seconds = result.finished - result.started
        print(
            f"{result.job.name}: {len(result.files)} frames on {result.worker}, host {result.host_pid}, "
            f"{seconds * 1e3:.0f} ms, first file {result.files[0]}"
        )
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Frames per second of render jobs over 1, 2, 4 and 8 hosts, on Dask and driven directly.

For each worker count N, starts a LocalCluster of N worker processes with a host each
(nkpipe.fleet.HostPlugin) and, in this process, N more hosts of the same kind that N
threads drive with the same code (HostPlugin.render) but no Dask, each thread taking
the next job when it is free. Rounds alternate between four ways of running the same
jobs: Dask with the results left on the workers, Dask with every result gathered
to this process, Dask with the frames written as PNG files by the workers (the
results, naming the files, gathered), and the direct threads. Prints the median aggregate frames per
second at 1920x1080, then the time per job for jobs of one 1x1 frame, which leaves
what Dask adds per job.

    PYTHONPATH=build/python /usr/bin/python3 python/bench_fleet.py [--workers 1,2,4,8]
        [--jobs 48] [--frames 10] [--small-jobs 200] [--rounds 3] [--worker-saturation S]

nkhost is the one of the build tree the imported nkpipe package lies in, unless
NK_HOST or --host names another.
"""

import argparse
import os
import pathlib
import queue
import statistics
import tempfile
import threading
import time
import types

import dask
import distributed
import nkpipe
from nkpipe import fleet

WIDTH, HEIGHT = 1920, 1080


def jobs_of(count, frames, size):
    """Jobs with a running controller, each from a phase of its own."""
    script = "import nkhost\nnkhost.set_frame_phase({})\nnkhost.start_controller()\n"
    return [fleet.Job(script.format(index * frames), frames=frames, size=size) for index in range(count)]


def dask_round(client, jobs, gather, directory=None):
    """Seconds for the jobs on the cluster, their frames written as PNG files in
    `directory` if given; each result is let go once it is done."""
    start = time.perf_counter()
    for future in distributed.as_completed(fleet.render_jobs(client, jobs, directory)):
        if gather:
            result = future.result()
            assert len(result.frames if directory is None else result.files) == jobs[0].frames
    return time.perf_counter() - start


def direct_round(plugins, jobs):
    """Seconds for the jobs over the in-process hosts, one thread per host."""
    waiting = queue.SimpleQueue()
    for job in jobs:
        waiting.put(job)
    failures = []

    def drive(plugin):
        try:
            while True:
                try:
                    job = waiting.get_nowait()
                except queue.Empty:
                    return
                plugin.render(job, None, "direct")
        except BaseException as error:
            failures.append(error)

    threads = [threading.Thread(target=drive, args=(plugin,)) for plugin in plugins]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]
    return time.perf_counter() - start


def measure(workers, arguments, base):
    plugin = fleet.HostPlugin(pipe_base=base, timeout=60.0)
    direct = [fleet.HostPlugin(pipe_base=base, timeout=60.0) for _ in range(workers)]
    with distributed.LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        client.register_worker_plugin(plugin)
        for index, host in enumerate(direct):
            host.setup(types.SimpleNamespace(address=f"direct-{index}"))
        try:
            large = jobs_of(arguments.jobs, arguments.frames, (WIDTH, HEIGHT))
            small = jobs_of(arguments.small_jobs, 1, (1, 1))
            # Every host has drawn a large frame once before the rounds.
            dask_round(client, jobs_of(2 * workers, 1, (WIDTH, HEIGHT)), gather=False)
            direct_round(direct, jobs_of(2 * workers, 1, (WIDTH, HEIGHT)))
            times = {"dask": [], "gathered": [], "png": [], "direct": [], "dask small": [], "direct small": []}
            for index in range(arguments.rounds):
                order = ["dask", "gathered", "png", "direct"]
                for way in order[index % 4 :] + order[: index % 4]:
                    if way == "direct":
                        times[way].append(direct_round(direct, large))
                    elif way == "png":
                        with tempfile.TemporaryDirectory(prefix="bench_fleet") as directory:
                            times[way].append(dask_round(client, large, gather=True, directory=directory))
                    else:
                        times[way].append(dask_round(client, large, gather=way == "gathered"))
                small_order = ["dask small", "direct small"][:: 1 if index % 2 == 0 else -1]
                for way in small_order:
                    if way == "direct small":
                        times[way].append(direct_round(direct, small))
                    else:
                        times[way].append(dask_round(client, small, gather=False))
        finally:
            for host in direct:
                host.teardown(None)
    return {way: statistics.median(seconds) for way, seconds in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", default="1,2,4,8", help="worker counts (default 1,2,4,8)")
    parser.add_argument("--jobs", type=int, default=48, help="1080p jobs per round (default 48)")
    parser.add_argument("--frames", type=int, default=10, help="frames per 1080p job (default 10)")
    parser.add_argument("--small-jobs", type=int, default=200, help="jobs of one 1x1 frame per round (default 200)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each way (default 3)")
    parser.add_argument("--host", help="the nkhost to start")
    parser.add_argument(
        "--worker-saturation",
        type=float,
        help="the scheduler's distributed.scheduler.worker-saturation (Dask's default queues jobs on the "
        "scheduler until a worker is free; inf sends them to the workers at once)",
    )
    arguments = parser.parse_args()
    if arguments.worker_saturation is not None:
        dask.config.set({"distributed.scheduler.worker-saturation": arguments.worker_saturation})
    built = pathlib.Path(nkpipe.__file__).resolve().parents[2] / "host/app/nkhost"
    host = arguments.host or os.environ.get("NK_HOST") or (str(built) if built.is_file() else None)
    if host:
        # The workers inherit it.
        os.environ["NK_HOST"] = host
    counts = [int(count) for count in arguments.workers.split(",")]

    saturation = dask.config.get("distributed.scheduler.worker-saturation")
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f}; worker-saturation {saturation}")
    print(f"host {os.environ.get('NK_HOST', 'nkhost on PATH')}")
    figures = {count: measure(count, arguments, f"benchfleet{os.getpid()}_{count}") for count in counts}

    frames = arguments.jobs * arguments.frames
    print(f"\n{WIDTH}x{HEIGHT}: {arguments.jobs} jobs of {arguments.frames} frames, median of {arguments.rounds} rounds")
    print("workers | direct frames/s | Dask frames/s | Dask, gathered | Dask, PNG files | Dask / direct | Dask x 1 worker")
    first = figures[counts[0]]["dask"]
    for count in counts:
        row = figures[count]
        print(
            f"{count:7d} | {frames / row['direct']:15.0f} | {frames / row['dask']:13.0f} | {frames / row['gathered']:14.0f} |"
            f" {frames / row['png']:15.0f} | {row['direct'] / row['dask']:13.2f} | {first / row['dask']:15.2f}"
        )
    print(f"\njobs of one 1x1 frame: {arguments.small_jobs} per round; time per job = round / jobs x workers")
    print("workers | direct ms/job | Dask ms/job | Dask adds ms/job")
    for count in counts:
        row = figures[count]
        direct_ms = row["direct small"] * 1e3 * count / arguments.small_jobs
        dask_ms = row["dask small"] * 1e3 * count / arguments.small_jobs
        print(f"{count:7d} | {direct_ms:13.2f} | {dask_ms:11.2f} | {dask_ms - direct_ms:16.2f}")


if __name__ == "__main__":
    main()

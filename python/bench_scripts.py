#!/usr/bin/python3
"""What a checked script costs beside a plain one, per round trip, against one nkhost.

Rows, each a median over rounds of N calls: has_scene() (a small request and reply),
a plain run_python('pass') followed by has_scene() (the script's run, with a reply to
wait for), run_python('pass', check=True) (the checked prologue, its memory file and
its report), and a checked script that prints 1000 characters and leaves a list of
100 numbers in `result` (capture and relay of output and result).

    PYTHONPATH=build/python /usr/bin/python3 python/bench_scripts.py [--calls N] [--rounds R]

nkhost is taken from the build tree the imported nkpipe package lies in, unless
--host (or NK_HOST) names it.
"""

import argparse
import os
import statistics

import nkpipe
from bench_support import built_program, per_call, start_host

OUTPUT_SCRIPT = "print('x' * 1000)\nresult = list(range(100))\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=200, help="calls per round (200)")
    parser.add_argument("--rounds", type=int, default=7, help="rounds per row (7)")
    parser.add_argument("--host", default=None, help="the nkhost to start")
    options = parser.parse_args()
    host, pipe = start_host(options.host or built_program("NK_HOST", "host/app/nkhost", "nkhost"))
    try:
        with nkpipe.Peer(pipe, timeout=30.0) as peer:
            rows = {
                "has_scene()": peer.has_scene,
                "run_python('pass') + has_scene()": lambda: (peer.run_python("pass"), peer.has_scene()),
                "run_python('pass', check=True)": lambda: peer.run_python("pass", check=True),
                "checked, 1000 characters printed, a list as result": lambda: peer.run_python(OUTPUT_SCRIPT, check=True),
            }
            assert peer.run_python(OUTPUT_SCRIPT, check=True).result == list(range(100))
            times = {label: [] for label in rows}
            for _ in range(options.rounds):
                for label, action in rows.items():
                    times[label].append(per_call(options.calls, action))
        print(f"checked scripts against nkhost, {options.calls} calls a round, median of {options.rounds} rounds, "
              f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
        baseline = statistics.median(times["has_scene()"])
        for label, measured in times.items():
            median = statistics.median(measured)
            print(f"  {label:55s} {median * 1e6:9.1f} us  {median / baseline:5.2f}x has_scene()")
    finally:
        host.terminate()
        host.wait()


if __name__ == "__main__":
    main()

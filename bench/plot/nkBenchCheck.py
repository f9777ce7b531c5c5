#!/usr/bin/python3
"""Says whether a benchmark run met its goals (nkCompareBench --json FILE).

    nkBenchCheck.py RUN.json [GOALS.json ...]

RUN.json is the comparison's document; each GOALS.json the goals a component's own
benchmark wrote of itself ({"goals": [...]}, nkPipeMessage-bench --goals_out). Prints
each missed goal with its run and figure on standard error. Exit status 0 when every
goal of every document was met, 1 when one was missed or a document cannot be read;
documents that measured no goal say so and pass.
"""

import json
import sys


def main(arguments):
    if not arguments:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    goals = []
    for path in arguments:
        try:
            with open(path, encoding="utf-8") as file:
                goals += list(json.load(file)["goals"])
        except (OSError, ValueError, KeyError, TypeError) as error:
            print(f"nkBenchCheck: cannot read the goals of {path}: {error!r}", file=sys.stderr)
            return 1
    if not goals:
        print("nkBenchCheck: the run measured no goal", file=sys.stderr)
        return 0
    missed = [goal for goal in goals if not goal["met"]]
    for goal in missed:
        print(f"nkBenchCheck: missed in run {goal.get('run', 1)}: {goal['goal']} (measured {goal['shown']})",
              file=sys.stderr)
    runs = len({goal.get("run", 1) for goal in goals})
    print(f"nkBenchCheck: {len(goals) - len(missed)} of {len(goals)} goals met over {runs} run(s)", file=sys.stderr)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""scripts/bench --check: a run's goals read from its JSON document, its exit status."""

import json
import os
import subprocess
import sys

import pytest

CHECK = os.environ["NK_BENCH_CHECK"]


def goal(name, measured, limit, run=1):
    return {"goal": name, "measured": measured, "limit": limit, "shown": f"{measured:.2f}x", "met": measured <= limit,
            "run": run}


def check(tmp_path, text):
    path = tmp_path / "run.json"
    path.write_text(text, encoding="utf-8")
    return subprocess.run([sys.executable, CHECK, str(path)], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("goals, status, said", [
    ([goal("queue path <= 1.10x raw", 1.04, 1.10), goal("p99 <= 2x quiet", 1.7, 2.0)], 0, ["2 of 2 goals met over 1 run"]),
    ([goal("queue path <= 1.10x raw", 1.04, 1.10), goal("queue path <= 1.10x raw", 1.16, 1.10, run=2)], 1,
     ["missed in run 2: queue path <= 1.10x raw (measured 1.16x)", "1 of 2 goals met over 2 run"]),
    ([], 0, ["the run measured no goal"]),
])
def test_exit_status_says_whether_every_goal_of_every_run_was_met(tmp_path, goals, status, said):
    result = check(tmp_path, json.dumps({"context": {}, "benchmarks": [], "goals": goals}))
    assert result.returncode == status, result.stderr
    for words in said:
        assert words in result.stderr
    assert ("missed in run" in result.stderr) == (status == 1)


@pytest.mark.parametrize("text", ["{not json", json.dumps({"benchmarks": []}), json.dumps([1, 2])])
def test_a_document_without_readable_goals_fails_the_check(tmp_path, text):
    result = check(tmp_path, text)
    assert result.returncode == 1
    assert "cannot read the goals of" in result.stderr

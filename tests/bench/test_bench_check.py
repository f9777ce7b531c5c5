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


def check(tmp_path, text, *own_goals):
    paths = []
    for number, document in enumerate((text,) + own_goals):
        paths.append(tmp_path / f"goals-{number}.json")
        paths[-1].write_text(document, encoding="utf-8")
    return subprocess.run([sys.executable, CHECK, *map(str, paths)], capture_output=True, text=True, timeout=60)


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


CODEC_GOAL = "codec program: encode + decode <= 2.5x memcpy"


@pytest.mark.parametrize("codec, status, said", [
    (goal(CODEC_GOAL, 1.9, 2.5), 0, ["2 of 2 goals met"]),
    (goal(CODEC_GOAL, 2.7, 2.5), 1, [f"missed in run 1: {CODEC_GOAL} (measured 2.70x)", "1 of 2 goals met"]),
])
def test_a_component_programs_own_goal_counts_beside_the_runs(tmp_path, codec, status, said):
    run = json.dumps({"context": {}, "benchmarks": [], "goals": [goal("queue path <= 1.10x raw", 1.04, 1.10)]})
    result = check(tmp_path, run, json.dumps({"goals": [codec]}))
    assert result.returncode == status, result.stderr
    for words in said:
        assert words in result.stderr


def test_a_component_program_that_wrote_no_goals_fails_the_check(tmp_path):
    run = tmp_path / "run.json"
    run.write_text(json.dumps({"context": {}, "benchmarks": [], "goals": [goal("queue path <= 1.10x raw", 1.04, 1.10)]}),
                   encoding="utf-8")
    missing = tmp_path / "never-written.json"
    result = subprocess.run([sys.executable, CHECK, str(run), str(missing)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert f"cannot read the goals of {missing}" in result.stderr


def test_the_codec_program_writes_its_goal_for_the_check(tmp_path):
    goals = tmp_path / "codec-goals.json"
    subprocess.run([os.environ["NK_CODEC_BENCH"], "--benchmark_min_time=0.01", f"--goals_out={goals}"],
                   check=True, capture_output=True, timeout=120)
    written = json.loads(goals.read_text(encoding="utf-8"))["goals"]
    assert [entry["goal"] for entry in written] == [CODEC_GOAL]
    assert written[0]["met"] == (written[0]["measured"] <= 2.5)
    result = subprocess.run([sys.executable, CHECK, str(goals)], capture_output=True, text=True, timeout=60)
    assert result.returncode == (0 if written[0]["met"] else 1), result.stderr

"""A quick comparison run's JSON document, and the PNG plots drawn from it."""

import importlib.util
import json
import os
import struct
import subprocess
import sys

import matplotlib.image
import numpy
import pytest

COMPARE_BENCH = os.environ["NK_COMPARE_BENCH"]
PLOT = os.environ["NK_BENCH_PLOT"]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
FRAME_SIZES = {(1280, 720), (1920, 1080), (3840, 2160)}


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    path = tmp_path_factory.mktemp("run") / "bench.json"
    subprocess.run([COMPARE_BENCH, "--quick", "--only", "frame,small", "--json", str(path)], check=True,
                   stdout=subprocess.DEVNULL, timeout=240)
    with open(path, encoding="utf-8") as file:
        return json.load(file)


def plot(document, directory):
    source = directory / "run.json"
    source.write_text(json.dumps(document), encoding="utf-8")
    return subprocess.run([sys.executable, PLOT, str(source), str(directory / "plots")], capture_output=True,
                          text=True, timeout=120)


def png_size(path):
    with open(path, "rb") as file:
        head = file.read(24)
    assert head[:8] == PNG_SIGNATURE, f"{path} is not a PNG"
    assert head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def test_every_frame_row_is_in_the_document_at_every_size(run):
    frame = [entry for entry in run["benchmarks"] if entry["topic"] == "frame"]
    rows = {entry["row"] for entry in frame}
    assert {"memcpy of the frame (floor)", "Unix socket, request + reply",
            "module: renderImage -> update -> peer holds it"} <= rows
    for row in rows:
        sizes = {(entry["width"], entry["height"]) for entry in frame if entry["row"] == row}
        assert sizes == FRAME_SIZES, row
    for entry in frame:
        assert entry["pixels"] == entry["width"] * entry["height"]
        assert entry["time_unit"] == "ns"
        assert len(entry["round_times"]) == entry["repetitions"] == 9
        assert 0 < entry["first_quartile"] <= entry["real_time"] <= entry["third_quartile"]
        assert sorted(entry["round_times"])[4] == entry["real_time"]
    small = [entry for entry in run["benchmarks"] if entry["topic"] == "small"]
    assert "module: hasScene -> update -> reply (peer client)" in {entry["row"] for entry in small}
    goals = {goal["goal"]: goal for goal in run["goals"]}
    assert goals["small request <= 1.25x raw queue ping-pong"]["met"] == (
        goals["small request <= 1.25x raw queue ping-pong"]["measured"] <= 1.25)


@pytest.mark.parametrize("topics, goals, files", [
    ({"frame", "small"}, True, {"frame-time.png", "small-requests.png", "goals.png"}),
    ({"frame"}, False, {"frame-time.png"}),
    ({"small"}, False, {"small-requests.png"}),
    (set(), True, {"goals.png"}),
])
def test_plots_are_readable_pngs_of_the_topics_present(run, tmp_path, topics, goals, files):
    document = dict(run, benchmarks=[entry for entry in run["benchmarks"] if entry["topic"] in topics],
                    goals=run["goals"] if goals else [])
    result = plot(document, tmp_path)
    assert result.returncode == 0, result.stderr
    written = set(os.listdir(tmp_path / "plots"))
    assert written == files
    assert sorted(result.stdout.split()) == sorted(str(tmp_path / "plots" / name) for name in files)
    for name in files:
        path = tmp_path / "plots" / name
        width, height = png_size(path)
        assert 600 <= width <= 2000 and 300 <= height <= 1500, (name, width, height)
        assert 10_000 <= os.path.getsize(path) <= 2_000_000, name
        pixels = matplotlib.image.imread(path)[:, :, :3]
        ink = numpy.any(pixels < 0.9, axis=2).mean()
        colours = len(numpy.unique((pixels * 255).astype(numpy.uint8).reshape(-1, 3), axis=0))
        assert 0.01 < ink < 0.6 and colours > 20, (name, ink, colours)


def test_a_document_without_such_rows_or_goals_is_refused(run, tmp_path):
    result = plot(dict(run, benchmarks=[], goals=[]), tmp_path)
    assert result.returncode == 1
    assert "holds no frame or small-request rows and no goals" in result.stderr
    assert not os.listdir(tmp_path / "plots")


def plot_module():
    spec = importlib.util.spec_from_file_location("nkBenchPlot", PLOT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_frame_rows_part_into_wholes_and_the_module_paths_parts_each_a_colour_of_its_own(run):
    plotting = plot_module()
    rows = plotting.rows_of(run, "frame")
    wholes, parts = plotting.split_parts(rows)
    assert set(parts) == {"of which request -> imageInfo (host captures)", "of which imageInfo -> last byte (transfer)"}
    assert "module: renderImage -> update -> peer holds it" in wholes
    assert "the same pattern, filled a word per pixel" in wholes
    assert len(wholes) + len(parts) == len(rows)
    colours = plotting.distinct_colours(len(rows))
    assert len(set(colours)) == len(rows)


def test_goal_lines_stand_at_the_limit_times_the_fastest_raw_queue_row(run):
    plotting = plot_module()
    small = [entries[0] for entries in plotting.rows_of(run, "small").values()]
    goal = plotting.raw_queue_goal(run["goals"], "small request")
    assert goal["limit"] == 1.25
    raw = [plotting.seconds(entry, "real_time") for entry in small if entry["row"].startswith("raw message_queue")]
    assert len(raw) == 3 and plotting.fastest_raw_queue(small) == min(raw)
    assert plotting.raw_queue_goal(run["goals"], "module frame 1080p")["limit"] == 1.10
    assert plotting.raw_queue_goal(run["goals"], "module frame 8K") is None
    busy = [{"goal": "module frame 1080p beside 2 busy <= 1.3x raw queue", "limit": 1.3, "run": 1},
            {"goal": "module frame 4K / 1080p <= 4.4", "limit": 4.4, "run": 1}]
    assert plotting.raw_queue_goal(busy, "module frame 1080p")["limit"] == 1.3
    assert plotting.raw_queue_goal(busy, "module frame 4K") is None

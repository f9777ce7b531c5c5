#!/usr/bin/python3
"""Plots a benchmark run's JSON document (nkCompareBench --json FILE) as PNG files.

    nkBenchPlot.py RUN.json OUTPUT_DIR

Writes frame-time.png (every frame row's median time against the frame's pixel
count, the bars spanning the middle half of its rounds; the whole paths in one
panel, the module path's "of which" parts in another beside that path's total
drawn dashed, every row a colour of its own) when the
run has frame rows, small-requests.png (the small-request rows' time per round
trip) when it has those, and goals.png (every goal's figure of every run against
its limit) when it has goals; prints each path it writes. Exit status 1 when the
document holds none of these or cannot be read.
"""

import json
import os
import re
import sys

import matplotlib
import PIL.Image

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def seconds(entry, field):
    return entry[field] * UNIT_SECONDS[entry["time_unit"]]


def save(figure, path):
    """Saves the figure as a PNG of 256 colours, a third of the size and alike to the eye."""
    figure.savefig(path)
    plt.close(figure)
    with PIL.Image.open(path) as image:
        palette = image.convert("RGB").quantize(256)
    palette.save(path, optimize=True)


def subtitle(context):
    loads = context.get("load_avg") or []
    load = f", load average {loads[0]:.2f} at the start" if loads else ""
    return f"{context.get('date', '')}, {context.get('num_cpus', '?')} cores{load}"


def rows_of(document, topic):
    """The topic's timed rows of the first run by label, in the order it published them."""
    rows = {}
    for entry in document.get("benchmarks", []):
        if entry.get("topic") == topic and entry.get("run", 1) == 1 and "time_unit" in entry:
            rows.setdefault(entry["row"], []).append(entry)
    return rows


def distinct_colours(count):
    """`count` colours, no two alike: Matplotlib's ten, then the darker of tab20b's."""
    colours = list(plt.get_cmap("tab10").colors) + list(plt.get_cmap("tab20b").colors[::4])
    colours += list(plt.get_cmap("Dark2").colors)
    if count > len(colours):
        raise ValueError(f"{count} rows in one plot, more than the {len(colours)} colours told apart")
    return colours[:count]


def split_parts(rows):
    """The rows in two: the whole paths (a row indented as another way of the one
    above it is a whole of its own) and the module path's "of which" parts, which
    the table measures in the same requests as the module row."""
    wholes = {label.strip(): entries for label, entries in rows.items() if not label.strip().startswith("of which")}
    parts = {label.strip(): entries for label, entries in rows.items() if label.strip().startswith("of which")}
    return wholes, parts


def frame_series(entries):
    """Pixel counts, median milliseconds and the bars' reach below and above them."""
    entries = sorted(entries, key=lambda entry: entry["pixels"])
    pixels = [entry["pixels"] for entry in entries]
    median = [seconds(entry, "real_time") * 1e3 for entry in entries]
    below = [m - seconds(entry, "first_quartile") * 1e3 for m, entry in zip(median, entries)]
    above = [seconds(entry, "third_quartile") * 1e3 - m for m, entry in zip(median, entries)]
    return pixels, median, [below, above]


def plot_frame_rows(axes, rows, colours, markers, whole=None):
    """The rows on one panel; `whole` (label, entries), when given, drawn thin and
    dashed in black behind them as the total they are parts of."""
    if whole is not None:
        pixels, median, _ = frame_series(whole[1])
        axes.plot(pixels, median, color="black", linestyle="--", linewidth=1.0, label=f"the whole: {whole[0]}")
    for (label, entries), colour, marker in zip(rows.items(), colours, markers):
        pixels, median, bars = frame_series(entries)
        axes.errorbar(pixels, median, yerr=bars, label=label, color=colour, marker=marker, markersize=5,
                      capsize=3, linewidth=1.6)
    axes.set_xscale("log")
    axes.set_yscale("log")
    sizes = sorted({(entry["pixels"], entry["width"], entry["height"]) for group in rows.values() for entry in group})
    axes.set_xticks([pixels for pixels, _, _ in sizes])
    axes.set_xticklabels([f"{int(w)}x{int(h)}\n{pixels / 1e6:.2f} Mpx" for pixels, w, h in sizes])
    axes.minorticks_off()
    axes.set_xlabel("frame size (pixels, 4 bytes each; log scale)")
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(fontsize=7.5, loc="upper center", bbox_to_anchor=(0.5, -0.16), borderaxespad=0, ncol=1)


def raw_queue_goal(goals, subject):
    """The first run's goal "<subject> [beside N busy] <= Nx raw queue ...", which
    holds a row against the fastest raw queue row of its table; None when there is none."""
    for goal in goals:
        name = goal["goal"]
        if goal.get("run", 1) == 1 and name.startswith(subject + " ") and " <= " in name and "raw queue" in name:
            return goal
    return None


def fastest_raw_queue(entries):
    """The least median, in seconds, of the raw queue rows among `entries`."""
    raw = [seconds(entry, "real_time") for entry in entries if entry["row"].startswith("raw message_queue")]
    return min(raw) if raw else None


def plot_frame_goals(axes, rows, goals):
    """A mark at each frame size where its goal puts the module row: the goal's
    limit times the fastest raw queue row of that size."""
    by_table = {}
    for entries in rows.values():
        for entry in entries:
            by_table.setdefault(entry["table"], []).append(entry)
    marks = []
    for table, entries in by_table.items():
        size = re.search(r"\((\w+)\)", table)
        goal = raw_queue_goal(goals, f"module frame {size.group(1)}") if size else None
        ceiling = fastest_raw_queue(entries)
        if goal and ceiling:
            marks.append((entries[0]["pixels"], goal["limit"] * ceiling * 1e3, goal["limit"]))
    if marks:
        pixels, limits, factors = zip(*sorted(marks))
        shown = "/".join(sorted({f"{factor:g}" for factor in factors}))
        axes.plot(pixels, limits, linestyle="none", marker="_", markersize=22, markeredgewidth=2.5, color="black",
                  label=f"goal of the module row: {shown}x the fastest raw queue row's median at its size")


def plot_frames(rows, context, path, goals):
    wholes, parts = split_parts(rows)
    module = next(((label, entries) for label, entries in wholes.items() if label.startswith("module:")), None)
    panels = [(wholes, "Whole paths", None)]
    if parts:
        panels.append((parts, "The module path's parts, apart from the totals", module))
    colours = distinct_colours(len(rows))
    markers = "osD^vPX*hp<>8dH"
    figure, all_axes = plt.subplots(1, len(panels), figsize=(8 * len(panels), 9), dpi=100, sharey=True, squeeze=False)
    used = 0
    for axes, (panel_rows, title, whole) in zip(all_axes[0], panels):
        count = len(panel_rows)
        if whole is None:
            plot_frame_goals(axes, rows, goals)
        plot_frame_rows(axes, panel_rows, colours[used:used + count], markers[used:used + count], whole)
        axes.set_title(title, fontsize=10)
        used += count
    all_axes[0][0].set_ylabel("time per frame, request to last byte (ms; log scale)")
    figure.suptitle(f"Frame time against pixel count: median, bars the middle half\n{subtitle(context)}", fontsize=11)
    figure.tight_layout()
    save(figure, path)


def plot_small_requests(rows, context, path, goals):
    first_table = next(iter(rows.values()))[0]["table"]
    labels = [label for label, entries in rows.items() if entries[0]["table"] == first_table]
    entries = [rows[label][0] for label in labels]
    median = [seconds(entry, "real_time") * 1e6 for entry in entries]
    below = [m - seconds(entry, "first_quartile") * 1e6 for m, entry in zip(median, entries)]
    above = [seconds(entry, "third_quartile") * 1e6 - m for m, entry in zip(median, entries)]
    figure, axes = plt.subplots(figsize=(10, 1.6 + 0.55 * len(labels)), dpi=100)
    positions = range(len(labels))
    axes.barh(positions, median, xerr=[below, above], capsize=4, color="tab:blue", alpha=0.8)
    for position, value, spread in zip(positions, median, above):
        axes.text(value + spread, position, f"  {value:.2f} us", va="center", ha="left", fontsize=9)
    axes.set_yticks(list(positions))
    axes.set_yticklabels(labels, fontsize=9)
    axes.invert_yaxis()
    reach = max(m + a for m, a in zip(median, above))
    goal = raw_queue_goal(goals, "small request")
    ceiling = fastest_raw_queue(entries)
    if goal and ceiling:
        limit = goal["limit"] * ceiling * 1e6
        axes.axvline(limit, color="black", linestyle="--", linewidth=1.2,
                     label=f"goal of the module row: {goal['limit']:g}x the fastest raw queue row's median\n"
                           "(the goal itself is held round by round: goals.png)")
        axes.legend(fontsize=8, loc="lower right")
        reach = max(reach, limit)
    axes.set_xlim(0, reach * 1.25)
    axes.set_xlabel("time per round trip (us): median, bars the middle half")
    axes.set_title(f"Small request and reply, one 4096-byte message each way\n{subtitle(context)}", fontsize=11)
    axes.grid(True, axis="x", alpha=0.3)
    figure.tight_layout()
    save(figure, path)


def plot_goals(goals, context, path):
    """Every goal's figure of every run as a share of its limit, beside the line
    where the figure meets the limit."""
    names = list(dict.fromkeys(goal["goal"] for goal in goals))
    figure, axes = plt.subplots(figsize=(11, 1.6 + 0.5 * len(names)), dpi=100)
    for position, name in enumerate(names):
        runs = [goal for goal in goals if goal["goal"] == name]
        shares = [goal["measured"] / goal["limit"] for goal in runs]
        met = all(goal["met"] for goal in runs)
        colour = "tab:green" if met else "tab:red"
        axes.plot([min(shares), max(shares)], [position, position], color=colour, linewidth=6, alpha=0.35,
                  solid_capstyle="butt")
        axes.scatter(shares, [position] * len(shares), color=colour, zorder=3, s=30)
        shown = runs[0]["shown"] if len(runs) == 1 else f"{len(runs)} runs"
        axes.text(max(shares), position, f"  {shown}{'' if met else '  MISSED'}", va="center", ha="left", fontsize=8)
    axes.axvline(1.0, color="black", linestyle="--", linewidth=1.2)
    axes.text(1.0, 1.005, "the goal: figure = limit", transform=axes.get_xaxis_transform(), ha="center", va="bottom",
              fontsize=8)
    axes.set_yticks(list(range(len(names))))
    axes.set_yticklabels(names, fontsize=8)
    axes.invert_yaxis()
    highest = max(goal["measured"] / goal["limit"] for goal in goals)
    # Room right of the farthest dot for its figure.
    axes.set_xlim(0, max(1.2, highest) * 1.7)
    axes.set_xlabel("figure / limit, one dot per run (left of the line: met)")
    axes.set_title(f"Goals: green met in every run, red missed in one\n{subtitle(context)}", fontsize=11, pad=16)
    axes.grid(True, axis="x", alpha=0.3)
    figure.tight_layout()
    save(figure, path)


def main(arguments):
    if len(arguments) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    source, directory = arguments
    try:
        with open(source, encoding="utf-8") as file:
            document = json.load(file)
    except (OSError, ValueError) as error:
        print(f"nkBenchPlot: cannot read {source}: {error}", file=sys.stderr)
        return 1
    context = document.get("context", {})
    plots = [("frame", "frame-time.png", plot_frames), ("small", "small-requests.png", plot_small_requests)]
    os.makedirs(directory, exist_ok=True)
    written = 0
    for topic, name, plot in plots:
        rows = rows_of(document, topic)
        if not rows:
            continue
        path = os.path.join(directory, name)
        plot(rows, context, path, document.get("goals") or [])
        print(path)
        written += 1
    goals = document.get("goals") or []
    if goals:
        path = os.path.join(directory, "goals.png")
        plot_goals(goals, context, path)
        print(path)
        written += 1
    if not written:
        print(f"nkBenchPlot: {source} holds no frame or small-request rows and no goals", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""Plots a benchmark run's JSON document (nkCompareBench --json FILE) as PNG files.

    nkBenchPlot.py RUN.json OUTPUT_DIR

Writes frame-time.png (every frame row's median time against the frame's pixel
count, the bars spanning the middle half of its rounds) when the run has frame
rows, and small-requests.png (the small-request rows' time per round trip) when it
has those; prints each path it writes. Exit status 1 when the document holds
neither or cannot be read.
"""

import json
import os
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


def plot_frames(rows, context, path):
    figure, axes = plt.subplots(figsize=(13, 6.5), dpi=100)
    colours = plt.get_cmap("tab10").colors
    markers = "osD^vPX"  # with ten colours, a pair of its own for each of 70 rows
    for index, (label, entries) in enumerate(rows.items()):
        entries = sorted(entries, key=lambda entry: entry["pixels"])
        pixels = [entry["pixels"] for entry in entries]
        median = [seconds(entry, "real_time") * 1e3 for entry in entries]
        below = [m - seconds(entry, "first_quartile") * 1e3 for m, entry in zip(median, entries)]
        above = [seconds(entry, "third_quartile") * 1e3 - m for m, entry in zip(median, entries)]
        part = label.startswith(" ")  # the parts of a row are indented under it
        axes.errorbar(pixels, median, yerr=[below, above], label=label.strip(), color=colours[index % len(colours)],
                      marker=markers[index % len(markers)], markersize=5, capsize=3, linewidth=1.2 if part else 1.8,
                      linestyle="--" if part else "-")
    axes.set_xscale("log")
    axes.set_yscale("log")
    sizes = sorted({(entry["pixels"], entry["width"], entry["height"]) for group in rows.values() for entry in group})
    axes.set_xticks([pixels for pixels, _, _ in sizes])
    axes.set_xticklabels([f"{int(w)}x{int(h)}\n{pixels / 1e6:.2f} Mpx" for pixels, w, h in sizes])
    axes.minorticks_off()
    axes.set_xlabel("frame size (pixels, 4 bytes each; log scale)")
    axes.set_ylabel("time per frame, request to last byte (ms; log scale)")
    axes.set_title(f"Frame time against pixel count: median, bars the middle half\n{subtitle(context)}", fontsize=11)
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
    figure.tight_layout()
    save(figure, path)


def plot_small_requests(rows, context, path):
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
    axes.set_xlim(0, max(m + a for m, a in zip(median, above)) * 1.25)
    axes.set_xlabel("time per round trip (us): median, bars the middle half")
    axes.set_title(f"Small request and reply, one 4096-byte message each way\n{subtitle(context)}", fontsize=11)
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
        plot(rows, context, path)
        print(path)
        written += 1
    if not written:
        print(f"nkBenchPlot: {source} holds no frame or small-request rows", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

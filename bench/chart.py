#!/usr/bin/python3
"""Draws the benchmark's chart, bench/results.png, from its results: compressed
MB/s per class of page for the module (records, rows) and libtiff (runs,
rows), medians, with the ratios under each class.

    bench/chart.py build-bench/bench-results.json [bench/results.png]

run_bench.py calls it after each run; this draws again from a run's JSON.
Needs matplotlib (Debian: python3-matplotlib, for /usr/bin/python3).
"""
import json
import os
import sys

try:
    import matplotlib
except ImportError:
    print("matplotlib is missing (Debian: python3-matplotlib, for /usr/bin/python3)", file=sys.stderr)
    sys.exit(77)

matplotlib.use("Agg")  # no display: a file only
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import MAIN_CLASSES, mbs, medians  # noqa: E402

ORDER = ["records", "libtiff_runs", "rows", "libtiff_rows"]
LABELS = {"records": "records (module)", "libtiff_runs": "libtiff runs", "rows": "rows (module + fill)",
          "libtiff_rows": "libtiff rows"}
COLOURS = {"records": "#1f5fa8", "libtiff_runs": "#e39b8f", "rows": "#6aa3e0", "libtiff_rows": "#c0504d"}
NAMES = {"text300": "text, 300 dpi", "text600": "text, 600 dpi", "dither": "dithered", "noise": "noise"}


def draw(results, path):
    table = medians(results)
    complete = [c for (v, c) in table if v == "records" and all((w, c) in table for w in ORDER)]
    # The benchmark's own classes; a run on other files (the test's tiny
    # file) charts what it has.
    classes = [c for c in MAIN_CLASSES if c in complete] or sorted(set(c for c in complete if not c.startswith("scale_")))
    if not classes:
        sys.exit("the results hold no class with all four variants")
    figure, axes = plt.subplots(figsize=(8, 4.5), dpi=100)
    width = 0.2
    for j, variant in enumerate(ORDER):
        values = [mbs(table[(variant, c)]) for c in classes]
        xs = [i + (j - 1.5) * width for i in range(len(classes))]
        bars = axes.bar(xs, values, width * 0.92, label=LABELS[variant], color=COLOURS[variant])
        axes.bar_label(bars, fmt="%.0f", fontsize=8, padding=2)
    ticks = []
    for c in classes:
        ratios = (mbs(table[("records", c)]) / mbs(table[("libtiff_runs", c)]),
                  mbs(table[("rows", c)]) / mbs(table[("libtiff_rows", c)]))
        ticks.append(f"{NAMES.get(c, c)}\n{ratios[0]:.2f}x / {ratios[1]:.2f}x")
    axes.set_xticks(range(len(classes)), ticks, fontsize=9)
    axes.set_ylabel("compressed MB/s (median)")
    repetitions = next((e.get("repetitions") for e in results["benchmarks"] if e.get("repetitions")), "")
    axes.set_title(f"Group 4 decoding, one core, median of {repetitions} repetitions ({results['context']['date'][:10]})",
                   fontsize=11)
    axes.set_axisbelow(True)
    axes.grid(axis="y", color="#ddd")
    axes.spines[["top", "right"]].set_visible(False)
    axes.legend(fontsize=8, ncol=2, frameon=False, loc="upper left")
    figure.text(0.99, 0.01, "under each class: records / libtiff runs, rows / libtiff rows", ha="right",
                fontsize=8, color="#555")
    figure.tight_layout(rect=(0, 0.03, 1, 1))
    figure.savefig(path, metadata={"Software": None})  # no matplotlib version in the file: it changes with runs alone
    plt.close(figure)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[2] if len(sys.argv) == 3 else os.path.join(here, "results.png")
    with open(sys.argv[1]) as f:
        draw(json.load(f), path)
    print(f"chart: {path}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""PNG size and time per page class: `kestra decode` at each --png-level asked
for, against GraphicsMagick, ImageMagick and `pdfimages -png` on the same
pages.

    bench/png_sizes.py --build-dir build [--levels fast,6] [--runs 5]

Classes (made as bench/run_bench.py makes its corpus, libtiff encoding them):
  text300   the 300 dpi text pages, repeated to 100 pages
  text600   the two densest of them at 600 dpi, repeated to 20 pages
  dither    the three dithered gradients, repeated to 99 pages
Each class is one G4 TIFF and, through img2pdf (which keeps the G4 data), one
PDF for pdfimages. Every tool runs pinned to one core (--cpu), the runs
alternated; the table gives the median time and the total size of the PNGs
(standard error: also the median CPU time, which other work on the machine
sways less).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench  # noqa: E402

CLASSES = {"text300": 100, "text600": 20, "dither": 99}


def make_classes(build, folder):
    corpus_tool = os.path.join(build, "bench", "kestra_bench_corpus")
    made = {}
    with tempfile.TemporaryDirectory() as work:
        pages = run_bench.text_pages(work)
        w, h = run_bench.LETTER
        if pages:
            text300 = [p[1] for p in pages]
            text600 = [run_bench.render(p[2], p[3], 600, os.path.join(work, f"dense{i}-600"))
                       for i, p in enumerate(pages[:2])]
        else:
            text300 = [f"text:{w}:{h}:{seed}" for seed in range(1, 11)]
            text600 = [f"text:{2 * w}:{2 * h}:{seed}" for seed in range(1, 3)]
        sources = {"text300": (text300, 300), "text600": (text600, 600),
                   "dither": ([f"dither:{w}:{h}:{k}" for k in ("across", "down", "radial")], 300)}
        for name, (pages_of, dpi) in sources.items():
            count = CLASSES[name]
            listed = [pages_of[i % len(pages_of)] for i in range(count)]
            tif = os.path.join(folder, name + ".tif")
            run_bench.run([corpus_tool, tif, "--dpi", str(dpi)] + listed)
            pdf = os.path.join(folder, name + ".pdf")
            run_bench.run(["img2pdf", tif, "-o", pdf])
            made[name] = (tif, pdf, count)
    return made


def commands(kestra, levels, tif, pdf, out, count, before=None):
    """name -> command writing the PNGs of one class into `out`."""
    found = {}
    for level in levels:
        found[f"kestra {level}"] = [kestra, "decode", "-q", "-f", "--png-level", level, "--out-dir", out, tif]
        if before and level == levels[0]:
            found[f"kestra before {level}"] = [before, "decode", "-q", "-f", "--png-level", level, "--out-dir", out, tif]
    if shutil.which("gm"):
        found["GraphicsMagick"] = ["gm", "convert", tif, "+adjoin", os.path.join(out, "gm-%03d.png")]
    if os.path.exists("/usr/bin/convert"):
        # One page a run: the whole file at once exceeds Debian's resource
        # policy for ImageMagick's pixel cache.
        found["ImageMagick"] = ["sh", "-c", f'for i in $(seq 0 {count - 1}); do /usr/bin/convert "$0[$i]" "$1/im-$i.png"'
                                " || exit 1; done", tif, out]
    if shutil.which("pdfimages"):
        found["pdfimages -png"] = ["pdfimages", "-png", pdf, os.path.join(out, "pi")]
    return found


def measure(command, out, cpu):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    start = time.perf_counter()
    child = subprocess.Popen(["taskset", "-c", str(cpu)] + command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{command[0]} failed")
    files = [f for f in os.listdir(out) if f.endswith(".png")]
    return elapsed, usage.ru_utime + usage.ru_stime, sum(os.path.getsize(os.path.join(out, f)) for f in files), len(files)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--kestra", help="the kestra binary (default BUILD_DIR/tools/kestra)")
    parser.add_argument("--work", help="folder for the classes and outputs (default BUILD_DIR/png-bench)")
    parser.add_argument("--levels", default="fast", help="--png-level values, comma-separated")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=9)
    parser.add_argument("--classes", default=",".join(CLASSES))
    parser.add_argument("--only-kestra", action="store_true", help="leave the other tools out")
    parser.add_argument("--before", help="another kestra binary to run beside it at the first level (kestra before LEVEL)")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    kestra = args.kestra or os.path.join(build, "tools", "kestra")
    work = args.work or os.path.join(build, "png-bench")
    os.makedirs(work, exist_ok=True)
    wanted = args.classes.split(",")
    if all(os.path.exists(os.path.join(work, c + ".pdf")) for c in wanted):
        made = {c: (os.path.join(work, c + ".tif"), os.path.join(work, c + ".pdf"), CLASSES[c]) for c in wanted}
    else:
        made = make_classes(build, work)
    results = {}
    for name in wanted:
        tif, pdf, count = made[name]
        out = os.path.join(work, "out")
        tools = commands(kestra, args.levels.split(","), tif, pdf, out, count, args.before)
        if args.only_kestra:
            tools = {k: v for k, v in tools.items() if k.startswith("kestra")}
        times = {t: [] for t in tools}
        cpus = {t: [] for t in tools}
        for _ in range(args.runs):
            for tool, command in tools.items():
                elapsed, cpu, size, files = measure(command, out, args.cpu)
                if files != count:
                    sys.exit(f"{tool} wrote {files} PNGs of {count} on {name}")
                times[tool].append(elapsed)
                cpus[tool].append(cpu)
                results[(name, tool)] = size
        for tool in tools:
            results[(name, tool, "time")] = statistics.median(times[tool])
            results[(name, tool, "cpu")] = statistics.median(cpus[tool])
        shutil.rmtree(out, ignore_errors=True)
        print(f"{name} (load {os.getloadavg()[0]:.1f}): " +
              ", ".join(f"{t} {results[(name, t)] / 1e6:.2f} MB {results[(name, t, 'time')]:.3f} s"
                        f" (CPU {results[(name, t, 'cpu')]:.3f} s)" for t in tools), file=sys.stderr, flush=True)
    tools = sorted({key[1] for key in results if len(key) == 2}, key=lambda t: (not t.startswith("kestra"), t))
    print("| tool | " + " | ".join(f"{c} ({CLASSES[c]} pages) size | time" for c in wanted) + " |")
    print("|---|" + "---:|---:|" * len(wanted))
    for tool in tools:
        cells = []
        for c in wanted:
            if (c, tool) in results:
                others = [results[(c, t)] for t in tools if (c, t) in results and not t.startswith("kestra")]
                smallest = min(others or [results[(c, tool)]])
                cells += [f"{results[(c, tool)] / 1e6:.2f} MB ({results[(c, tool)] / smallest:.3f})",
                          f"{results[(c, tool, 'time')]:.3f} s"]
            else:
                cells += ["", ""]
        print(f"| {tool} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()

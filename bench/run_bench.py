#!/usr/bin/env python3
"""Builds the benchmark corpus, runs kestra_bench on it in one run, and
reports: the table of medians with the ratios against libtiff, the cost as the
pages grow, the module's memory, and a chart (SVG) of MB/s per class.

    bench/run_bench.py --build-dir build-bench

The corpus is made from material on the machine and kept out of the
repository (default: BUILD_DIR/bench-corpus):
  text300   pages of the PDF documents found on the system (paper-sized
            pages only: icons that ship as PDFs are left out), rendered by
            pdftoppm -mono at 300 dpi (pages the project draws itself when
            there are none)
  text600   the densest of those pages at 600 dpi
  dither    Floyd-Steinberg dithered gradients, 300 dpi letter pages
  noise     independent random pels, half of them black
  scale_*   one text page and one dithered page tiled to 2x and 4x the
            width (w) and the height (h)
All of them are encoded by libtiff (kestra_bench_corpus), one strip a page.
Group 3 copies of text300, dither and noise (CLASS_g3 and CLASS_g3_2d) are
made from them by libtiff's tiffcp (-c g3, -c g3:2d); the library decodes
them beside libtiff's TIFFReadEncodedStrip (library_rows, libtiff_rows).
"""
import argparse
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile

VARIANTS = ["records", "rows", "libtiff_rows", "libtiff_runs", "records_fo2"]
MAIN_CLASSES = ["text300", "text600", "dither", "noise"]
LETTER = (2550, 3300)  # 8.5 x 11 inches at 300 dpi
SEARCH_ROOTS = ["/usr/share/doc", "/usr/share", "/usr/local/share", "/opt"]
# Targets: ours over libtiff, per class kind.
RECORDS_TARGET = {"text300": 2.0, "text600": 2.0, "dither": 1.5, "noise": 1.5}
ROWS_TARGET = {"text300": 2.5, "text600": 2.5, "dither": 1.7, "noise": 1.7}
# Group 3 pages: the library's rows against libtiff's, one- and two-dimensional.
G3_CLASSES = ["text300", "dither", "noise"]
G3_TARGET = 2.0


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def pdf_info(pdf):
    """(pages, width, height in points of the first page) by pdfinfo; 0s when
    it cannot read the file."""
    try:
        info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return 0, 0.0, 0.0
    pages = re.search(r"^Pages:\s+(\d+)", info, re.M)
    size = re.search(r"^Page size:\s+([\d.]+) x ([\d.]+) pts", info, re.M)
    if not pages or not size:
        return 0, 0.0, 0.0
    return int(pages.group(1)), float(size.group(1)), float(size.group(2))


def find_documents(limit=6, min_points=5 * 72):
    """PDF documents of the system whose pages are of paper size (at least
    five inches each way), with their page counts: icons and pictures that
    ship as PDFs are not text pages."""
    found = []
    for root in SEARCH_ROOTS:
        for directory, _, files in os.walk(root):
            found += [os.path.join(directory, f) for f in files if f.lower().endswith(".pdf")]
    documents = []
    for pdf in sorted(set(found)):
        pages, width, height = pdf_info(pdf)
        if pages and min(width, height) >= min_points:
            documents.append((pdf, pages))
    return documents[:limit]


def pbm_ink(path):
    """Fraction of black pels of a raw PBM (pad bits are white)."""
    with open(path, "rb") as f:
        data = f.read()
    fields = re.match(rb"P4\s+(?:#[^\n]*\n\s*)*(\d+)\s+(?:#[^\n]*\n\s*)*(\d+)\s", data)
    width, height = int(fields.group(1)), int(fields.group(2))
    raster = data[fields.end():]
    return int.from_bytes(raster, "big").bit_count() / (width * height)


def render(pdf, page, dpi, out_prefix):
    run(["pdftoppm", "-mono", "-r", str(dpi), "-f", str(page), "-l", str(page), "-singlefile",
         pdf, out_prefix])
    return out_prefix + ".pbm"


def text_pages(work, per_pdf=6, wanted=10, min_ink=0.02):
    """PBM pages rendered at 300 dpi with enough ink to be text pages, the
    densest first; and the PDF page each came from."""
    if shutil.which("pdftoppm") is None:
        log("pdftoppm not found (poppler-utils): drawing text pages instead")
        return []
    candidates = []
    for n, (pdf, pages) in enumerate(find_documents()):
        taken = 0
        for page in range(1, min(pages, 3 * per_pdf) + 1):
            if taken == per_pdf:
                break
            path = render(pdf, page, 300, os.path.join(work, f"pdf{n}-p{page}"))
            ink = pbm_ink(path)
            if ink >= min_ink:
                candidates.append((ink, path, pdf, page))
                taken += 1
            else:
                os.remove(path)
    candidates.sort(key=lambda c: -c[0])
    return candidates[:wanted]


def build_corpus(tool, corpus, work, drawn_text=False):
    os.makedirs(corpus, exist_ok=True)
    w, h = LETTER
    pages = [] if drawn_text else text_pages(work)
    sources = {}
    if pages:
        log("text pages: " + ", ".join(f"{os.path.basename(p[2])} p{p[3]} ({p[0]:.1%} ink)" for p in pages))
        sources["text300"] = ([p[1] for p in pages], 300)
        dense = [render(p[2], p[3], 600, os.path.join(work, f"dense{i}-600")) for i, p in enumerate(pages[:2])]
        sources["text600"] = (dense, 600)
        scale_text = pages[0][1]
    else:
        sources["text300"] = ([f"text:{w}:{h}:{seed}" for seed in range(1, 9)], 300)
        sources["text600"] = ([f"text:{2 * w}:{2 * h}:{seed}" for seed in range(1, 3)], 600)
        scale_text = f"text:{w}:{h}:1"
    sources["dither"] = ([f"dither:{w}:{h}:{kind}" for kind in ("across", "down", "radial")], 300)
    sources["noise"] = ([f"noise:{w}:{h}:50:1"], 300)
    for name, source in (("text", scale_text), ("dither", f"dither:{w}:{h}:radial")):
        for tile in ("1x1", "2x1", "4x1", "1x2", "1x4"):
            across, down = tile.split("x")
            sources[f"scale_{name}_w{across}h{down}"] = ([source], 300, tile)
    files = []
    for name, recipe in sources.items():
        out = os.path.join(corpus, name + ".tif")
        command = [tool, out, "--dpi", str(recipe[1])]
        if len(recipe) > 2:
            command += ["--tile", recipe[2]]
        run(command + recipe[0])
        files.append(out)
    for name in G3_CLASSES:
        for suffix, coding in (("_g3", "g3"), ("_g3_2d", "g3:2d")):
            out = os.path.join(corpus, name + suffix + ".tif")
            run(["tiffcp", "-c", coding, os.path.join(corpus, name + ".tif"), out])
            files.append(out)
    return files


def run_benchmark(bench, files, repetitions, min_time, json_out):
    command = [bench, f"--benchmark_repetitions={repetitions}", f"--benchmark_min_time={min_time}",
               "--benchmark_enable_random_interleaving=true", "--benchmark_display_aggregates_only=true",
               f"--benchmark_out={json_out}", "--benchmark_out_format=json"] + files
    log("running: " + " ".join(command))
    run(command, stdout=sys.stderr)


def medians(results):
    """{(variant, class): benchmark entry} for the median aggregates; a run
    of one repetition has none, and its one entry stands in."""
    table, single = {}, {}
    for entry in results["benchmarks"]:
        key = tuple(entry["run_name"].split("/", 1))
        if entry.get("run_type") == "aggregate" and entry.get("aggregate_name") == "median":
            table[key] = entry
        elif entry.get("run_type") == "iteration":
            single[key] = entry
    return {**single, **table}


def best(results):
    """{(variant, class): highest bytes_per_second of any repetition}."""
    table = {}
    for entry in results["benchmarks"]:
        if entry.get("run_type") == "iteration":
            key = tuple(entry["run_name"].split("/", 1))
            table[key] = max(table.get(key, 0.0), entry["bytes_per_second"])
    return table


def spread(results):
    """{(variant, class): coefficient of variation of the time}."""
    return {tuple(e["run_name"].split("/", 1)): e["cpu_time"]
            for e in results["benchmarks"] if e.get("aggregate_name") == "cv"}


def machine(results):
    context = results["context"]
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M).group(1).strip()
    except (OSError, AttributeError):
        pass
    compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()
    l2 = [c for c in context.get("caches", []) if c.get("level") == 2]
    return (f"{cpu}, {context['num_cpus']} CPUs at {context['mhz_per_cpu']} MHz"
            + (f", L2 {l2[0]['size'] // 1024} KiB" if l2 else "")
            + f"; Linux {platform.release()}; {compiler[0] if compiler else 'c++'}; "
            + context.get("libtiff", "libtiff"))


def mbs(entry):
    return entry["bytes_per_second"] / 1e6


def report(results, classes):
    table = medians(results)
    lines = []
    misses = []

    def get(variant, name):
        return table.get((variant, name))

    lines.append("| class | pages | MB | lines | changes/line | records MB/s | rows MB/s | libtiff rows MB/s "
                 "| libtiff runs MB/s | records / libtiff runs | rows / libtiff rows |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name in classes:
        entries = {v: get(v, name) for v in VARIANTS}
        if any(entries[v] is None for v in VARIANTS[:4]):
            continue
        base = entries["records"]
        r_records = mbs(entries["records"]) / mbs(entries["libtiff_runs"])
        r_rows = mbs(entries["rows"]) / mbs(entries["libtiff_rows"])
        megabytes = base["compressed_bytes"] / 1e6
        pages = base["pages"]
        lines.append(
            f"| {name} | {int(pages)} | {megabytes:.2f} | {int(base['lines'])} | {base['changes'] / base['lines']:.0f} "
            f"| {mbs(entries['records']):.1f} | {mbs(entries['rows']):.1f} | {mbs(entries['libtiff_rows']):.1f} "
            f"| {mbs(entries['libtiff_runs']):.1f} | **{r_records:.2f}x** | **{r_rows:.2f}x** |")
        if name in ROWS_TARGET:
            if r_records < RECORDS_TARGET[name]:
                misses.append(f"{name}: records / libtiff runs {r_records:.2f}x < {RECORDS_TARGET[name]}x")
            if r_rows < ROWS_TARGET[name]:
                misses.append(f"{name}: rows / libtiff rows {r_rows:.2f}x < {ROWS_TARGET[name]}x")
    fastest, cv = best(results), spread(results)
    if fastest:
        lines.append("")
        lines.append("The same ratios from each variant's fastest repetition, and the spread (coefficient of "
                     "variation) of the times:")
        lines.append("")
        lines.append("| class | records / libtiff runs | rows / libtiff rows | spread: records, rows, libtiff rows, "
                     "libtiff runs |")
        lines.append("|---|---:|---:|---|")
        for name in classes:
            if any((v, name) not in fastest for v in VARIANTS[:4]):
                continue
            spreads = ", ".join(f"{100 * cv.get((v, name), 0):.0f} %" for v in VARIANTS[:4])
            lines.append(f"| {name} | {fastest[('records', name)] / fastest[('libtiff_runs', name)]:.2f}x "
                         f"| {fastest[('rows', name)] / fastest[('libtiff_rows', name)]:.2f}x | {spreads} |")
    lines.append("")
    lines.append("| class | records lines/s | records ns/change | rows ns/change | libtiff rows ns/change "
                 "| libtiff runs ns/change |")
    lines.append("|---|---:|---:|---:|---:|---:|")
    for name in classes:
        e = {v: get(v, name) for v in VARIANTS}
        if any(e[v] is None for v in VARIANTS[:4]):
            continue
        lines.append(f"| {name} | {e['records']['lines_per_s'] / 1e6:.2f} M | {e['records']['ns_per_change']:.2f} "
                     f"| {e['rows']['ns_per_change']:.2f} | {e['libtiff_rows']['ns_per_change']:.2f} "
                     f"| {e['libtiff_runs']['ns_per_change']:.2f} |")
    return lines, misses


def g3_report(results, classes):
    """Group 3 pages: the library's rows against libtiff's TIFFReadEncodedStrip."""
    table = medians(results)
    lines = ["| class | coding | pages | MB | lines | library rows MB/s | libtiff rows MB/s | library / libtiff |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    misses = []
    for name in classes:
        ours, theirs = table.get(("library_rows", name)), table.get(("libtiff_rows", name))
        if ours is None or theirs is None or "_g3" not in name:
            continue
        ratio = mbs(ours) / mbs(theirs)
        base, coding = name.split("_g3")
        lines.append(f"| {base} | {'2-D' if coding == '_2d' else '1-D'} | {int(ours['pages'])} "
                     f"| {ours['compressed_bytes'] / 1e6:.2f} | {int(ours['lines'])} | {mbs(ours):.1f} "
                     f"| {mbs(theirs):.1f} | **{ratio:.2f}x** |")
        if ratio < G3_TARGET:
            misses.append(f"{name}: library rows / libtiff rows {ratio:.2f}x < {G3_TARGET}x")
    return lines, misses


def scale_report(results):
    table = medians(results)
    lines = ["| page | width | lines | records ns/change | relative | libtiff runs ns/change | relative "
             "| records / libtiff runs |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    flat = []
    for kind in ("text", "dither"):
        base = table.get(("records", f"scale_{kind}_w1h1"))
        base_lt = table.get(("libtiff_runs", f"scale_{kind}_w1h1"))
        if base is None or base_lt is None:
            continue
        worst = 1.0
        for tile in ("w1h1", "w2h1", "w4h1", "w1h2", "w1h4"):
            ours = table.get(("records", f"scale_{kind}_{tile}"))
            theirs = table.get(("libtiff_runs", f"scale_{kind}_{tile}"))
            if ours is None or theirs is None:
                continue
            rel = ours["ns_per_change"] / base["ns_per_change"]
            worst = max(worst, rel)
            lines.append(f"| {kind} {tile} | {int(ours['width'])} | {int(ours['lines'])} "
                         f"| {ours['ns_per_change']:.2f} | {rel:.2f} | {theirs['ns_per_change']:.2f} "
                         f"| {theirs['ns_per_change'] / base_lt['ns_per_change']:.2f} "
                         f"| {mbs(ours) / mbs(theirs):.2f}x |")
        flat.append((kind, worst))
    return lines, flat


def memory_report(results, classes):
    table = medians(results)
    lines = ["| class | widest page | HostAlloc calls per image | most held | expected | fill order 2: calls "
             "per image | fill order 2: most held | expected |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    problems = []
    for name in classes:
        ours, fo2 = table.get(("records", name)), table.get(("records_fo2", name))
        if ours is None or fo2 is None:
            continue
        lines.append(f"| {name} | {int(ours['width'])} | {ours['host_allocs']:.1f} | {int(ours['host_peak_bytes'])} "
                     f"| {int(ours['expected_peak_bytes'])} | {fo2['host_allocs']:.1f} "
                     f"| {int(fo2['host_peak_bytes'])} | {int(fo2['expected_peak_bytes'])} |")
        for label, entry in (("fill order 1", ours), ("fill order 2", fo2)):
            if int(entry["host_peak_bytes"]) != int(entry["expected_peak_bytes"]):
                problems.append(f"{name}, {label}: {int(entry['host_peak_bytes'])} bytes held, "
                                f"expected {int(entry['expected_peak_bytes'])}")
    return lines, problems


def chart(results, classes, path):
    """Grouped bars, MB/s per class for the four variants (medians)."""
    table = medians(results)
    classes = [c for c in classes if all((v, c) in table for v in VARIANTS[:4])]
    if not classes:  # a run of Group 3 classes alone: no module variants to chart
        return
    colours = {"records": "#1f5fa8", "rows": "#6aa3e0", "libtiff_rows": "#c0504d", "libtiff_runs": "#e39b8f"}
    labels = {"records": "records (module)", "rows": "rows (module + fill)", "libtiff_rows": "libtiff rows",
              "libtiff_runs": "libtiff runs"}
    order = ["records", "libtiff_runs", "rows", "libtiff_rows"]
    top = max(mbs(table[(v, c)]) for v in order for c in classes)
    step = 10 ** len(str(int(top))) / 10
    while top / step < 4:
        step /= 2
    scale_max = step * (int(top / step) + 1)
    left, right, plot_top, plot_h, group_w, bar_w = 60, 20, 40, 260, 150, 28
    width = left + right + group_w * len(classes)
    height = plot_top + plot_h + 110
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{left}" y="22" font-size="14" font-weight="bold">Compressed MB/s per class '
           f'(median of {results["benchmarks"][0].get("repetitions", "")} repetitions)</text>']
    y_of = lambda v: plot_top + plot_h - v / scale_max * plot_h
    tick = 0.0
    while tick <= scale_max + 1e-9:
        y = y_of(tick)
        out.append(f'<line x1="{left}" x2="{width - right}" y1="{y:.1f}" y2="{y:.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{tick:g}</text>')
        tick += step
    for i, name in enumerate(classes):
        x0 = left + i * group_w + (group_w - bar_w * len(order)) / 2
        for j, variant in enumerate(order):
            value = mbs(table[(variant, name)])
            x, y = x0 + j * bar_w, y_of(value)
            out.append(f'<rect x="{x:.1f}" y="{y:.1f}" width="{bar_w - 3}" height="{plot_top + plot_h - y:.1f}" '
                       f'fill="{colours[variant]}"><title>{labels[variant]}: {value:.1f} MB/s</title></rect>')
            out.append(f'<text x="{x + (bar_w - 3) / 2:.1f}" y="{y - 3:.1f}" text-anchor="middle" '
                       f'font-size="9">{value:.0f}</text>')
        centre = left + i * group_w + group_w / 2
        out.append(f'<text x="{centre:.1f}" y="{plot_top + plot_h + 16}" text-anchor="middle">{name}</text>')
        ratios = (mbs(table[("records", name)]) / mbs(table[("libtiff_runs", name)]),
                  mbs(table[("rows", name)]) / mbs(table[("libtiff_rows", name)]))
        out.append(f'<text x="{centre:.1f}" y="{plot_top + plot_h + 30}" text-anchor="middle" font-size="10" '
                   f'fill="#555">{ratios[0]:.2f}x / {ratios[1]:.2f}x</text>')
    out.append(f'<line x1="{left}" x2="{width - right}" y1="{plot_top + plot_h}" y2="{plot_top + plot_h}" '
               f'stroke="black"/>')
    for j, variant in enumerate(order):
        x = left + (j % 2) * 200
        y = plot_top + plot_h + 52 + (j // 2) * 18
        out.append(f'<rect x="{x}" y="{y - 10}" width="12" height="12" fill="{colours[variant]}"/>')
        out.append(f'<text x="{x + 18}" y="{y}">{labels[variant]}</text>')
    out.append(f'<text x="{left + 400}" y="{plot_top + plot_h + 52}" font-size="10" fill="#555">under each class:</text>')
    out.append(f'<text x="{left + 400}" y="{plot_top + plot_h + 70}" font-size="10" fill="#555">records / libtiff runs, '
               f'rows / libtiff rows</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(here), "build-bench"))
    parser.add_argument("--corpus", help="corpus folder (default BUILD_DIR/bench-corpus)")
    parser.add_argument("--reuse-corpus", action="store_true", help="use the corpus already in place")
    parser.add_argument("--drawn-text", action="store_true",
                        help="draw the text pages instead of rendering PDF documents")
    parser.add_argument("--corpus-only", action="store_true", help="write the corpus and stop")
    parser.add_argument("--repetitions", type=int, default=25)
    parser.add_argument("--min-time", type=float, default=0.1, help="seconds per repetition")
    parser.add_argument("--json", help="benchmark output (default BUILD_DIR/bench-results.json)")
    parser.add_argument("--from-json", help="report on an earlier run instead of running")
    parser.add_argument("--svg", default=os.path.join(here, "results.svg"))
    parser.add_argument("--png", default=os.path.join(here, "results.png"), help="the chart drawn by chart.py")
    parser.add_argument("--markdown", help="also write the tables here (default BUILD_DIR/bench-results.md)")
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    corpus = args.corpus or os.path.join(build, "bench-corpus")
    json_out = args.json or os.path.join(build, "bench-results.json")
    markdown = args.markdown or os.path.join(build, "bench-results.md")
    if args.from_json:
        json_out = args.from_json
    else:
        bench = os.path.join(build, "bench", "kestra_bench")
        tool = os.path.join(build, "bench", "kestra_bench_corpus")
        for program in (bench, tool):
            if not os.access(program, os.X_OK):
                sys.exit(f"{program} is missing: cmake --build {args.build_dir} first")
        if args.reuse_corpus:
            files = sorted(os.path.join(corpus, f) for f in os.listdir(corpus) if f.endswith(".tif"))
        else:
            with tempfile.TemporaryDirectory() as work:
                files = build_corpus(tool, corpus, work, args.drawn_text)
        if args.corpus_only:
            return
        run_benchmark(bench, files, args.repetitions, args.min_time, json_out)

    with open(json_out) as f:
        results = json.load(f)
    names = []
    for entry in results["benchmarks"]:
        name = entry["run_name"].split("/", 1)[1]
        if name not in names:
            names.append(name)
    tiles = ["w1h1", "w2h1", "w4h1", "w1h2", "w1h4"]
    order = lambda c: (c not in MAIN_CLASSES, MAIN_CLASSES.index(c) if c in MAIN_CLASSES else 0,
                       c.rsplit("_", 1)[0], tiles.index(c.rsplit("_", 1)[1]) if c.rsplit("_", 1)[-1] in tiles else 0, c)
    classes = sorted(names, key=order)
    main_classes = [c for c in classes if not c.startswith("scale_")]

    table, misses = report(results, main_classes)
    g3_table, g3_misses = g3_report(results, main_classes)
    misses += g3_misses
    scale, flat = scale_report(results)
    memory, memory_problems = memory_report(results, classes)
    chart(results, main_classes, args.svg)
    # The PNG chart (matplotlib), drawn from the same results by chart.py.
    drawn = subprocess.run(["/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable,
                            os.path.join(here, "chart.py"), json_out, args.png])
    if drawn.returncode != 0:
        log(f"the PNG chart was not drawn (chart.py exited {drawn.returncode})")
    text = [f"Machine: {machine(results)}", "",
            f"Medians of {args.repetitions if not args.from_json else 'the'} repetitions, one run "
            f"({results['context']['date']}).", ""] + table + [
            "", "Cost as the page grows (records; ns per changing element, relative to 1x):", ""] + scale + [
            "", "Group 3 pages, the library's rows against libtiff's:", ""] + g3_table + [
            "", "The module's memory (HostAlloc):", ""] + memory + [""]
    for kind, worst in flat:
        text.append(f"- {kind}: ns per change at most {worst:.2f}x the 1x page")
    for miss in misses:
        text.append(f"- target missed: {miss}")
    for problem in memory_problems:
        text.append(f"- memory: {problem}")
    if not misses:
        text.append("- every speed target met")
    with open(markdown, "w") as f:
        f.write("\n".join(text) + "\n")
    print("\n".join(text))
    log(f"chart: {args.svg}; tables: {markdown}; benchmark output: {json_out}")


if __name__ == "__main__":
    main()

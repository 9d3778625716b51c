#!/usr/bin/env python3
"""How `kestra decode -j N` scales: one many-page file, as a G4 TIFF and as a
PDF of the same pages, decoded to PNG with each N; median wall time of
several runs (alternated), the speed-up over -j 1, and the CPU time of the
whole run (parent and workers), which stays flat where the work is only
shared out and grows where each worker repeats work.

    bench/jobs_scaling.py --build-dir build [--pages 400]  (a multiple of 100) [--jobs 1,2,4,8,15]

The TIFF is the text pages of bench/png_sizes.py's text300 class repeated
(libtiff's tiffcp), the PDF made of it by img2pdf, which keeps the G4 data.
The machine's load is printed before each round: the other work on it
decides how many cores are free.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import png_sizes  # noqa: E402


def make_inputs(build, work, pages):
    tif = os.path.join(work, f"text{pages}.tif")
    pdf = os.path.join(work, f"text{pages}.pdf")
    if os.path.exists(tif) and os.path.exists(pdf):
        return tif, pdf
    classes = os.path.join(build, "png-bench")
    source = os.path.join(classes, "text300.tif")
    if not os.path.exists(source):
        os.makedirs(classes, exist_ok=True)
        png_sizes.make_classes(build, classes)
    per_copy = png_sizes.CLASSES["text300"]
    if pages % per_copy:
        sys.exit(f"--pages must be a multiple of {per_copy}")
    subprocess.run(["tiffcp"] + [source] * (pages // per_copy) + [tif], check=True)
    subprocess.run(["img2pdf", tif, "-o", pdf], check=True)
    return tif, pdf


def run_once(kestra, path, jobs, out):
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    child = subprocess.Popen([kestra, "decode", "-q", "-j", str(jobs), "--out-dir", out, path])
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{kestra} failed on {path} with -j {jobs}")
    # wait4's usage covers the process and the workers it waited for.
    return wall, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--kestra", action="append",
                        help="kestra binary, NAME=PATH or PATH (repeatable; default BUILD_DIR/tools/kestra)")
    parser.add_argument("--work", help="folder for the inputs and outputs (default BUILD_DIR/jobs-bench)")
    parser.add_argument("--pages", type=int, default=400)
    parser.add_argument("--jobs", default="1,2,4,8,15")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--out", help="folder for the PNGs (default WORK/out; a tmpfs takes the disk out)")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    work = args.work or os.path.join(build, "jobs-bench")
    os.makedirs(work, exist_ok=True)
    out = args.out or os.path.join(work, "out")
    binaries = []
    for entry in args.kestra or [os.path.join(build, "tools", "kestra")]:
        name, _, path = entry.rpartition("=")
        binaries.append((name or "kestra", path))
    tif, pdf = make_inputs(build, work, args.pages)
    jobs = [int(j) for j in args.jobs.split(",")]
    rows = []
    for label, path in (("TIFF", tif), ("PDF", pdf)):
        for name, kestra in binaries:
            walls = {j: [] for j in jobs}
            cpus = {j: [] for j in jobs}
            for r in range(args.runs):
                print(f"{label} {name} round {r + 1}: load {os.getloadavg()[0]:.1f}", file=sys.stderr, flush=True)
                for j in jobs:
                    wall, cpu = run_once(kestra, path, j, out)
                    walls[j].append(wall)
                    cpus[j].append(cpu)
            base = statistics.median(walls[jobs[0]])
            for j in jobs:
                wall = statistics.median(walls[j])
                rows.append((label, name, j, wall, base / wall, statistics.median(cpus[j]),
                             min(walls[j]), max(walls[j])))
    shutil.rmtree(out, ignore_errors=True)
    print(f"| input ({args.pages} pages) | build | -j | time | speed-up | CPU time | fastest, slowest |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for label, name, j, wall, speed, cpu, low, high in rows:
        print(f"| {label} | {name} | {j} | {wall:.3f} s | {speed:.2f}x | {cpu:.2f} s | {low:.3f}, {high:.3f} s |")


if __name__ == "__main__":
    main()

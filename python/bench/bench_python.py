#!/usr/bin/env python3
"""Benchmark of the kestra package against what Python users run today, on
the same pages in one run:

- TIFF pages: kestra.open(tif)[i].to_numpy() against Pillow (libtiff):
  Image.open(tif); seek(i); numpy.asarray(image);
- PDF pages: kestra.open(pdf)[i].to_numpy() against pikepdf's
  PdfImage(...).as_pil_image() (Pillow decoding the stream wrapped in a
  TIFF header) and numpy.asarray;
- threads: the 100 pages of one file on a ThreadPoolExecutor of 1 and 4,
  to bool arrays and to packed ones;
- memory: a 2550 x 100000 page decoded to a packed array, in a process of
  its own (tracemalloc's peak and the peak RSS over the baseline).

The arrays are checked to be identical before anything is timed. Pages: 300
dpi letter text (2550 x 3300) drawn with a TrueType font where one is
found, ten different pages repeated to 100. Times are the best of
--repeat runs of each (one process, alternated).

usage: PYTHONPATH=BUILD/python bench_python.py [--work DIR] [--repeat N]
"""

import argparse
import concurrent.futures
import glob
import os
import random
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image, ImageDraw, ImageFont

import kestra


def font(size):
    for pattern in ("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", "/usr/share/fonts/truetype/*/*.ttf"):
        for path in sorted(glob.glob(pattern)):
            try:
                return ImageFont.truetype(path, size)
            except OSError:
                continue
    return ImageFont.load_default()


def text_page(seed, width=2550, height=3300):
    rng = random.Random(seed)
    face = font(42)  # 10 point at 300 dpi
    image = Image.new("1", (width, height), 1)
    draw = ImageDraw.Draw(image)
    y = 300
    while y < height - 300:
        x, line = 300, []
        while True:
            word = "".join(rng.choice("etaoinshrdlucmfwypvbgkqjxz") for _ in range(rng.randrange(1, 10)))
            if x + 24 * (len(" ".join(line + [word]))) > width - 300:
                break
            line.append(word)
        draw.text((x, y), " ".join(line).capitalize() + ".", font=face, fill=0)
        y += 58 if rng.random() > 0.1 else 116
    return image


def best(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def rss():
    """The process's resident set now and at its peak, in bytes (Linux)."""
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["VmHWM"].split()[0]) * 1024


def memory_probe(path):
    """Run in a process of its own: decodes page 1 to packed rows."""
    import tracemalloc

    doc = kestra.open(path)
    page = doc[0]
    base, _ = rss()
    tracemalloc.start()
    rows = page.to_numpy(packed=True)
    current, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    now, high = rss()
    print(rows.nbytes, current, peak, now - base, high - base)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--memory-probe":
        memory_probe(sys.argv[2])
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", default=None, help="folder for the generated files (default: a temporary one)")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="kestra-bench-")
    os.makedirs(work, exist_ok=True)

    tif = os.path.join(work, "text-100.tif")
    pdf = os.path.join(work, "text-100.pdf")
    tall = os.path.join(work, "tall.tif")
    if not os.path.exists(tif):
        pages = [text_page(seed) for seed in range(10)]
        pages[0].save(tif, compression="group4", save_all=True, append_images=pages[1:] + pages * 9,
                      dpi=(300, 300))
    if not os.path.exists(pdf):
        import img2pdf

        with open(pdf, "wb") as out:
            out.write(img2pdf.convert(tif))
    if not os.path.exists(tall):
        band = np.concatenate([np.asarray(text_page(s, height=3300)) for s in range(31)])[:100000]
        Image.fromarray(band).save(tall, compression="group4")

    doc = kestra.open(tif)
    pdoc = kestra.open(pdf)
    count = len(doc)
    assert count == 100 and len(pdoc) == 100

    # Each run hands every page's array to `keep` (a list for the checks,
    # else dropped at once, as a loop over an archive does).
    def pillow_tiff(keep=lambda a: None):
        with Image.open(tif) as image:
            for i in range(count):
                image.seek(i)
                keep(np.asarray(image))

    def pikepdf_pages(keep=lambda a: None):
        import pikepdf

        with pikepdf.open(pdf) as p:
            for page in p.pages:
                for _, raw in page.images.items():
                    keep(np.asarray(pikepdf.PdfImage(raw).as_pil_image()))

    def kestra_pages(d, keep=lambda a: None):
        for page in d:
            keep(page.to_numpy())

    def threaded(d, n, keep=lambda a: None, packed=False):
        with concurrent.futures.ThreadPoolExecutor(n) as pool:
            for rows in pool.map(lambda page: page.to_numpy(packed=packed), d):
                keep(rows)

    def kept(run, *args):
        out = []
        run(*args, keep=out.append)
        return out

    # Identical arrays first. Pillow's mode "1" is True = white; pikepdf's
    # image of a stream with BlackIs1 true (as img2pdf writes this one) is
    # the samples as coded, which a viewer shows swapped.
    ours = kept(kestra_pages, doc)
    assert all(np.array_equal(a, ~b) for a, b in zip(ours, kept(pillow_tiff))), "kestra and Pillow differ"
    assert all(np.array_equal(a, b) for a, b in zip(kept(kestra_pages, pdoc), ours)), "PDF and TIFF pages differ"
    assert all(np.array_equal(a, b.astype(bool)) for a, b in zip(ours, kept(pikepdf_pages))), "kestra and pikepdf differ"
    assert all(np.array_equal(a, b) for a, b in zip(kept(threaded, doc, 4), ours))
    del ours

    results = {}
    for _ in range(args.repeat):  # alternated, best of each
        for name, run in (("pillow", pillow_tiff), ("kestra tiff", lambda: kestra_pages(doc)),
                          ("pikepdf", pikepdf_pages), ("kestra pdf", lambda: kestra_pages(pdoc)),
                          ("threads 1", lambda: threaded(doc, 1)), ("threads 4", lambda: threaded(doc, 4)),
                          ("packed 1", lambda: threaded(doc, 1, packed=True)),
                          ("packed 4", lambda: threaded(doc, 4, packed=True))):
            results[name] = min(results.get(name, float("inf")), best(run, 1))

    probe = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-probe", tall], check=True,
                           capture_output=True, text=True).stdout.split()
    array, current, peak, grown, peak_rss = map(int, probe)
    with Image.open(tif) as image:
        coded = os.path.getsize(tif) / count

    mb = 1e6
    print(f"kestra {kestra.library_version}; {count} pages of 2550 x 3300 (300 dpi text, {coded / 1000:.0f} KB a page coded); "
          f"best of {args.repeat}; {os.cpu_count()} CPUs")
    print()
    print("| what | reference | kestra | speed-up |")
    print("|---|---:|---:|---:|")
    print(f"| TIFF pages: Pillow `numpy.asarray(Image.open(tif).seek(i))` | {results['pillow']:.3f} s | "
          f"{results['kestra tiff']:.3f} s | {results['pillow'] / results['kestra tiff']:.2f}x |")
    print(f"| PDF pages: pikepdf `PdfImage.as_pil_image()` | {results['pikepdf']:.3f} s | {results['kestra pdf']:.3f} s | "
          f"{results['pikepdf'] / results['kestra pdf']:.2f}x |")
    print(f"| TIFF pages on 4 threads against 1, bool arrays | {results['threads 1']:.3f} s | "
          f"{results['threads 4']:.3f} s | {results['threads 1'] / results['threads 4']:.2f}x |")
    print(f"| TIFF pages on 4 threads against 1, packed arrays | {results['packed 1']:.3f} s | "
          f"{results['packed 4']:.3f} s | {results['packed 1'] / results['packed 4']:.2f}x |")
    print()
    print(f"2550 x 100000 page to packed rows: array {array / mb:.1f} MB; tracemalloc: {current / mb:.1f} MB held after, "
          f"peak {peak / mb:.1f} MB ({(peak - array) / 1000:.0f} KB beyond the array); RSS: {grown / mb:.1f} MB more after "
          f"the decode than before, its peak {peak_rss / mb:.1f} MB more ({(peak_rss - array) / 1000:.0f} KB beyond the "
          f"array)")


if __name__ == "__main__":
    main()

"""The real-world corpus beside the project (../shared/corpus/realworld):
kestra.open and the kestra tool agree file by file and page by page on the
pages, the refusals and the damage, and give the same pels; TIFF pages that
libtiff reads cleanly equal Pillow's decoding. Skipped without the corpus."""

import os
import re
import subprocess
import warnings

import numpy as np
import pytest
from PIL import Image

import helpers
import kestra



def manifest():
    path = os.path.join(helpers.CORPUS, "MANIFEST.tsv")
    if not helpers.CORPUS or not os.path.exists(path):
        return []
    return [line.rstrip("\n").split("\t") for line in open(path) if not line.startswith("#") and "\t" in line]


def corpus_files():
    """The TIFFs that the manifest lists and every PDF of the corpus (the
    manifest lists the PDFs' streams as raw data, naming the PDF)."""
    files = [os.path.join(helpers.CORPUS, "files", f[1]) for f in manifest() if f[0] == "tiff"]
    for root, _, names in sorted(os.walk(os.path.join(helpers.CORPUS, "files", "pdf"))):
        files += [os.path.join(root, n) for n in sorted(names) if n.lower().endswith(".pdf")]
    return list(dict.fromkeys(files))


FILES = corpus_files()
pytestmark = pytest.mark.skipif(not FILES, reason="the real-world corpus is not beside the project")


def test_open_agrees_with_the_tool_on_every_file(tool):
    disagreements = []
    compared = 0
    for path in FILES:
        found, pictures = helpers.compare_with_tool(tool, path)
        disagreements += found
        compared += pictures
    assert not disagreements, "\n".join(disagreements)
    assert compared > 0


def test_clean_tiff_pages_equal_pillows():
    compared = 0
    for path in FILES:
        if "/tiff/" not in path:
            continue
        try:
            doc = kestra.open(path)
            image = Image.open(path)
        except Exception:
            continue
        for page in doc:
            if not page.decodable:
                continue
            rows, issues = page.to_numpy(strict=False)
            if issues:
                continue
            try:
                image.seek(page.index)
                # Pillow turns pages whose Orientation is not 1; kestra gives the rows as stored.
                if image.mode != "1" or image.tag_v2.get(259) != 4 or image.tag_v2.get(274, 1) != 1:
                    continue
                image.load()
            except Exception:
                continue
            pels = helpers.black_of(image)
            assert np.array_equal(rows, pels), f"{path}: {page.name}"
            compared += 1
    assert compared > 0


def test_pdf_images_equal_popplers(tmp_path):
    """Each Group 4 image of the real-world PDFs against poppler's
    `pdfimages -png`, which writes the samples as stored: an image's pels as
    kestra gives them; a stencil mask's as coded, before its Decode array,
    which kestra gives black where the mask paints (sample 0 after Decode). Damaged images are left out (poppler reads
    the rows just before damage its own way; the comparison with the tool
    covers them), and so is an image poppler extracts nothing of (0 bytes in
    -list)."""
    if not helpers.have("pdfimages"):
        pytest.skip("pdfimages (poppler-utils) is missing")
    Image.MAX_IMAGE_PIXELS = None
    compared = 0
    for path in FILES:
        if "/pdf/" not in path:
            continue
        try:
            doc = kestra.open(path)
        except kestra.RefusedError:
            continue
        if not any(p.decodable and p.width * p.height <= 50_000_000 for p in doc):
            continue
        listing = subprocess.run(["pdfimages", "-list", path], capture_output=True, text=True).stdout.splitlines()[2:]
        numbers, on_page = {}, {}
        for line in listing:
            fields = line.split()
            page = int(fields[0])
            on_page[page] = on_page.get(page, 0) + 1
            numbers[(page, on_page[page])] = (int(fields[1]), fields[-2] != "0B")
        folder = tmp_path / str(len(os.listdir(tmp_path)))
        folder.mkdir()
        subprocess.run(["pdfimages", "-png", path, str(folder / "i")], capture_output=True)
        for page in doc:
            number, extracted = numbers.get((page.number, page.image), (None, False))
            if not page.decodable or not extracted or page.width * page.height > 50_000_000:
                continue
            rows, issues = page.to_numpy(strict=False)
            if kestra._errors.worst(issues) in ("damaged", "failed"):
                continue
            expected = np.asarray(Image.open(folder / f"i-{number:03}.png").convert("L")) < 128
            # A mask's samples as coded (before its Decode array) are 0 where it paints.
            if ("mask" in page.role) != ("mask" in page.role and "Decode [1 0]" in page.polarity):
                expected = ~expected
            assert np.array_equal(rows, expected), f"{path}: {page.name}"
            compared += 1
    assert compared > 0


def raw_cases():
    """(file, width, rows or None) of the manifest's raw streams and its bad
    cases (data that is not what its options say)."""
    cases = []
    for fields in manifest():
        path = os.path.join(helpers.CORPUS, "files", fields[1])
        if fields[0] == "raw":
            cases.append((path, int(fields[2]), None if fields[3] == "-" else int(fields[3])))
        elif fields[0] == "bad":
            words = fields[5].split()
            get = lambda option: int(words[words.index(option) + 1]) if option in words else None
            cases.append((path, get("--width"), get("--rows")))
    return cases


def test_raw_streams_and_bad_cases_as_the_tool_decodes_them(tool):
    disagreements = []
    for path, width, rows in raw_cases():
        command = [tool, "decode", "--raw", "--width", str(width), path, "-o", "-", "--format", "pbm", "-q"]
        if rows:
            command[5:5] = ["--rows", str(rows)]
        run = subprocess.run(command, capture_output=True)
        with open(path, "rb") as f:
            data = f.read()
        ours, issues = kestra.decode(data, width, rows, strict=False)
        damaged = kestra._errors.worst(issues) in ("damaged", "failed")
        if damaged != (run.returncode != 0):
            disagreements.append(f"{path}: the tool exits {run.returncode}, kestra says {[str(i) for i in issues]}")
        theirs = helpers.read_pbms(run.stdout)
        if theirs and not np.array_equal(theirs[0], ours):
            disagreements.append(f"{path}: the pels differ from the tool's")
    assert not disagreements, "\n".join(disagreements)

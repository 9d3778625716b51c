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

LINE = re.compile(r"^(?P<file>.+?): page (?P<page>\d+)(?: of \d+)?(?:, image (?P<image>\d+))?: "
                  r"(?P<what>OK|WARNING|DAMAGED|FAILED|SKIPPED|the same)")
WORD = {"ok": "OK", "notice": "OK", "repaired": "WARNING", "damaged": "DAMAGED", "failed": "FAILED"}


def corpus_files():
    manifest = os.path.join(helpers.CORPUS, "MANIFEST.tsv")
    if not helpers.CORPUS or not os.path.exists(manifest):
        return []
    files = []
    for line in open(manifest):
        fields = line.rstrip("\n").split("\t")
        if line.startswith("#") or len(fields) < 2 or fields[0] not in ("tiff", "pdf"):
            continue
        path = os.path.join(helpers.CORPUS, "files", fields[1])
        if path not in files:
            files.append(path)
    return files


FILES = corpus_files()
pytestmark = pytest.mark.skipif(not FILES, reason="the real-world corpus is not beside the project")


def read_pbms(data):
    """The pictures of a stream of PBM (P4) files, True = black."""
    pictures, at = [], 0
    token = re.compile(rb"\s*(?:#[^\n]*\n\s*)*(\S+)")
    while at < len(data):
        fields = []
        for _ in range(3):
            m = token.match(data, at)
            fields.append(m.group(1))
            at = m.end()
        at += 1  # the one white-space byte before the pels
        width, height = int(fields[1]), int(fields[2])
        stride = (width + 7) // 8
        packed = np.frombuffer(data, np.uint8, stride * height, at).reshape(height, stride)
        pictures.append(np.unpackbits(packed, axis=1, count=width).astype(bool))
        at += stride * height
    return pictures


def tool_statuses(tool, path):
    run = subprocess.run([tool, "check", path], capture_output=True, text=True, errors="replace")
    said = {}
    for line in run.stdout.splitlines() + run.stderr.splitlines():
        m = LINE.match(line)
        if m and m.group("file") == path:
            key = (int(m.group("page")), int(m.group("image") or 0))
            said.setdefault(key, m.group("what"))
    return run.returncode, said


def kestra_statuses(doc):
    said, pictures = {}, []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kestra.DataWarning)
        for page in doc:
            key = (page.number, page.image)
            if page.same_as is not None:
                said[key] = "the same"
                continue
            if not page.decodable:
                said[key] = "SKIPPED" if page.kind == "PDF" else "FAILED"
                continue
            rows, issues = page.to_numpy(strict=False)
            said[key] = WORD[kestra._errors.worst(issues)]
            pictures.append(rows)
    return said, pictures


def test_open_agrees_with_the_tool_on_every_file(tool):
    disagreements = []
    compared = 0
    for path in FILES:
        status, tool_said = tool_statuses(tool, path)
        try:
            doc = kestra.open(path)
        except kestra.RefusedError as error:
            if tool_said or status != 1:
                disagreements.append(f"{path}: kestra.open refuses it ({error}); the tool exits {status}")
            continue
        ours, pictures = kestra_statuses(doc)
        for key, word in tool_said.items():
            if ours.get(key) != word and not (word == "SKIPPED" and ours.get(key) == "FAILED"):
                disagreements.append(f"{path}: page {key[0]}, image {key[1]}: the tool says {word}, kestra {ours.get(key)}")
        if set(ours) - set(tool_said):
            disagreements.append(f"{path}: kestra lists {sorted(set(ours) - set(tool_said))} that the tool does not")
        written = subprocess.run([tool, "decode", path, "-o", "-", "--format", "pbm", "-q"], capture_output=True)
        theirs = read_pbms(written.stdout)
        if len(theirs) != len(pictures) or not all(np.array_equal(a, b) for a, b in zip(theirs, pictures)):
            disagreements.append(f"{path}: the pels differ from the tool's ({len(theirs)} pictures, kestra {len(pictures)})")
        compared += len(pictures)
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

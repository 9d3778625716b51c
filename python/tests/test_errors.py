"""Bad input: damaged files raise kestra.Error with what was decoded, or
list the damage with strict=False; mutated files never crash the
interpreter."""

import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import helpers
import kestra


@pytest.fixture(scope="module")
def one_strip(tmp_path_factory, sample_pages):
    """A two-page TIFF, each page one strip, and where page 1's strip lies."""
    folder = tmp_path_factory.mktemp("damage")
    path = helpers.tiffcp(helpers.save_g4(str(folder / "src.tif"), sample_pages[:2]), str(folder / "one.tif"),
                          "-c", "g4", "-r", "100000")
    with Image.open(path) as image:
        offset, count = image.tag_v2[273][0], image.tag_v2[279][0]
    with open(path, "rb") as f:
        data = f.read()
    return data, offset, count, helpers.pillow_pages(path)


def garbage(data, at):
    """Codes that do not decode (not 00 01..., which are end-of-line codes
    and end the image there)."""
    return data[:at] + bytes([0x02] * 16) + data[at + 16:]


# (name, how page 1's data is damaged: (data, strip offset, strip bytes) -> data)
DAMAGE = [
    ("undecodable codes in the strip", lambda d, o, c: garbage(d, o + c // 2)),
    ("bits flipped", lambda d, o, c: d[:o + c // 3] + bytes(b ^ 0xA5 for b in d[o + c // 3:o + c // 3 + 40]) + d[o + c // 3 + 40:]),
    ("strip cut short by its byte count", lambda d, o, c: d.replace(c.to_bytes(4, "little"), (c // 2).to_bytes(4, "little"), 1)
     if c.to_bytes(4, "little") in d else d),
]


@pytest.mark.parametrize("name,damage", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damaged_pages_raise_with_the_rows_decoded(one_strip, name, damage):
    data, offset, count, expected = one_strip
    doc = kestra.open(damage(data, offset, count))
    with pytest.raises(kestra.DamagedError) as raised:
        doc[0].to_numpy()
    error = raised.value
    assert (error.page, error.image) == (1, 0)
    assert error.rows.shape == expected[0].shape and 1 <= error.row <= expected[0].shape[0]
    # The rows before the damage are right; the first lost one and those after are white.
    assert np.array_equal(error.rows[:error.row - 1], expected[0][:error.row - 1])
    assert not error.rows[error.row - 1:].any() or name == "bits flipped"
    rows, issues = doc[0].to_numpy(strict=False)
    assert np.array_equal(rows, error.rows) and kestra._errors.worst(issues) == "damaged"
    assert all(str(i).startswith("page 1") for i in issues)
    assert np.array_equal(doc[1].to_numpy(), expected[1])  # the other page is sound


def test_cut_files_as_the_tool_reads_them(tmp_path, sample_pages, tool):
    """A TIFF in strips and a PDF, cut at thirty points each (inside strips,
    between pages, in directories and trailers): kestra.open gives the tool's
    pages, refusals, statuses and pels for every cut."""
    small = [p.resize((p.width // 3, p.height // 3)) for p in sample_pages[:3]]
    tif = helpers.tiffcp(helpers.save_g4(str(tmp_path / "src.tif"), small), str(tmp_path / "strips.tif"),
                         "-c", "g4", "-r", "24")
    pdf = helpers.img2pdf_file(tif, str(tmp_path / "src.pdf"))
    disagreements = []
    for source in (tif, pdf):
        data = open(source, "rb").read()
        for n, at in enumerate(sorted({len(data) * k // 31 for k in range(1, 31)})):
            cut = str(tmp_path / f"cut-{n}{os.path.splitext(source)[1]}")
            with open(cut, "wb") as f:
                f.write(data[:at])
            disagreements += helpers.compare_with_tool(tool, cut)[0]
    assert not disagreements, "\n".join(disagreements)


def test_mutated_files_never_crash_the_interpreter(tmp_path, sample_pages):
    seeds = [helpers.save_g4(str(tmp_path / "seed.tif"), [p.resize((p.width // 4, p.height // 4)) for p in sample_pages[:3]])]
    seeds.append(helpers.tiffcp(seeds[0], str(tmp_path / "strips.tif"), "-c", "g4", "-r", "8", "-f", "lsb2msb"))
    seeds.append(helpers.img2pdf_file(seeds[0], str(tmp_path / "seed.pdf")))
    script = os.path.join(os.path.dirname(__file__), "fuzz_open.py")
    run = subprocess.run([sys.executable, script, "3000", *seeds], capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr[-2000:]
    count, errors = map(int, run.stdout.split())
    assert count == 3000 and 0 < errors < count

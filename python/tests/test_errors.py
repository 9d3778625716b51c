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


def _tool_json(tool, *args):
    """The page objects (and the exit status) of kestra check --json."""
    import json
    run = subprocess.run([tool, "check", "--json", *args], capture_output=True)
    objects = [json.loads(line) for line in run.stdout.decode("utf-8").splitlines()]
    return run.returncode, [o for o in objects if o["type"] == "page"], objects


_NAMES = {"ok": "ok", "notice": "notice", "repaired": "warning", "damaged": "damaged", "failed": "failed"}


def test_damaged_strips_the_tool_and_the_package_say_the_same(tmp_path, one_strip, tool):
    """The damage table through both interfaces: single bits flipped at
    seeded places in page 1's strip, zero bytes written into it, its byte
    count cut; the tool's check --json and kestra.open give the same
    severity, first row lost, rows decoded, stopping point and words for
    every case."""
    import random
    data, offset, count, _ = one_strip
    rng = random.Random(20260103)
    cases = []
    for _ in range(24):
        bit = rng.randrange(count * 8 - 24)
        flipped = bytearray(data)
        flipped[offset + bit // 8] ^= 0x80 >> (bit % 8)
        cases.append((f"bit {bit} flipped", bytes(flipped)))
    cases.append(("zero bytes", data[:offset + count // 2] + bytes(200) + data[offset + count // 2 + 200:]))
    cases.append(("byte count cut", DAMAGE[2][1](data, offset, count)))
    disagreements = []
    stops = 0
    for name, damaged in cases:
        path = tmp_path / "case.tif"
        path.write_bytes(damaged)
        status, pages, _ = _tool_json(tool, str(path))
        doc = kestra.open(str(path))
        rows, issues, first_lost, _, _ = doc._core.decode(0, True)
        issues = [kestra.Issue._from_core(t) for t in issues]
        said = pages[0]
        ours = (_NAMES[kestra._errors.worst(issues)], first_lost, [i.text for i in issues])
        theirs = (said["severity"], said["first_lost"], [i["text"] for i in said["issues"]])
        if ours != theirs:
            disagreements.append(f"{name}: the tool says {theirs}, kestra {ours}")
        if status != (2 if ours[0] in ("damaged",) else 1 if ours[0] == "failed" else 0):
            disagreements.append(f"{name}: the tool exits {status} for {ours[0]}")
        if ours[0] == "damaged" and said["stop"] is None:
            disagreements.append(f"{name}: damaged, but no stopping point")
        # The page's own account, asked before and after decoding it.
        page = kestra.open(str(path))[0]
        told = (page.rows_decoded, page.stop)
        page.to_numpy(strict=False)
        stop = said["stop"]
        expected = (said["rows_decoded"], kestra.Stop(**stop) if stop is not None else None)
        if told != expected or (page.rows_decoded, page.stop) != expected:
            disagreements.append(f"{name}: the tool says {expected}, the page {told}")
        stops += stop is not None
    assert not disagreements, "\n".join(disagreements)
    assert stops > 0, "some cases stop short"


def _pdf(*pages):
    """A PDF whose pages have these content streams (no images)."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>",
               "<< /Type /Pages /Kids [" + " ".join(f"{3 + 2 * i} 0 R" for i in range(len(pages))) +
               f"] /Count {len(pages)} >>"]
    for i, content in enumerate(pages):
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {4 + 2 * i} 0 R >>")
        objects.append(f"<< /Length {len(content)} >>\nstream\n{content}\nendstream")
    out = b"%PDF-1.4\n"
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{n} 0 obj\n{body}\nendobj\n".encode()
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    out += b"".join(f"{o:010d} 00000 n \n".encode() for o in offsets)
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return out


def test_the_interfaces_agree_on_the_hard_cases(tmp_path, tool):
    """Bare data through kestra check --raw and kestra.decode, files through
    check and kestra.open: the same severity and the same words (the tool
    names its option --rows where the package says the height)."""
    page = helpers.text_page(400, 120, 7)
    tif = helpers.save_g4(str(tmp_path / "page.tif"), [page])
    with Image.open(tif) as image:
        offset, count = image.tag_v2[273][0], image.tag_v2[279][0]
    stream = open(tif, "rb").read()[offset:offset + count]
    white = bytes([0xF0]) + bytes.fromhex("001001")  # four white rows (V0 each), then the block
    cases = [
        ("cut", stream[:count // 2], 400, 120, "damaged"),
        ("short but whole", stream, 400, 150, "warning"),
        ("rows beyond", stream, 400, 100, "warning"),
        ("empty", b"", 400, None, "failed"),
        ("width above 2^24", white, 2**24 + 1, 4, "ok"),
        ("rows above 8 x bytes", bytes(6), 10, 49, "damaged"),
        ("two images back to back", stream + stream, 400, None, "damaged"),
        ("a line end after the block", stream + b"\n", 400, None, "notice"),
    ]
    disagreements = []
    for name, data, width, height, expected in cases:
        path = tmp_path / "case.g4"
        path.write_bytes(data)
        options = ["--raw", "--width", str(width)] + (["--rows", str(height)] if height else [])
        status, pages, objects = _tool_json(tool, *options, str(path))
        _, issues = kestra.decode(data, width, height, packed=True, strict=False)
        ours = (_NAMES[kestra._errors.worst(issues)], [i.text for i in issues])
        assert len(pages) == 1, (name, objects)  # one object for the page, decoded or not
        # A refusal is its page's reason; what concerns no page, an issue of its own.
        said = [text.replace("--rows", "the height") for page in pages
                for text in [o["text"] for o in page["issues"]] + ([page["reason"]] if page["reason"] else [])]
        said += [o["text"] for o in objects if o["type"] == "issue"]
        severity = pages[0]["severity"]
        if ours[0] != expected or severity != expected or ours[1] != said:
            disagreements.append(f"{name}: the tool says {severity} {said}, kestra {ours}, expected {expected}")
        # Where decoding stopped short and the rows from the data, as a
        # Decoder fed the data in pieces tells them.
        if pages[0]["status"] == "decoded":
            decoder = kestra.Decoder(width, height, packed=True)
            for start in range(0, len(data), 97):
                decoder.feed(data[start:start + 97])
            decoder.finish(strict=False)
            stop = pages[0]["stop"]
            told = (decoder.rows, decoder.stop)
            expected_stop = (pages[0]["rows_decoded"], kestra.Stop(**stop) if stop is not None else None)
            if told != expected_stop:
                disagreements.append(f"{name}: the tool stops at {expected_stop}, the Decoder at {told}")
    # A PDF that draws no image: the file fails, for both.
    pdf = tmp_path / "text.pdf"
    pdf.write_bytes(_pdf("BT /F1 12 Tf 72 712 Td (no image) Tj ET"))
    status, pages, objects = _tool_json(tool, str(pdf))
    doc = kestra.open(str(pdf))
    if not (status == 1 and len(doc) == 0 and doc.severity() == "failed" and objects[-1]["severity"] == "failed"
            and objects[-1]["failure"] == doc.issues[-1].text):
        disagreements.append(f"a PDF that draws nothing: the tool exits {status} with {objects}, "
                             f"kestra says {doc.severity()} {[str(i) for i in doc.issues]}")
    assert not disagreements, "\n".join(disagreements)

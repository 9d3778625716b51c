"""Files to pages: kestra.open on G4 TIFFs made by libtiff and PDFs made by
img2pdf, tiff2pdf and Ghostscript, against Pillow's, poppler's and pikepdf's
decoding of the same pages."""

import io
import os
import pickle
import subprocess

import numpy as np
import pytest

import helpers
import kestra

SAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "samples", "sample.tif")

# (name, how the file is made from the sample TIFF of five pages (min-is-black, as Pillow writes it))
TIFFS = [
    ("Pillow's libtiff writer", lambda src, dst: src),
    ("strips of 16 rows, fill order 2", lambda src, dst: helpers.tiffcp(src, dst, "-c", "g4", "-r", "16", "-f", "lsb2msb")),
    ("strips of 1 row", lambda src, dst: helpers.tiffcp(src, dst, "-c", "g4", "-r", "1")),
    ("tiles of 256, overhanging", lambda src, dst: helpers.tiffcp(src, dst, "-c", "g4", "-t", "-w", "256", "-l", "128")),
    ("Group 3", lambda src, dst: helpers.tiffcp(src, dst, "-c", "g3")),
    ("Group 3 2-D with fill bits, fill order 2", lambda src, dst: helpers.tiffcp(src, dst, "-c", "g3:2d:fill", "-f", "lsb2msb")),
    ("Group 3 2-D, strips of 16 rows", lambda src, dst: helpers.tiffcp(src, dst, "-c", "g3:2d", "-r", "16")),
]


@pytest.mark.parametrize("name,make", TIFFS, ids=[t[0] for t in TIFFS])
def test_tiff_pages_equal_pillows(tmp_path, sample_tiff, name, make):
    path = make(sample_tiff, str(tmp_path / "made.tif"))
    expected = helpers.pillow_pages(path)
    doc = kestra.open(path)
    assert doc.kind == "TIFF" and len(doc) == len(expected) == doc.page_count
    for page, pels in zip(doc, expected):
        assert (page.width, page.height) == (pels.shape[1], pels.shape[0])
        assert page.image == 0 and page.source == f"directory {page.number}"
        assert np.array_equal(page.to_numpy(), pels), page.name
        assert np.array_equal(page.to_numpy(packed=True), np.packbits(pels, axis=1)), page.name
    assert doc[-1].number == len(doc)


def test_the_bundled_sample_min_is_white_with_strips(tmp_path):
    expected = helpers.pillow_pages(SAMPLE)
    doc = kestra.open(SAMPLE)
    assert [p.resolution for p in doc] == [(200.0, 200.0)] * 3
    for page, pels in zip(doc, expected):
        assert np.array_equal(page.to_numpy(), pels)
        image = page.to_pil()
        assert image.mode == "1" and np.array_equal(helpers.black_of(image), pels)


PDFS = [
    ("img2pdf", lambda tif, dst: helpers.img2pdf_file(tif, dst)),
    ("tiff2pdf", lambda tif, dst: helpers.tiff2pdf_file(tif, dst)),
    ("Ghostscript", lambda tif, dst: helpers.ghostscript_file(helpers.img2pdf_file(tif, dst + ".in.pdf"), dst)),
]


@pytest.mark.parametrize("name,make", PDFS, ids=[p[0] for p in PDFS])
def test_pdf_images_equal_poppler_pikepdf_and_the_tiff(tmp_path, sample_tiff, name, make):
    import pikepdf

    path = make(sample_tiff, str(tmp_path / "made.pdf"))
    tiff_pels = helpers.pillow_pages(sample_tiff)
    poppler = helpers.pdfimages_pngs(path, str(tmp_path))
    pike = helpers.pikepdf_images(path)
    doc = kestra.open(path)
    assert doc.kind == "PDF" and len(doc) == len(tiff_pels) == doc.page_count
    with pikepdf.open(path) as pdf:
        black_is_1 = []
        for pdf_page in pdf.pages:
            for _, raw in pdf_page.images.items():
                parms = raw.get("/DecodeParms", {})
                if isinstance(parms, pikepdf.Array):
                    parms = parms[-1]
                black_is_1.append(bool(parms.get("/BlackIs1", False)))
    for page, pels, popp, pk, swap in zip(doc, tiff_pels, poppler, pike, black_is_1):
        assert (page.number, page.image) == (page.index + 1, 1)
        rows = page.to_numpy()
        # A viewer shows the page as the TIFF was; pdfimages writes the
        # samples of a gray image, 0 black; pikepdf's image leaves BlackIs1
        # to the caller.
        assert np.array_equal(rows, pels), page.name
        assert np.array_equal(rows, popp), page.name
        assert np.array_equal(rows, ~pk if swap else pk), page.name
        assert page.source.startswith("object ")


def test_bytes_file_objects_and_paths_give_the_same_pages(sample_tiff):
    with open(sample_tiff, "rb") as f:
        data = f.read()
    sources = [sample_tiff, bytearray(data), memoryview(data), io.BytesIO(data), open(sample_tiff, "rb")]
    first = [p.to_numpy() for p in kestra.open(sample_tiff)]
    for source in sources:
        doc = kestra.open(source)
        assert [np.array_equal(p.to_numpy(), f) for p, f in zip(doc, first)] == [True] * len(first)
        if hasattr(source, "close"):
            source.close()


def test_info_lists_what_the_tool_lists(sample_tiff, tool):
    import subprocess

    info = kestra.open(sample_tiff).info()
    assert info["kind"] == "TIFF" and info["pages"] == 5 and len(info["images"]) == 5
    said = subprocess.run([tool, "info", sample_tiff], capture_output=True, text=True, check=True).stdout
    for image in info["images"]:
        assert image["decoded"] and f"{image['width']} x {image['height']}" in said
        assert image["description"] in said


def test_pages_pickle_by_path_and_index(sample_tiff):
    doc = kestra.open(sample_tiff)
    page = doc[3]
    blob = pickle.dumps(page)
    assert len(blob) < 1000  # a path and an index, not the pels
    again = pickle.loads(blob)
    assert (again.number, again.width, again.height) == (4, page.width, page.height)
    assert np.array_equal(again.to_numpy(), page.to_numpy())
    assert len(pickle.loads(pickle.dumps(doc))) == len(doc)
    with open(sample_tiff, "rb") as f:
        in_memory = kestra.open(f.read())
    with pytest.raises(TypeError):
        pickle.dumps(in_memory[0])


def test_refusals_name_the_reason(tmp_path, sample_pages):
    lzw = str(tmp_path / "lzw.tif")
    sample_pages[0].save(lzw, compression="tiff_lzw")
    mixed = helpers.tiffcp(helpers.save_g4(str(tmp_path / "g4.tif"), sample_pages[:2]), str(tmp_path / "mixed.tif"))
    helpers.tiffcp(lzw, str(tmp_path / "both.tif"))
    import subprocess
    subprocess.run(["tiffcp", mixed, lzw, str(tmp_path / "both.tif")], check=True)
    doc = kestra.open(str(tmp_path / "both.tif"))
    assert [p.decodable for p in doc] == [True, True, False]
    with pytest.raises(kestra.RefusedError) as raised:
        doc[2].to_numpy()
    assert "LZW" in raised.value.reason or "Group 4" in raised.value.reason
    assert doc.pages() == list(doc)[:2]
    with pytest.raises(kestra.RefusedError):
        kestra.open(b"this is not an image file at all")
    with pytest.raises(FileNotFoundError):
        kestra.open(str(tmp_path / "missing.tif"))
    with pytest.raises(kestra.RefusedError):
        kestra.open(str(tmp_path / "g4.tif"), max_pels=100)[0].to_numpy()


def test_made_files_as_the_tool_reads_them(tmp_path, sample_tiff, tool):
    """Every file above gives the tool's pages, statuses, output names and pels."""
    disagreements = []
    for n, (name, make) in enumerate(TIFFS + PDFS):
        suffix = ".pdf" if (name, make) in PDFS else ".tif"
        path = make(sample_tiff, str(tmp_path / f"made{n}{suffix}"))
        disagreements += helpers.compare_with_tool(tool, path)[0]
    single = helpers.save_g4(str(tmp_path / "single.tif"), [helpers.text_page(300, 200, 9)])
    disagreements += helpers.compare_with_tool(tool, single)[0]
    assert kestra.open(single)[0].output_name() == "single.png"
    assert [p.output_name(".pbm") for p in kestra.open(sample_tiff)] == [f"sample-{n}.pbm" for n in range(1, 6)]
    assert not disagreements, "\n".join(disagreements)


def test_check_json_parses_and_says_what_kestra_open_says(tmp_path, sample_tiff, tool):
    """check --json: every line a JSON object; one a page (image) and one a
    file, with the severities, rows and stopping points that kestra.open
    gives for the same pages, and the text check writes without --json."""
    import json
    import subprocess

    tif = helpers.tiffcp(sample_tiff, str(tmp_path / "strips.tif"), "-c", "g4", "-r", "64")
    pdf = helpers.img2pdf_file(tif, str(tmp_path / "made.pdf"))
    data = open(tif, "rb").read()
    cut = str(tmp_path / "cut é.tif")  # a cut strip, and a name that is not ASCII
    with open(cut, "wb") as f:
        f.write(data[:len(data) * 2 // 3])
    missing = str(tmp_path / "missing.tif")
    files = [tif, pdf, cut, missing]
    run = subprocess.run([tool, "check", "--json", *files], capture_output=True)
    plain = subprocess.run([tool, "check", *files], capture_output=True)
    assert run.returncode == plain.returncode == 1  # the missing file fails
    objects = [json.loads(line) for line in run.stdout.decode("utf-8").splitlines()]
    assert objects and run.stderr == b""
    assert all(o["type"] in ("page", "file", "issue") for o in objects)
    names = {"ok": "ok", "notice": "notice", "repaired": "warning", "damaged": "damaged", "failed": "failed"}
    for path in files:
        mine = [o for o in objects if o["file"] == path]
        file_objects = [o for o in mine if o["type"] == "file"]
        assert len(file_objects) == 1 and mine[-1] is file_objects[0], path
        summary = file_objects[0]
        if path == missing:
            assert summary["severity"] == "failed" and "cannot open" in summary["failure"]
            continue
        pages = [o for o in mine if o["type"] == "page"]
        doc = kestra.open(path)
        assert summary["page_count"] == doc.page_count and summary["pages"] == len(pages) == len(doc)
        for page, said in zip(doc, pages):
            rows, issues = page.to_numpy(strict=False)
            assert (said["page"], said["image"], said["width"], said["height"]) == \
                (page.number, page.image, page.width, page.height)
            assert said["severity"] == names[kestra._errors.worst(issues)], (path, said)
            assert [i["text"] for i in said["issues"]] == [i.text for i in issues]
            assert said["rows_decoded"] + said["rows_white"] == said["height"]
            lost = said["first_lost"]
            assert (lost != 0) == (said["severity"] == "damaged")
            if lost:
                assert not rows[lost - 1:].any() or said["stop"] is not None
        # The file's own issues (a directory chain cut off) count too.
        worst = max((o["severity"] for o in mine if o["type"] != "file"),
                    key=["ok", "notice", "warning", "damaged", "failed"].index)
        assert summary["severity"] == worst and summary["damaged"] == sum(p["severity"] == "damaged" for p in pages)


def test_an_encrypted_pdf_opens_with_its_password(tmp_path, sample_tiff):
    if not helpers.have("qpdf"):
        pytest.skip("qpdf is not installed")
    plain = helpers.img2pdf_file(sample_tiff, str(tmp_path / "plain.pdf"))
    locked = str(tmp_path / "locked.pdf")
    subprocess.run(["qpdf", "--encrypt", "secret", "owner", "256", "--", plain, locked], check=True)
    with pytest.raises(kestra.RefusedError, match="needs a password, and none was given"):
        kestra.open(locked)
    with pytest.raises(kestra.RefusedError, match="the password given does not open it"):
        kestra.open(locked, password="wrong")
    with pytest.raises(kestra.ParameterError):
        kestra.open(locked, password=b"secret")
    doc = kestra.open(locked, password="secret")
    expected = [p.to_numpy() for p in kestra.open(plain)]
    assert [np.array_equal(p.to_numpy(), e) for p, e in zip(doc, expected)] == [True] * len(expected)
    with open(locked, "rb") as f:
        assert np.array_equal(kestra.open(f.read(), password="secret")[0].to_numpy(), expected[0])
    # Its pages pickle with the password, and open again in another process's way.
    again = pickle.loads(pickle.dumps(doc[1]))
    assert np.array_equal(again.to_numpy(), expected[1])


# Group 3 streams as Ghostscript's CCITTFaxEncode writes them, in PDFs made
# by pikepdf: kestra's pels are the page's, and with end-of-line codes
# (which every reader takes alike) poppler's. pikepdf (6.0) reads none of
# these streams: it hands /K 0 to Pillow's libtiff as CCITT RLE (TIFF
# Compression 2), which misreads them, refuses EncodedByteAlign, and fails on
# the others; it is compared where it reads the stream, Group 4 alone.
@pytest.mark.parametrize("k,end_of_line,byte_align",
                         [(0, False, True), (0, True, False), (0, False, False), (4, True, False), (4, False, False),
                          (-1, False, False)],
                         ids=["K 0 EncodedByteAlign", "K 0 EndOfLine", "K 0", "K 4 EndOfLine", "K 4", "K -1"])
def test_group3_pdf_images_equal_the_page_and_pikepdfs(tmp_path, k, end_of_line, byte_align):
    import pikepdf

    page = helpers.text_page(400, 120, 7)
    black = helpers.black_of(page)
    data = helpers.ccitt_encode(black, k=k, end_of_line=end_of_line, byte_align=byte_align, tmp=str(tmp_path))
    pdf = pikepdf.new()
    image = pikepdf.Stream(pdf, data)
    image.Type = pikepdf.Name.XObject
    image.Subtype = pikepdf.Name.Image
    image.Width, image.Height = black.shape[1], black.shape[0]
    image.BitsPerComponent = 1
    image.ColorSpace = pikepdf.Name.DeviceGray
    image.Filter = pikepdf.Name.CCITTFaxDecode
    image.DecodeParms = pikepdf.Dictionary(K=k, Columns=black.shape[1], Rows=black.shape[0], EndOfLine=end_of_line,
                                           EncodedByteAlign=byte_align)
    pdf.add_blank_page(page_size=(400, 120))
    pdf.pages[0].Resources = pikepdf.Dictionary(XObject=pikepdf.Dictionary(Im0=image))
    pdf.pages[0].Contents = pdf.make_stream(b"q 400 0 0 120 0 0 cm /Im0 Do Q")
    path = str(tmp_path / "g3.pdf")
    pdf.save(path)
    pels = kestra.open(path)[0].to_numpy()
    assert np.array_equal(pels, black)
    if end_of_line:
        assert np.array_equal(pels, helpers.pdfimages_pngs(path, str(tmp_path))[0])
    if k < 0:
        assert np.array_equal(pels, helpers.pikepdf_images(path)[0])

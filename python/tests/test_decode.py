"""Bare Group 4 data to arrays: decode, Decoder and elements against
libtiff's encoding and Pillow's (libtiff's) decoding of the same pages."""

import mmap
import warnings

import numpy as np
import pytest
from PIL import Image

import helpers
import kestra

REVERSED = np.array([int(f"{b:08b}"[::-1], 2) for b in range(256)], dtype=np.uint8)


@pytest.fixture(scope="module")
def strips(tmp_path_factory, sample_pages):
    """Each sample page as one Group 4 strip encoded by libtiff, with
    Pillow's decoding of it in the coded colours (True = coded black)."""
    result = []
    for n, page in enumerate(sample_pages):
        folder = tmp_path_factory.mktemp("strip")
        path = helpers.tiffcp(helpers.save_g4(str(folder / "any.tif"), [page]), str(folder / "one.tif"),
                              "-c", "g4", "-r", str(page.height))
        with Image.open(path) as image:
            offset, count = image.tag_v2[273][0], image.tag_v2[279][0]
            expected = helpers.black_of(image)
            if image.tag_v2[262] == 1:  # min-is-black (Pillow writes it): coded black shows white
                expected = ~expected
        with open(path, "rb") as f:
            f.seek(offset)
            result.append((f.read(count), expected))
    return result


def as_mmap(data):
    m = mmap.mmap(-1, len(data))
    m.write(data)
    return m


BUFFERS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "mmap": as_mmap,
    "numpy": lambda d: np.frombuffer(d, dtype=np.uint8),
}


@pytest.mark.parametrize("kind", BUFFERS)
def test_every_buffer_kind_gives_pillows_pels(strips, kind):
    for data, expected in strips:
        rows = kestra.decode(BUFFERS[kind](data), expected.shape[1], expected.shape[0])
        assert rows.dtype == bool and rows.shape == expected.shape
        assert np.array_equal(rows, expected)


# (name, how the data is changed, keyword arguments, how Pillow's pels become the expected rows)
VARIANTS = [
    ("height from the data", lambda d: d, {"height": None}, lambda e: e),
    ("fill order 2", lambda d: REVERSED[np.frombuffer(d, np.uint8)].tobytes(), {"fill_order": 2}, lambda e: e),
    ("black is 1", lambda d: d, {"black_is_1": True}, lambda e: ~e),
    ("packed", lambda d: d, {"packed": True},
     lambda e: np.packbits(e, axis=1)),
    ("packed, fill order 2, black is 1", lambda d: REVERSED[np.frombuffer(d, np.uint8)].tobytes(),
     {"packed": True, "fill_order": 2, "black_is_1": True},
     lambda e: np.packbits(~e, axis=1)),
]


@pytest.mark.parametrize("name,change,options,expect", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_layouts_and_polarity(strips, name, change, options, expect):
    for data, expected in strips:
        options = dict(options)
        height = options.pop("height", expected.shape[0])
        rows = kestra.decode(change(data), expected.shape[1], height, **options)
        assert np.array_equal(rows, expect(expected)), name
        if options.get("packed"):
            assert rows.dtype == np.uint8 and rows.shape[1] == (expected.shape[1] + 7) // 8


@pytest.mark.parametrize("piece", [1, 7, 4096])
def test_decoder_fed_in_pieces(strips, piece):
    for data, expected in strips:
        decoder = kestra.Decoder(expected.shape[1], expected.shape[0])
        seen = []
        for at in range(0, len(data), piece):
            seen.append(decoder.feed(data[at:at + piece]))
        assert seen == sorted(seen) and seen[-1] <= expected.shape[0]
        so_far = decoder.to_numpy()
        assert so_far.shape[0] == decoder.rows and np.array_equal(so_far, expected[:decoder.rows])
        rows = decoder.finish()
        assert np.array_equal(rows, expected)
        # A finished decoder says so: its state, not a parameter, is wrong.
        with pytest.raises(kestra.StateError, match="finished"):
            decoder.feed(b"\0")
        with pytest.raises(kestra.StateError, match="finished"):
            decoder.finish()


def test_elements_are_the_changes_of_the_rows(strips):
    for data, expected in strips:
        width = expected.shape[1]
        lines = kestra.elements(data, width, expected.shape[0])
        values, offsets = kestra.elements(data, width, flat=True)
        assert len(lines) == expected.shape[0] == len(offsets) - 1
        for r, line in enumerate(lines):
            changes = np.flatnonzero(np.diff(np.concatenate([[False], expected[r]]).astype(np.int8)))
            # A line ending black closes with its width; libtiff's encoder may
            # code an empty white run there, which repeats the width.
            got = line[line < width]
            assert np.array_equal(got, changes), f"row {r}"
            assert line[-1] == width
            assert np.array_equal(values[offsets[r]:offsets[r + 1]], line)


@pytest.mark.parametrize("call", [
    lambda: kestra.decode(b"", 0),
    lambda: kestra.decode(b"", kestra.MAX_WIDTH + 1),
    lambda: kestra.decode(b"", 100, 0),
    lambda: kestra.decode(b"", 100, fill_order=3),
    lambda: kestra.decode(b"", "100"),
    lambda: kestra.decode(b"", 10.0),
    lambda: kestra.Decoder(100, fill_order=0),
    lambda: kestra.elements(b"", -5),
], ids=["width 0", "width too large", "height 0", "fill order 3", "width str", "width float",
        "decoder fill order", "elements width"])
def test_bad_parameters(call):
    with pytest.raises(kestra.ParameterError) as raised:
        call()
    assert isinstance(raised.value, ValueError) and isinstance(raised.value, kestra.Error)


def test_data_must_be_bytes_like():
    with pytest.raises(TypeError):
        kestra.decode("not bytes", 100)
    strided = np.zeros(64, np.uint8)[::2]  # not contiguous: the data is read in place or not at all
    with pytest.raises((BufferError, ValueError)):
        kestra.decode(strided, 100)


def test_damage_keeps_the_rows_decoded(strips):
    data, expected = strips[0]
    height, width = expected.shape
    cases = {
        "cut in half": data[:len(data) // 2],
        # (Not bytes like 00 01: end-of-line codes, which end the image there.)
        "garbage in the middle": data[:len(data) // 2] + bytes([0x02] * 8) + data[len(data) // 2:],
    }
    for name, damaged in cases.items():
        with pytest.raises(kestra.DamagedError) as raised:
            kestra.decode(damaged, width, height)
        error = raised.value
        assert error.rows.shape == expected.shape, name
        assert 1 <= error.row <= height, name
        kept = error.row - 1
        assert np.array_equal(error.rows[:kept], expected[:kept]), name
        assert not error.rows[error.row:].any(), name  # white after the damage
        assert error.issues and error.issues[0].severity == "damaged"
        rows, issues = kestra.decode(damaged, width, height, strict=False)
        assert np.array_equal(rows, error.rows) and [i.severity for i in issues] == ["damaged"], name


def test_rows_beyond_the_height_are_dropped_with_a_warning(strips):
    data, expected = strips[0]
    with pytest.warns(kestra.DataWarning, match="10 more rows"):
        rows = kestra.decode(data, expected.shape[1], expected.shape[0] - 10)
    assert np.array_equal(rows, expected[:-10])
    rows, issues = kestra.decode(data, expected.shape[1], expected.shape[0] - 10, strict=False)
    assert [i.severity for i in issues] == ["repaired"]


def test_data_cut_without_a_height_is_said_to_be_maybe_cut(strips):
    data, expected = strips[0]
    rows, issues = kestra.decode(data, expected.shape[1], strict=False)
    assert issues == [] and np.array_equal(rows, expected)  # libtiff ends the strip with an end-of-facsimile block
    rows, issues = kestra.decode(data[:len(data) // 2], expected.shape[1], strict=False)
    assert [i.severity for i in issues] in (["repaired"], ["damaged"])
    assert np.array_equal(rows[:-1], expected[:len(rows) - 1])


def test_no_rows_at_all():
    # (20 bytes of 1 bits would be 160 rows of V0 codes: white rows, sound.)
    for data in (b"", b"\0" * 20):
        with pytest.raises(kestra.DamagedError):
            kestra.decode(data, 1728)
        rows, issues = kestra.decode(data, 1728, strict=False)
        assert rows.shape[1] == 1728 and issues


def test_no_warnings_for_sound_data(strips):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for data, expected in strips:
            kestra.decode(data, expected.shape[1], expected.shape[0])


# Bare Group 3 data, its coding named as tiffcp names it or by a PDF
# stream's parameters: Ghostscript's CCITTFaxEncode and libtiff's strips, each
# to its page.
@pytest.mark.parametrize("k,end_of_line,byte_align", [(0, False, False), (0, True, False), (0, False, True),
                                                      (4, False, False), (4, True, True)],
                         ids=["K 0", "K 0 EndOfLine", "K 0 EncodedByteAlign", "K 4", "K 4 EndOfLine EncodedByteAlign"])
def test_group3_data_with_its_pdf_parameters(tmp_path, k, end_of_line, byte_align):
    black = helpers.black_of(helpers.text_page(333, 80, 11))
    data = helpers.ccitt_encode(black, k=k, end_of_line=end_of_line, byte_align=byte_align, tmp=str(tmp_path))
    rows = kestra.decode(data, 333, 80, K=k, EndOfLine=end_of_line, EncodedByteAlign=byte_align)
    assert np.array_equal(rows, black)


def _group3_strip(tmp_path, coding):
    """A 500 x 90 text page coded by libtiff's tiffcp -c CODING: its one strip and its pels as Pillow reads them."""
    page = helpers.text_page(500, 90, 12)
    source = helpers.save_g4(str(tmp_path / "page.tif"), [page])
    made = helpers.tiffcp(source, str(tmp_path / "made.tif"), "-c", coding)
    with open(made, "rb") as f:
        tiff = f.read()
    with Image.open(made) as image:
        offset, count = image.tag_v2[273][0], image.tag_v2[279][0]
        pels = helpers.black_of(image)
        if image.tag_v2[262] == 1:  # min-is-black (Pillow writes it): coded black shows white
            pels = ~pels
    return tiff[offset:offset + count], pels


@pytest.mark.parametrize("coding", ["g3", "g3:2d", "g3:2d:fill"])
def test_group3_strips_with_tiffcps_names(tmp_path, coding):
    strip, expected = _group3_strip(tmp_path, coding)
    rows = kestra.decode(strip, 500, 90, coding=coding)
    assert np.array_equal(rows, expected)


# The streaming decoder and the elements take decode's coding options: a
# libtiff Group 3 strip fed in pieces of several sizes, and its elements,
# give decode's rows.
@pytest.mark.parametrize("coding", ["g3", "g3:2d:fill"])
def test_group3_strips_through_decoder_and_elements(tmp_path, coding):
    strip, _ = _group3_strip(tmp_path, coding)
    expected = kestra.decode(strip, 500, 90, coding=coding)
    assert expected.any()
    for size in (1, 3, 64, 1000, len(strip)):
        decoder = kestra.Decoder(500, 90, coding=coding)
        for start in range(0, len(strip), size):
            decoder.feed(strip[start:start + size])
        assert np.array_equal(decoder.finish(), expected), size
    packed = kestra.Decoder(500, 90, coding=coding, packed=True)
    packed.feed(strip)
    assert np.array_equal(packed.finish(), np.packbits(expected, axis=1))
    lines = kestra.elements(strip, 500, 90, coding=coding)
    assert len(lines) == 90
    for line, row in zip(lines, expected):
        assert list(line) == list(np.flatnonzero(np.diff(np.r_[False, row]))) + [500]
    values, offsets = kestra.elements(strip, 500, 90, coding=coding, flat=True)
    assert np.array_equal(values, np.concatenate(lines)) and len(offsets) == 91


def test_group3_options_are_checked():
    for call in (lambda **o: kestra.decode(b"\0", 8, **o), lambda **o: kestra.elements(b"\0", 8, **o),
                 lambda **o: kestra.Decoder(8, **o)):
        # An unknown name, both ways at once, Group 3's options for Group 4, a K not an int.
        for options in ({"coding": "g5"}, {"coding": "g3", "K": 0}, {"EndOfLine": True}, {"K": "0"}):
            with pytest.raises(kestra.ParameterError):
                call(**options)

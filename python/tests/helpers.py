"""Pages and files for the package's tests, made with independent software:
Pillow draws the pages, libtiff encodes them (Pillow's libtiff writer,
tiffcp), img2pdf, tiff2pdf and Ghostscript make the PDFs; Pillow, pikepdf
and poppler decode them for comparison."""

import os
import random
import re
import warnings
import shutil
import subprocess

import numpy as np
from PIL import Image, ImageDraw

import kestra

TOOL = os.environ.get("KESTRA_TOOL", "")
CORPUS = os.environ.get("KESTRA_CORPUS", "")


def text_page(width, height, seed, dots=0):
    """A bilevel page of lines of text-like marks (mode "1"); `dots` adds
    scattered single pels, which make many changes a line."""
    rng = random.Random(seed)
    image = Image.new("1", (width, height), 1)
    draw = ImageDraw.Draw(image)
    y = rng.randrange(4, 20)
    while y < height - 12:
        x = rng.randrange(4, 40)
        while x < width - 30:
            word = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randrange(2, 9)))
            draw.text((x, y), word, fill=0)
            x += 7 * len(word) + rng.randrange(5, 15)
        y += rng.randrange(12, 22)
    for _ in range(rng.randrange(1, 4)):
        x0, y0 = rng.randrange(0, width // 2), rng.randrange(0, height // 2)
        draw.rectangle((x0, y0, x0 + rng.randrange(5, width // 2), y0 + rng.randrange(2, 30)), fill=0)
    if dots:
        pels = np.asarray(image).copy()
        ys = np.array([rng.randrange(height) for _ in range(dots)])
        xs = np.array([rng.randrange(width) for _ in range(dots)])
        pels[ys, xs] = ~pels[ys, xs]
        image = Image.fromarray(pels)
    return image


def black_of(image):
    """A mode "1" Pillow image as kestra's arrays are: True = black."""
    return ~np.asarray(image.convert("1"))


def save_g4(path, pages, dpi=(300, 300)):
    """A multi-page G4 TIFF through Pillow's libtiff writer (one strip a page)."""
    pages = list(pages)
    pages[0].save(path, compression="group4", save_all=True, append_images=pages[1:], dpi=dpi)
    return path


def tiffcp(source, target, *options):
    """libtiff's tiffcp: `-c g4`, `-r ROWS` (rows per strip), `-f lsb2msb`, ..."""
    subprocess.run(["tiffcp", *options, source, target], check=True, capture_output=True)
    return target


def pillow_pages(path):
    """Every page of a TIFF as Pillow (libtiff) decodes it: True = black."""
    result = []
    with Image.open(path) as image:
        for n in range(getattr(image, "n_frames", 1)):
            image.seek(n)
            result.append(black_of(image))
    return result


def img2pdf_file(tiff, target):
    import img2pdf

    with open(target, "wb") as out:
        out.write(img2pdf.convert(tiff))
    return target


def tiff2pdf_file(tiff, target):
    subprocess.run(["tiff2pdf", "-o", target, tiff], check=True, capture_output=True)
    return target


def ghostscript_file(pdf, target):
    """Ghostscript's pdfwrite, its monochrome images encoded as Group 4 anew."""
    subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                    "-dAutoFilterMonoImages=false", "-dMonoImageFilter=/CCITTFaxEncode",
                    "-dDownsampleMonoImages=false", "-sOutputFile=" + target, pdf],
                   check=True, capture_output=True)
    return target


def ccitt_encode(black, k=0, end_of_line=False, byte_align=False, tmp="/tmp"):
    """Ghostscript's CCITTFaxEncode filter on the pels (True = black): the
    Group 3 (K >= 0) or Group 4 (K < 0) stream of a PDF image."""
    height, width = black.shape
    raw, out, ps = (os.path.join(tmp, n) for n in ("ccitt.raw", "ccitt.bin", "ccitt.ps"))
    with open(raw, "wb") as f:
        f.write(np.packbits(~black, axis=1).tobytes())  # BlackIs1 false: 0 is black
    flag = lambda b: "true" if b else "false"
    with open(ps, "w") as f:
        f.write(f"/infile ({raw}) (r) file def /outfile ({out}) (w) file def\n"
                f"/enc outfile << /K {k} /Columns {width} /Rows {height} /EndOfLine {flag(end_of_line)} "
                f"/EncodedByteAlign {flag(byte_align)} /EndOfBlock true >> /CCITTFaxEncode filter def\n"
                "/buf 65536 string def { infile buf readstring exch enc exch writestring not { exit } if } loop\n"
                "enc closefile outfile closefile\n")
    subprocess.run(["gs", "-q", "-dNOSAFER", "-dBATCH", "-dNODISPLAY", ps], check=True, capture_output=True,
                   stdin=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def pikepdf_images(path):
    """Each image of each page as pikepdf's PdfImage.as_pil_image() gives
    it (Pillow decoding the CCITT stream wrapped in a TIFF header): True
    where the sample is 0, in page order and, on a page, in the order of the
    page's image resources."""
    import pikepdf

    result = []
    with pikepdf.open(path) as pdf:
        for page in pdf.pages:
            for _, raw in page.images.items():
                image = pikepdf.PdfImage(raw).as_pil_image()
                result.append(np.asarray(image.convert("L")) < 128)
    return result


def pdfimages_pngs(path, folder):
    """poppler's pdfimages -png: each image as stored, True where the sample is 0."""
    prefix = os.path.join(folder, "img")
    subprocess.run(["pdfimages", "-png", path, prefix], check=True, capture_output=True)
    names = sorted(n for n in os.listdir(folder) if n.startswith("img-") and n.endswith(".png"))
    return [np.asarray(Image.open(os.path.join(folder, n)).convert("L")) < 128 for n in names]


def have(program):
    return shutil.which(program) is not None


# The kestra tool's words for a page, and the package's severities in them.
LINE = re.compile(r"^(?P<file>.+?): page (?P<page>\d+)(?: of \d+)?(?:, image (?P<image>\d+))?: "
                  r"(?P<what>OK|WARNING|DAMAGED|FAILED|SKIPPED|the same)")
WORD = {"ok": "OK", "notice": "OK", "repaired": "WARNING", "damaged": "DAMAGED", "failed": "FAILED"}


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
            if not page.decodable:
                said[key] = "not decoded"
                continue
            if page.same_as is not None:
                said[key] = "the same"
                if page.output_name() is not None:  # written again under its own page's name
                    pictures.append((page, page.to_numpy(strict=False)[0]))
                continue
            rows, issues = page.to_numpy(strict=False)
            said[key] = WORD[kestra._errors.worst(issues)]
            pictures.append((page, rows))
    return said, pictures


def compare_with_tool(tool, path):
    """Where kestra.open and the tool's check and decode disagree on the file
    (pages, refusals, statuses, pels), as texts; and the pictures compared."""
    disagreements = []
    status, tool_said = tool_statuses(tool, path)
    try:
        doc = kestra.open(path)
    except kestra.RefusedError as error:
        if tool_said or status != 1:
            disagreements.append(f"{path}: kestra.open refuses it ({error}); the tool exits {status}")
        return disagreements, 0
    ours, pictures = kestra_statuses(doc)
    for key, word in tool_said.items():
        # A refused image is SKIPPED, or FAILED when the file has nothing else to decode.
        if ours.get(key) != word and not (word in ("SKIPPED", "FAILED") and ours.get(key) == "not decoded"):
            disagreements.append(f"{path}: page {key[0]}, image {key[1]}: the tool says {word}, kestra {ours.get(key)}")
    if set(ours) - set(tool_said):
        disagreements.append(f"{path}: kestra lists {sorted(set(ours) - set(tool_said))} that the tool does not")
    # The tool's outputs: their names and pels.
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([tool, "decode", path, "--out-dir", folder, "--format", "pbm", "-q"], capture_output=True)
        theirs = {name: read_pbms(open(os.path.join(folder, name), "rb").read())[0]
                  for name in os.listdir(folder) if not name.startswith(".")}
    names = {page.output_name(".pbm"): rows for page, rows in pictures}
    if set(names) != set(theirs):
        disagreements.append(f"{path}: the tool writes {sorted(theirs)}, kestra names {sorted(names)}")
    for name in set(names) & set(theirs):
        if not np.array_equal(names[name], theirs[name]):
            disagreements.append(f"{path}: {name}: the pels differ from the tool's")
    return disagreements, len(pictures)


def packed_of(page):
    """A page's packed rows (for process pools, which need a function by name)."""
    return page.to_numpy(packed=True)

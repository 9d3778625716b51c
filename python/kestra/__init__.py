"""KESTRA's Group 4 (ITU-T T.6) decoder for Python.

Bytes to arrays::

    rows = kestra.decode(data, 1728)              # 2-D bool array, True = black
    bits = kestra.decode(data, 1728, packed=True)  # packed rows, MSB first, 1 = black

Files to pages: every page of a fax TIFF, every fax image of a PDF (pages
in order, images in drawing order, black and white as a viewer shows them)::

    with kestra.open("scan.pdf") as doc:
        for page in doc:
            array = page.to_numpy()

Decoding releases the GIL, so the pages of a file decode in parallel on a
``concurrent.futures.ThreadPoolExecutor``; documents and pages pickle by path
and index, for process pools and Dask (``kestra.dask``).

Errors are ``kestra.Error`` and its subclasses: ``ParameterError``,
``RefusedError`` (not decoded at all, with the reason) and ``DamagedError``
(rows lost, with the rows that were decoded). ``strict=False`` returns the
rows and a list of ``Issue`` instead of raising.
"""

from __future__ import annotations

import functools
import os
import threading
import warnings
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union

import numpy as np

from ._errors import DamagedError, DataWarning, Error, Issue, ParameterError, RefusedError, StateError, worst
from . import _kestra

__all__ = ["decode", "elements", "Decoder", "open", "Document", "Page", "Stop", "Issue", "Error", "ParameterError",
           "StateError", "RefusedError", "DamagedError", "DataWarning", "library_version", "MAX_WIDTH"]

#: The version of the Group 4 library the package was built on.
library_version: str = _kestra.library_version
#: The widest row that can be decoded, in pels.
MAX_WIDTH: int = _kestra.max_width

_PELS, _PACKED, _ELEMENTS = 0, 1, 2


def _check_int(name: str, value: Any, low: int, high: Optional[int] = None) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ParameterError(f"{name} must be an int, not {type(value).__name__}")
    value = int(value)
    if value < low or (high is not None and value > high):
        bound = f"{low} to {high}" if high is not None else f"at least {low}"
        raise ParameterError(f"{name} must be {bound}, not {value}")
    return value


# tiffcp's names of the codings (-c g3:2d:fill), as kestra.decode takes them.
_CODINGS = {"g4": 0, "g3": 1, "g3:fill": 1, "g3:2d": 2, "g3:2d:fill": 2, "rle": 3, "rlew": 4}


def _coding(coding: Any, K: Any, EncodedByteAlign: Any, EndOfLine: Any, EndOfBlock: Any) -> Tuple[int, int, bool, bool, bool]:
    """The coding from tiffcp's name or a PDF stream's parameters."""
    if coding is not None and K is not None:
        raise ParameterError("give coding or K, not both")
    eol = bool(EndOfLine)
    if coding is not None:
        if coding not in _CODINGS:
            raise ParameterError(f"coding must be one of {', '.join(_CODINGS)}, not {coding!r}")
        number, k = _CODINGS[coding], 0
        eol = eol or number in (1, 2)  # TIFF's Group 3: an end-of-line code before every row
    else:
        k = -1 if K is None else _check_int("K", K, -2**31, 2**31 - 1)
        number = 0 if k < 0 else 1 if k == 0 else 2
    if (eol or EncodedByteAlign) and number not in (1, 2):
        raise ParameterError("EndOfLine and EncodedByteAlign are read for Group 3 data (K >= 0) alone")
    return number, max(k, 0), eol, bool(EncodedByteAlign), bool(EndOfBlock)


def _line_decoder(width: Any, height: Any, fill_order: Any, black_is_1: Any, output: int,
                  coding: Tuple[int, int, bool, bool, bool] = (0, 0, False, False, True)) -> "_kestra.LineDecoder":
    width = _check_int("width", width, 1, MAX_WIDTH)
    rows = 0 if height is None else _check_int("height", height, 1, 2**63 - 1)
    if fill_order not in (1, 2) or isinstance(fill_order, bool):
        raise ParameterError(f"fill_order must be 1 or 2, not {fill_order!r}")
    return _kestra.LineDecoder(width, rows, int(fill_order), bool(black_is_1), output, *coding)


def _settle(rows: Any, issues: List[Issue], strict: bool, *, page: int = 0, image: int = 0, row: int = 0,
            stacklevel: int = 3) -> Any:
    if not strict:
        return rows, issues
    grave = [i for i in issues if i.severity in ("damaged", "failed")]
    if grave:
        first = grave[0]
        raise DamagedError(str(first), rows=rows, row=row or first.row, page=page, image=image, issues=issues)
    for issue in issues:
        if issue.severity == "repaired":
            warnings.warn(str(issue), DataWarning, stacklevel=stacklevel)
    return rows


def decode(data: Any, width: int, height: Optional[int] = None, *, fill_order: int = 1, black_is_1: bool = False,
           packed: bool = False, strict: bool = True, coding: Optional[str] = None, K: Optional[int] = None,
           EncodedByteAlign: bool = False, EndOfLine: bool = False, EndOfBlock: bool = True) -> Any:
    """Decodes bare fax data (a TIFF strip, a PDF CCITTFax stream) to a 2-D
    NumPy array: Group 4 (K < 0) unless ``coding`` or ``K`` says otherwise.

    The coding is named as tiffcp names it (``coding="g3"``, ``"g3:2d"``,
    ``"g3:fill"``, ``"g3:2d:fill"``: Group 3 with an end-of-line code before
    every row; ``"rle"``, ``"rlew"``: TIFF Compression 2 and 32771;
    ``"g4"``), or by a PDF stream's parameters: ``K`` (below 0 Group 4, 0
    Group 3 one-dimensional, above 0 two-dimensional), ``EndOfLine``,
    ``EncodedByteAlign``, ``EndOfBlock``. Damaged Group 3 rows are decoded on
    after the next end-of-line code and reported.

    ``data``: anything with the buffer protocol (bytes, bytearray,
    memoryview, mmap, a NumPy array), read in place without a copy.
    ``width``: pels a row. ``height``: the rows the image has; None takes as
    many as the data holds. ``fill_order`` 2: the bits of each byte are
    reversed (TIFF FillOrder 2). ``black_is_1``: the stream's BlackIs1 true,
    black and white swapped.

    Returns a ``bool`` array of ``height`` x ``width``, True where the pel is
    black, or with ``packed=True`` a ``uint8`` array of ``height`` x
    ``(width + 7) // 8``, MSB first, 1 = black, pad bits 0.

    Damaged data (undecodable codes, rows missing, data after the rows that
    ``height`` gives) raises ``DamagedError``, whose ``rows`` hold what was
    decoded (the rest white) and ``row`` the first row lost. With
    ``strict=False`` the call returns ``(rows, issues)`` instead, ``issues``
    being a list of ``Issue`` (empty when all is well). The GIL is released
    while decoding.
    """
    decoder = _line_decoder(width, height, fill_order, black_is_1, _PACKED if packed else _PELS,
                            _coding(coding, K, EncodedByteAlign, EndOfLine, EndOfBlock))
    decoder.feed(data)
    decoder.finish()
    issues = [Issue._from_core(t) for t in decoder.issues]
    return _settle(decoder.take_rows(), issues, strict, row=decoder.first_lost)


def elements(data: Any, width: int, height: Optional[int] = None, *, fill_order: int = 1, flat: bool = False,
             strict: bool = True, coding: Optional[str] = None, K: Optional[int] = None,
             EncodedByteAlign: bool = False, EndOfLine: bool = False, EndOfBlock: bool = True) -> Any:
    """The changing elements of each line of bare fax data, Group 4 unless
    ``coding`` or ``K`` says otherwise (as for ``decode``).

    A line's elements are the pel positions (0 to ``width``) where its colour
    changes, the line starting white, followed by the closing ``width``: an
    all-white line is ``[width]``. Returns a list of ``int32`` arrays, one a
    line, or with ``flat=True`` a tuple ``(values, offsets)``: one ``int32``
    array of all the elements and an ``int64`` array of ``rows + 1`` offsets,
    line ``r`` being ``values[offsets[r]:offsets[r + 1]]``. Other parameters,
    errors and ``strict`` as for ``decode``; the elements of damaged data
    are those of the lines decoded before the damage.
    """
    decoder = _line_decoder(width, height, fill_order, False, _ELEMENTS,
                            _coding(coding, K, EncodedByteAlign, EndOfLine, EndOfBlock))
    decoder.feed(data)
    decoder.finish()
    issues = [Issue._from_core(t) for t in decoder.issues]
    values, offsets = decoder.take_elements()
    result: Any = (values, offsets) if flat else [values[offsets[r]:offsets[r + 1]] for r in range(len(offsets) - 1)]
    return _settle(result, issues, strict, row=decoder.first_lost)


class Decoder:
    """Decodes fax data that arrives in pieces: Group 4 unless ``coding``
    or ``K`` says otherwise (as for ``decode``).

    ``feed`` each piece as it comes (any size, cut at any byte); every line
    is decoded the moment its last code has arrived. ``rows`` counts the
    lines so far and ``to_numpy()`` copies them; ``finish()`` ends the data
    and returns the whole array, raising ``DamagedError`` as ``decode`` does
    (or returning ``(rows, issues)`` with ``strict=False``). Parameters as
    for ``decode``. The GIL is released while a piece is decoded; one
    decoder is fed by one thread at a time (calls from several threads are
    taken one after the other).
    """

    def __init__(self, width: int, height: Optional[int] = None, *, fill_order: int = 1, black_is_1: bool = False,
                 packed: bool = False, coding: Optional[str] = None, K: Optional[int] = None,
                 EncodedByteAlign: bool = False, EndOfLine: bool = False, EndOfBlock: bool = True):
        self._core = _line_decoder(width, height, fill_order, black_is_1, _PACKED if packed else _PELS,
                                   _coding(coding, K, EncodedByteAlign, EndOfLine, EndOfBlock))
        self.width = int(width)
        self.packed = bool(packed)

    def feed(self, data: Any) -> int:
        """Decodes the next bytes (any object with the buffer protocol, read
        in place); returns the lines decoded so far. Damage does not raise
        here: decoding stops, and ``finish`` reports it."""
        self._core.feed(data)
        return self._core.rows

    @property
    def rows(self) -> int:
        """The lines decoded so far."""
        return self._core.rows

    @property
    def status(self) -> str:
        """``"ok"`` while all goes well, ``"damaged"`` once undecodable data
        has stopped decoding; after ``finish``, the gravest severity of its
        issues (``"ok"``, ``"repaired"``, ``"damaged"``, ...)."""
        return self._core.status

    @property
    def stop(self) -> Optional["Stop"]:
        """After ``finish``: where decoding stopped short (a ``Stop``, its
        ``piece`` 0), or None where the data ended whole, and before."""
        stop = self._core.stop
        return Stop(*stop) if stop is not None else None

    def to_numpy(self) -> np.ndarray:
        """A copy of the lines decoded so far, as ``decode`` returns them."""
        return self._core.snapshot()

    def finish(self, *, strict: bool = True) -> Any:
        """Ends the data: decodes the codes still waiting and returns the
        array (``height`` rows when it was given). The decoder takes nothing
        more afterwards."""
        self._core.finish()
        issues = [Issue._from_core(t) for t in self._core.issues]
        return _settle(self._core.take_rows(), issues, strict, row=self._core.first_lost)


class Stop(NamedTuple):
    """Where decoding of a page first stopped short, as ``kestra check
    --json`` says it in its page object's ``stop``: ``why`` ("bad-code":
    undecodable data; "end-code": an end code with coded data after it;
    "data-end": the data ran out before the piece's rows; "cut": the file
    ends inside the piece; "unread": the piece could not be read; "no-rows":
    no row at all could be decoded), ``piece`` (the strip or tile, from 1; 0
    for an image of one piece), ``row`` (the page's first row not decoded
    from the data, from 1, or 0), ``byte`` (where in the piece's data, from
    0) and ``bytes`` (the piece's)."""

    why: str
    piece: int
    row: int
    byte: int
    bytes: int


class Page:
    """A page of a TIFF file (a directory) or one fax image of a PDF page.

    Attributes: ``index`` (its position in the document, from 0),
    ``number`` (the page, from 1), ``image`` (the image's number on its PDF
    page, from 1, as ``pdfimages -list`` counts; 0 for TIFF), ``width``,
    ``height``, ``resolution`` ((x, y) pels per inch, or None where not
    known), ``source`` ("directory 3", "object 7 0", "inline image"),
    ``role`` ("page", "image", "stencil mask", ...), ``refusal`` (why it is
    not decoded, or None), ``same_as`` ((page, image) of the first place a
    PDF image is drawn, or None), ``description`` (what ``kestra info`` says
    of it); and what decoding it came to, decoded (without keeping its rows)
    on first asking unless it was decoded already: ``rows_decoded`` (rows
    that came from the data) and ``stop`` (a ``Stop``, or None where every
    piece ended whole).

    Pages pickle by their file's path and their index, not by content.
    """

    def __init__(self, document: "Document", index: int, entry: Dict[str, Any]):
        self._document = document
        self.index = index
        self.number: int = entry["page"]
        self.image: int = entry["image"]
        self.kind: str = entry["source"]
        self.width: int = entry["width"]
        self.height: int = entry["height"]
        self.source: str = entry["origin"]
        self.role: str = entry["role"]
        self.fill_order: int = entry["fill_order"]
        self.inverted: bool = entry["invert"]
        self.polarity: str = entry["polarity"]
        self.orientation: int = entry["orientation"]
        self.strips: int = entry["pieces"]
        self.coded_bytes: int = entry["coded_bytes"]
        self.description: str = entry["description"]
        self.refusal: Optional[str] = entry["refusal"] or None
        self._refusal_severity: str = entry["refusal_severity"]
        self.same_as: Optional[Tuple[int, int]] = entry["same_as"]
        self.notices: List[Issue] = [Issue._from_core(t) for t in entry["notices"]]
        x, y = entry["xdpi"], entry["ydpi"]
        self.resolution: Optional[Tuple[float, float]] = (x, y) if x > 0 and y > 0 else None
        self._outcome: Optional[Tuple[int, Optional[Stop]]] = None

    @property
    def rows_decoded(self) -> int:
        """The rows that came from the data (0 for a refused page)."""
        return self._decoded()[0]

    @property
    def stop(self) -> Optional[Stop]:
        """Where decoding first stopped short, or None (a refused page too)."""
        return self._decoded()[1]

    def _decoded(self) -> Tuple[int, Optional[Stop]]:
        if self.refusal is not None:
            return 0, None
        if self._outcome is None:
            self.to_numpy(packed=True, strict=False)
        assert self._outcome is not None
        return self._outcome

    @property
    def document(self) -> "Document":
        """The document the page belongs to."""
        return self._document

    @property
    def decodable(self) -> bool:
        """Whether the page is decoded (not refused)."""
        return self.refusal is None

    @property
    def name(self) -> str:
        """``"page 3"``, or ``"page 3, image 2"`` for a PDF image."""
        return f"page {self.number}, image {self.image}" if self.image else f"page {self.number}"

    def _refuse(self) -> None:
        severity = self._refusal_severity
        raise RefusedError(f"{self.name}: {self.refusal}",
                           [Issue(severity, self.refusal or "", page=self.number, image=self.image)])

    def to_numpy(self, *, packed: bool = False, strict: bool = True) -> Any:
        """Decodes the page: a ``bool`` array of height x width, True = black
        (as a viewer shows the page: min-is-black, BlackIs1 and Decode
        arrays applied), or packed rows with ``packed=True`` (``uint8``, MSB
        first, 1 = black). Rows are as stored (Orientation and /Rotate not
        applied). Raises ``RefusedError`` for a page that is not decoded and
        ``DamagedError`` for rows lost (``rows`` holds the page as the tool
        writes it: the decoded rows, the rest white); ``strict=False``
        returns ``(array, issues)``. The GIL is released while decoding."""
        if self.refusal is not None:
            if not strict:
                rows = np.zeros((0, (self.width + 7) // 8 if packed else self.width), np.uint8 if packed else bool)
                return rows, [Issue(self._refusal_severity, self.refusal, page=self.number, image=self.image)]
            self._refuse()
        rows, found, stopped, decoded, stop = self._document._core.decode(self.index, bool(packed))
        self._outcome = (decoded, Stop(*stop) if stop is not None else None)
        issues = [Issue._from_core(t) for t in found]
        return _settle(rows, issues, strict, page=self.number, image=self.image, row=stopped)

    def output_name(self, extension: str = ".png", *, root: Optional[str] = None) -> Optional[str]:
        """The name ``kestra decode`` writes the page under (in its output
        folder): ``NAME.png`` for a file of one page with one image,
        ``NAME-P.png`` for page P (padded to sort), ``NAME-P-I.png`` for image
        I of a PDF page with several; NAME being the file's name without its
        extension. ``extension`` is the output's, with or without its dot
        (``".pbm"`` or ``"pbm"``). With ``root`` (a folder that holds the
        file), the name keeps the file's folders under ``root``, as
        ``kestra decode ROOT/./FOLDERS/FILE --parents`` does:
        ``FOLDERS/NAME-P.png``. None for a page that is not written (refused,
        or an image drawn again on its own page, which is written once).
        Raises ``ParameterError`` for a document read from memory without a
        ``name`` (its outputs have none) and for a file outside ``root``."""
        return self._document._output_names(extension, root).get(self.index)

    def check(self) -> List[Issue]:
        """Decodes the page without keeping it; returns what was found wrong
        (an empty list: sound). A refused page gives its refusal."""
        return self.to_numpy(packed=True, strict=False)[1]

    def to_pil(self, *, strict: bool = True) -> Any:
        """The page as a Pillow image of mode ``"1"`` (Pillow needed)."""
        from PIL import Image

        packed = self.to_numpy(packed=True, strict=strict)
        issues = None
        if not strict:
            packed, issues = packed
        # Mode "1" is 1 = white.
        image = Image.frombytes("1", (self.width, packed.shape[0]), np.invert(packed).tobytes())
        if self.resolution:
            image.info["dpi"] = self.resolution
        return image if strict else (image, issues)

    def elements(self, *, strict: bool = True) -> Any:
        """The changing elements of each row as shown (``to_numpy``'s
        colours): a list of ``int32`` arrays, as ``kestra.elements`` gives."""
        got = self.to_numpy(strict=strict)
        rows, issues = (got, None) if strict else got
        result = _row_elements(rows)
        return result if strict else (result, issues)

    def __repr__(self) -> str:
        state = f", refused: {self.refusal}" if self.refusal else ""
        return f"<kestra.Page {self.name} of {self._document.name!r}: {self.width} x {self.height}{state}>"

    def __reduce__(self) -> Any:
        return (_page_of, (self._document._reopen_args(), self.index))


def _row_elements(rows: np.ndarray) -> List[np.ndarray]:
    height, width = rows.shape
    padded = np.zeros((height, width + 1), dtype=bool)
    padded[:, 1:] = rows
    changes = padded[:, 1:] != padded[:, :-1]
    result = []
    for r in range(height):
        at = np.flatnonzero(changes[r]).astype(np.int32)
        result.append(np.append(at, np.int32(width)))
    return result


class Document:
    """The pages of a fax TIFF file (every directory) or the fax images of
    a PDF file, as ``kestra.open`` gives them: a sequence of ``Page``.

    ``len(doc)``, ``doc[i]`` (random access), iteration (one page at a time:
    a page is decoded only when asked, so memory stays that of one page).
    ``kind`` is ``"TIFF"`` or ``"PDF"``, ``page_count`` the file's pages
    (a PDF page may hold several images, or none), ``issues`` what is wrong
    with the file as a whole and with its pages (a directory chain that
    breaks off, qpdf's repairs, an image the file no longer holds).
    """

    def __init__(self, core: Any, *, path: Optional[str], name: str, max_pels: int, password: str = ""):
        self._core = core
        self._path = path
        self._max_pels = max_pels
        self._password = password
        self.name = name
        self.kind: str = core.kind
        self.page_count: int = core.page_count
        self.description: str = core.description
        self.issues: List[Issue] = [Issue._from_core(t) for t in core.issues]
        self._pages = [Page(self, i, core.entry(i)) for i in range(len(core))]

    @property
    def path(self) -> Optional[str]:
        """The file's path, or None when it was read from memory."""
        return self._path

    def __len__(self) -> int:
        """The number of pages: of a PDF, its images (refused ones too)."""
        return len(self._pages)

    def __getitem__(self, index: Any) -> Any:
        return self._pages[index]

    def __iter__(self) -> Iterator[Page]:
        return iter(self._pages)

    def pages(self, *, decodable: bool = True) -> List[Page]:
        """The pages, without the refused ones unless ``decodable=False``."""
        return [p for p in self._pages if p.decodable or not decodable]

    def info(self) -> Dict[str, Any]:
        """What ``kestra info`` lists: the file (``kind``, ``description``,
        ``pages``, ``issues``) and each of its images (``page``, ``image``,
        ``source``, ``role``, ``width``, ``height``, ``resolution``,
        ``decoded``, ``refusal``, ``same_as``, ``description``)."""
        return {
            "name": self.name,
            "kind": self.kind,
            "description": self.description,
            "pages": self.page_count,
            "issues": list(self.issues),
            "images": [{
                "page": p.number, "image": p.image, "source": p.source, "role": p.role, "width": p.width,
                "height": p.height, "resolution": p.resolution, "decoded": p.decodable, "refusal": p.refusal,
                "same_as": p.same_as, "description": p.description,
            } for p in self._pages],
        }

    def _output_names(self, extension: str, root: Optional[str] = None) -> Dict[int, str]:
        """Page index: output name, by the page decoder's rule (the tool's)."""
        if not isinstance(extension, str):
            raise ParameterError(f"extension must be a str, not {type(extension).__name__}")
        if extension and not extension.startswith("."):
            extension = "." + extension
        if self._path is None and self.name in ("<bytes>", "<file>"):
            raise ParameterError("the document was read from memory without a name, so its outputs have none: "
                                 "kestra.open(data, name=...) names them")
        if root is None:
            return self._core.output_names(self.name, extension, False)
        if self._path is None:
            raise ParameterError("root keeps the folders of a file's path: the document was read from memory")
        relative = os.path.relpath(self._path, os.path.abspath(os.fspath(root)))
        if relative == os.pardir or relative.startswith(os.pardir + os.sep):
            raise ParameterError(f"{self._path} is not under root {os.fspath(root)}")
        # The tool's rule, with rsync -R's mark of where the kept folders start.
        return self._core.output_names(os.fspath(root) + "/./" + relative, extension, True)

    def severity(self) -> str:
        """The gravest severity of the file's own issues (pages not decoded)."""
        return worst(self.issues)

    def close(self) -> None:
        """Lets the file go (also when the document is garbage)."""
        self._core = _Closed()

    def __enter__(self) -> "Document":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<kestra.Document {self.name!r}: {self.kind}, {len(self)} pages>"

    def _reopen_args(self) -> Tuple[str, str, int, str]:
        if self._path is None:
            raise TypeError("a kestra.Document read from memory cannot be pickled: pages pickle by path")
        return (self._path, self.name, self._max_pels, self._password)  # the password goes with them

    def __reduce__(self) -> Any:
        return (_document_of, (self._reopen_args(),))


class _Closed:
    def decode(self, *args: Any) -> Any:
        raise Error("the document is closed")

    output_names = decode


def open(source: Any, *, name: Optional[str] = None, max_pels: int = 2**32, password: Optional[str] = None) -> Document:
    """Opens a fax TIFF or a PDF file: a path (str or os.PathLike), bytes-like
    data (bytes, bytearray, memoryview, mmap; read in place, kept
    referenced) or a binary file object (read whole). The kind is told by
    content, as the kestra tool tells it. ``name`` is used in messages (the
    path when not given). Images over ``max_pels`` pels are refused, as with
    the tool's ``--max-pels``. ``password`` opens an encrypted PDF whose user
    password is not empty (the tool's ``--password``); pages of such a
    document pickle with it.

    Returns a ``Document``, the sequence of its pages. Raises
    ``RefusedError`` when the input cannot be read as TIFF or PDF at all
    (with the reason), ``FileNotFoundError`` and other ``OSError`` when a
    path cannot be opened.
    """
    max_pels = _check_int("max_pels", max_pels, 1, 2**64 - 1)
    if password is not None and not isinstance(password, str):
        raise ParameterError(f"password must be a str, not {type(password).__name__}")
    password = password or ""
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        os.stat(path)  # FileNotFoundError, PermissionError as Python says them
        if os.path.isdir(path):
            raise IsADirectoryError(21, "Is a directory", path)
        core = _kestra.DocumentCore.open_path(path, name or "", max_pels, password)
        return Document(core, path=os.path.abspath(path), name=name or path, max_pels=max_pels, password=password)
    if hasattr(source, "read") and not isinstance(source, (bytes, bytearray, memoryview)):
        data = source.read()
        if not isinstance(data, (bytes, bytearray)):
            raise ParameterError("the file object must be opened in binary mode")
        label = name or getattr(source, "name", None) or "<file>"
        return Document(_kestra.DocumentCore.open_memory(data, str(label), max_pels, password), path=None,
                        name=str(label), max_pels=max_pels)
    try:
        memoryview(source)
    except TypeError:
        raise ParameterError(f"kestra.open takes a path, bytes-like data or a binary file, not "
                             f"{type(source).__name__}") from None
    label = name or "<bytes>"
    return Document(_kestra.DocumentCore.open_memory(source, label, max_pels, password), path=None, name=label,
                    max_pels=max_pels)


# Unpickled pages of one file share one open document in each process.
_reopen_lock = threading.Lock()


@functools.lru_cache(maxsize=16)
def _cached_document(path: str, name: str, max_pels: int, password: str = "") -> Document:
    return open(path, name=name, max_pels=max_pels, password=password)


def _document_of(args: Tuple[Any, ...]) -> Document:
    with _reopen_lock:
        return _cached_document(*args)


def _page_of(args: Tuple[Any, ...], index: int) -> Page:
    return _document_of(args)[index]

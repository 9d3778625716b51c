"""Decoding archives with Dask: a bag of the pages of many files, and the
functions a recipe maps over it.

::

    from dask.distributed import Client
    import kestra.dask

    client = Client("tcp://scheduler:8786")        # or LocalCluster(), or dask-ssh
    paths = kestra.dask.files_under("/archive")
    bag = kestra.dask.pages_bag(paths)
    summaries = bag.map(kestra.dask.write_png, out_dir="/png").compute()

Every worker must see the files under the same paths (a shared folder) and
have kestra installed. Pages travel between processes as (path, index):
each worker opens the files it is given itself, so no pels cross the
network except the results asked for.
"""

from __future__ import annotations

import fnmatch
import hashlib
import os
from typing import Any, Dict, Iterable, List, Optional, Sequence

import numpy as np

import kestra

PATTERNS = ("*.tif", "*.tiff", "*.pdf")


def files_under(folder: str, patterns: Sequence[str] = PATTERNS) -> List[str]:
    """The files under ``folder`` (walked in sorted order) whose names match
    one of ``patterns``, case-insensitively."""
    found = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            if any(fnmatch.fnmatch(name.lower(), p.lower()) for p in patterns):
                found.append(os.path.join(root, name))
    return found


def pages_of(path: str, *, max_pels: int = 2**32) -> List[kestra.Page]:
    """The pages of one file; a file that cannot be opened gives none (see
    ``file_summary`` for why)."""
    try:
        return list(kestra.open(path, max_pels=max_pels))
    except (kestra.Error, OSError):
        return []


def pages_bag(paths: Iterable[str], *, npartitions: Optional[int] = None, max_pels: int = 2**32) -> Any:
    """A ``dask.bag`` of the pages of ``paths`` (``kestra.Page``), the files
    opened on the workers: one partition a file unless ``npartitions`` is
    given."""
    import dask.bag as db

    paths = [os.path.abspath(p) for p in paths]
    files = db.from_sequence(paths, npartitions=npartitions or max(1, len(paths)))
    return files.map(pages_of, max_pels=max_pels).flatten()


def summary(page: kestra.Page) -> Dict[str, Any]:
    """Decodes ``page`` and says what it is: ``path``, ``page``, ``image``,
    ``width``, ``height``, ``status`` ("ok", "notice", "repaired",
    "damaged", "failed", or "skipped" for an image of another kind beside
    the page's decoded ones, as the tool says), ``issues`` (texts), ``black`` (black pels) and
    ``digest`` (SHA-256 of the packed rows; None when not decoded)."""
    packed, issues = page.to_numpy(packed=True, strict=False)
    return _summary(page, packed, issues)


def write_png(page: kestra.Page, out_dir: str, *, root: Optional[str] = None) -> Dict[str, Any]:
    """Decodes ``page`` to ``out_dir`` under the name ``kestra decode``
    gives it (``Page.output_name``: ``NAME-P.png``, ``NAME-P-I.png`` for
    image I of a PDF page with several), damaged pages included (their lost
    rows white), and returns its ``summary`` with ``output`` (None for a
    page not written). Needs Pillow.

    With ``root`` (the folder the paths were found under, as by
    ``files_under(root)``), the outputs keep the files' folders under
    ``root``, as ``kestra decode ROOT/./FOLDERS/FILE --out-dir OUT_DIR
    --parents`` names them: every file of an archive tree gets names of its
    own. Two files of one folder whose names differ only by the extension
    (``scan.tif`` and ``scan.pdf``) cannot both be named so: that raises
    ``kestra.Error`` naming both, as the tool refuses them."""
    from PIL import Image

    name = page.output_name(".png", root=root)
    if root is not None and page.document.path is not None:
        others = kestra._kestra.name_sakes(page.document.path)
        if others:
            base = os.path.join(out_dir, os.path.dirname(os.path.relpath(page.document.path, root)),
                                os.path.splitext(os.path.basename(page.document.path))[0])
            raise kestra.Error(f"{page.document.path} and {others[0]} would both be written as {base}*: "
                               "their names differ only by the extension; rename one of them")
    packed, issues = page.to_numpy(packed=True, strict=False)
    result = _summary(page, packed, issues)
    result["output"] = None
    if name is not None:
        target = os.path.join(out_dir, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        image = Image.frombytes("1", (page.width, packed.shape[0]), np.invert(packed).tobytes())
        partial = target + f".{os.getpid()}.part"
        image.save(partial, format="PNG", dpi=page.resolution or (0, 0))
        os.replace(partial, target)  # never a half-written picture under the name
        result["output"] = target
    return result


def _summary(page: kestra.Page, packed: np.ndarray, issues: List[kestra.Issue]) -> Dict[str, Any]:
    decoded = page.decodable
    return {
        "path": page.document.path,
        "page": page.number,
        "image": page.image,
        "width": page.width,
        "height": page.height,
        # Refused beside the page's decoded images (a logo, a mask): skipped, as the tool says.
        "status": "skipped" if not decoded and page._refusal_severity == "notice" else kestra._errors.worst(issues),
        "issues": [str(i) for i in issues],
        "black": int(np.unpackbits(packed).sum()) if decoded else 0,
        "digest": hashlib.sha256(packed.tobytes()).hexdigest() if decoded else None,
    }


def file_summary(path: str) -> Dict[str, Any]:
    """What is wrong with a file as a whole: ``path``, ``kind``, ``pages``,
    ``status`` and ``issues``; a file that cannot be opened is "failed" with
    the reason."""
    try:
        doc = kestra.open(path)
    except (kestra.Error, OSError) as error:
        return {"path": path, "kind": None, "pages": 0, "status": "failed", "issues": [str(error)]}
    return {"path": path, "kind": doc.kind, "pages": doc.page_count, "status": doc.severity(),
            "issues": [str(i) for i in doc.issues]}

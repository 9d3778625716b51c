"""The exceptions and findings of the kestra package."""

from __future__ import annotations

import dataclasses
from typing import Any, List, Optional

SEVERITIES = ("ok", "notice", "repaired", "damaged", "failed")


@dataclasses.dataclass(frozen=True)
class Issue:
    """One thing found wrong with a file, a page or an image.

    ``severity`` is, from mild to grave: ``"notice"`` (read as the widely
    used readers read it, nothing lost), ``"repaired"`` (the data and its
    tags disagree, or the file's structure was repaired; nothing lost),
    ``"damaged"`` (rows, images or pages lost) or ``"failed"`` (cannot be
    decoded at all). ``page``, ``image``, ``strip`` and ``row`` count from 1;
    0 means the issue is not about one (page 0: the file as a whole).
    ``str(issue)`` gives the kestra tool's wording, ``"page 2, strip 3, row
    1235: undecodable data: ..."``.
    """

    severity: str
    text: str
    page: int = 0
    image: int = 0
    strip: int = 0
    row: int = 0

    @property
    def where(self) -> str:
        """Where it is, as the tool says it: ``"page 2, image 1, row 40"``, or ``""``."""
        parts = []
        for name in ("page", "image", "strip", "row"):
            value = getattr(self, name)
            if value:
                parts.append(f"{name} {value}")
        return ", ".join(parts)

    def __str__(self) -> str:
        where = self.where
        return f"{where}: {self.text}" if where else self.text

    @staticmethod
    def _from_core(t: Any) -> "Issue":
        severity, page, image, strip, row, text = t
        return Issue(severity=severity, text=text, page=page, image=image, strip=strip, row=row)


def worst(issues: List[Issue]) -> str:
    """The gravest severity among ``issues`` (``"ok"`` for none)."""
    return max((i.severity for i in issues), key=SEVERITIES.index, default="ok")


class Error(Exception):
    """Base of every error that kestra raises. ``issues`` lists what was found."""

    def __init__(self, message: str, issues: Optional[List[Issue]] = None):
        super().__init__(message)
        self.issues: List[Issue] = list(issues or [])


class ParameterError(Error, ValueError):
    """A parameter outside its range (a width of 0, a fill order of 3, ...)."""


class StateError(Error, RuntimeError):
    """A call that the object's state no longer allows: data fed to a
    ``Decoder`` that has finished (make a new one)."""


class RefusedError(Error):
    """The input is not decoded at all, and ``reason`` says why: not a TIFF or
    PDF file, not fax data (JBIG2, JPEG, ...), beyond the bound on
    pels, a page that cannot be read."""

    def __init__(self, reason: str, issues: Optional[List[Issue]] = None):
        super().__init__(reason, issues)
        self.reason = reason


class DamagedError(Error):
    """Rows were lost: undecodable data, data that ends early, a cut file.

    ``rows`` holds what was decoded, the lost rows white, as the kestra tool
    writes a damaged page; ``row`` is the first row lost (from 1), ``page``
    and ``image`` the page's number and image index (0 for bare data).
    ``decode(..., strict=False)`` and ``Page.to_numpy(strict=False)`` return
    the rows with the issues instead of raising.
    """

    def __init__(self, message: str, *, rows: Any = None, row: int = 0, page: int = 0, image: int = 0,
                 issues: Optional[List[Issue]] = None):
        super().__init__(message, issues)
        self.rows = rows
        self.row = row
        self.page = page
        self.image = image


class DataWarning(UserWarning):
    """Something was read as the widely used readers read it, or repaired
    (rows beyond the expected ones dropped, qpdf's repairs): nothing lost."""

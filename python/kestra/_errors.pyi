from typing import Any, List, Optional

SEVERITIES: tuple

class Issue:
    severity: str
    text: str
    page: int
    image: int
    strip: int
    row: int
    def __init__(self, severity: str, text: str, page: int = ..., image: int = ..., strip: int = ...,
                 row: int = ...) -> None: ...
    @property
    def where(self) -> str: ...

def worst(issues: List[Issue]) -> str: ...

class Error(Exception):
    issues: List[Issue]
    def __init__(self, message: str, issues: Optional[List[Issue]] = ...) -> None: ...

class ParameterError(Error, ValueError): ...

class StateError(Error, RuntimeError): ...

class RefusedError(Error):
    reason: str
    def __init__(self, reason: str, issues: Optional[List[Issue]] = ...) -> None: ...

class DamagedError(Error):
    rows: Any
    row: int
    page: int
    image: int
    def __init__(self, message: str, *, rows: Any = ..., row: int = ..., page: int = ..., image: int = ...,
                 issues: Optional[List[Issue]] = ...) -> None: ...

class DataWarning(UserWarning): ...

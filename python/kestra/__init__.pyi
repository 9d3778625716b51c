import os
from typing import IO, Any, Dict, Iterator, List, Literal, NamedTuple, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

from ._errors import DamagedError as DamagedError
from ._errors import DataWarning as DataWarning
from ._errors import Error as Error
from ._errors import Issue as Issue
from ._errors import ParameterError as ParameterError
from ._errors import StateError as StateError
from ._errors import RefusedError as RefusedError

library_version: str
MAX_WIDTH: int

Buffer = Union[bytes, bytearray, memoryview, Any]  # anything with the buffer protocol
Rows = npt.NDArray[Any]  # bool (height x width) or uint8 packed (height x (width + 7) // 8)

@overload
def decode(data: Buffer, width: int, height: Optional[int] = ..., *, fill_order: int = ..., black_is_1: bool = ...,
           packed: bool = ..., strict: Literal[True] = ..., coding: Optional[str] = ..., K: Optional[int] = ...,
           EncodedByteAlign: bool = ..., EndOfLine: bool = ..., EndOfBlock: bool = ...) -> Rows: ...
@overload
def decode(data: Buffer, width: int, height: Optional[int] = ..., *, fill_order: int = ..., black_is_1: bool = ...,
           packed: bool = ..., strict: Literal[False], coding: Optional[str] = ..., K: Optional[int] = ...,
           EncodedByteAlign: bool = ..., EndOfLine: bool = ..., EndOfBlock: bool = ...) -> Tuple[Rows, List[Issue]]: ...
@overload
def elements(data: Buffer, width: int, height: Optional[int] = ..., *, fill_order: int = ...,
             flat: Literal[False] = ..., strict: Literal[True] = ..., coding: Optional[str] = ...,
             K: Optional[int] = ..., EncodedByteAlign: bool = ..., EndOfLine: bool = ...,
             EndOfBlock: bool = ...) -> List[npt.NDArray[np.int32]]: ...
@overload
def elements(data: Buffer, width: int, height: Optional[int] = ..., *, fill_order: int = ..., flat: Literal[True],
             strict: Literal[True] = ..., coding: Optional[str] = ..., K: Optional[int] = ...,
             EncodedByteAlign: bool = ..., EndOfLine: bool = ...,
             EndOfBlock: bool = ...) -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.int64]]: ...
@overload
def elements(data: Buffer, width: int, height: Optional[int] = ..., *, fill_order: int = ..., flat: bool = ...,
             strict: Literal[False], coding: Optional[str] = ..., K: Optional[int] = ...,
             EncodedByteAlign: bool = ..., EndOfLine: bool = ...,
             EndOfBlock: bool = ...) -> Tuple[Any, List[Issue]]: ...

class Decoder:
    width: int
    packed: bool
    def __init__(self, width: int, height: Optional[int] = ..., *, fill_order: int = ..., black_is_1: bool = ...,
                 packed: bool = ..., coding: Optional[str] = ..., K: Optional[int] = ...,
                 EncodedByteAlign: bool = ..., EndOfLine: bool = ..., EndOfBlock: bool = ...) -> None: ...
    def feed(self, data: Buffer) -> int: ...
    @property
    def rows(self) -> int: ...
    @property
    def status(self) -> str: ...
    @property
    def stop(self) -> Optional[Stop]: ...
    def to_numpy(self) -> Rows: ...
    @overload
    def finish(self, *, strict: Literal[True] = ...) -> Rows: ...
    @overload
    def finish(self, *, strict: Literal[False]) -> Tuple[Rows, List[Issue]]: ...

class Stop(NamedTuple):
    why: str
    piece: int
    row: int
    byte: int
    bytes: int

class Page:
    index: int
    number: int
    image: int
    kind: str
    width: int
    height: int
    source: str
    role: str
    fill_order: int
    inverted: bool
    polarity: str
    orientation: int
    strips: int
    coded_bytes: int
    description: str
    refusal: Optional[str]
    same_as: Optional[Tuple[int, int]]
    notices: List[Issue]
    resolution: Optional[Tuple[float, float]]
    @property
    def rows_decoded(self) -> int: ...
    @property
    def stop(self) -> Optional[Stop]: ...
    @property
    def document(self) -> Document: ...
    @property
    def decodable(self) -> bool: ...
    @property
    def name(self) -> str: ...
    @overload
    def to_numpy(self, *, packed: bool = ..., strict: Literal[True] = ...) -> Rows: ...
    @overload
    def to_numpy(self, *, packed: bool = ..., strict: Literal[False]) -> Tuple[Rows, List[Issue]]: ...
    def output_name(self, extension: str = ..., *, root: Optional[str] = ...) -> Optional[str]: ...
    def check(self) -> List[Issue]: ...
    @overload
    def to_pil(self, *, strict: Literal[True] = ...) -> Any: ...
    @overload
    def to_pil(self, *, strict: Literal[False]) -> Tuple[Any, List[Issue]]: ...
    @overload
    def elements(self, *, strict: Literal[True] = ...) -> List[npt.NDArray[np.int32]]: ...
    @overload
    def elements(self, *, strict: Literal[False]) -> Tuple[List[npt.NDArray[np.int32]], List[Issue]]: ...

class Document:
    name: str
    kind: str
    page_count: int
    description: str
    issues: List[Issue]
    @property
    def path(self) -> Optional[str]: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int) -> Page: ...
    @overload
    def __getitem__(self, index: slice) -> List[Page]: ...
    def __iter__(self) -> Iterator[Page]: ...
    def pages(self, *, decodable: bool = ...) -> List[Page]: ...
    def info(self) -> Dict[str, Any]: ...
    def severity(self) -> str: ...
    def close(self) -> None: ...
    def __enter__(self) -> Document: ...
    def __exit__(self, *exc: Any) -> None: ...

def open(source: Union[str, os.PathLike[str], Buffer, IO[bytes]], *, name: Optional[str] = ...,
         max_pels: int = ..., password: Optional[str] = ...) -> Document: ...

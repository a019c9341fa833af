"""Tables for the command line: what a file read holds (``Source``), its
formats, how its cells are spelled, and what the commands ask of a table once
read (its missing cells, its rows as read, one more column).

CSV and Parquet go through pyarrow and stay in columnar memory; a .npy file
stays a NumPy array. ``reading`` reads them, ``writing`` writes them so that
an existing file is only ever replaced by a complete one, and
``written_forms`` holds the forms synthetic cells are written in. pyarrow
comes with the ``tables`` extra; the .npy format needs only NumPy.
"""

import csv
import gzip
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

import numpy as np

FORMATS = (".csv", ".csv.gz", ".tsv", ".tsv.gz", ".parquet", ".npy")
# The formats that hold cells as text, which ``rows_as_read`` gives as read.
TEXT_FORMATS = (".csv", ".csv.gz", ".tsv", ".tsv.gz")
# The name that stands for standard input as an input, standard output as an output.
STANDARD_STREAM = "-"
# Cells that stand for a missing value, as Arrow's reader takes them; an empty
# cell is one too.
MISSING_MARKERS = ("", "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
                   "N/A", "NA", "NULL", "NaN", "n/a", "nan", "null")
TRUE_WORDS = ("true", "True", "TRUE")
FALSE_WORDS = ("false", "False", "FALSE")
# A number as a person writes one (after trimming spaces), to tell a column of
# numbers with a stray word from a column of words.
NUMBER_PATTERN = r"^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$"
# A number with its thousands set apart by commas (1,234 or 12,345,678.5);
# no such number starts with 0, as 0,511 (a decimal comma) does.
GROUPED_NUMBER_PATTERN = r"^[+-]?[1-9]\d{0,2}(,\d{3})+(\.\d*)?$"
# A number written with a decimal comma (1,5 or -0,25), which is not taken as
# one: "1,500" could as well be fifteen hundred.
DECIMAL_COMMA_PATTERN = r"^[+-]?\d*,\d+$"


class TableError(Exception):
    """A table that cannot be read or written; the message says what and where."""


@dataclass
class Table:
    """A numeric table: named float64 columns, one row per record."""

    names: list[str]
    values: np.ndarray


@dataclass
class Source:
    """A table as read from a file: a pyarrow Table for CSV and Parquet (text
    and typed columns kept), a 2-D NumPy array for .npy.

    ``cells`` holds, for each CSV column whose type would write some of its
    cells back differently from how they were read, a text column of the same
    length: the cell as read wherever it would differ (and at times beside
    such cells too), null where the typed value writes back as read.
    ``rows_as_read`` puts the two together. ``notes`` are remarks on how the
    table was read that are worth telling the user."""

    path: Path
    data: Any  # None once the rows live on only in their encoding
    names: list[str]
    size_bytes: int
    delimiter: str | None = None  # of a CSV file, to find a record's line for messages
    encoding: str = "utf-8"  # of a CSV file's text, for the same
    n_rows: int = 0  # counted from ``data`` whenever it is given
    cells: dict[str, Any] = field(default_factory=dict)
    # For each CSV column whose cells have a form of their own (leading zeros,
    # fixed decimals, TRUE, an offset), how synthetic values are written in it.
    forms: dict[str, Any] = field(default_factory=dict)
    # For each CSV column whose missing cells were written as a marker (NA,
    # null) rather than left empty, the marker most of them have.
    marks: dict[str, str] = field(default_factory=dict)
    notes: list[str] = field(default_factory=list)
    # A pipe or standard input is gone once read: messages then number
    # records (row N) instead of finding their lines in the file again.
    rereadable: bool = True

    def __post_init__(self):
        if self.data is not None:
            self.n_rows = len(self.data) if isinstance(self.data, np.ndarray) else self.data.num_rows

    def where(self, row: int) -> str:
        """Where record ``row`` (counted from 0) sits in the file, for a message."""
        return self.where_all([row])[row]

    def where_all(self, rows: Sequence[int]) -> dict[int, str]:
        """``where`` of each of ``rows``, finding all in one pass over the file."""
        lines = (_lines_of_records(self.path, self.delimiter, rows, self.encoding)
                 if self.delimiter is not None and self.rereadable else {})
        return {row: f"line {lines[row]}" if row in lines else f"row {row}" for row in rows}


def file_format(path: Path) -> str | None:
    """The format named by the end of ``path``: one of FORMATS, or None."""
    name = path.name.lower()
    return next((ending for ending in sorted(FORMATS, key=len, reverse=True) if name.endswith(ending)), None)


def is_standard_stream(path: Path) -> bool:
    """Whether ``path`` is "-": standard input or output rather than a file."""
    return str(path) == STANDARD_STREAM


def shown_input(path: Path) -> Path:
    """``path`` as a message names it."""
    return Path("standard input") if is_standard_stream(path) else path


def shown_output(path: Path) -> Path:
    return Path("standard output") if is_standard_stream(path) else path


def _pyarrow():
    try:
        import pyarrow
    except ImportError:
        raise TableError("reading and writing CSV and Parquet files needs pyarrow: "
                         "pip install 'glem[tables]'") from None
    return pyarrow


def _is_number_type(kind) -> bool:
    import pyarrow as pa

    return pa.types.is_integer(kind) or pa.types.is_floating(kind)


def _reason(error: Exception) -> str:
    return getattr(error, "strerror", None) or str(error)


def _written(typed):
    """The text ``_write_csv`` writes for each cell of ``typed``: empty for a
    missing one."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if pa.types.is_dictionary(typed.type):
        typed = typed.cast(typed.type.value_type)
    text = typed if _is_text(typed.type) else pc.cast(typed, pa.string())
    return pc.fill_null(text, "") if text.null_count else text


def _text_of(typed, kept):
    """The cells as read, from their typed values and the kept text of those
    that write back otherwise."""
    import pyarrow.compute as pc

    if kept is not None and kept.null_count == 0:
        return kept
    written = _written(typed)
    return written if kept is None else pc.coalesce(kept, written)


def _is_text(kind) -> bool:
    import pyarrow as pa

    return pa.types.is_string(kind) or pa.types.is_large_string(kind)


def _is_gzip(path: Path) -> bool:
    return path.name.lower().endswith(".gz")


def _open_text(path: Path, encoding: str = "utf-8") -> IO[str]:
    # utf-8-sig: spreadsheet programs often start the file with a byte-order mark.
    encoding = "utf-8-sig" if encoding == "utf-8" else encoding
    if _is_gzip(path):
        return gzip.open(path, "rt", newline="", encoding=encoding)
    return open(path, newline="", encoding=encoding)


def _records(path: Path, delimiter: str, encoding: str):
    """(line, fields) of every record after the header, as an editor numbers
    lines; blank lines carry no record, as for Arrow's reader."""
    with _open_text(path, encoding) as file:
        rows = csv.reader(file, delimiter=delimiter)
        next(rows, None)
        for record in rows:
            if record:
                yield rows.line_num, record


def _lines_of_records(path: Path, delimiter: str, rows: Sequence[int], encoding: str) -> dict[int, int]:
    """The line of each record in ``rows`` (counted from 0) that the file holds."""
    wanted, lines = set(rows), {}
    last = max(wanted, default=-1)
    for index, (line, _) in enumerate(_records(path, delimiter, encoding)):
        if index > last:
            break
        if index in wanted:
            lines[index] = line
    return lines


def missing_cells(source: Source) -> np.ndarray:
    """Rows x columns mask of the missing cells (empty, NA, NaN)."""
    if isinstance(source.data, np.ndarray):
        return np.isnan(source.data)
    mask = np.empty((source.n_rows, len(source.names)), dtype=bool)
    for j, column in enumerate(source.data.columns):
        missing = column.is_null(nan_is_null=True)
        mask[:, j] = missing.to_numpy(zero_copy_only=False)
    return mask


def release_unused_memory() -> None:
    """Hand back the memory Arrow's allocator keeps for reuse after a parse:
    about as much again as a big CSV file's table, which the fit would
    otherwise sit on top of."""
    import sys

    if "pyarrow" in sys.modules:
        sys.modules["pyarrow"].default_memory_pool().release_unused()


def take_rows(data, rows: np.ndarray):
    """The rows of ``data`` (array or pyarrow Table) at ``rows`` (positions or a mask)."""
    if isinstance(data, np.ndarray):
        return data[rows]
    rows = np.flatnonzero(rows) if rows.dtype == bool else rows
    return data.take(rows)


def rows_as_read(source: Source, rows: np.ndarray):
    """The rows of ``source`` at ``rows`` (row numbers as read, in any order,
    or a mask), each cell as it was read: a column with kept cells becomes
    text. This is what a CSV or TSV output should hold of the input's rows;
    Parquet and .npy take ``take_rows(source.data, rows)``."""
    rows = np.asarray(rows)
    data = take_rows(source.data, rows)
    if not source.cells:
        return data
    import pyarrow as pa
    import pyarrow.compute as pc

    rows = np.flatnonzero(rows) if rows.dtype == bool else rows
    columns = list(data.columns)
    # One table built at the end: setting columns one at a time copies the
    # whole schema each time, quadratic in the columns of a wide table.
    for j, name in enumerate(data.column_names):
        kept = source.cells.get(name)
        if kept is None:
            continue
        if len(kept) != source.n_rows:
            raise ValueError("the kept cells no longer match the rows of the table")
        columns[j] = pc.coalesce(kept.take(rows), _written(columns[j]))
    return pa.table(columns, names=data.column_names)


def first_non_number(source: Source, name: str) -> tuple[int, str] | None:
    """The first cell of text column ``name`` that is not a number, with its row."""
    if isinstance(source.data, np.ndarray) or _is_number_type(source.data.schema.field(name).type):
        return None
    for row, cell in enumerate(source.data[name].to_pylist()):
        if cell is None:
            continue
        try:
            float(cell)
        except (TypeError, ValueError):
            return row, str(cell)
    return None


def with_column(data, names: Sequence[str], name: str, values: np.ndarray):
    """``data`` and its names with one more float64 column ``name``."""
    if name in names:
        raise TableError(f"the table already has a column {_quoted(name)}")
    if isinstance(data, np.ndarray):
        return np.column_stack([data, values]), [*names, name]
    import pyarrow as pa

    return data.append_column(name, pa.array(np.asarray(values, dtype=np.float64))), [*names, name]


def _quoted(text: str) -> str:
    return f'"{text}"'

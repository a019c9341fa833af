"""Tables for the command line: read CSV (also gzipped), TSV, Parquet and .npy
files, count their missing cells, and write results so that an existing file is
only ever replaced by a complete one.

CSV and Parquet go through pyarrow, whose multithreaded reader types every
column (numbers, booleans, text) and keeps it in columnar memory; a .npy file
stays a NumPy array. pyarrow comes with the ``tables`` extra; the .npy format
needs only NumPy.
"""

import csv
import gzip
import io
import os
import tempfile
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

import numpy as np

FORMATS = (".csv", ".csv.gz", ".tsv", ".tsv.gz", ".parquet", ".npy")
DELIMITERS = (",", ";", "\t", "|")
# Rows per batch written, so that a large output shows its progress.
WRITE_BATCH_ROWS = 65_536
# Arrow's reader works on blocks this large; reading by a tenth of that keeps
# the progress bar moving without a measurable cost.
READ_CHUNK_BYTES = 1 << 20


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
    and typed columns kept), a 2-D NumPy array for .npy."""

    path: Path
    data: Any  # None once the rows live on only in their encoding
    names: list[str]
    size_bytes: int
    delimiter: str | None = None  # of a CSV file, to find a record's line for messages
    dropped_rows: int = 0  # incomplete rows left out after reading
    kept_incomplete_rows: int = 0  # incomplete rows kept, with their missing cells
    n_rows: int = 0  # counted from ``data`` whenever it is given

    def __post_init__(self):
        if self.data is not None:
            self.n_rows = len(self.data) if isinstance(self.data, np.ndarray) else self.data.num_rows

    def where(self, row: int) -> str:
        """Where record ``row`` (counted from 0) sits in the file, for a message."""
        line = _line_of_record(self.path, self.delimiter, row) if self.delimiter is not None else None
        return f"line {line}" if line is not None else f"row {row}"


def file_format(path: Path) -> str | None:
    """The format named by the end of ``path``: one of FORMATS, or None."""
    name = path.name.lower()
    return next((ending for ending in sorted(FORMATS, key=len, reverse=True) if name.endswith(ending)), None)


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


# --- Reading ----------------------------------------------------------------------


def read_source(path: Path, columns: Sequence[str] | None = None, delimiter: str | None = None,
                on_bytes: Callable[[int], None] | None = None) -> Source:
    """The table in ``path`` (format by extension; other endings read as CSV),
    or only ``columns`` in that order. ``delimiter`` overrides the one found in
    a CSV file's header; ``on_bytes`` hears of every block of the file read."""
    try:
        size = path.stat().st_size
        if file_format(path) == ".npy":
            source = _read_npy(path, size, columns)
        elif file_format(path) == ".parquet":
            source = _read_parquet(path, size, columns, on_bytes)
        else:
            source = _read_csv(path, size, columns, delimiter, on_bytes)
    except FileNotFoundError:
        raise TableError(f"no such file: {path}") from None
    except IsADirectoryError:
        raise TableError(f"{path} is a folder, not a table") from None
    except (OSError, UnicodeDecodeError, csv.Error, EOFError) as error:
        raise TableError(f"cannot read {path}: {_reason(error)}") from None
    _check_shape(source)
    _check_finite(source)
    return source


def _chosen(path: Path, names: Sequence[str], columns: Sequence[str] | None) -> list[str]:
    """``columns`` (default: all of ``names``), once each is known to be there."""
    if columns is None:
        return list(names)
    missing = [name for name in columns if name not in names]
    if missing:
        raise TableError(
            f"no column named {', '.join(map(_quoted, missing))}; "
            f"the columns of {path} are {', '.join(map(_quoted, names))}"
        )
    return list(columns)


def _reason(error: Exception) -> str:
    return getattr(error, "strerror", None) or str(error)


def _read_npy(path: Path, size: int, columns) -> Source:
    try:
        values = np.load(path, allow_pickle=False)
    except (ValueError, EOFError):
        raise TableError(f"{path} is not a NumPy array of numbers") from None
    if values.ndim != 2:
        raise TableError(f"{path} holds a {values.ndim}-dimensional array; expected rows x columns")
    if values.dtype.kind not in "biuf":  # booleans, integers and floats convert exactly enough
        raise TableError(f"{path} holds values of type {values.dtype}, not real numbers")
    names = [f"x{j}" for j in range(values.shape[1])]
    chosen = _chosen(path, names, columns)
    if columns is not None:
        values = values[:, [names.index(name) for name in chosen]]
    return Source(path, values.astype(np.float64, copy=False), chosen, size)


def _read_parquet(path: Path, size: int, columns, on_bytes) -> Source:
    pa = _pyarrow()
    import pyarrow.parquet as pq

    try:
        chosen = _chosen(path, pq.read_schema(path).names, columns)
        with _opened(path, on_bytes) as file:
            data = pq.read_table(file, columns=chosen)
    except pa.ArrowException as error:
        raise TableError(f"cannot read {path}: {error}") from None
    _check_header(chosen)
    return Source(path, _as_plain_columns(data), chosen, size)


def _read_csv(path: Path, size: int, columns, delimiter: str | None, on_bytes) -> Source:
    pa = _pyarrow()
    import pyarrow.csv as pc

    header, found_delimiter = _header(path, delimiter)
    _check_header(header)
    chosen = _chosen(path, header, columns)
    delimiter = delimiter or found_delimiter
    parse = pc.ParseOptions(delimiter=delimiter)
    # Empty cells of text columns are missing too, as they are in number columns.
    convert = pc.ConvertOptions(strings_can_be_null=True, include_columns=chosen)
    try:
        with _opened(path, on_bytes) as file:
            stream = pa.input_stream(file, compression="gzip" if _is_gzip(path) else None)
            data = pc.read_csv(stream, parse_options=parse, convert_options=convert)
    except pa.ArrowInvalid as error:
        raise TableError(_csv_error_message(path, delimiter, len(header), error)) from None
    data = _numbers_among_blanks(_as_plain_columns(_text_dates(data, path, delimiter, convert, on_bytes)))
    return Source(path, data, chosen, size, delimiter)


def _is_gzip(path: Path) -> bool:
    return path.name.lower().endswith(".gz")


def _open_text(path: Path) -> IO[str]:
    # utf-8-sig: spreadsheet programs often start the file with a byte-order mark.
    if _is_gzip(path):
        return gzip.open(path, "rt", newline="", encoding="utf-8-sig")
    return open(path, newline="", encoding="utf-8-sig")


def _header(path: Path, delimiter: str | None) -> tuple[list[str], str]:
    """The header's names, and the delimiter that splits the header line most
    often (a comma when none appears: a file of one column)."""
    with _open_text(path) as file:
        line = file.readline()
    if not line.strip():
        raise TableError(f"{path} is empty" if not line else f"{path} starts with an empty line, not a header")
    if delimiter is None:
        counts = {candidate: _count_outside_quotes(line, candidate) for candidate in DELIMITERS}
        delimiter = max(DELIMITERS, key=lambda candidate: counts[candidate])
        if counts[delimiter] == 0:
            delimiter = "\t" if file_format(path) in (".tsv", ".tsv.gz") else ","
    return next(csv.reader([line], delimiter=delimiter)), delimiter


def _count_outside_quotes(line: str, character: str) -> int:
    return sum(part.count(character) for part in line.split('"')[::2])


def _check_header(names: Sequence[str]) -> None:
    seen = set()
    for name in names:
        if name in seen:
            raise TableError(f"column {_quoted(name)} appears twice in the header")
        seen.add(name)


def _csv_error_message(path: Path, delimiter: str, n_fields: int, error: Exception) -> str:
    """One line that points at the record Arrow refused."""
    record = _first_record_with_wrong_width(path, delimiter, n_fields)
    if record is not None:
        line, width = record
        return f"line {line} has {width} field{'' if width == 1 else 's'}, the header has {n_fields}"
    reason = str(error).split("\n")[0].removeprefix("CSV parse error: ")
    return f"cannot read {path}: {reason}"


def _records(path: Path, delimiter: str):
    """(line, fields) of every record after the header, as an editor numbers
    lines; blank lines carry no record, as for Arrow's reader."""
    with _open_text(path) as file:
        rows = csv.reader(file, delimiter=delimiter)
        next(rows, None)
        for record in rows:
            if record:
                yield rows.line_num, record


def _first_record_with_wrong_width(path: Path, delimiter: str, n_fields: int) -> tuple[int, int] | None:
    return next(((line, len(record)) for line, record in _records(path, delimiter) if len(record) != n_fields), None)


def _line_of_record(path: Path, delimiter: str, row: int) -> int | None:
    return next((line for index, (line, _) in enumerate(_records(path, delimiter)) if index == row), None)


def _text_dates(data, path: Path, delimiter: str, convert, on_bytes):
    """``data`` with its date and time columns read again as the text they
    are: they are labels to glem, and a written row should read as it did."""
    import pyarrow as pa
    import pyarrow.csv as pc

    temporal = [f.name for f in data.schema if pa.types.is_temporal(f.type)]
    if not temporal:
        return data
    convert.column_types = {name: pa.string() for name in temporal}
    with _opened(path, on_bytes) as file:
        stream = pa.input_stream(file, compression="gzip" if _is_gzip(path) else None)
        return pc.read_csv(stream, parse_options=pc.ParseOptions(delimiter=delimiter), convert_options=convert)


def _as_plain_columns(data):
    """Dictionary-encoded text (Parquet's usual form) as plain text, and each
    column in one chunk, so that rows can be taken and written uniformly."""
    import pyarrow as pa

    columns = [column.cast(column.type.value_type) if pa.types.is_dictionary(column.type) else column
               for column in data.columns]
    return pa.table(columns, names=data.column_names)


def _numbers_among_blanks(data):
    """Text columns whose cells are all numbers once blank cells count as
    missing, as number columns: Arrow takes a cell of spaces for text."""
    import pyarrow as pa
    import pyarrow.compute as pc

    columns = list(data.columns)
    for j, column in enumerate(columns):
        if not pa.types.is_string(column.type):
            continue
        trimmed = pc.utf8_trim_whitespace(column)
        cells = pc.if_else(pc.equal(trimmed, ""), pa.scalar(None, pa.string()), trimmed)
        if cells.null_count == len(cells):
            continue
        for kind in (pa.int64(), pa.float64()):
            try:
                columns[j] = pc.cast(cells, kind)
                break
            except pa.ArrowInvalid:
                continue
    return pa.table(columns, names=data.column_names)


class _CountingReader(io.RawIOBase):
    """A file that reports how many bytes have been read from it."""

    def __init__(self, file: IO[bytes], on_bytes: Callable[[int], None]):
        self._file = file
        self._on_bytes = on_bytes

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return self._file.seekable()

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        return self._file.seek(offset, whence)

    def tell(self) -> int:
        return self._file.tell()

    def readinto(self, buffer) -> int:
        n = self._file.readinto(buffer)
        self._on_bytes(n)
        return n


class _opened:
    """The file at ``path`` opened for reading in binary, reporting its
    progress to ``on_bytes`` when given."""

    def __init__(self, path: Path, on_bytes: Callable[[int], None] | None):
        self._file = open(path, "rb")
        self._on_bytes = on_bytes

    def __enter__(self):
        if self._on_bytes is None:
            return self._file
        return io.BufferedReader(_CountingReader(self._file, self._on_bytes), READ_CHUNK_BYTES // 10)

    def __exit__(self, *_):
        self._file.close()


def _check_shape(source: Source) -> None:
    if not source.names:
        raise TableError(f"{source.path} has no columns")
    if source.n_rows < 2:
        raise TableError(f"{source.path} has {source.n_rows} row{'' if source.n_rows == 1 else 's'}; "
                         "at least 2 are needed")


def _check_finite(source: Source) -> None:
    """Refuse infinite numbers; NaN counts as a missing value."""
    for name, infinite in zip(source.names, _infinite_cells(source)):
        rows = np.flatnonzero(infinite)
        if len(rows):
            raise TableError(f"column {_quoted(name)} has an infinite value ({source.where(int(rows[0]))})")


def _infinite_cells(source: Source):
    """A mask of the infinite cells of every column (all false for integers and text)."""
    if isinstance(source.data, np.ndarray):
        yield from np.isinf(source.data).T
        return
    import pyarrow as pa
    import pyarrow.compute as pc

    for column in source.data.columns:
        if pa.types.is_floating(column.type):
            yield pc.is_inf(column).to_numpy(zero_copy_only=False)
        else:
            yield np.zeros(0, dtype=bool)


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


def filled(source: Source, missing: np.ndarray):
    """The table with every missing cell filled: numbers with their column's
    median (whole for an integer column), labels with their column's most
    frequent one. A stand-in that lets incomplete rows be placed, not data."""
    if isinstance(source.data, np.ndarray):
        return np.where(missing, np.nanmedian(source.data, axis=0), source.data)
    import pyarrow as pa
    import pyarrow.compute as pc

    columns = []
    for j, column in enumerate(source.data.columns):
        if not missing[:, j].any():
            columns.append(column)
            continue
        present = column.filter(pa.array(~missing[:, j]))
        if _is_number_type(column.type):
            middle = np.median(present.to_numpy())
            stand_in = pa.scalar(round(middle) if pa.types.is_integer(column.type) else middle, column.type)
        else:
            stand_in = pc.mode(present)[0]["mode"].cast(column.type)
        columns.append(pc.if_else(pa.array(missing[:, j]), stand_in, column))
    return pa.table(columns, names=source.data.column_names)


def missing_rates(partition_ids: np.ndarray, missing: np.ndarray) -> dict[int, np.ndarray]:
    """For every partition, the share of its rows missing in each column."""
    return {int(p): missing[partition_ids == p].mean(axis=0) for p in np.unique(partition_ids)}


def missing_like(partition_ids: np.ndarray, rates: dict[int, np.ndarray], rng: np.random.Generator) -> np.ndarray:
    """Rows x columns mask with, in each partition and column, the nearest
    whole number to its rate of the partition's rows chosen at random."""
    n_columns = len(next(iter(rates.values())))
    mask = np.zeros((len(partition_ids), n_columns), dtype=bool)
    for p, rate in rates.items():
        rows = np.flatnonzero(partition_ids == p)
        for j in np.flatnonzero(rate):
            mask[rng.choice(rows, round(rate[j] * len(rows)), replace=False), j] = True
    return mask


def with_missing(data, mask: np.ndarray):
    """``data`` with the cells of ``mask`` missing (null, or NaN in an array)."""
    if isinstance(data, np.ndarray):
        return np.where(mask, np.nan, data)
    import pyarrow as pa

    columns = [pa.array(column.to_numpy(zero_copy_only=False), type=column.type, mask=mask[:, j])
               if mask[:, j].any() else column for j, column in enumerate(data.columns)]
    return pa.table(columns, schema=data.schema)


def with_column(data, names: Sequence[str], name: str, values: np.ndarray):
    """``data`` and its names with one more float64 column ``name``."""
    if name in names:
        raise TableError(f"the table already has a column {_quoted(name)}")
    if isinstance(data, np.ndarray):
        return np.column_stack([data, values]), [*names, name]
    import pyarrow as pa

    return data.append_column(name, pa.array(np.asarray(values, dtype=np.float64))), [*names, name]


def concatenated(first, second):
    """The rows of ``first`` followed by those of ``second``, of the same columns."""
    if isinstance(first, np.ndarray):
        return np.concatenate([first, second])
    import pyarrow as pa

    return pa.concat_tables([first, second])


def _quoted(text: str) -> str:
    return f'"{text}"'


# --- Writing ----------------------------------------------------------------------


def check_output_path(path: Path) -> None:
    """Refuse an output path before any work is done: unknown format or no folder."""
    if file_format(path) is None:
        raise TableError(f"cannot write {path}: the file name must end in {', '.join(FORMATS[:-1])} or .npy")
    if not path.parent.is_dir():
        raise TableError(f"cannot write {path}: no folder {path.parent}")
    if file_format(path) != ".npy":
        _pyarrow()


def write_table(path: Path, names: Sequence[str], data, on_rows: Callable[[int], None] | None = None) -> None:
    """A table (2-D array with ``names``, or a pyarrow Table) in the format of
    ``path``'s ending: rows under a header in CSV, Parquet, or the bare float64
    array in .npy. Numbers are written as the shortest text that reads back
    to the same double; whole numbers without a decimal point."""
    if file_format(path) == ".npy":
        values = data if isinstance(data, np.ndarray) else _matrix(data)
        write_atomically(path, "wb", lambda file: np.save(file, np.asarray(values, dtype=np.float64)))
        return
    table = _arrow_table(names, data)
    write = _write_parquet if file_format(path) == ".parquet" else _write_csv
    write_atomically(path, "wb", lambda file: write(file, path, table, on_rows or (lambda n: None)))


def write_row_numbers(path: Path, row_numbers: Sequence[int]) -> None:
    """Row numbers counted from 0, as one int64 array or as a column "row"."""
    rows = np.asarray(row_numbers, dtype=np.int64)
    if file_format(path) == ".npy":
        write_atomically(path, "wb", lambda file: np.save(file, rows))
    else:
        write_table(path, ["row"], rows.reshape(-1, 1))


def _matrix(table) -> np.ndarray:
    text = [f.name for f in table.schema if not _is_number_type(f.type) and not _is_bool(f.type)]
    if text:
        raise TableError(f"a .npy file holds numbers only; write the text columns "
                         f"{', '.join(map(_quoted, text))} to .csv or .parquet")
    values = np.empty((table.num_rows, table.num_columns), dtype=np.float64)
    for j, column in enumerate(table.columns):
        values[:, j] = column.to_numpy(zero_copy_only=False)
    return values


def _is_bool(kind) -> bool:
    import pyarrow as pa

    return pa.types.is_boolean(kind)


def _arrow_table(names: Sequence[str], data):
    import pyarrow as pa

    if not isinstance(data, np.ndarray):
        return data
    # Columns of a 2-D array are strided; Arrow wants each one contiguous.
    return pa.table([np.ascontiguousarray(data[:, j]) for j in range(data.shape[1])], names=list(names))


def _batches(table):
    for start in range(0, max(table.num_rows, 1), WRITE_BATCH_ROWS):
        yield table.slice(start, WRITE_BATCH_ROWS)


def _write_csv(file: IO[bytes], path: Path, table, on_rows: Callable[[int], None]) -> None:
    import pyarrow as pa
    import pyarrow.csv as pc

    fmt = file_format(path)
    delimiter = "\t" if fmt in (".tsv", ".tsv.gz") else ","
    sink = pa.CompressedOutputStream(file, "gzip") if _is_gzip(path) else file
    options = pc.WriteOptions(delimiter=delimiter, quoting_style="needed")
    with pc.CSVWriter(sink, table.schema, write_options=options) as writer:
        for batch in _batches(table):
            writer.write_table(batch)
            on_rows(batch.num_rows)
    if sink is not file:
        sink.close()


def _write_parquet(file: IO[bytes], path: Path, table, on_rows: Callable[[int], None]) -> None:
    import pyarrow.parquet as pq

    with pq.ParquetWriter(file, table.schema) as writer:
        for batch in _batches(table):
            writer.write_table(batch)
            on_rows(batch.num_rows)


def write_atomically(path: Path, mode: str, write: Callable[[IO], None]) -> None:
    # A temporary file in the same folder, renamed over the target once
    # complete: the rename is atomic, so a reader or a failed run never sees
    # a half-written output.
    descriptor, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(descriptor, mode, **({"newline": ""} if "b" not in mode else {})) as file:
            write(file)
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except OSError as error:
        _remove_quietly(temporary)
        raise TableError(f"cannot write {path}: {_reason(error)}") from None
    except BaseException:
        _remove_quietly(temporary)
        raise


def _umask() -> int:
    # mkstemp creates the file readable by its owner only; the output should
    # get the permissions any other new file of this user gets.
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _remove_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass

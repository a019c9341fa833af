"""Reading tables: CSV (also gzipped), TSV, Parquet and .npy files, from a
path or standard input.

A CSV column is typed as the first of whole numbers, numbers, booleans,
dates, timestamps and text that takes every one of its cells, and the cells
its type would not write back as they were read (01234, 4.0, TRUE, 1,234)
are kept as text beside it, so that a row written out again reads as it did.
Numbers may set their thousands apart with commas.
"""

import codecs
import contextlib
import dataclasses
import csv
import gzip
import io
import os
import shutil
import stat
import sys
import tempfile
import threading
import zlib
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from functools import cache
from pathlib import Path
from typing import IO

import numpy as np

from .datetimes import _TimeText, offset_text
from .kinds import decimal_comma_numbers
from .tables import (
    DECIMAL_COMMA_PATTERN,
    FALSE_WORDS,
    file_format,
    GROUPED_NUMBER_PATTERN,
    _is_gzip,
    _is_number_type,
    is_standard_stream,
    MISSING_MARKERS,
    NUMBER_PATTERN,
    _open_text,
    _pyarrow,
    _quoted,
    _reason,
    _records,
    shown_input,
    Source,
    TableError,
    _text_of,
    TRUE_WORDS,
    _written,
)
from .written_forms import _missing_mark, _TimeForm, _written_form
DELIMITERS = (",", ";", "\t", "|")
# Bytes read at a time while looking for the header line; they are replayed
# to the reader afterwards, so a pipe is still read only once.
HEADER_CHUNK_BYTES = 1 << 16
# Arrow's reader works on blocks this large; reading by a tenth of that keeps
# the progress bar moving without a measurable cost.
READ_CHUNK_BYTES = 1 << 20
# A CSV file is read as text a block at a time and each block typed at once,
# so that only one block's text is ever held beside the typed columns. Each
# block costs the typing a wait and a round of small calls: 16 MB blocks read
# 5*10^6 rows in 1.4 s where 4 MB ones took 2.1 s and 1 MB ones 2.6 s.
CSV_BLOCK_BYTES = 1 << 24
# A CSV file is cut at line breaks into ranges this large, parsed and typed
# by up to RANGE_READERS readers at once: one reader parses 5*10^6 rows in
# about 0.56 s, four of them in 0.20 s.
CSV_RANGE_BYTES = 1 << 25
RANGE_READERS = 8
# What a command holds at its peak, as a multiple of the typed table: the
# table, its numbers (shared with the model), the model's standardised copy
# and the reduction's own (bench/results/large_tables.md: 3.8-3.9 times a
# 5*10^7 x 10 table for reduce, 4.8-4.9 at 5*10^6, where the interpreter
# and libraries weigh more) or, for commands that draw rows, the
# synthesis's (5.6-5.7 times at 5*10^7 rows, 6.2-6.5 at 5*10^6).
PEAK_PER_TABLE_BYTE = 4
SYNTHESIS_PEAK_PER_TABLE_BYTE = 6
# The environment variable that caps the memory a read may plan for, in bytes
# (default: what the system reports available when the read starts).
MEMORY_LIMIT_VARIABLE = "GLEM_MEMORY_LIMIT"
# The first cells of a block that tell whether it takes a type, and whether
# to keep its text whole.
SAMPLE_CELLS = 256


def read_source(path: Path, columns: Sequence[str] | None = None, delimiter: str | None = None,
                on_bytes: Callable[[int], None] | None = None, encoding: str = "utf-8",
                fmt: str | None = None, peak_per_table_byte: float = PEAK_PER_TABLE_BYTE) -> Source:
    """The table in ``path`` ("-" for standard input), or only ``columns`` in
    that order. The format is ``fmt`` (one of FORMATS) when given, else the
    one ``path``'s ending names; anything else reads as CSV. ``delimiter``
    overrides the one found in a CSV file's header; ``encoding`` is that of a
    CSV file's text (a UTF-8 byte-order mark is passed over); ``on_bytes``
    hears of every block of the file read. A table the memory budget could
    not hold ``peak_per_table_byte`` times over, as the command's peak
    would, is refused as soon as that is known.

    The input is opened and read once, so that a pipe or standard input reads
    as a file does; Parquet and .npy, which need to seek, are read into memory
    first when the input is not a regular file."""
    try:
        encoding = codecs.lookup(encoding).name
    except LookupError:
        raise TableError(f"unknown encoding {encoding!r}") from None
    shown = shown_input(path)
    fmt = fmt or file_format(path) or (".csv.gz" if _is_gzip(path) else ".csv")
    try:
        with _opened(path, on_bytes) as (file, counted, regular):
            size = (lambda: os.fstat(file.fileno()).st_size) if regular else (lambda: counted.total)
            if fmt == ".npy":
                source = _read_npy(file, shown, regular, columns)
            elif fmt == ".parquet":
                source = _read_parquet(file, shown, regular, columns, peak_per_table_byte)
            else:
                # Messages find a record's line by reading the file again, as
                # its ending says it is stored.
                rereadable = regular and not is_standard_stream(path) and fmt.endswith(".gz") == _is_gzip(path)
                source = _read_csv(file, counted, regular, shown, fmt, columns, delimiter, encoding, rereadable,
                                   peak_per_table_byte)
            source.size_bytes = size()
    except FileNotFoundError:
        raise TableError(f"no such file: {shown}") from None
    except IsADirectoryError:
        raise TableError(f"{shown} is a folder, not a table") from None
    except (OSError, UnicodeDecodeError, csv.Error, EOFError) as error:
        raise TableError(f"cannot read {shown}: {_reason(error)}") from None
    except zlib.error:
        raise TableError(f"cannot read {shown}: not a gzip file, or a damaged one") from None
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


def _read_npy(file: IO[bytes], path: Path, regular: bool, columns) -> Source:
    try:
        values = np.load(file if regular else io.BytesIO(file.read()), allow_pickle=False)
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
    return Source(path, values.astype(np.float64, copy=False), chosen, 0)


def _read_parquet(file: IO[bytes], path: Path, regular: bool, columns, peak: float) -> Source:
    pa = _pyarrow()
    import pyarrow.parquet as pq

    _ready_conversions()

    try:
        # The footer that describes the file is at its end: a stream is read whole first.
        readable = file if regular else pa.BufferReader(file.read())
        parquet = pq.ParquetFile(readable)
        chosen = _chosen(path, parquet.schema_arrow.names, columns)
        budget = memory_budget()
        if budget is not None:
            _refuse_beyond(path, _typed_size(parquet, chosen), peak, budget, f"its {parquet.metadata.num_rows:,} rows")
        # The file's own reader finishes all its work before it returns. The
        # dataset reader behind read_table can leave read-ahead work on Arrow's
        # thread pools, which now and then aborts the process as it exits
        # ("terminate called without an active exception") after a good read.
        data = parquet.read(columns=chosen)
    except pa.ArrowException as error:
        raise TableError(f"cannot read {path}: {error}") from None
    _check_header(chosen)
    return Source(path, _with_one_dictionary(data), chosen, 0)


@cache
def _ready_conversions() -> None:
    """Makes pyarrow ready to turn Python and NumPy values into its own on
    a thread, while the file is read. Its first such conversion imports
    pandas where it is installed (0.13 s, a fifth of reading 10^6 rows); a
    conversion rather than the import itself, so that the thread takes the
    import locks in the order any later conversion would."""
    import pyarrow as pa

    threading.Thread(target=pa.scalar, args=(None,), name="glem-pyarrow-ready").start()


def _typed_size(parquet, columns: Sequence[str]) -> int:
    """About the bytes ``columns`` of a Parquet file take once read: their
    rows times their width, or, for text, what its footer says they take
    uncompressed."""
    metadata, schema = parquet.metadata, parquet.schema_arrow
    size = 0
    for name in columns:
        try:
            size += metadata.num_rows * schema.field(name).type.bit_width // 8
        except ValueError:  # no fixed width
            size += sum(group.column(k).total_uncompressed_size
                        for group in map(metadata.row_group, range(metadata.num_row_groups))
                        for k in range(group.num_columns) if group.column(k).path_in_schema == name)
    return size


def _read_csv(file: IO[bytes], counted: "_CountingReader", regular: bool, path: Path, fmt: str, columns,
              delimiter: str | None, encoding: str, rereadable: bool, peak: float) -> Source:
    pa = _pyarrow()
    import pyarrow.csv as pc

    _ready_conversions()
    compressed = fmt.endswith(".gz")
    try:
        consumed, line = _header_line(file, compressed, encoding)
    except UnicodeDecodeError:
        raise TableError(_decoding_error_message(path, encoding, rereadable)) from None
    header, found_delimiter = _header(path, line, delimiter, fmt)
    _check_header(header)
    chosen = _chosen(path, header, columns)
    delimiter = delimiter or found_delimiter
    # Arrow passes over a UTF-8 byte-order mark itself; any other encoding it
    # turns into UTF-8 as it reads.
    read = pc.ReadOptions(block_size=CSV_BLOCK_BYTES, encoding="utf8" if encoding == "utf-8" else encoding)
    parse = pc.ParseOptions(delimiter=delimiter, newlines_in_values=True)
    # Every cell as the text it is, missing markers included: the types are
    # chosen here, and a marker such as NA must be written back as NA.
    convert = pc.ConvertOptions(include_columns=chosen, column_types={name: pa.string() for name in chosen},
                                strings_can_be_null=False, quoted_strings_can_be_null=False)
    try:
        # A file read again from where it starts can be parsed in ranges at
        # once; gzip and other encodings are read on from their start.
        ranges = _line_ranges(file, counted, consumed, line) if rereadable and not compressed \
            and encoding == "utf-8" else None
        reading = _typed_ranges(file, counted, ranges, path, header, chosen, read, parse, peak) if ranges else None
        if reading is None:
            reading = _typed_stream(file, counted, consumed, regular, compressed, path, chosen, read, parse, convert,
                                    peak)
    except UnicodeDecodeError:
        raise TableError(_decoding_error_message(path, encoding, rereadable)) from None
    except pa.ArrowInvalid as error:
        if "UTF8" in str(error):
            raise TableError(_decoding_error_message(path, encoding, rereadable)) from None
        raise TableError(_csv_error_message(path, delimiter, len(header), error, encoding, rereadable)) from None
    data = pa.table([column.values() for column in reading], names=chosen)
    if rereadable and _ends_in_a_line_break(data):
        _check_quotes_closed(path, delimiter, encoding)
    cells = {name: kept for name, column in zip(chosen, reading) if (kept := column.kept_cells()) is not None}
    forms = {name: form for name in chosen if (form := _written_form(data[name], cells.get(name))) is not None}
    data = _with_fixed_offsets(data, forms)
    marks = {name: mark for name in chosen if (mark := _missing_mark(data[name], cells.get(name))) is not None}
    source = Source(path, data, chosen, 0, delimiter, encoding, cells=cells, forms=forms, marks=marks,
                    rereadable=rereadable)
    source.notes = _notes_on_delimiter(line, header, delimiter) + _notes_on_text_columns(source)
    return source


def _typed_stream(file, counted, consumed: bytes, regular: bool, compressed: bool, path: Path, chosen, read, parse,
                  convert, peak: float) -> list["_TypedColumn"]:
    """The ``chosen`` columns of the CSV in ``file`` typed, read as one stream
    by one reader: each block's columns are typed while Arrow parses the next
    one; a column takes its blocks in order, so one block is typed at a time."""
    pa = _pyarrow()
    import pyarrow.csv as pc

    reading = [_TypedColumn() for _ in chosen]
    workers = max(1, min(len(chosen), os.cpu_count() or 1))
    with ThreadPoolExecutor(workers) as pool, _native_stream(file, counted, consumed, regular) as (raw, report):
        stream = pa.input_stream(raw, compression="gzip" if compressed else None)
        blocks = pc.open_csv(stream, read_options=read, parse_options=parse, convert_options=convert)
        pending = []
        budget, n_rows = memory_budget(), 0
        for block in blocks:
            report()
            _wait(pending)
            _check_memory(path, reading, n_rows, peak, budget)
            n_rows += block.num_rows
            pending = [pool.submit(column.add, block.column(name)) for name, column in zip(chosen, reading)]
        _wait(pending)
        _check_memory(path, reading, n_rows, peak, budget)  # a table of one block too
        report()
    return reading


def _line_ranges(file, counted: "_CountingReader", consumed: bytes, line: str) -> list[tuple[int, int]] | None:
    """Where a file's records may lie, as (offset, length) ranges that start
    and end at line breaks, about ``CSV_RANGE_BYTES`` each, for readers to
    parse at once; None when the header line holds a line break itself. A
    line break may also be one inside a quoted field: ``_typed_ranges`` finds
    out."""
    if "\n" in line.rstrip("\r\n"):
        return None
    descriptor = file.fileno()
    start = os.lseek(descriptor, 0, os.SEEK_CUR) - counted.total
    # The header line's bytes, behind the byte-order mark the decoder passed over.
    bom = len(codecs.BOM_UTF8) if consumed.startswith(codecs.BOM_UTF8) else 0
    cuts, end = [start + bom + len(line.encode("utf-8"))], os.fstat(descriptor).st_size
    while cuts[-1] < end:
        cuts.append(_next_line_start(descriptor, min(cuts[-1] + CSV_RANGE_BYTES, end), end))
    return [(a, b - a) for a, b in zip(cuts[:-1], cuts[1:])]


def _next_line_start(descriptor: int, at: int, end: int) -> int:
    """The offset just past the first line break at or after ``at``; ``end`` when none follows."""
    while at < end:
        chunk = os.pread(descriptor, min(READ_CHUNK_BYTES, end - at), at)
        if not chunk:
            break
        found = chunk.find(b"\n")
        if found >= 0:
            return at + found + 1
        at += len(chunk)
    return end


def _typed_ranges(file, counted: "_CountingReader", ranges: list[tuple[int, int]], path: Path, header, chosen,
                  read, parse, peak: float) -> list["_TypedColumn"] | None:
    """The ``chosen`` columns of a CSV typed from its line ``ranges`` parsed
    at once, each by a reader of its own given the header's names, then
    joined in file order (a column retyped where ranges disagree, as a range
    of whole numbers after one of decimals does); None when a cut between
    ranges may lie inside a quoted field, for one reader to read the file.

    The first range starts a record. A range that does ends on a record's
    end unless it ends inside a quoted field left open, whose text then runs
    on to the range's end and so holds its last line break: a last row with
    a line break in a cell casts doubt on the next range. The error raised
    is that of the first range with one, as a single reader meets it first:
    every range before it is then known to start and end on records."""
    pa = _pyarrow()
    import pyarrow.csv as pc

    read = pc.ReadOptions(block_size=read.block_size, encoding=read.encoding, column_names=list(header))
    # Every column as text, read or not: a quoted field left open in any of them casts the doubt.
    convert = pc.ConvertOptions(column_types={name: pa.string() for name in header}, strings_can_be_null=False,
                                quoted_strings_can_be_null=False)
    columns = [[_TypedColumn() for _ in chosen] for _ in ranges]
    ends_open = [False] * len(ranges)
    budget, rows, lock = memory_budget(), [0], threading.Lock()
    source = f"/proc/self/fd/{file.fileno()}"

    def typed(k: int) -> None:
        offset, length = ranges[k]
        with pa.OSFile(source) as raw:
            stream, last = raw.get_stream(offset, length), None
            for block in pc.open_csv(stream, read_options=read, parse_options=parse, convert_options=convert):
                for name, column in zip(chosen, columns[k]):
                    column.add(block.column(name))
                if block.num_rows:
                    last = block.slice(block.num_rows - 1)
                with lock:
                    rows[0] += block.num_rows
                    _check_memory(path, [column for held in columns for column in held], rows[0], peak, budget)
        with lock:
            counted.tell_listener(length)  # a range's stream cannot tell how far it has read
        ends_open[k] = last is not None and _ends_in_a_line_break(last)

    workers = max(1, min(len(ranges), RANGE_READERS, os.cpu_count() or 1))
    with ThreadPoolExecutor(workers) as pool:
        futures = [pool.submit(typed, k) for k in range(len(ranges))]
        try:
            for k, future in enumerate(futures):
                future.result()
                if ends_open[k] and k + 1 < len(ranges):
                    return None
        finally:
            for future in futures:
                future.cancel()
    reading = columns[0]
    for later in columns[1:]:
        for column, part in zip(reading, later):
            column.extend(part)
    return reading


def _with_fixed_offsets(data, forms: dict):
    """``data`` with each timestamp column whose cells all carry one UTC
    offset other than 0 (+02:00) in that zone rather than in UTC, so that
    a Parquet output keeps it."""
    import pyarrow as pa

    for j, name in enumerate(data.column_names):
        text = getattr(forms.get(name), "text", None)
        if text is None or text.changes is None or len(text.offsets) != 1 or text.offsets[0] == 0:
            continue
        kind = data.schema.field(name).type
        data = data.set_column(j, name, data[name].cast(pa.timestamp(kind.unit, offset_text(text.offsets[0], ":"))))
    return data


def memory_budget() -> int | None:
    """Bytes a read may plan for: the environment's cap, else the least of
    the memory the system reports available and the room the process's
    memory cgroup leaves (a container's limit); None when neither is known."""
    cap = os.environ.get(MEMORY_LIMIT_VARIABLE)
    if cap:
        try:
            return int(float(cap))
        except ValueError:
            raise TableError(f"{MEMORY_LIMIT_VARIABLE}={cap!r} is not a number of bytes") from None
    known = [room for room in (_available_memory(), cgroup_room()) if room is not None]
    return min(known) if known else None


def _available_memory() -> int | None:
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


# A cgroup (version 1) without a limit reports one near 2**63.
CGROUP_NO_LIMIT = 1 << 60
# Per cgroup version: its limit, its use and, in memory.stat, the page cache
# it could drop (counted as room, as MemAvailable counts it).
CGROUP_FILES = {2: ("memory.max", "memory.current", "inactive_file"),
                1: ("memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file")}


def cgroup_room(listing: str = "/proc/self/cgroup", root: str = "/sys/fs/cgroup") -> int | None:
    """Bytes the process's memory cgroup and those above it still allow,
    the least of them; None where no limit is set or none can be read. The
    cgroup is found by its path under ``root`` (version 2) or under
    ``root``/memory (version 1); inside a container that shows only its own
    cgroup, at the mount itself."""
    try:
        with open(listing) as lines:
            entries = [line.rstrip("\n").split(":", 2) for line in lines]
    except OSError:
        return None
    rooms = []
    for hierarchy, controllers, path in (entry for entry in entries if len(entry) == 3):
        version = 2 if hierarchy == "0" and not controllers else 1 if "memory" in controllers.split(",") else None
        if version is None:
            continue
        mount = Path(root) if version == 2 else Path(root) / "memory"
        folder = mount / path.lstrip("/")
        while not folder.is_dir() and folder != mount:
            folder = folder.parent
        while True:
            room = _room_in(folder, *CGROUP_FILES[version])
            if room is not None:
                rooms.append(room)
            if folder == mount:
                break
            folder = folder.parent
    return min(rooms) if rooms else None


def _room_in(folder: Path, limit_file: str, usage_file: str, cache_key: str) -> int | None:
    try:
        limit = (folder / limit_file).read_text().strip()
        if limit == "max" or int(limit) >= CGROUP_NO_LIMIT:
            return None
        usage = int((folder / usage_file).read_text())
        stat = dict(line.split() for line in (folder / "memory.stat").read_text().splitlines() if line.strip())
    except (OSError, ValueError):
        return None
    return max(int(limit) - usage + int(stat.get(cache_key, 0)), 0)


def _check_memory(path: Path, reading, n_rows: int, peak: float, budget: int | None) -> None:
    """Refuses a table whose typed columns so far, times what the command
    holds at its peak, exceed the budget: a compressed file or a stream may
    hold far more than its size says, and it is refused while that costs
    little rather than ended by the system."""
    if budget is not None:
        _refuse_beyond(path, sum(column.nbytes() for column in reading), peak, budget,
                       f"its first {n_rows:,} rows already")


def _refuse_beyond(path: Path, typed_bytes: int, peak: float, budget: int, which: str) -> None:
    if typed_bytes * peak > budget:
        raise TableError(
            f"not enough memory for {path}: {which} take {_megabytes(typed_bytes)} once typed, and glem needs "
            f"about {peak:g} times its table at its peak, more than the {_megabytes(budget)} "
            "available; read fewer columns (--columns) or a sample of the rows, or use glem.dask, which works "
            "on a table part by part")


def _megabytes(n_bytes: int) -> str:
    return f"{n_bytes / 1e6:,.0f} MB"


def _notes_on_delimiter(line: str, header: Sequence[str], delimiter: str) -> list[str]:
    """A note when the header is one column, yet another of the usual
    delimiters would split it: a delimiter given wrongly reads the whole
    table as one column of text, without a word otherwise."""
    if len(header) != 1:
        return []
    counts = {other: _count_outside_quotes(line, other) for other in DELIMITERS if other != delimiter}
    best = max(counts, key=lambda other: counts[other], default=None)
    if best is None or counts[best] == 0:
        return []
    n = len(next(csv.reader([line], delimiter=best)))
    return [f"with {_delimiter_name(delimiter)} as the delimiter the header is one column, {_quoted(header[0])}; "
            f"{_delimiter_name(best)} would split it into {n} columns: --delimiter {_delimiter_option(best)}"]


def _delimiter_name(delimiter: str) -> str:
    return "tabs" if delimiter == "\t" else f"{delimiter!r}"


def _delimiter_option(delimiter: str) -> str:
    return "tab" if delimiter == "\t" else f"'{delimiter}'"


def _wait(futures) -> None:
    for future in futures:
        future.result()


@cache
def _column_types() -> tuple:
    """The types a CSV column may take, in the order they are tried: the
    first that takes every cell is the column's (whole numbers of up to 20
    digits are held exactly, as int64 or uint64). Timestamps go from the
    coarsest unit to the finest, so that the unit is that of the finest
    fraction of a second present; a column whose cells carry an offset (Z,
    +01:00) is held in UTC."""
    import pyarrow as pa

    units = ("s", "ms", "us", "ns")
    return (pa.int64(), pa.uint64(), pa.float64(), pa.bool_(), pa.date32(), *(pa.timestamp(unit) for unit in units),
            *(pa.timestamp(unit, "UTC") for unit in units), pa.string())


class _TypedColumn:
    """One CSV column, block by block: its cells typed as the first of
    ``_column_types`` that takes every cell so far, and, per block, the text of
    the cells that type would write back differently (None when there are none).

    When a block refuses the column's type, every earlier block is typed anew
    from its text: the text of a typed cell is what it writes back as, unless
    it was kept, so nothing else needs to stay in memory."""

    def __init__(self):
        self._kind = 0
        self._typed = []
        self._kept = []
        # Bytes of the blocks held, kept up to date: the memory check asks
        # after every block, and a sum over all of them each time would grow
        # with the square of the blocks.
        self._held = 0

    def add(self, text) -> None:
        typed = _typed_as(text, _column_types()[self._kind])
        if typed is None:
            self._retype(text)
        else:
            self._append(text, typed)

    def _append(self, text, typed) -> None:
        kept = _cells_written_otherwise(text, typed)
        self._typed.append(typed)
        self._kept.append(kept)
        self._held += typed.nbytes + (0 if kept is None else kept.nbytes)

    def _retype(self, text) -> None:
        # The new block first: it is the one that refused the present type.
        texts = [text, *(_text_of(typed, kept) for typed, kept in zip(self._typed, self._kept))]
        for kind in range(self._kind + 1, len(_column_types())):
            converted = []
            for block in texts:
                typed = _typed_as(block, _column_types()[kind])
                if typed is None:
                    break
                converted.append(typed)
            else:
                self._kind, self._typed, self._kept, self._held = kind, [], [], 0
                for block, typed in zip([*texts[1:], texts[0]], [*converted[1:], converted[0]]):
                    self._append(block, typed)
                return
        raise AssertionError("text takes every cell")

    def extend(self, later: "_TypedColumn") -> None:
        """The blocks of ``later``, the same column's next rows, appended;
        retyped as text where their types differ."""
        if later._kind == self._kind:
            self._typed += later._typed
            self._kept += later._kept
            self._held += later._held
            return
        for typed, kept in zip(later._typed, later._kept):
            self.add(_text_of(typed, kept))

    def nbytes(self) -> int:
        """Bytes held: the typed blocks and the text kept beside them."""
        return self._held

    def values(self):
        import pyarrow as pa

        kind = _column_types()[self._kind]
        if all(typed.null_count == len(typed) for typed in self._typed):
            kind = pa.null()  # no cell says what the column holds
            self._typed = [pa.nulls(len(typed)) for typed in self._typed]
        return pa.chunked_array(self._typed, type=kind)

    def kept_cells(self):
        import pyarrow as pa

        if all(kept is None for kept in self._kept):
            return None
        return pa.chunked_array([pa.nulls(len(typed), pa.string()) if kept is None else kept
                                 for typed, kept in zip(self._typed, self._kept)], type=pa.string())


def _typed_as(text, kind):
    """The cells of ``text`` (a text array, nothing missing yet) as ``kind``,
    or None when one of them is not of that kind. For any type but text, a
    cell is trimmed of spaces first and a blank or marker cell is missing.

    A cell takes a type or not whatever the cells around it, so the first
    ones are tried alone first: a failed cast costs as much as a good one,
    and a column of words would otherwise pay for every type before text."""
    if len(text) > 4 * SAMPLE_CELLS and _typed_cells_as(text.slice(0, SAMPLE_CELLS), kind) is None:
        return None
    return _typed_cells_as(text, kind)


def _typed_cells_as(text, kind):
    import pyarrow as pa
    import pyarrow.compute as pc

    if pa.types.is_string(kind):
        return pc.if_else(pc.is_in(text, value_set=_markers()), pa.scalar(None, pa.string()), text)
    if pa.types.is_boolean(kind):
        return _booleans(_trimmed_present(text))
    try:
        # Most blocks of a number or date column have neither spaces nor
        # missing cells: try the cells as they are before cleaning them.
        typed = pc.cast(text, kind)
    except pa.ArrowInvalid:
        try:
            typed = pc.cast(_trimmed_present(text), kind)
        except pa.ArrowInvalid:
            typed = _ungrouped_numbers(text, kind) if _is_number_type(kind) else None
            if typed is None:
                return None
    if pa.types.is_floating(kind) and pc.any(pc.is_nan(typed)).as_py():
        typed = pc.if_else(pc.is_nan(typed), pa.scalar(None, kind), typed)  # "nan" and "NaN" cells are missing
    return typed


def _ungrouped_numbers(text, kind):
    """The cells of ``text`` as numbers of ``kind`` once the commas between
    groups of thousands are taken out, or None when a cell with a comma is
    not such a number or a cell is no number at all. The cells as read are
    kept, as for any cell that writes back otherwise."""
    import pyarrow as pa
    import pyarrow.compute as pc

    cells = _trimmed_present(text)
    has_comma = pc.fill_null(pc.match_substring(cells, ","), False)
    if not pc.any(has_comma).as_py():
        return None
    grouped = pc.fill_null(pc.match_substring_regex(cells, GROUPED_NUMBER_PATTERN), False)
    if not pc.all(pc.or_(pc.invert(has_comma), grouped)).as_py():
        return None
    try:
        return pc.cast(pc.replace_substring(cells, ",", ""), kind)
    except pa.ArrowInvalid:
        return None


def _trimmed_present(text):
    import pyarrow as pa
    import pyarrow.compute as pc

    trimmed = pc.utf8_trim_whitespace(text)
    return pc.if_else(pc.is_in(trimmed, value_set=_markers()), pa.scalar(None, pa.string()), trimmed)


def _booleans(cells):
    import pyarrow as pa
    import pyarrow.compute as pc

    # A cheap look at the longest cell spares a column of words the lookups.
    longest = pc.max(pc.binary_length(cells)).as_py()
    if longest is not None and longest > max(map(len, FALSE_WORDS)):
        return None
    true = pc.is_in(cells, value_set=pa.array(TRUE_WORDS))
    false = pc.is_in(cells, value_set=pa.array(FALSE_WORDS))
    if (pc.sum(pc.or_(true, false)).as_py() or 0) != len(cells) - cells.null_count:
        return None
    return pc.if_else(pc.is_null(cells), pa.scalar(None, pa.bool_()), true)


@cache
def _markers():
    import pyarrow as pa

    return pa.array(MISSING_MARKERS)


def _cells_written_otherwise(text, typed):
    """The cells of ``text`` that ``typed`` would not write back as they are,
    null elsewhere; None when there are none.

    A block whose first cells differ often is kept whole instead, as it was
    read (``rows_as_read`` takes a kept cell as it is either way): writing a
    number costs three times reading it, and in a file written with fixed
    decimals or more digits than a double holds, one cell in ten or every
    cell differs. The text then costs memory rather than time."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if len(text) >= 4 * SAMPLE_CELLS:
        same = pc.equal(_written(typed.slice(0, SAMPLE_CELLS)), text.slice(0, SAMPLE_CELLS))
        if SAMPLE_CELLS - pc.sum(same).as_py() >= SAMPLE_CELLS // 16:
            return text
    same = _same_as_written(text, typed)
    if pc.all(same).as_py() is not False:
        return None
    # Taken rather than masked, so that the text of the cells left out is not
    # carried along in memory.
    return text.take(pa.array(np.arange(len(text), dtype=np.int32), mask=same.to_numpy(zero_copy_only=False)))


def _same_as_written(text, typed):
    """Whether each cell of ``text`` is the text ``_written`` gives of its
    ``typed`` value. Writing a double out costs four times reading it, so
    only the cells that do not plainly write back as they are
    (``_plainly_written_numbers``) are written out to be compared."""
    import pyarrow as pa
    import pyarrow.compute as pc

    plain = _plainly_written_numbers(text, typed)
    if plain is None:
        return pc.equal(_written(typed), text)
    others = pa.array(np.flatnonzero(~plain))
    if len(others):
        plain[others.to_numpy()] = pc.equal(_written(typed.take(others)), text.take(others)).to_numpy(
            zero_copy_only=False)
    return pa.array(plain)


# Doubles that Arrow writes out without an exponent: 0, and those from 1e-6
# (0.000001) up to 1e10 (written 1e+10).
POSITIONAL_NUMBERS = (1e-6, 1e10)
# Text of at most this many characters holds at most 15 digits, which a
# double keeps of any decimal: its shortest text that reads back has the
# same digits.
PLAIN_NUMBER_CHARACTERS = 15


def _plainly_written_numbers(text, typed) -> np.ndarray | None:
    """For a block of text read as doubles, which of its cells are written
    as ``_written`` writes their double: digits with at most one point, a
    minus sign only in front, no leading zero but the one before a point, no
    trailing zero or point after one, at most ``PLAIN_NUMBER_CHARACTERS``,
    and a value written without an exponent. Told by Arrow's pattern match,
    which lets go of the interpreter lock, so that readers of several ranges
    tell theirs at once (NumPy's passes over the bytes held it: 8 readers
    ran 2.2 times as fast as one, against 6.4 with the match); None when the
    block is not such text, or when this pyarrow writes doubles otherwise."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if isinstance(text, pa.ChunkedArray) or not pa.types.is_string(text.type) or text.null_count \
            or not pa.types.is_float64(typed.type) or not _writes_doubles_as_expected():
        return None
    plain = pc.and_(pc.match_substring_regex(text, PLAIN_NUMBER_PATTERN),
                    pc.less_equal(pc.binary_length(text), PLAIN_NUMBER_CHARACTERS)).to_numpy(zero_copy_only=False)
    magnitude = np.abs(typed.to_numpy(zero_copy_only=False))
    low, high = POSITIONAL_NUMBERS
    with np.errstate(invalid="ignore"):
        return plain & ((magnitude == 0) | (magnitude >= low) & (magnitude < high))


# A number as ``_written`` writes a double without an exponent.
PLAIN_NUMBER_PATTERN = r"^-?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?$"


@cache
def _writes_doubles_as_expected() -> bool:
    """Whether this pyarrow writes doubles as ``_plainly_written_numbers``
    takes them to be written: the shortest digits, and an exponent outside
    ``POSITIONAL_NUMBERS``."""
    import pyarrow as pa

    probes = {1e-6: "0.000001", 9.99e-7: "9.99e-7", 9999999999.5: "9999999999.5", 1e10: "1e+10", 0.5: "0.5",
              -0.0: "-0", 100.0: "100", -1234.5678: "-1234.5678", 0.1 + 0.2: "0.30000000000000004"}
    return pa.array(list(probes), pa.float64()).cast(pa.string()).to_pylist() == list(probes.values())


def _notes_on_text_columns(source: Source) -> list[str]:
    """A note for each text column that holds numbers in most cells: a stray
    word among numbers is more likely a slip than a column of labels, and
    numbers with a decimal comma are numbers all the same."""
    import pyarrow as pa
    import pyarrow.compute as pc

    found = []
    for name in source.names:
        column = source.data[name]
        if not pa.types.is_string(column.type) or column.null_count == len(column):
            continue
        # Counted over the distinct cells: a column of labels has few.
        counted = pc.value_counts(column).flatten()
        cells, counts = counted[0], counted[1]
        trimmed = pc.utf8_trim_whitespace(cells)
        n_numbers = _count_where(pc.match_substring_regex(trimmed, NUMBER_PATTERN), counts)
        n_decimals = _count_where(pc.match_substring_regex(trimmed, DECIMAL_COMMA_PATTERN), counts)
        n_others = len(column) - column.null_count - n_numbers - n_decimals
        if n_decimals and n_numbers + n_decimals > n_others:
            row = pc.index(pc.match_substring_regex(pc.utf8_trim_whitespace(column), DECIMAL_COMMA_PATTERN), True)
            found.append((name, row.as_py(), column[row.as_py()].as_py(), n_decimals, True))
        elif n_numbers > n_others > 0:
            row = pc.index(pc.match_substring_regex(pc.utf8_trim_whitespace(column), NUMBER_PATTERN), False)
            found.append((name, row.as_py(), column[row.as_py()].as_py(), n_others, False))
    if not found:
        return []
    where = source.where_all([row for _, row, _, _, _ in found])
    return [_decimal_comma_note(name, where[row], cell, n) if decimal else _stray_word_note(name, where[row], cell, n)
            for name, row, cell, n, decimal in found]


def _count_where(matches, counts) -> int:
    """The sum of ``counts`` where ``matches`` holds (a missing cell matches nothing)."""
    import pyarrow.compute as pc

    return pc.sum(pc.filter(counts, pc.fill_null(matches, False))).as_py() or 0


def _decimal_comma_note(name: str, where: str, cell: str, n: int) -> str:
    others = "" if n == 1 else ", as does 1 other cell" if n == 2 else f", as do {n - 1:,} other cells"
    return (f"column {_quoted(name)} reads as text: {where} holds {_quoted(cell)}, a number with a decimal "
            f"comma{others}; --continuous {name} reads its commas as decimal points")


def _stray_word_note(name: str, where: str, cell: str, n: int) -> str:
    return (f"column {_quoted(name)} reads as text: {where} holds {_quoted(cell)}, not a number{_and_others(n - 1)}; "
            f"to read it as numbers, empty such cells or write NA, then --missing drop or keep handles them "
            f"(and --continuous {name} keeps the column continuous)")


def _and_others(n: int) -> str:
    return "" if n == 0 else ", nor does 1 other cell" if n == 1 else f", nor do {n:,} other cells"


def with_decimal_commas_read(source: Source, name: str) -> Source:
    """``source`` with its text column ``name`` read as numbers when every
    cell is a number, some written with a decimal comma (1,5); the cells as
    read are kept to write back. ``source`` as it is otherwise."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if isinstance(source.data, np.ndarray) or not pa.types.is_string(source.data.schema.field(name).type):
        return source
    column = source.data[name].combine_chunks()
    kept = source.cells.get(name)
    text = _written(column) if kept is None else pc.coalesce(kept.combine_chunks(), _written(column))
    cells = _trimmed_present(text)
    if not pc.any(pc.match_substring_regex(cells, DECIMAL_COMMA_PATTERN)).as_py():
        return source
    try:
        typed = pc.cast(pc.replace_substring(cells, ",", "."), pa.float64())
    except pa.ArrowInvalid:
        return source
    if pc.any(pc.is_nan(typed)).as_py():
        typed = pc.if_else(pc.is_nan(typed), pa.scalar(None, pa.float64()), typed)
    data = source.data.set_column(source.names.index(name), name, typed)
    cells = dict(source.cells)
    written_otherwise = _cells_written_otherwise(text, typed)
    if written_otherwise is None:
        cells.pop(name, None)
    else:
        cells[name] = pa.chunked_array([written_otherwise])
    forms = {**source.forms, name: _written_form(pa.chunked_array([typed]), cells.get(name))}
    notes = [note for note in source.notes if not note.startswith(f"column {_quoted(name)} reads as text")]
    return dataclasses.replace(source, data=data, cells=cells, forms=forms, notes=notes)


def with_decimal_commas_found(source: Source, kept_as_text: Sequence[str] = ()) -> Source:
    """``source`` with every text column of numbers written with a decimal
    comma (``decimal_comma_numbers``) read as numbers, as
    ``with_decimal_commas_read`` reads one; those named in ``kept_as_text``
    stay text. Only a CSV file's: a Parquet file's column of text is text
    by its type, which its rows keep when they are written back."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if isinstance(source.data, np.ndarray) or source.delimiter is None:
        return source
    for name in source.names:
        if name in kept_as_text or not pa.types.is_string(source.data.schema.field(name).type):
            continue
        cells = pc.unique(_trimmed_present(source.data[name].combine_chunks())).drop_null()
        if decimal_comma_numbers(cells.to_numpy(zero_copy_only=False)) is not None:
            source = with_decimal_commas_read(source, name)
    return source


def with_dates_read(source: Source, pattern: str) -> Source:
    """``source`` with every text column whose cells all read as dates by
    strftime ``pattern`` (31/01/2024 by %d/%m/%Y) held as dates (as
    timestamps when ``pattern`` has a time): they are dates in Parquet
    too, and synthetic ones are written by ``pattern``. The cells as read
    are kept to write back."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if isinstance(source.data, np.ndarray):
        return source
    data, cells, forms = source.data, dict(source.cells), dict(source.forms)
    for j, name in enumerate(source.names):
        if not pa.types.is_string(data.schema.field(name).type) or data[name].null_count == len(data[name]):
            continue
        text = data[name].combine_chunks()
        try:
            typed = pc.strptime(_trimmed_present(text), format=pattern, unit="s", error_is_null=False)
        except pa.ArrowInvalid:
            continue
        if not any(part in pattern for part in ("%H", "%I", "%M", "%S", "%T", "%R")):
            typed = typed.cast(pa.date32())
        data = data.set_column(j, name, typed)
        kept = _cells_written_otherwise(_written(text), typed)
        if kept is not None:
            cells[name] = pa.chunked_array([kept])
        forms[name] = _TimeForm(_TimeText("s", "T", "", pattern=pattern))
    return dataclasses.replace(source, data=data, cells=cells, forms=forms)


def _decoding_error_message(path: Path, encoding: str, rereadable: bool = True) -> str:
    """Where the text of ``path`` stops being ``encoding`` (when the file can
    be read again to find it), and the way out."""
    where = ""
    if rereadable:
        opener = gzip.open if _is_gzip(path) else open
        with opener(path, "rb") as file:
            decoder = codecs.getincrementaldecoder(encoding)()
            for number, line in enumerate(file, start=1):
                try:
                    decoder.decode(line)
                except UnicodeDecodeError:
                    where = f" (line {number})"
                    break
    if encoding == "utf-8":
        return (f"{path} is not UTF-8{where}; --encoding names the encoding it is in, "
                "such as --encoding latin-1 or --encoding cp1252")
    return f"{path} is not {encoding}{where}; --encoding names the encoding it is in"


def _header_line(file: IO[bytes], compressed: bool, encoding: str = "utf-8") -> tuple[bytes, str]:
    """The bytes read from ``file`` to find the first line, and that line as
    text, gzip taken off when ``compressed``. Only as much is read as the
    line needs, a block at a time, so that the bytes can be handed on."""
    # utf-8-sig: spreadsheet programs often start the file with a byte-order mark.
    decoder = codecs.getincrementaldecoder("utf-8-sig" if encoding == "utf-8" else encoding)()
    inflater = _Inflater() if compressed else None
    consumed, text = [], ""
    while "\n" not in text and "\r" not in text:
        chunk = file.read1(HEADER_CHUNK_BYTES)
        if not chunk:
            text += decoder.decode(b"", final=True)
            break
        consumed.append(chunk)
        text += decoder.decode(inflater.inflate(chunk) if inflater else chunk)
    return b"".join(consumed), io.StringIO(text, newline="").readline()


class _Inflater:
    """gzip taken off a stream block by block, across the members of a file
    made of several."""

    def __init__(self):
        self._member = zlib.decompressobj(zlib.MAX_WBITS | 16)

    def inflate(self, data: bytes) -> bytes:
        out = self._member.decompress(data)
        while self._member.eof and self._member.unused_data:
            rest = self._member.unused_data
            self._member = zlib.decompressobj(zlib.MAX_WBITS | 16)
            out += self._member.decompress(rest)
        return out


def _header(path: Path, line: str, delimiter: str | None, fmt: str) -> tuple[list[str], str]:
    """The header's names, and the delimiter that splits the header line most
    often (a comma when none appears: a file of one column)."""
    if not line.strip():
        raise TableError(f"{path} is empty" if not line else f"{path} starts with an empty line, not a header")
    if delimiter is None:
        counts = {candidate: _count_outside_quotes(line, candidate) for candidate in DELIMITERS}
        delimiter = max(DELIMITERS, key=lambda candidate: counts[candidate])
        if counts[delimiter] == 0:
            delimiter = "\t" if fmt in (".tsv", ".tsv.gz") else ","
    try:
        next(csv.reader([line], delimiter=delimiter, strict=True))
    except csv.Error as error:
        if "unexpected end of data" in str(error):  # a quoted name runs on past the header's line
            raise TableError(f"a column name in the header of {path} holds a line break; glem reads the names "
                             "from the header's one line: rename the column") from None
    return next(csv.reader([line], delimiter=delimiter)), delimiter


def _count_outside_quotes(line: str, character: str) -> int:
    return sum(part.count(character) for part in line.split('"')[::2])


def _check_header(names: Sequence[str]) -> None:
    seen = set()
    for name in names:
        if name in seen:
            raise TableError(f"column {_quoted(name)} appears twice in the header")
        seen.add(name)


def _csv_error_message(path: Path, delimiter: str, n_fields: int, error: Exception, encoding: str,
                       rereadable: bool = True) -> str:
    """One line that points at the record Arrow refused; Arrow's own words
    when the file cannot be read again to find it."""
    if rereadable:
        _check_quotes_closed(path, delimiter, encoding)
    record = _first_record_with_wrong_width(path, delimiter, n_fields, encoding) if rereadable else None
    if record is not None:
        line, width = record
        return f"line {line} has {width} field{'' if width == 1 else 's'}, the header has {n_fields}"
    reason = str(error).split("\n")[0].removeprefix("CSV parse error: ")
    return f"cannot read {path}: {reason}"


def _ends_in_a_line_break(data) -> bool:
    """Whether a text cell of the last row holds a line break, as one does
    that a quote left open has run on to the end of the file."""
    pa = _pyarrow()
    last = data.slice(data.num_rows - 1) if data.num_rows else data
    return any("\n" in cell for column in last.columns if pa.types.is_string(column.type)
               for cell in column.to_pylist() if cell is not None)


def _check_quotes_closed(path: Path, delimiter: str, encoding: str) -> None:
    """Refuses a file with a quote that opens a field and is never closed:
    the rest of the file would be read as that one field. The record starts
    on the line after the one before it ends."""
    with _open_text(path, encoding) as file:
        rows = csv.reader(file, delimiter=delimiter, strict=True)
        last_line = 0
        try:
            for _ in rows:
                last_line = rows.line_num
        except csv.Error as error:
            if "unexpected end of data" in str(error):
                raise TableError(f"line {last_line + 1}: a quote opens a field that is never closed, so the rest "
                                 "of the file would be read into it; close the quote or take it out") from None


def _first_record_with_wrong_width(path: Path, delimiter: str, n_fields: int,
                                   encoding: str) -> tuple[int, int] | None:
    return next(((line, len(record)) for line, record in _records(path, delimiter, encoding)
                 if len(record) != n_fields), None)


def _with_one_dictionary(data):
    """``data`` with each dictionary column in one chunk over one dictionary:
    Parquet gives each row group its own, and rows taken across them would
    otherwise unify the dictionaries on every take."""
    import pyarrow as pa

    columns = [column.combine_chunks() if pa.types.is_dictionary(column.type) and column.num_chunks > 1
               else column for column in data.columns]
    return pa.table(columns, schema=data.schema)


class _CountingReader(io.RawIOBase):
    """A file that counts the bytes read from it and reports each block to
    ``on_bytes`` when given."""

    def __init__(self, file: IO[bytes], on_bytes: Callable[[int], None] | None):
        self._file = file
        self._on_bytes = on_bytes
        self.total = 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return self._file.seekable()

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        return self._file.seek(offset, whence)

    def tell(self) -> int:
        return self._file.tell()

    def fileno(self) -> int:
        return self._file.fileno()

    def readinto(self, buffer) -> int:
        n = self._file.readinto(buffer)
        self.total += n or 0
        self.tell_listener(n)
        return n

    def tell_listener(self, n: int) -> None:
        """Reports ``n`` bytes read, here or by a reader of the same file's own."""
        if self._on_bytes is not None:
            self._on_bytes(n)


@contextlib.contextmanager
def _native_stream(file: IO[bytes], counted: "_CountingReader", consumed: bytes, regular: bool):
    """The CSV's bytes from its start as a file Arrow reads by itself, and a
    function that tells ``counted``'s listener of the bytes Arrow has read.

    Arrow reads ahead on threads of its own pool. Reading a Python file, each
    of those reads takes the interpreter lock, and one still on its way when
    the process exits ends it ("terminate called without an active
    exception", about one run in twenty after a parse error). A regular file
    is therefore opened again by its descriptor, from its start; a pipe or
    standard input, which reads only once, is first copied to a temporary
    file, the bytes read for the header first. (Standard input from a file
    may start inside it: Arrow starts where our reads did.)"""
    pa = _pyarrow()
    if regular:
        start = os.lseek(file.fileno(), 0, os.SEEK_CUR) - counted.total
        with pa.OSFile(f"/proc/self/fd/{file.fileno()}") as raw:
            raw.seek(start)
            reported = start + counted.total

            def report() -> None:
                nonlocal reported
                position = raw.tell()
                if position > reported:
                    counted.tell_listener(position - reported)
                    reported = position

            yield raw, report
        return
    with tempfile.TemporaryFile() as spool:
        spool.write(consumed)
        shutil.copyfileobj(file, spool, READ_CHUNK_BYTES)
        spool.flush()
        with pa.OSFile(f"/proc/self/fd/{spool.fileno()}") as raw:
            yield raw, lambda: None


@contextlib.contextmanager
def _opened(path: Path, on_bytes: Callable[[int], None] | None):
    """The input at ``path`` ("-": standard input) opened once for reading in
    binary, its bytes counted; with the counter and whether it is a regular
    file (which can be sought in and read again)."""
    if is_standard_stream(path):
        # Standard input stays open for the rest of the process.
        raw = open(sys.stdin.fileno(), "rb", buffering=0, closefd=False)
    else:
        raw = open(path, "rb", buffering=0)
    with raw:
        regular = stat.S_ISREG(os.fstat(raw.fileno()).st_mode)
        counted = _CountingReader(raw, on_bytes)
        yield io.BufferedReader(counted, READ_CHUNK_BYTES // 10), counted, regular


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
        # Most columns have no infinite cell: told from the mask's bits, not its unpacked bytes.
        infinite = pc.is_inf(column) if pa.types.is_floating(column.type) else None
        if infinite is not None and pc.any(infinite).as_py():
            yield infinite.to_numpy(zero_copy_only=False)
        else:
            yield np.zeros(0, dtype=bool)

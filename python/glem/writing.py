"""Writing tables: CSV (also gzipped), TSV, Parquet and .npy files, to a path
or standard output, so that an existing file is only ever replaced by a
complete one. A CSV file is written back with its own delimiter.
"""

import contextlib
import csv
import errno
import io
import itertools
import os
import secrets
import stat
import sys
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path
from typing import IO

import numpy as np

from .tables import (
    file_format,
    FORMATS,
    _is_number_type,
    is_standard_stream,
    _is_text,
    _pyarrow,
    _quoted,
    _reason,
    Source,
    TableError,
    _written,
)
# Rows per batch written, so that a large output shows its progress.
WRITE_BATCH_ROWS = 65_536


def output_format(path: Path, fmt: str | None = None) -> str | None:
    """The format to write ``path`` in: ``fmt`` when given, else the one its
    ending names; CSV for standard output ("-")."""
    return fmt or file_format(path) or (".csv" if is_standard_stream(path) else None)


def check_output_path(path: Path, fmt: str | None = None) -> None:
    """Refuse an output before any work is done: an unknown format, a folder,
    or a file that cannot be created there. The temporary file the result
    will be written to is created and removed again, so that a read-only
    folder or a name too long fails now, not after a long fit. Standard
    output ("-") is written as it comes, with no temporary file."""
    fmt = output_format(path, fmt)
    if fmt is None:
        raise TableError(f"cannot write {path}: the file name must end in {', '.join(FORMATS[:-1])} or .npy")
    if not is_standard_stream(path):
        try:
            target = _target(path)
            if not target.parent.is_dir():
                raise TableError(f"cannot write {path}: no folder {target.parent}")
            mode = _existing_mode(target)
            if mode is not None and stat.S_ISDIR(mode):
                raise TableError(f"cannot write {path}: it is a folder")
            if mode is not None and not stat.S_ISREG(mode):
                raise TableError(f"cannot write {path}: it is not a regular file")
            descriptor, temporary = _temporary_file(target)
        except OSError as error:
            raise TableError(f"cannot write {path}: {_reason(error)}") from None
        os.close(descriptor)
        _remove_quietly(temporary)
    if fmt != ".npy":
        _pyarrow()


def write_table(path: Path, names: Sequence[str], data, on_rows: Callable[[int], None] | None = None,
                fmt: str | None = None, like: Source | None = None) -> None:
    """A table (2-D array with ``names``, or a pyarrow Table) in format
    ``fmt`` (default: as ``output_format`` finds it) to ``path``, or to
    standard output for "-": rows under a header in CSV, Parquet, or the
    bare float64 array in .npy. Numbers are written as the shortest text
    that reads back to the same double; whole numbers without a decimal point.
    A CSV output takes the delimiter of the CSV file ``like`` was read from
    (a comma for a TSV one)."""
    write_blocks(path, names, [data], on_rows, fmt, like)


def write_blocks(path: Path, names: Sequence[str], blocks: Iterable, on_rows: Callable[[int], None] | None = None,
                 fmt: str | None = None, like: Source | None = None) -> None:
    """The rows of ``blocks`` (tables of the same columns, as ``write_table``
    takes them) one block after the other, each written as it comes, so that
    only one block is held at a time; a .npy output, whose header gives its
    shape, puts its blocks together first."""
    fmt = output_format(path, fmt)
    on_rows = on_rows or (lambda n: None)
    if fmt == ".npy":
        values = [block if isinstance(block, np.ndarray) else _matrix(block) for block in blocks]
        _write_to(path, lambda file: np.save(file, np.concatenate(values).astype(np.float64, copy=False)),
                  whole=True)
        return
    tables = (_arrow_table(names, block) for block in blocks)
    if fmt == ".parquet":
        _write_to(path, lambda file: _write_parquet(file, tables, on_rows), whole=True)
        return
    delimiter = "\t" if fmt in (".tsv", ".tsv.gz") else \
        like.delimiter if like is not None and like.delimiter not in (None, "\t") else ","
    _write_to(path, lambda file: _write_csv(file, fmt, tables, on_rows, delimiter))


def write_row_numbers(path: Path, row_numbers: Sequence[int], fmt: str | None = None) -> None:
    """Row numbers counted from 0, as one int64 array or as a column "row"."""
    rows = np.asarray(row_numbers, dtype=np.int64)
    if output_format(path, fmt) == ".npy":
        _write_to(path, lambda file: np.save(file, rows), whole=True)
    else:
        write_table(path, ["row"], rows.reshape(-1, 1), fmt=fmt)


def _write_to(path: Path, write: Callable[[IO[bytes]], None], whole: bool = False) -> None:
    """``write`` to the file at ``path``, replacing it only once complete, or
    to standard output for "-". A ``whole`` format (Parquet, .npy) is put
    together in memory first, as its writer may want to seek, which a pipe
    cannot."""
    if not is_standard_stream(path):
        write_atomically(path, "wb", write)
        return
    out = _Unclosed(sys.stdout.buffer)
    if whole:
        buffer = io.BytesIO()
        write(buffer)
        out.write(buffer.getbuffer())
    else:
        write(out)
    out.flush()


class _Unclosed(io.RawIOBase):
    """Writes to ``out``, which closing leaves open: a gzip writer closes the
    file under it when done, and standard output must outlive it."""

    def __init__(self, out: IO[bytes]):
        self._out = out

    def writable(self) -> bool:
        return True

    def write(self, data) -> int:
        self._out.write(data)
        return len(data)

    def flush(self) -> None:
        self._out.flush()

    def close(self) -> None:
        if not self.closed:
            self._out.flush()
        super().close()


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


def _write_csv(file: IO[bytes], fmt: str, tables: Iterable, on_rows: Callable[[int], None], delimiter: str) -> None:
    import pyarrow as pa

    sink = pa.CompressedOutputStream(file, "gzip") if fmt.endswith(".gz") else file
    try:
        for index, table in enumerate(tables):
            if index == 0:
                header = io.StringIO()
                csv.writer(header, delimiter=delimiter, lineterminator="\n").writerow(table.column_names)
                sink.write(header.getvalue().encode())
            for part in _batches(table):
                for batch in part.to_batches():
                    if batch.num_rows:
                        sink.write(_csv_lines(batch, delimiter))
                on_rows(part.num_rows)
    except BaseException:
        if sink is not file:
            with contextlib.suppress(Exception):  # the first failure is the one to report
                sink.close()
        raise
    if sink is not file:
        sink.close()


def _csv_lines(batch, delimiter: str):
    """The rows of ``batch`` as CSV lines, each cell as ``_written`` gives it,
    quoted only when it holds the delimiter, a quote or a line break: a cell
    such as 01234 is written as it reads, and comes back as it went out."""
    import pyarrow as pa
    import pyarrow.compute as pc

    cells = []
    for column in batch.columns:
        text = _written(column)
        if _is_text(text.type):
            special = pc.match_substring_regex(text, f"[{delimiter}\"\r\n]")
            if pc.any(special).as_py():
                quoted = pc.binary_join_element_wise('"', pc.replace_substring(text, '"', '""'), '"', "")
                text = pc.if_else(special, quoted, text)
        cells.append(text.cast(pa.large_string()))  # a batch's text may pass Arrow's 2 GB for one array
    line_end = pa.scalar("\n", pa.large_string())
    rows = pc.binary_join_element_wise(*cells, pa.scalar(delimiter, pa.large_string()))
    lines = pc.binary_join_element_wise(rows, line_end, pa.scalar("", pa.large_string()))
    offsets = np.frombuffer(lines.buffers()[1], dtype=np.int64, count=len(lines) + 1, offset=lines.offset * 8)
    return lines.buffers()[2][offsets[0]:offsets[-1]]


def _write_parquet(file: IO[bytes], tables: Iterable, on_rows: Callable[[int], None]) -> None:
    import pyarrow.parquet as pq

    tables = iter(tables)
    first = next(tables)
    with pq.ParquetWriter(file, first.schema) as writer:
        for table in itertools.chain([first], tables):
            # Blocks decoded one by one can type a column apart (a block with
            # no missing cell where another has some): the first one's types hold.
            table = table if table.schema == first.schema else table.cast(first.schema)
            for batch in _batches(table):
                writer.write_table(batch)
                on_rows(batch.num_rows)


def write_atomically(path: Path, mode: str, write: Callable[[IO], None]) -> None:
    # A temporary file in the same folder, renamed over the target once
    # complete: the rename is atomic, so a reader or a failed run never sees
    # a half-written output. Any exception, an interruption included, takes
    # the temporary file away again.
    try:
        target = _target(path)
        descriptor, temporary = _temporary_file(target)
    except OSError as error:
        raise TableError(f"cannot write {path}: {_reason(error)}") from None
    try:
        with os.fdopen(descriptor, mode, **({"newline": ""} if "b" not in mode else {})) as file:
            write(file)
        _take_properties(temporary, target)
        os.replace(temporary, target)
    except OSError as error:
        _remove_quietly(temporary)
        raise TableError(f"cannot write {path}: {_reason(error)}") from None
    except BaseException:
        _remove_quietly(temporary)
        raise


def _target(path: Path) -> Path:
    """The file that writing to ``path`` should replace: the file a symbolic
    link points to (which need not exist yet), so that the link stays."""
    return Path(os.path.realpath(path)) if path.is_symlink() else path


def _existing_mode(path: Path) -> int | None:
    try:
        return os.stat(path).st_mode
    except FileNotFoundError:
        return None


# The longest file name most file systems take, where the folder's own limit is unknown.
NAME_MAX_BYTES = 255
# A temporary file's name: "." + the output's name (shortened if need be) +
# "." + this many random hex digits + ".tmp".
TEMPORARY_RANDOM_DIGITS = 8
TEMPORARY_SUFFIX = ".tmp"


def _temporary_file(path: Path) -> tuple[int, str]:
    """A new file, open for writing and readable by its owner only, beside
    ``path`` and named after it; with its name."""
    room = _name_limit(path.parent) - len("..") - TEMPORARY_RANDOM_DIGITS - len(TEMPORARY_SUFFIX)
    stem = path.name
    # A name near the limit would otherwise make the temporary one too long.
    while len(os.fsencode(stem)) > room:
        stem = stem[:-1]
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0)
    for _ in range(100):
        name = f".{stem}.{secrets.token_hex(TEMPORARY_RANDOM_DIGITS // 2)}{TEMPORARY_SUFFIX}"
        temporary = os.path.join(path.parent, name)
        try:
            return os.open(temporary, flags, 0o600), temporary
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free name for a temporary file", str(path.parent))


def _name_limit(folder: Path) -> int:
    try:
        return os.pathconf(folder, "PC_NAME_MAX")
    except (AttributeError, OSError, ValueError):  # no pathconf, or no answer for this folder
        return NAME_MAX_BYTES


def _take_properties(temporary: str, target: Path) -> None:
    """Give the finished temporary file the permissions (and, where allowed,
    the owner and group) of the file it replaces: overwriting a file kept
    private must not make it readable by others. A new output gets the
    permissions any new file of this user gets."""
    try:
        existing = os.stat(target)
    except FileNotFoundError:
        os.chmod(temporary, 0o666 & ~_umask())
        return
    if hasattr(os, "chown") and (existing.st_uid, existing.st_gid) != _owner(temporary):
        with contextlib.suppress(PermissionError):  # only root may give a file away, or a group one is not in
            os.chown(temporary, existing.st_uid, existing.st_gid)
    mode = stat.S_IMODE(existing.st_mode) & 0o777
    if _owner(temporary)[1] != existing.st_gid:
        mode &= ~0o070  # the rights were the old group's, not those of the group the file has now
    os.chmod(temporary, mode)


def _owner(path: str) -> tuple[int, int]:
    status = os.stat(path)
    return status.st_uid, status.st_gid


def _umask() -> int:
    # The temporary file is created readable by its owner only; a new output
    # should get the permissions any other new file of this user gets.
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _remove_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass

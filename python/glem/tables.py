"""Numeric tables for the command line: read a CSV file with a header or a .npy
array, check that every value is a finite number, and write results so that an
existing file is only ever replaced by a complete one."""

import csv
import os
import tempfile
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO

import numpy as np

OUTPUT_FORMATS = (".csv", ".npy")


class TableError(Exception):
    """A table that cannot be read or written; the message says what and where."""


@dataclass
class Table:
    names: list[str]
    values: np.ndarray  # float64, one row per record, one column per name
    lines: list[int] | None = None  # line of the file each row came from, when it has lines


def read_table(path: Path, columns: Sequence[str] | None = None) -> Table:
    """The numeric columns of a .npy file or of a CSV file (any other extension),
    or only ``columns`` in that order; every value finite and at least two rows."""
    try:
        table = _read_npy(path) if path.suffix.lower() == ".npy" else _read_csv(path, columns)
    except FileNotFoundError:
        raise TableError(f"no such file: {path}") from None
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        raise TableError(f"cannot read {path}: {_reason(error)}") from None
    if columns is not None:
        table = _pick_columns(table, columns)
    _check_values(table, path)
    return table


def _reason(error: Exception) -> str:
    return getattr(error, "strerror", None) or str(error)


def _read_npy(path: Path) -> Table:
    try:
        values = np.load(path, allow_pickle=False)
    except (ValueError, EOFError):
        raise TableError(f"{path} is not a NumPy array of numbers") from None
    if values.ndim != 2:
        raise TableError(f"{path} holds a {values.ndim}-dimensional array; expected rows x columns")
    if values.dtype.kind not in "biuf":  # booleans, integers and floats convert exactly enough
        raise TableError(f"{path} holds values of type {values.dtype}, not real numbers")
    return Table([f"x{j}" for j in range(values.shape[1])], values.astype(np.float64))


def _read_csv(path: Path, columns: Sequence[str] | None) -> Table:
    header, lines, records = _read_records(path)
    cells_by_column = dict(zip(header, zip(*records))) if records else {name: () for name in header}
    wanted = header if columns is None else [name for name in header if name in set(columns)]
    parsed, text_columns = {}, []
    for name in wanted:
        numbers = [_to_number(cell) for cell in cells_by_column[name]]
        bad = next((i for i, number in enumerate(numbers) if number is None), None)
        if bad is None:
            parsed[name] = numbers
        elif columns is None and all(number is None for number in numbers):
            text_columns.append(name)
        else:
            raise TableError(_bad_cell_message(lines[bad], name, cells_by_column[name][bad]))
    if text_columns:
        raise TableError(
            f"non-numeric columns in {path}: {', '.join(map(_quoted, text_columns))}; "
            "pick the columns to use with --columns"
        )
    values = np.array([parsed[name] for name in parsed], dtype=np.float64).reshape(len(parsed), len(records))
    return Table(list(parsed), values.T, lines)


def _read_records(path: Path) -> tuple[list[str], list[int], list[list[str]]]:
    """The header, then every record with the line it ends on, as an editor
    numbers lines, so that messages can point at a cell."""
    # utf-8-sig: spreadsheet programs often start the file with a byte-order mark.
    with open(path, newline="", encoding="utf-8-sig") as file:
        rows = csv.reader(file)
        header = next(rows, None)
        if header is None:
            raise TableError(f"{path} is empty")
        _check_header(header)
        lines, records = [], []
        for record in rows:
            if not record:  # a blank line (a trailing newline, spacing) carries no record
                continue
            if len(record) != len(header):
                fields = f"{len(record)} field{'' if len(record) == 1 else 's'}"
                raise TableError(f"line {rows.line_num} has {fields}, the header has {len(header)}")
            lines.append(rows.line_num)
            records.append(record)
    return header, lines, records


def _check_header(header: list[str]) -> None:
    seen = set()
    for name in header:
        if name in seen:
            raise TableError(f"column {_quoted(name)} appears twice in the header")
        seen.add(name)


def _to_number(cell: str) -> float | None:
    try:
        return float(cell)
    except ValueError:
        return None


def _bad_cell_message(line: int, column: str, cell: str) -> str:
    if not cell.strip():
        return f"line {line}, column {_quoted(column)}: the cell is empty"
    return f"line {line}, column {_quoted(column)}: {_quoted(cell)} is not a number"


def _quoted(text: str) -> str:
    return f'"{text}"'


def _pick_columns(table: Table, columns: Sequence[str]) -> Table:
    missing = [name for name in columns if name not in table.names]
    if missing:
        raise TableError(
            f"no column named {', '.join(map(_quoted, missing))}; "
            f"the columns are {', '.join(map(_quoted, table.names))}"
        )
    positions = [table.names.index(name) for name in columns]
    return Table(list(columns), table.values[:, positions], table.lines)


def _check_values(table: Table, path: Path) -> None:
    if not table.names:
        raise TableError(f"{path} has no columns")
    n_rows = len(table.values)
    if n_rows < 2:
        raise TableError(f"{path} has {n_rows} row{'' if n_rows == 1 else 's'}; at least 2 are needed")
    finite = np.isfinite(table.values)
    if not finite.all():
        row, column = np.argwhere(~finite)[0]
        where = f"line {table.lines[row]}" if table.lines is not None else f"row {row}"
        raise TableError(f"column {_quoted(table.names[column])} has a NaN or infinite value ({where})")


def check_output_path(path: Path) -> None:
    """Refuse an output path before any work is done: unknown format or no folder."""
    if path.suffix.lower() not in OUTPUT_FORMATS:
        raise TableError(f"cannot write {path}: the file name must end in .csv or .npy")
    if not path.parent.is_dir():
        raise TableError(f"cannot write {path}: no folder {path.parent}")


def write_table(path: Path, names: Sequence[str], values: np.ndarray) -> None:
    """Rows under a header in CSV, or the bare float64 array in .npy."""
    if path.suffix.lower() == ".npy":
        write_atomically(path, "wb", lambda file: np.save(file, np.asarray(values, dtype=np.float64)))
    else:
        write_atomically(path, "w", lambda file: _write_csv(file, names, values.tolist()))


def write_row_numbers(path: Path, row_numbers: Sequence[int]) -> None:
    """Row numbers counted from 0, as one int64 array or as a CSV column "row"."""
    if path.suffix.lower() == ".npy":
        write_atomically(path, "wb", lambda file: np.save(file, np.asarray(row_numbers, dtype=np.int64)))
    else:
        write_atomically(path, "w", lambda file: _write_csv(file, ["row"], [[row] for row in row_numbers]))


def _write_csv(file: IO[str], names: Sequence[str], rows: list[list]) -> None:
    writer = csv.writer(file, lineterminator="\n")
    writer.writerow(names)
    writer.writerows([_format_number(value) for value in row] for row in rows)


def _format_number(value: float | int) -> str:
    # repr is the shortest text that reads back to the same double; whole
    # numbers lose the ".0" so that integer columns come back as they went in.
    text = repr(value)
    return text[:-2] if text.endswith(".0") else text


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

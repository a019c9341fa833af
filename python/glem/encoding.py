"""Tables as the library fits them, and back: the kinds of the columns, their
missing cells, dates and times, identifiers and the precision of numbers.

Every entry point of the user-facing layer reads its tables here, through
``glem.frontend``, so a column gets the same kind from the command line, the
one-call functions, scikit-learn and Dask.

Columns have one of five kinds (``KINDS``). Continuous, integer and
categorical columns are the features the library models; a datetime column is
modelled as a whole number of its own step (days, hours, seconds...) since its
first value; an identifier column (a key, a row number, a person's name, free
text) is no feature: subsets keep it as it was, synthetic rows get fresh values
of the same form. Only NumPy is needed; pandas and pyarrow are imported when a
table of theirs comes in.
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, replace
from functools import cached_property
from typing import Any

import numpy as np

__all__ = [
    "FEATURE_KINDS",
    "KINDS",
    "MISSING_POLICIES",
    "Encoded",
    "MissingValuesError",
    "encode",
    "infer_kinds",
]

KINDS = ("continuous", "integer", "categorical", "datetime", "identifier")
CONTINUOUS, INTEGER, CATEGORICAL, DATETIME, IDENTIFIER = KINDS
# The kinds the library itself models; a datetime column reaches it as one of these.
FEATURE_KINDS = KINDS[:3]
# What happens to rows with missing cells: refused with a count per column,
# left out, or kept (filled for the fit, their missingness modelled).
MISSING_POLICIES = ("error", "drop", "keep")

# An integral column of numbers with at most this many distinct values reads as
# categories (a grade, a flag, a number of cylinders); with more, as counts.
MAX_CATEGORIES = 10
# Rows sampled first to tell a many-valued column, or a column's precision,
# without working through all of it.
CATEGORY_PROBE_ROWS = 10_000

# Identifiers. A column needs this many present values before its
# distinctness says anything.
IDENTIFIER_MIN_ROWS = 20
# Text with at least this share of distinct values names its rows one by one.
IDENTIFIER_DISTINCT_SHARE = 0.95
# Text whose median cell is this long is prose (a comment, a post): it
# describes its row and repeats nowhere, once half its values differ.
FREE_TEXT_LENGTH = 40
# A column named like a key, or a person's name, is an identifier once this
# share (a key) or count (names) of its values differ: a name pair drawn from
# two columns' marginals is a real person's more often than not.
KEY_DISTINCT_SHARE = 0.5
PERSON_NAME_DISTINCT = 50
KEY_NAME = re.compile(r"(^|[^a-z])(id|uuid|guid|key)([^a-z]|$)|^(rownames|row_?names?|index|unnamed: ?0|\.\.\.1)$",
                      re.I)
# Whole numbers that differ on every row, all present, are a key when their
# name ends like one run together (PID, caseid, idno, seqn, pupilNR,
# HouseNum, region_code) or names the unit a row stands for: counts and
# amounts that happen to differ everywhere (a population, an income) are
# named otherwise. Of 572 such columns in 2,000 public tables these names
# pick 115, none of them a measurement.
SERIAL_NAME = re.compile(r"(id|no|nr|num|code|seqn?|obs|case|serial|record|subject|patient|respondent|person)$",
                         re.I)
PERSON_NAME = re.compile(r"(^|[^a-z])(first|last|given|family|full|middle|sur|maiden)[ _.-]?name$", re.I)
# Text of two or more words in most cells, or a column called "name",
# distinct on at least this share of its rows, names them one by one:
# people's names, street addresses, titles. Repeated phrases (a president of
# several terms, an artist of several hits) stay categories below it.
WORDS_DISTINCT_SHARE = 2 / 3
ROW_NAME = re.compile(r"names?", re.I)
# Rounds of fresh identifiers drawn again where one equals a real value or
# another fresh one; the last of them free to leave the real values' characters.
FRESH_IDENTIFIER_ROUNDS = 16
FRESH_IDENTIFIER_FREE_ROUNDS = 4

# Synthetic numbers are rounded to the column's decimals, up to this many; a
# column with more is not recorded to a fixed precision.
MAX_DECIMALS = 10
# Values within this relative distance of the grid are on it (arithmetic on
# the way in may leave the last bit off).
GRID_TOLERANCE = 1e-12
# A column is recorded to the decimals that hold this share of its values: a
# file of airport latitudes has 7 or fewer in 95% of its cells and 14 or 15
# (a float32 written out in full) in the rest, and its synthetic values
# should read like the 95%.
MOST_VALUES_SHARE = 0.9

# Text that reads as ISO dates and times, as a CSV reader would parse them:
# a date, then a time to the minute or finer, then a zone. A column of such
# labels is datetime however many of them differ.
TIME_TEXT_PROBE_LABELS = 100
ISO_TIME_TEXT = re.compile(r"\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d{1,9})?)?)?(Z|[+-]\d{2}:?\d{2})?")

# Steps of a datetime column, coarsest first, in nanoseconds: the coarsest that
# divides every value is the column's resolution.
_TIME_STEPS_NS = (86_400 * 10**9, 3_600 * 10**9, 60 * 10**9, 10**9, 10**6, 10**3, 1)
_NS_PER_TICK = {"D": 86_400 * 10**9, "s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}


# --- Errors ----------------------------------------------------------------------


class MissingValuesError(ValueError):
    """A table with missing cells, under ``missing="error"``: what a message
    needs, per column and for the first missing cell."""

    def __init__(self, counts: dict, n_incomplete: int, first_row: int, first_column):
        self.counts, self.n_incomplete = counts, n_incomplete
        self.first_row, self.first_column = first_row, first_column
        self._arguments = (counts, n_incomplete, first_row, first_column)
        listed = ", ".join(f"{name!r} {n:,}" for name, n in counts.items())
        super().__init__(
            f"missing values in {_count(len(counts), 'column')}: {listed} (the first in row {first_row}, column "
            f"{first_column!r}); missing=\"drop\" leaves out the {_count(n_incomplete, 'incomplete row')}, "
            "missing=\"keep\" keeps them")


    def __reduce__(self):
        # Pickled by its arguments, so that it crosses to and from worker processes whole.
        return type(self), self._arguments


def _count(n: int, noun: str) -> str:
    return f"{n:,} {noun}{'' if n == 1 else 's'}"


def _unusable(names: list[str]) -> ValueError:
    return ValueError(f"glem cannot use these columns, which hold neither numbers, text, categories, booleans nor "
                      f"dates: {', '.join(names)}")


# --- Columns as read -------------------------------------------------------------


@dataclass(frozen=True)
class _Clock:
    """How a datetime column's values map to whole steps since its first one,
    and back to the column's type."""

    unit: str  # of the ticks: "D" (days of a date32), "s", "ms", "us" or "ns"
    origin: int  # ticks of the first value
    step: int  # ticks per step: the coarsest of day, hour, ..., that divides every value
    tz: str | None  # time zone of the wall-clock ticks; None for naive times and dates
    arrow_type: Any = None  # the Arrow type to give back, for a column read from Arrow
    text: _TimeText | None = None  # how to write the values back, for a column read from text

    def ticks(self, steps: np.ndarray) -> np.ndarray:
        return self.origin + np.rint(steps).astype(np.int64) * self.step

    def given_back(self, steps: np.ndarray) -> np.ndarray:
        """Values at ``steps`` as the column held them: ticks, or text."""
        ticks = self.ticks(steps)
        if self.text is None:
            return ticks
        return self.text.written(ticks.view(f"datetime64[{self.unit}]"))


@dataclass(frozen=True)
class _TimeText:
    """The form a column of dates and times written as text had, so that
    synthetic values read as the real ones do: ISO parts, or a strftime
    ``pattern`` the caller gave (31/01/2024 as %d/%m/%Y)."""

    unit: str  # the finest part written: "D" (a date alone), "m", "s", "ms", "us" or "ns"
    separator: str  # between date and time: "T" or " "
    zone: str  # written after the time as it was ("Z", "+01:00"), or ""
    # Offsets that change within the column (summer time): the UTC times (ns)
    # from which each offset (seconds east of UTC) holds, the first from the
    # start of time. The times given are then UTC ones, each written in the
    # offset of the latest real time before it, in the style of ``zone``.
    changes: np.ndarray | None = None
    offsets: np.ndarray | None = None
    pattern: str | None = None

    def written(self, times: np.ndarray) -> np.ndarray:
        offsets = None
        if self.changes is not None:
            instants = times.astype("datetime64[ns]").view(np.int64)
            offsets = self.offsets[np.maximum(np.searchsorted(self.changes, instants, side="right") - 1, 0)]
            times = (instants + offsets * 10**9).view("datetime64[ns]")
        if self.pattern is not None:
            import pandas as pd

            return np.asarray(pd.DatetimeIndex(times).strftime(self.pattern), dtype=object)
        text = np.datetime_as_string(times, unit=self.unit)
        if self.separator != "T" and self.unit != "D":
            text = np.char.replace(text, "T", self.separator)
        text = text.astype(object)
        if offsets is not None:
            shown, which = np.unique(offsets, return_inverse=True)
            return text + np.array([offset_text(offset, self.zone) for offset in shown], dtype=object)[which]
        return text + self.zone if self.zone else text


def offset_text(offset: int, style: str) -> str:
    """A UTC offset of ``offset`` seconds written as ``style`` writes one ("Z", "+01:00", "+0100")."""
    if offset == 0 and style == "Z":
        return "Z"
    hours, minutes = divmod(abs(int(offset)) // 60, 60)
    sign = "-" if offset < 0 else "+"
    return f"{sign}{hours:02d}:{minutes:02d}" if ":" in style or style == "Z" else f"{sign}{hours:02d}{minutes:02d}"


def offset_seconds(zone: str) -> int:
    """Seconds east of UTC of an offset as written ("Z", "+01:00", "-0530")."""
    if zone in ("", "Z"):
        return 0
    digits = zone[1:].replace(":", "")
    seconds = int(digits[:2]) * 3600 + int(digits[2:4]) * 60
    return -seconds if zone[0] == "-" else seconds


def offset_changes(instants: np.ndarray, offsets: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """From UTC times (int64 ns) and their offsets (seconds), in any order:
    the times at which the offset changes, in time order, the first from the
    start of time, and the offset from each."""
    if not len(offsets):
        return np.array([np.iinfo(np.int64).min]), np.zeros(1, dtype=np.int64)
    order = np.argsort(instants, kind="stable")
    instants, offsets = instants[order], np.asarray(offsets, dtype=np.int64)[order]
    changed = np.flatnonzero(np.diff(offsets) != 0) + 1
    return np.concatenate([[np.iinfo(np.int64).min], instants[changed]]), np.concatenate([offsets[:1], offsets[changed]])


@dataclass(frozen=True)
class _RawColumn:
    """One column as read from the table."""

    name: Any
    values: np.ndarray  # float64, NaN where missing: numbers, label codes, or steps of a datetime column
    labels: np.ndarray | None = None  # a labelled column's labels, in code order
    declared: bool = False  # labels a type declares as categories (a category dtype, booleans)
    clock: _Clock | None = None  # a datetime column's
    # A column of whole numbers too large for float64 to hold exactly: its
    # own integers (0 where missing), and the smallest, from which ``values``
    # count.
    integers: np.ndarray | None = None
    origin: int = 0
    time_pattern: str | None = None  # the strftime format labels are read by, when the caller gives one

    @cached_property
    def missing(self) -> np.ndarray:
        # Asked for by the kind, the codec and the table's mask: one pass over the column.
        return np.isnan(self.values)

    @property
    def typed_kind(self) -> str | None:
        """The kind the column's type decides, or None when its values decide."""
        if self.clock is not None:
            return DATETIME
        return CATEGORICAL if self.labels is not None else None

    @cached_property
    def label_times(self):
        """The labels as a pandas DatetimeIndex when every one is ISO text for a
        date and time, else None. Asked for by the kind and again by the codec."""
        if self.labels is None or self.declared or not len(self.labels):
            return None
        # Spread-out labels tell text that is not dates; the parse then checks every one.
        probe = self.labels[:: max(1, len(self.labels) // TIME_TEXT_PROBE_LABELS)]
        if self.time_pattern is None and \
                not all(isinstance(label, str) and ISO_TIME_TEXT.fullmatch(label) for label in probe):
            return None
        try:
            return _read_as_times(self.labels, self.time_pattern)
        except (ValueError, TypeError):  # text that is not ISO, a date that does not exist, zones mixed
            return None


def _factorised(name, values, declared: bool = False) -> _RawColumn:
    """A column of labels as codes 0..k-1 (NaN where missing), its labels sorted when they sort."""
    import pandas as pd

    try:
        codes, labels = pd.factorize(values, sort=True)
    except TypeError:  # labels of several types, e.g. numbers among text
        codes, labels = pd.factorize(values, sort=False)
    return _RawColumn(name, np.where(codes < 0, np.nan, codes.astype(np.float64)),
                      np.asarray(labels, dtype=object), declared)


def _numbers(name, values) -> _RawColumn:
    # A float64 column stays a view of the table's: nothing writes to it.
    values = np.asarray(values)
    if values.dtype.kind in "iu":
        return _integers(name, values, np.zeros(len(values), dtype=bool))
    numbers = np.asarray(values, dtype=np.float64)
    infinite = np.flatnonzero(np.isinf(numbers))
    if len(infinite):
        raise ValueError(f"column {name!r} has an infinite value (row {infinite[0]})")
    return _RawColumn(name, numbers)


# float64 holds every whole number of at most this size exactly (2**53 + 1 reads as 2**53).
EXACT_FLOAT_INTEGER = 2**53


def _integers(name, values: np.ndarray, missing: np.ndarray) -> _RawColumn:
    """A column of whole numbers (of any integer type; ``missing`` marks the
    cells that are not there). One of float64's exact range reads as numbers.
    A larger one (a 19-digit key, a uint64 hash) counts from its smallest
    value: the steps are exact while the column spans less than 2**53, and
    its own integers stay beside them, so that nothing it gives back rounds
    to a neighbour."""
    present = values[~missing]
    if not len(present) or (int(present.max()) < EXACT_FLOAT_INTEGER and int(present.min()) > -EXACT_FLOAT_INTEGER):
        numbers = values.astype(np.float64)
        if missing.any():
            numbers[missing] = np.nan
        return _RawColumn(name, numbers)
    integers = np.where(missing, 0, values).astype(np.uint64 if values.dtype.kind == "u" else np.int64)
    origin = int(present.min())
    steps = (integers.view(np.uint64) - _as_bits(origin, integers.dtype)).astype(np.float64)
    steps[missing] = np.nan
    return _RawColumn(name, steps, integers=integers, origin=origin)


def _as_bits(value: int, dtype) -> np.uint64:
    """The 64 bits of ``value`` as an integer of ``dtype``: sums of such bits wrap as the integers do."""
    return np.array(value, dtype=dtype).view(np.uint64)[()]


def _from_steps(steps: np.ndarray, origin: int, dtype) -> np.ndarray:
    """Whole numbers of ``dtype`` at ``steps`` (float64, at least 0) from ``origin``, exactly."""
    return (np.rint(steps).astype(np.uint64) + _as_bits(origin, dtype)).view(dtype)


def _times(name, ticks: np.ndarray, missing: np.ndarray, unit: str, tz=None, arrow_type=None) -> _RawColumn:
    """A datetime column from its int64 ticks of ``unit`` (wall-clock ones for a time zone)."""
    present = ticks[~missing]
    origin = int(present.min()) if len(present) else 0
    step = 1
    for step_ns in _TIME_STEPS_NS:
        if step_ns % _NS_PER_TICK[unit] == 0 and np.all((present - origin) % (step_ns // _NS_PER_TICK[unit]) == 0):
            step = step_ns // _NS_PER_TICK[unit]
            break
    # The origin is a value of the column, so the steps count from a whole one.
    if len(present) and step > 1 and origin % step:
        step = int(np.gcd.reduce(np.append(present - origin, step)))
    steps = np.where(missing, np.nan, (ticks - origin) // max(step, 1)).astype(np.float64)
    return _RawColumn(name, steps, clock=_Clock(unit, origin, max(step, 1), None if tz is None else str(tz), arrow_type))


def _numpy_times(name, values: np.ndarray) -> _RawColumn:
    unit = np.datetime_data(values.dtype)[0]
    if unit not in _NS_PER_TICK:
        values, unit = values.astype("datetime64[s]"), "s"
    missing = np.isnat(values)
    return _times(name, values.view(np.int64), missing, unit)


def _pandas_columns(frame) -> list[_RawColumn]:
    import pandas as pd
    from pandas.api import types

    _check_distinct_names(list(frame.columns))
    columns, unusable = [], []
    for position, name in enumerate(frame.columns):
        series = frame.iloc[:, position]
        dtype = series.dtype
        if isinstance(dtype, pd.SparseDtype):
            series = series.sparse.to_dense()
            dtype = series.dtype
        if isinstance(dtype, pd.CategoricalDtype):
            codes = series.cat.codes.to_numpy()
            columns.append(_RawColumn(name, np.where(codes < 0, np.nan, codes.astype(np.float64)),
                                      np.asarray(dtype.categories, dtype=object), declared=True))
        elif isinstance(dtype, pd.DatetimeTZDtype):
            columns.append(_numpy_times(name, series.dt.tz_localize(None).to_numpy()))
            columns[-1] = replace(columns[-1], clock=replace(columns[-1].clock, tz=str(dtype.tz)))
        elif types.is_datetime64_dtype(dtype):
            columns.append(_numpy_times(name, series.to_numpy()))
        elif types.is_bool_dtype(dtype):
            columns.append(_factorised(name, series, declared=True))
        elif types.is_object_dtype(dtype) and _all_numbers(series.to_numpy()):
            columns.append(_numbers(name, series.to_numpy(np.float64, na_value=np.nan)))
        elif types.is_object_dtype(dtype) or types.is_string_dtype(dtype):
            columns.append(_factorised(name, series, declared=_all_booleans(series)))
        elif types.is_integer_dtype(dtype):
            missing = series.isna().to_numpy()
            numeric = getattr(dtype, "numpy_dtype", dtype)
            columns.append(_integers(name, series.to_numpy(numeric, na_value=0), missing))
        elif types.is_float_dtype(dtype):
            columns.append(_numbers(name, series.to_numpy(np.float64, na_value=np.nan)))
        else:
            unusable.append(f"{name} ({dtype})")
    if unusable:
        raise _unusable(unusable)
    return columns


# What pandas calls a column of Python objects that are all numbers.
_NUMBER_OBJECTS = frozenset({"integer", "floating", "mixed-integer-float", "decimal"})


def _object_kind(values: np.ndarray) -> str:
    """What pandas makes of the present values of an object column: "integer",
    "floating", "string", "boolean", "mixed"..."""
    from pandas.api.types import infer_dtype

    return infer_dtype(values, skipna=True)


def _all_numbers(values: np.ndarray) -> bool:
    """Whether every present value of an object column is a number (not a
    bool): a mixed table's numbers come so out of ``DataFrame.to_numpy()``."""
    return _object_kind(values) in _NUMBER_OBJECTS


def _all_booleans(series) -> bool:
    present = series.dropna()
    return len(present) > 0 and all(isinstance(value, (bool, np.bool_)) for value in present.iloc[:100])


def _arrow_columns(table) -> list[_RawColumn]:
    import pyarrow as pa
    import pyarrow.compute as pc

    _check_distinct_names(table.column_names)
    columns, unusable = [], []
    for field, column in zip(table.schema, table.columns):
        name, kind = field.name, field.type
        if pa.types.is_dictionary(kind):
            categories = column.to_pandas()
            codes = categories.cat.codes.to_numpy()
            columns.append(_RawColumn(name, np.where(codes < 0, np.nan, codes.astype(np.float64)),
                                      np.asarray(categories.cat.categories, dtype=object), declared=True))
        elif pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_boolean(kind):
            columns.append(_factorised(name, column.to_numpy(zero_copy_only=False),
                                       declared=pa.types.is_boolean(kind)))
        elif pa.types.is_integer(kind):
            missing = column.is_null().to_numpy(zero_copy_only=False)
            columns.append(_integers(name, column.fill_null(0).to_numpy(), missing))
        elif pa.types.is_floating(kind):
            columns.append(_numbers(name, column.to_numpy(zero_copy_only=False)))
        elif pa.types.is_decimal(kind):
            columns.append(_numbers(name, column.cast(pa.float64()).to_numpy(zero_copy_only=False)))
        elif pa.types.is_timestamp(kind) or pa.types.is_date(kind):
            wall = pc.local_timestamp(column) if pa.types.is_timestamp(kind) and kind.tz else column
            unit = "D" if pa.types.is_date32(kind) else "ms" if pa.types.is_date64(kind) else kind.unit
            ticks = wall.cast(pa.int32() if pa.types.is_date32(kind) else pa.int64()).fill_null(0).to_numpy()
            ticks = ticks.astype(np.int64)
            missing = column.is_null().to_numpy(zero_copy_only=False)
            columns.append(_times(name, ticks, missing, unit, getattr(kind, "tz", None), kind))
        else:
            unusable.append(f"{name} ({kind})")
    if unusable:
        raise _unusable(unusable)
    return columns


def _array_columns(array: np.ndarray) -> list[_RawColumn]:
    if array.ndim != 2:
        raise ValueError(f"expected a table of rows and columns, got an array of {array.ndim} dimension(s)")
    if array.dtype.kind in "iu" and len(array) and \
            (int(array.max()) >= EXACT_FLOAT_INTEGER or int(array.min()) <= -EXACT_FLOAT_INTEGER):
        return [_numbers(j, array[:, j]) for j in range(array.shape[1])]
    if array.dtype.kind in "iuf":
        # Column by column in one pass: every later look at a column reads it contiguously.
        columns = np.asfortranarray(array, dtype=np.float64)
        return [_numbers(j, columns[:, j]) for j in range(array.shape[1])]
    if array.dtype.kind == "M":
        return [_numpy_times(j, array[:, j]) for j in range(array.shape[1])]
    if array.dtype.kind == "O":
        return [_numbers(j, np.array(array[:, j], dtype=np.float64)) if _all_numbers(array[:, j])
                else _factorised(j, array[:, j]) for j in range(array.shape[1])]
    if array.dtype.kind in "bUS":
        return [_factorised(j, array[:, j], declared=array.dtype.kind == "b") for j in range(array.shape[1])]
    raise ValueError(f"glem cannot use an array of {array.dtype} values")


def _check_distinct_names(names: list) -> None:
    seen = set()
    for name in names:
        if name in seen:
            raise ValueError(f"column {name!r} appears twice; glem needs distinct column names")
        seen.add(name)


def _table_kind(data) -> str:
    """"pandas", "arrow", "polars" or "array" for the tables this module reads."""
    module = type(data).__module__.split(".")[0]
    if module == "pandas" and hasattr(data, "columns"):
        return "pandas"
    if module == "pyarrow" and hasattr(data, "schema"):
        return "arrow"
    if module == "polars" and hasattr(data, "to_arrow"):
        return "polars"
    return "array"


def _as_table(data):
    """``data`` itself when it is a table of this module's kinds, else as a NumPy array."""
    if type(data).__module__.split(".")[0] == "polars" and hasattr(data, "collect"):
        raise ValueError("a polars LazyFrame holds no rows yet: collect() it into a DataFrame first")
    return data if _table_kind(data) != "array" or isinstance(data, np.ndarray) else np.asarray(data)


def _polars_columns(frame) -> list[_RawColumn]:
    # A polars frame's columns are Arrow arrays: read as a Table of them, without a copy.
    return _arrow_columns(frame.to_arrow())


def _raw_columns(data, datetime_format: str | None = None) -> list[_RawColumn]:
    """The columns of ``data``; text columns are read as dates by strftime
    ``datetime_format`` (31/01/2024 as "%d/%m/%Y") where all of theirs read so."""
    read = {"pandas": _pandas_columns, "arrow": _arrow_columns, "polars": _polars_columns,
            "array": _array_columns}[_table_kind(data)]
    columns = read(data)
    if datetime_format is None:
        return columns
    return [replace(column, time_pattern=datetime_format) if column.labels is not None and not column.declared
            else column for column in columns]


# --- Kinds ------------------------------------------------------------------------


def _kind_of_numbers(values: np.ndarray) -> str:
    """Integral with few distinct values: categorical; other integral: integer;
    the rest continuous. ``values`` are the present ones."""
    if not np.array_equal(values, np.rint(values)):
        return CONTINUOUS
    probe = values[:: max(1, len(values) // CATEGORY_PROBE_ROWS)]
    if len(np.unique(probe)) > MAX_CATEGORIES or len(np.unique(values)) > MAX_CATEGORIES:
        return INTEGER
    return CATEGORICAL


def _is_identifier(column: _RawColumn, present: np.ndarray) -> bool:
    """Whether a column names or describes its rows one by one rather than
    measuring them: a key, a row number, a person's name, free text."""
    if column.declared or column.clock is not None or len(present) < IDENTIFIER_MIN_ROWS:
        return False
    is_text = column.labels is not None
    if not is_text and not np.array_equal(present, np.rint(present)):
        return False
    name = str(column.name)
    n_distinct = len(column.labels) if is_text else len(np.unique(present))
    if KEY_NAME.search(name) and n_distinct >= KEY_DISTINCT_SHARE * len(present):
        return True
    if not is_text:
        every_row = len(present) == len(column.values)
        if every_row and n_distinct == len(present) and SERIAL_NAME.search(name):
            return True
        # Row numbers: 0, 1, 2... or 1, 2, 3..., in order. Other runs of
        # consecutive numbers (years of a yearly series) are measurements.
        first = present[0] + column.origin if len(present) else None
        return every_row and first in (0, 1) and bool(np.all(np.diff(present) == 1))
    if n_distinct >= IDENTIFIER_DISTINCT_SHARE * len(present):
        return True
    if PERSON_NAME.search(name) and n_distinct >= PERSON_NAME_DISTINCT:
        return True
    if n_distinct < KEY_DISTINCT_SHARE * len(present):
        return False
    codes = present.astype(np.intp)
    labels = np.asarray(column.labels, dtype=str)
    if np.median(np.char.str_len(labels)[codes]) >= FREE_TEXT_LENGTH:
        return True
    if n_distinct < WORDS_DISTINCT_SHARE * len(present):
        return False
    if ROW_NAME.fullmatch(name):
        return True
    # Words counted on spread-out rows: a label at a time, in Python.
    probe = codes[:: max(1, len(codes) // CATEGORY_PROBE_ROWS)]
    return bool(np.median([_word_count(label) for label in labels[probe]]) >= 2)


def _word_count(text: str) -> int:
    """Words of a text: runs between spaces that hold a letter or digit."""
    return sum(any(character.isalnum() for character in word) for word in text.split())


def _inferred_kind(column: _RawColumn) -> str:
    present = column.values[~column.missing]
    if column.label_times is not None:
        return DATETIME
    if column.labels is not None and not column.declared:
        pattern = _other_date_form(column.labels)
        if pattern is not None:
            raise ValueError(f"column {column.name!r} holds dates written as {column.labels[0]!r}, which glem reads "
                             f"only with their format: --datetime-format '{pattern}' (datetime_format= in Python) "
                             "reads them; --categorical or --identifier keeps them as text")
    if _is_identifier(column, present):
        return IDENTIFIER
    return column.typed_kind or _kind_of_numbers(present)


def _overridden(columns: list[_RawColumn], overrides: dict[str, Iterable]) -> dict[int, str]:
    """Position -> kind named by the overrides, which name columns by name or,
    failing that, by position."""
    names = [column.name for column in columns]
    chosen: dict[int, str] = {}
    for kind, named in overrides.items():
        for key in ([named] if isinstance(named, (str, int)) else named):
            if key in names:
                position = names.index(key)
            elif isinstance(key, (int, np.integer)) and not isinstance(key, bool) and 0 <= key < len(names):
                position = int(key)
            else:
                raise ValueError(f"no column {key!r} to make {kind}; the columns are "
                                 f"{', '.join(map(str, names))}")
            if chosen.get(position, kind) != kind:
                raise ValueError(f"column {names[position]!r} is named both {chosen[position]} and {kind}")
            chosen[position] = kind
    return chosen


def _kinds(columns: list[_RawColumn], overrides: dict[str, Iterable]) -> list[str]:
    unknown = sorted(set(overrides) - set(KINDS))
    if unknown:
        raise ValueError(f"unknown column kind {unknown[0]!r}; one of {', '.join(KINDS)}")
    chosen = _overridden(columns, overrides)
    kinds = [chosen.get(j) or _inferred_kind(column) for j, column in enumerate(columns)]
    _check_kinds(columns, kinds)
    return kinds


def _check_kinds(columns: list[_RawColumn], kinds: Sequence[str]) -> None:
    for column, kind in zip(columns, kinds):
        if column.clock is not None and kind not in (DATETIME, IDENTIFIER):
            raise ValueError(f"column {column.name!r} holds dates and times: it can be datetime or identifier")
        if column.labels is not None and kind not in (CATEGORICAL, DATETIME, IDENTIFIER):
            raise ValueError(f"column {column.name!r} holds labels, not numbers: it can only be categorical "
                             "(or datetime, when its labels are dates; or identifier)")
        if column.labels is None and column.clock is None and kind == DATETIME:
            raise ValueError(f"column {column.name!r} holds numbers, not dates and times")


def _checked_kinds(kinds: Sequence[str], columns: list[_RawColumn]) -> list[str]:
    kinds = list(kinds)
    if len(kinds) != len(columns):
        raise ValueError(f"{len(kinds)} kinds for {len(columns)} columns")
    unknown = sorted({kind for kind in kinds if kind not in KINDS})
    if unknown:
        raise ValueError(f"unknown column kind {unknown[0]!r}; one of {', '.join(KINDS)}")
    _check_kinds(columns, kinds)
    return kinds


def _read_as_times(labels: np.ndarray, pattern: str | None = None):
    """``labels`` as a pandas DatetimeIndex, read as ISO 8601 (or by strftime
    ``pattern``); raises where one is not. Labels with several UTC offsets
    (a change to summer time) are read as UTC times."""
    import pandas as pd

    text = pd.Index(labels.astype(str))
    if pattern is not None:
        return pd.to_datetime(text, format=pattern)
    zones = text.str.extract(f"({_ZONE_TEXT})$", expand=False).dropna().unique()
    return pd.to_datetime(text, format="ISO8601", utc=len(zones) > 1)


_ZONE_TEXT = r"Z|[+-]\d{2}:?\d{2}"
# Dates written day or month first (31/01/2024, 01.31.24), with a time or not:
# read only with the caller's format, as nothing tells which comes first.
OTHER_DATE_TEXT = re.compile(r"(\d{1,2})([/.-])(\d{1,2})\2(\d{4}|\d{2})([ T]\d{1,2}:\d{2}(:\d{2})?)?")


def _other_date_form(labels: np.ndarray) -> str | None:
    """A strftime format for labels that are all dates written day or month
    first (the day first unless a month would pass 12), or None."""
    probe = labels[:: max(1, len(labels) // TIME_TEXT_PROBE_LABELS)]
    found = [OTHER_DATE_TEXT.fullmatch(label.strip()) if isinstance(label, str) else None for label in probe]
    if not probe.size or not all(found):
        return None
    first, separator = found[0], found[0].group(2)
    leading = np.array([int(match.group(1)) for match in found])
    middle = np.array([int(match.group(3)) for match in found])
    day_first = bool(np.all((1 <= leading) & (leading <= 31) & (1 <= middle) & (middle <= 12)))
    month_first = bool(np.all((1 <= leading) & (leading <= 12) & (1 <= middle) & (middle <= 31)))
    if not (day_first or month_first):
        return None  # no calendar has such days and months: not dates (12-34-56)
    month_first = month_first and not day_first
    year = "%Y" if len(first.group(4)) == 4 else "%y"
    date = separator.join(["%m", "%d", year] if month_first else ["%d", "%m", year])
    time = "" if not first.group(5) else first.group(5)[0] + ("%H:%M:%S" if first.group(6) else "%H:%M")
    return date + time


def _as_times(column: _RawColumn) -> _RawColumn:
    """A column of labels named datetime, as the dates and times its labels read as."""
    if column.clock is not None:
        return column
    parsed = column.label_times
    if parsed is None:
        try:
            parsed = _read_as_times(column.labels, column.time_pattern)
        except (ValueError, TypeError) as error:
            raise ValueError(f"column {column.name!r} holds labels that do not read as dates and times: {error}") \
                from None
    tz = getattr(parsed.dtype, "tz", None)
    labels = (parsed.tz_localize(None) if tz is not None else parsed).to_numpy()
    unit = np.datetime_data(labels.dtype)[0]
    missing = column.missing
    ticks = labels.view(np.int64)[np.where(missing, 0, column.values).astype(np.intp)]
    times = _times(column.name, ticks, missing, unit, tz)
    text = _time_text(str(column.labels[0]), times.clock)
    if column.time_pattern is not None:
        text = replace(text, pattern=column.time_pattern)
    elif tz is not None and str(tz) == "UTC":
        # Offsets as written, for the times at which they change.
        import pandas as pd

        zones = pd.Index(column.labels.astype(str)).str.extract(f"({_ZONE_TEXT})$", expand=False)
        offsets = np.array([offset_seconds(zone) if isinstance(zone, str) else 0 for zone in zones], dtype=np.int64)
        changes, offsets = offset_changes(labels.astype("datetime64[ns]").view(np.int64), offsets)
        text = replace(text, changes=changes, offsets=offsets)
    return replace(times, clock=replace(times.clock, text=text))


# The parts an ISO text can end with, coarsest first, as NumPy names them.
_TEXT_UNITS = ("D", "m", "s", "ms", "us", "ns")
_TEXT_UNIT_NS = (86_400 * 10**9, 60 * 10**9, 10**9, 10**6, 10**3, 1)


def _time_text(label: str, clock: _Clock) -> _TimeText:
    """The form of ``label``, one of a column's texts, to the finer of its own
    parts and the column's step, so that no value written loses a part."""
    found = ISO_TIME_TEXT.fullmatch(label.strip())
    time, seconds, fraction, zone = found.groups() if found else (None, None, None, None)
    if not time:
        shown = 0
    elif not seconds:
        shown = 1
    else:
        shown = 2 if not fraction else 3 + (len(fraction) - 2) // 3
    step_ns = clock.step * _NS_PER_TICK[clock.unit]
    needed = next(i for i, unit_ns in enumerate(_TEXT_UNIT_NS) if step_ns % unit_ns == 0)
    return _TimeText(_TEXT_UNITS[max(shown, needed)], time[0] if time else "T", zone or "")


def infer_kinds(data, datetime_format: str | None = None, **overrides) -> list[str]:
    """The kind of every column of ``data`` (a NumPy array, pandas DataFrame or
    pyarrow Table), one of ``KINDS``, from its present values.

    A column that names or describes its rows one by one is an identifier:
    text with at least 95% distinct values, long free text or text of two or
    more words (names, addresses) or a column called name with two thirds
    distinct, a person's name
    (first_name, last_name...) with 50 or more distinct values, a column
    named like a key (id, *_id, key, rownames, index) with half its values
    distinct, whole numbers distinct on every row named like a serial (PID,
    caseid, idno, HouseNum, subject...), or row numbers. Otherwise types
    decide where they say enough:
    text, categories and booleans are categorical, dates and times datetime.
    Numbers go by their values, whatever their type: an integral column with
    at most ``MAX_CATEGORIES`` distinct values is categorical, any other
    integral column integer, the rest continuous. The overrides
    (``categorical=``, ``continuous=``, ``integer=``, ``datetime=``,
    ``identifier=``: columns by name or position) win. Dates written day or
    month first (31/01/2024) are read by strftime ``datetime_format``
    ("%d/%m/%Y") and refused without it, with the format they seem to have.
    """
    return _kinds(_raw_columns(_as_table(data), datetime_format), overrides)


# --- Codecs ----------------------------------------------------------------------


def _rounded(values: np.ndarray, decimals: int) -> np.ndarray:
    """``values`` rounded to ``decimals`` as a file's text of them reads: k / 10**d is
    one correctly rounded division, the double nearest the decimal, where
    numpy's rounding may land an ulp away from it."""
    if decimals >= 0:
        # A value too large to scale has no decimals to round: it stays, where
        # scaling would have made it infinite.
        with np.errstate(over="ignore"):
            scaled = values * 10.0**decimals
        return np.where(np.isfinite(scaled), np.rint(scaled) / 10.0**decimals, values)
    return np.rint(values / 10.0**-decimals) * 10.0**-decimals


def _off_grid(values: np.ndarray, decimals: int) -> np.ndarray:
    """Whether each value lies off the grid of ``decimals``. The tolerance is
    relative to the value, but no finer than to the column's largest magnitude
    up to 1: arithmetic on the way in leaves the last bits of a value near 0
    off, yet a column that lives around 1e-15 is not all zeros."""
    floor = min(1.0, float(np.max(np.abs(values)))) if len(values) else 1.0
    tolerance = GRID_TOLERANCE * np.maximum(np.abs(values), floor)
    return np.abs(_rounded(values, decimals) - values) > tolerance


def _on_grid(values: np.ndarray, decimals: int) -> bool:
    """Whether all but ``1 - MOST_VALUES_SHARE`` of ``values`` lie on the grid of ``decimals``."""
    return np.count_nonzero(_off_grid(values, decimals)) <= (1.0 - MOST_VALUES_SHARE) * len(values)


def _decimals(present: np.ndarray) -> int | None:
    """The decimals a column is recorded to: the fewest that hold most of its
    values (``MOST_VALUES_SHARE``), negative for whole numbers recorded in
    tens, hundreds...; None for more than ``MAX_DECIMALS``."""
    if len(present) == 0:
        return None
    probe = present[:: max(1, len(present) // CATEGORY_PROBE_ROWS)]
    decimals = next((d for d in range(MAX_DECIMALS + 1) if _on_grid(probe, d)), None)
    if decimals == 0 and np.any(probe != 0):
        while decimals > -15 and _on_grid(probe, decimals - 1):
            decimals -= 1
    if decimals is None:
        return None
    # The probe may have missed finer values.
    while decimals <= MAX_DECIMALS and not _on_grid(present, decimals):
        decimals += 1
    return decimals if decimals <= MAX_DECIMALS else None


@dataclass(frozen=True)
class _Codec:
    """How one feature column is coded for the library and turned back."""

    kind: str  # the column's kind: continuous, integer, categorical or datetime
    library_kind: str  # the kind the library models it as
    labels: np.ndarray | None
    observed: np.ndarray  # distinct values of a numeric categorical column; [min, max] otherwise
    decimals: int | None  # of a number column, when it is rounded to them
    clock: _Clock | None
    # Where the column's own doubles sit an ulp off its grid (values computed
    # rather than read from text), the grid points it holds, ascending, and
    # the double it holds at each: a rounded value takes the column's own.
    grid_points: np.ndarray | None = None
    grid_values: np.ndarray | None = None
    # A column of whole numbers too large for float64 (see ``_integers``):
    # the integer type, and the value its steps count from.
    integer_type: np.dtype | None = None
    origin: int = 0

    def snapped(self, values: np.ndarray) -> np.ndarray:
        """Synthetic values of the column rounded to its precision, inside its range."""
        if self.decimals is None or self.library_kind == CATEGORICAL:
            return values
        rounded = np.clip(_rounded(values, self.decimals), self.observed[0], self.observed[-1])
        if self.grid_points is None:
            return rounded
        points = _grid_point(rounded, self.decimals)
        at = np.minimum(np.searchsorted(self.grid_points, points), len(self.grid_points) - 1)
        return np.where(self.grid_points[at] == points, self.grid_values[at], rounded)

    def decode(self, values: np.ndarray) -> np.ndarray:
        """Labels for a labelled column, int64 ticks (or their text) for a datetime one, numbers otherwise."""
        if self.labels is not None:
            return self.labels[nearest_positions(values, np.arange(len(self.labels), dtype=np.float64))]
        if self.library_kind == CATEGORICAL:
            decoded = self.observed[nearest_positions(values, self.observed)]
        elif self.library_kind == INTEGER:
            decoded = np.clip(np.rint(values), self.observed[0], self.observed[-1])
        else:
            decoded = values
        if self.integer_type is not None:
            return _from_steps(np.clip(decoded, self.observed[0], self.observed[-1]), self.origin, self.integer_type)
        return decoded if self.clock is None else self.clock.given_back(decoded)


def nearest_positions(values: np.ndarray, sorted_values: np.ndarray) -> np.ndarray:
    """Position of the nearest of ``sorted_values`` to every value."""
    if len(sorted_values) == 1:
        return np.zeros(len(values), dtype=np.intp)
    right = np.clip(np.searchsorted(sorted_values, values), 1, len(sorted_values) - 1)
    left = right - 1
    return np.where(values - sorted_values[left] <= sorted_values[right] - values, left, right)


def _codec(column: _RawColumn, kind: str, rounding: bool) -> _Codec:
    present = column.values[~column.missing]
    library_kind = _kind_of_numbers(present) if kind == DATETIME else kind
    if column.labels is None and library_kind == CATEGORICAL:
        observed = np.unique(present)
    else:
        observed = np.array([present.min(), present.max()]) if len(present) else np.zeros(2)
    labels = column.labels if kind == CATEGORICAL else None
    number = labels is None and kind in (CONTINUOUS, INTEGER)
    decimals = _decimals(present) if rounding and number else None
    codec = _Codec(kind, library_kind, labels, observed, decimals, column.clock,
                   integer_type=None if column.integers is None else column.integers.dtype, origin=column.origin)
    if decimals is not None and not np.array_equal(_rounded(present, decimals), present):
        # Values off the grid (the few with more decimals) stand for no grid point.
        on_grid = present[~_off_grid(present, decimals)]
        points, first = np.unique(_grid_point(on_grid, decimals), return_index=True)
        codec = replace(codec, grid_points=points, grid_values=on_grid[first])
    return codec


def _grid_point(values: np.ndarray, decimals: int) -> np.ndarray:
    """The whole number of grid steps of every value."""
    return np.rint(values * 10.0**decimals) if decimals >= 0 else np.rint(values / 10.0**-decimals)


# --- Identifiers -------------------------------------------------------------------


@dataclass(frozen=True)
class _Identifier:
    """Fresh values for an identifier column, distinct from one another and
    from every real value: whole numbers after the largest real one, or text
    of the form of real values (``_TextForms``)."""

    real: np.ndarray  # the present values: numbers, or the distinct labels as str
    numeric: bool
    missing_rate: float

    @cached_property
    def _forms(self) -> _TextForms:
        return _TextForms(self.real)

    def fresh(self, n: int, rng: np.random.Generator) -> np.ndarray:
        if self.numeric:
            return _after_largest(self.real, n)
        return self._forms.fresh(n, rng)


# Character classes a fresh text draws within, as code point ranges: digits,
# upper- and lower-case ASCII letters. Other characters (punctuation, spaces,
# other scripts) are kept where they stand.
_CHARACTER_CLASSES = ((ord("0"), ord("9") + 1), (ord("A"), ord("Z") + 1), (ord("a"), ord("z") + 1))
# Texts are read and drawn in blocks of about this many characters: a block
# of rows takes rows x longest text x 12 bytes (code points and their places),
# and free text can run to thousands of characters.
FRESH_TEXT_BLOCK_CHARACTERS = 4_000_000


class _TextForms:
    """Fresh texts of the forms of a column's real ones. A fresh text takes a
    real one of the column as its pattern and replaces each of its digits and
    ASCII letters by one that real texts of the same length hold at the same
    place, in the same class: what every real value shares stays (the ``N``
    of a tail number, the ``-`` and the leading zeros of ``17-000003``), what
    takes few values takes only those (the year ``17`` or ``18``), and the
    rest varies as the real values do. Texts that equal a real value or
    another fresh one are drawn again, from later rounds on with every place
    that varies among the real texts free to take any character of its class
    (a column of serials may hold nearly every value the places allow); the
    few left after the last round get a serial number after them."""

    def __init__(self, real: np.ndarray):
        self.real = np.asarray(real, dtype=str)
        self.width = max(self.real.dtype.itemsize // 4, 1)
        self.lengths = np.char.str_len(self.real)
        # Every (length, place, class) with a character a real text holds there, sorted.
        held = []
        for rows in self._blocks(len(self.real)):
            points = self._points(self.real[rows])
            keys = self._keys(points, self.lengths[rows])
            alphanumeric = keys >= 0
            held.append(np.unique(keys[alphanumeric] * 128 + points[alphanumeric]))
        held = np.unique(np.concatenate(held)) if held else np.zeros(0, dtype=np.int64)
        self.pool_keys, self.pool_points = held // 128, (held % 128).astype(np.uint32)

    def _blocks(self, n: int):
        step = max(1, FRESH_TEXT_BLOCK_CHARACTERS // self.width)
        return (slice(start, min(start + step, n)) for start in range(0, n, step))

    def _points(self, texts: np.ndarray) -> np.ndarray:
        """Code points of ``texts``, a row each, zeros after the end."""
        padded = np.asarray(texts, dtype=f"<U{self.width}")
        return padded.view(np.uint32).reshape(len(padded), self.width).copy()

    def _keys(self, points: np.ndarray, lengths: np.ndarray) -> np.ndarray:
        """Per character, its (length, place, class) as one number; -1 for a character kept."""
        keys = np.full(points.shape, -1, dtype=np.int64)
        place = (lengths[:, None].astype(np.int64) * self.width + np.arange(self.width)) * len(_CHARACTER_CLASSES)
        for k, (low, high) in enumerate(_CHARACTER_CLASSES):
            chosen = (points >= low) & (points < high)
            keys[chosen] = place[chosen] + k
        return keys

    def fresh(self, n: int, rng: np.random.Generator) -> np.ndarray:
        values = self._drawn(n, rng, free=False)
        taken = _TakenTexts(self.real)
        pending = np.arange(n)
        for round_ in range(FRESH_IDENTIFIER_ROUNDS + 1):
            pending = pending[taken.clashing(values[pending])]
            if pending.size == 0 or round_ == FRESH_IDENTIFIER_ROUNDS:
                break
            free = round_ >= FRESH_IDENTIFIER_ROUNDS - FRESH_IDENTIFIER_FREE_ROUNDS
            values[pending] = self._drawn(pending.size, rng, free)
        values = values.astype(object)
        serial = 1
        while pending.size:
            values[pending] = [f"{value}-{serial + i}" for i, value in enumerate(values[pending])]
            serial += pending.size
            pending = pending[taken.clashing(values[pending].astype(str))]
        return values

    def _drawn(self, n: int, rng: np.random.Generator, free: bool) -> np.ndarray:
        drawn = np.empty(n, dtype=f"<U{self.width}")
        for rows in self._blocks(n):
            patterns = rng.integers(len(self.real), size=rows.stop - rows.start)
            drawn[rows] = self._replaced(patterns, rng, free)
        return drawn

    def _replaced(self, patterns: np.ndarray, rng: np.random.Generator, free: bool) -> np.ndarray:
        """The real texts at ``patterns`` with their digits and letters drawn again."""
        points = self._points(self.real[patterns])
        keys = self._keys(points, self.lengths[patterns])
        chosen = keys >= 0
        wanted = keys[chosen]
        first = np.searchsorted(self.pool_keys, wanted, side="left")
        held = np.searchsorted(self.pool_keys, wanted, side="right") - first
        points[chosen] = self.pool_points[first + np.floor(rng.random(len(wanted)) * held).astype(np.intp)]
        if free:
            # Places that vary take any character of their class; those every real text shares stay.
            low, high = np.array(_CHARACTER_CLASSES, dtype=np.uint32)[wanted % len(_CHARACTER_CLASSES)].T
            varying = held > 1
            points[chosen] = np.where(varying, rng.integers(low, high, dtype=np.uint32), points[chosen])
        return points.view(f"<U{self.width}").ravel()


class _TakenTexts:
    """The texts a fresh one may not be: the real ones and the fresh ones
    accepted so far, as sorted arrays that a batch is looked up in by
    binary search (no Python object per text)."""

    def __init__(self, real: np.ndarray):
        self._sorted = [np.sort(real)]

    def clashing(self, texts: np.ndarray) -> np.ndarray:
        """Positions of ``texts`` already taken or equal to an earlier one of
        them; the others are taken from now on."""
        clash = np.zeros(len(texts), dtype=bool)
        for taken in self._sorted:
            if len(taken):
                at = np.minimum(np.searchsorted(taken, texts), len(taken) - 1)
                clash |= taken[at] == texts
        order = np.argsort(texts, kind="stable")
        ordered = texts[order]
        clash[order[1:][ordered[1:] == ordered[:-1]]] = True
        self._sorted.append(np.sort(texts[~clash]))
        return np.flatnonzero(clash)


def _after_largest(real: np.ndarray, n: int) -> np.ndarray:
    """``n`` whole numbers after the largest of ``real``, in its type: an
    integer type counts exactly (float64 steps 128 apart at 2**60), and one
    with no room left above counts down from the smallest."""
    if real.dtype.kind not in "iu":
        return np.max(real) + 1.0 + np.arange(n, dtype=np.float64)
    limits = np.iinfo(real.dtype)
    largest, smallest = int(real.max()), int(real.min())
    if largest + n <= limits.max:
        return np.arange(n, dtype=real.dtype) + real.dtype.type(largest + 1)
    if smallest - n >= limits.min:
        return np.arange(n, dtype=real.dtype) + real.dtype.type(smallest - n)
    raise ValueError(f"no room for {n:,} fresh whole numbers beside those of an identifier column")


def _identifier(column: _RawColumn, rows) -> _Identifier:
    """Fresh values unlike every present value of the column; missing at its
    rate among the ``rows`` fitted."""
    values = column.values
    missing = np.isnan(values)
    present = values[~missing]
    real = column.labels[present.astype(np.intp)].astype(str) if column.labels is not None else present
    if column.integers is not None:
        real = column.integers[~missing]
    if column.labels is not None:
        real = np.unique(real)
    used = values[rows]
    return _Identifier(real, column.labels is None, float(np.isnan(used).mean()) if len(used) else 0.0)


# --- Encoding ---------------------------------------------------------------------

_ANOTHER_KIND = "give it another kind (categorical, integer, continuous) to model it"


class Encoded:
    """A table as the library fits it, with what it takes to give results back
    in the table's own kind.

    ``values`` is a C-contiguous float64 matrix with a column per feature (the
    table's columns but its identifiers; labels as codes 0..k-1, dates as
    steps since the first), then, under ``missing="keep"``, a 0/1 column per
    feature with missing cells that says which cells are missing (the cells
    themselves filled with present values of the column: of the row's
    partition, once ``refill`` has been told it). ``kinds`` holds every table
    column's kind, ``columns`` their names (positions for an array),
    ``feature_kinds`` and ``feature_names`` those of the columns of ``values``.
    Under ``missing="drop"`` the rows of ``values`` are the complete rows of the
    table; ``row_numbers`` gives their numbers in the table.
    """

    def __init__(self, data, kinds: Sequence[str] | None = None, *, missing: str = "error", rounding: bool = True,
                 random_state: int | None = None, datetime_format: str | None = None, **overrides):
        if missing not in MISSING_POLICIES:
            raise ValueError(f"missing must be one of {', '.join(map(repr, MISSING_POLICIES))}, got {missing!r}")
        self.data = _as_table(data)
        self._table = _table_kind(self.data)
        columns = _raw_columns(self.data, datetime_format)
        kinds = _kinds(columns, overrides) if kinds is None else _checked_kinds(kinds, columns)
        columns = [_as_times(column) if kind == DATETIME else column for column, kind in zip(columns, kinds)]
        self.kinds: list[str] = list(kinds)
        self.columns: list = [column.name for column in columns]
        self._rng = np.random.default_rng(random_state)
        n_rows = len(columns[0].values) if columns else 0
        mask = np.zeros((n_rows, len(columns)), dtype=bool)
        for j, column in enumerate(columns):
            mask[:, j] = column.missing
        self.rows = self._rows_used(mask, missing)
        rows = slice(None) if self.rows is None else self.rows
        self._features = [j for j, kind in enumerate(self.kinds) if kind != IDENTIFIER]
        if columns and not self._features:
            named = ", ".join(repr(name) for name in self.columns)
            raise ValueError(f"every column is an identifier, left out of the fit, so there is nothing to model: "
                             f"{named}; give one another kind (categorical, integer, continuous) to model it")
        self._codecs = [_codec(columns[j], self.kinds[j], rounding) for j in self._features]
        # Fresh identifiers must equal no value of the table's, dropped rows' included.
        self._identifiers = {j: _identifier(columns[j], rows) for j, kind in enumerate(self.kinds)
                             if kind == IDENTIFIER}
        feature_missing = mask[rows][:, self._features]
        self._with_missing = np.flatnonzero(feature_missing.any(axis=0))
        self.missing = feature_missing[:, self._with_missing] if len(self._with_missing) else None
        n_used = n_rows if self.rows is None else len(self.rows)
        self.values = np.empty((n_used, len(self._features) + len(self._with_missing)), dtype=np.float64)
        if self._table == "array" and self.data.dtype.kind in "iuf" and self.rows is None \
                and len(self._features) == self.data.shape[1]:
            # An array of numbers, every column a feature and every row used: its values as they are.
            np.copyto(self.values[:, :len(self._features)], self.data)
        else:
            _fill_by_row_blocks(self.values, [columns[j].values for j in self._features], rows)
        self._order_labels()
        if self.missing is not None:
            self.values[:, len(self._features):] = self.missing
            self._fill(np.zeros(n_used, dtype=np.intp))
        self.feature_kinds = [codec.library_kind for codec in self._codecs] + [CATEGORICAL] * len(self._with_missing)
        self.feature_names = [self.columns[j] for j in self._features] + \
            [f"{self.columns[self._features[k]]} missing" for k in self._with_missing]
        self._schema = {"arrow": lambda: self.data.schema, "polars": lambda: self.data.to_arrow().schema}.get(
            self._table, lambda: None)()
        if self._table == "arrow" and self.values.shape[1] == len(self.columns) and self.rows is None \
                and self.missing is None and _held_exactly(self._schema, self.values) \
                and all(codec.integer_type is None for codec in self._codecs):
            # Every value of a table of numbers lives on exactly in ``values``:
            # its rows are rebuilt from there, and the table, as large again
            # as the matrix, is let go.
            self.data = None

    def _order_labels(self) -> None:
        """Recodes every column of three or more labels so that its codes run
        in the order of the mean of its rows' scores (``_row_scores``) rather
        than of the labels' spelling. The model reads codes as a scale: codes
        in alphabetical order (April, August, December...) invent a trend and
        hide the real one, while codes in the order of what the rest of a row
        says come out the same however the labels are named."""
        labelled = [k for k, codec in enumerate(self._codecs) if codec.labels is not None and len(codec.labels) > 2]
        if not labelled:
            return
        scores = _row_scores(self.values, [codec.labels is None for codec in self._codecs])
        for k in labelled:
            column = self.values[:, k]
            present = ~np.isnan(column)
            codes = column[present].astype(np.intp)
            n_labels = len(self._codecs[k].labels)
            counts = np.bincount(codes, minlength=n_labels)
            means = np.bincount(codes, scores[present], minlength=n_labels) / np.maximum(counts, 1)
            # Ties (no numbers to score by) go by frequency, then by spelling.
            order = np.lexsort((np.arange(n_labels), -counts, means))
            new_code = np.empty(n_labels, dtype=np.float64)
            new_code[order] = np.arange(n_labels)
            column[present] = new_code[codes]
            self._codecs[k] = replace(self._codecs[k], labels=self._codecs[k].labels[order])

    def _rows_used(self, mask: np.ndarray, missing: str) -> np.ndarray | None:
        """The numbers of the rows to fit, or None for all of them."""
        incomplete = mask.any(axis=1)
        if not incomplete.any() or missing == "keep":
            if missing == "keep":
                empty = [self.columns[j] for j in np.flatnonzero(mask.all(axis=0)) if len(mask)]
                if empty:
                    raise ValueError(f"column {empty[0]!r} has no values")
            return None
        if missing == "error":
            per_column = mask.sum(axis=0)
            row, column = np.argwhere(mask)[0]
            raise MissingValuesError({self.columns[j]: int(per_column[j]) for j in np.flatnonzero(per_column)},
                                     int(incomplete.sum()), int(row), self.columns[column])
        return np.flatnonzero(~incomplete)

    # --- Missing cells ---

    def _fill(self, partition_ids: np.ndarray, rows: np.ndarray | None = None) -> None:
        """Fills the missing cells of the features (of ``rows`` only, when
        given) with present values drawn at random from the same partition
        (from the whole column where the partition has none)."""
        rows = np.arange(len(self.values)) if rows is None else np.asarray(rows, dtype=np.intp)
        for k, j in enumerate(self._with_missing):
            missing = self.missing[rows, k]
            if not missing.any():
                continue
            column = self.values[rows, j]
            present_rows = np.flatnonzero(~missing)
            if present_rows.size == 0:
                present_rows = np.flatnonzero(~self.missing[:, k])
                column_all = self.values[:, j]
                column[missing] = column_all[present_rows[self._rng.integers(present_rows.size,
                                                                               size=int(missing.sum()))]]
            else:
                column[missing] = _drawn_in_partition(column, present_rows, partition_ids, np.flatnonzero(missing),
                                                      self._rng)
            self.values[rows, j] = column

    def refill(self, partition_ids: np.ndarray, rows=None) -> None:
        """Fills the missing cells again from their partitions (``partition_ids``
        of ``rows``, default all rows), for a fit that follows them."""
        if self.missing is not None:
            self._fill(np.asarray(partition_ids, dtype=np.intp), rows)

    # --- Results ---

    def row_numbers(self, indices) -> np.ndarray:
        """The table's numbers of rows of ``values``."""
        indices = np.asarray(indices, dtype=np.intp)
        return indices if self.rows is None else self.rows[indices]

    def feature_column(self, name) -> np.ndarray:
        """The column of ``values`` of the table's column ``name``."""
        return self.values[:, self.feature_index(name)]

    @property
    def n_features(self) -> int:
        """Columns of ``values`` that are the table's own, before the missing-cell ones."""
        return len(self._features)

    @property
    def codecs(self) -> list[_Codec]:
        return list(self._codecs)

    def feature_index(self, name) -> int:
        """The position in ``values`` of the table's column ``name``."""
        if name in self.columns and self.kinds[self.columns.index(name)] == IDENTIFIER:
            raise ValueError(f"column {name!r} is an identifier, left out of the fit: it names rows one by one; "
                             f"{_ANOTHER_KIND}")
        if name not in self.columns:
            raise ValueError(f"no feature column {name!r}")
        return self._features.index(self.columns.index(name))

    def codes_of(self, name, values: Sequence) -> np.ndarray:
        """The codes in ``values`` of the table values ``values`` of column
        ``name`` that it holds: a label matches itself or its text (so
        ``"true"`` matches True), a number its value."""
        k = self.feature_index(name)
        codec = self._codecs[k]
        if codec.clock is not None:
            raise ValueError(f"column {name!r} holds dates and times; name a value of another column")
        if codec.labels is not None:
            texts = {str(value).casefold() for value in values}
            return np.array([code for code, label in enumerate(codec.labels)
                             if label in values or str(label).casefold() in texts], dtype=np.float64)
        try:
            if codec.integer_type is not None:
                return np.array([float(int(value) - codec.origin) for value in values], dtype=np.float64)
            return np.array([float(value) for value in values], dtype=np.float64)
        except (TypeError, ValueError):
            raise ValueError(f"column {name!r} holds numbers, not {list(values)!r}") from None

    def calendar_part(self, k: int, part: str, steps: np.ndarray) -> np.ndarray:
        """The ``part`` (one of ``CALENDAR_PARTS``) of the wall-clock dates of
        steps ``steps`` of feature column ``k``, a column of dates."""
        clock = self._codecs[k].clock
        return _calendar_part(np.asarray(clock.ticks(steps), dtype=f"datetime64[{clock.unit}]"), part)

    def steps_of_dates(self, k: int, dates: np.ndarray) -> np.ndarray:
        """Steps of feature column ``k``, a column of whole days, at ``dates``
        (days since 1970-01-01, as the ``"date"`` calendar part gives them)."""
        clock = self._codecs[k].clock
        ticks = dates * (_NS_PER_TICK["D"] // _NS_PER_TICK[clock.unit])
        return (ticks - clock.origin) / clock.step

    def holds_whole_days(self, k: int) -> bool:
        """Whether feature column ``k`` holds dates and times of whole days."""
        clock = self._codecs[k].clock
        return clock is not None and (clock.step * _NS_PER_TICK[clock.unit]) % _NS_PER_TICK["D"] == 0 and \
            (clock.origin * _NS_PER_TICK[clock.unit]) % _NS_PER_TICK["D"] == 0

    def has_missing(self, k: int) -> bool:
        """Whether feature column ``k`` has missing cells."""
        return k in self._with_missing

    def missing_column(self, k: int) -> int | None:
        """The column of ``values`` that says which cells of feature column
        ``k`` are missing, or None when none is."""
        at = np.flatnonzero(self._with_missing == k)
        return len(self._features) + int(at[0]) if len(at) else None

    def feature_as_read(self, k: int) -> np.ndarray:
        """Feature column ``k`` of ``values``, NaN where a cell was missing
        rather than filled in (a view of ``values`` when none was)."""
        if not self.has_missing(k):
            return self.values[:, k]
        return np.where(self.present(k), self.values[:, k], np.nan)

    def present(self, k: int) -> np.ndarray:
        """Whether each row's cell of feature column ``k`` was present (not
        filled in for a missing one)."""
        if not self.has_missing(k):
            return np.ones(len(self.values), dtype=bool)
        return ~self.missing[:, int(np.flatnonzero(self._with_missing == k)[0])]

    def widen(self, k: int, low: float, high: float) -> None:
        """Lets feature column ``k`` hold values from ``low`` to ``high`` as well
        as its observed range (a column computed from others may leave it)."""
        codec = self._codecs[k]
        if codec.labels is None and codec.library_kind != CATEGORICAL:
            observed = np.array([min(codec.observed[0], low), max(codec.observed[-1], high)])
            self._codecs[k] = replace(codec, observed=observed)

    def rounded_like(self, columns: Sequence[int], values: np.ndarray) -> np.ndarray:
        """``values`` rounded to the finest precision among feature ``columns``
        (a sum of theirs is exact at it), unless one of them has none."""
        decimals = [self._codecs[k].decimals for k in columns]
        return values if None in decimals else _rounded(values, max(decimals))

    def as_written(self, values: np.ndarray) -> np.ndarray:
        """Rows of ``values`` with every cell that goes missing set to 0: two
        rows are the same row as written when these are equal, whatever was
        filled or drawn under their missing cells (the missing-cell columns
        still tell a missing cell from a 0)."""
        if self.missing is None:
            return values
        written = np.array(values, dtype=np.float64)
        n_features = len(self._features)
        for k, j in enumerate(self._with_missing):
            written[written[:, n_features + k] >= 0.5, j] = 0.0
        return written

    def snapped(self, values: np.ndarray) -> np.ndarray:
        """Synthetic rows with every number column rounded to its precision."""
        values = np.array(values, dtype=np.float64).reshape(-1, self.values.shape[1])
        for k, codec in enumerate(self._codecs):
            values[:, k] = codec.snapped(values[:, k])
        return values

    def decode(self, values) -> Any:
        """Rows of codes (synthetic rows from a model fitted on ``values``) as a
        table of the input's kind: an array of its dtype, or a DataFrame or Table
        with its column names and types, labels restored, integer columns whole
        and within their observed range, dates in their own step and time zone,
        cells missing where the rows say so, identifiers fresh."""
        values = np.asarray(values, dtype=np.float64).reshape(-1, self.values.shape[1])
        n = len(values)
        decoded: list = [None] * len(self.columns)
        missing: list = [None] * len(self.columns)
        for k, (j, codec) in enumerate(zip(self._features, self._codecs)):
            decoded[j] = codec.decode(values[:, k])
        for k, j in enumerate(self._with_missing):
            missing[self._features[j]] = values[:, len(self._features) + k] >= 0.5
        for j, identifier in self._identifiers.items():
            decoded[j] = identifier.fresh(n, self._rng)
            if identifier.missing_rate:
                missing[j] = self._rng.random(n) < identifier.missing_rate
        return {"pandas": self._pandas, "arrow": self._arrow, "polars": self._polars,
                "array": self._array}[self._table](decoded, missing)

    def take(self, indices=None) -> Any:
        """The input's own rows at ``indices`` of ``values`` (default: all of
        them), whole and unchanged (a DataFrame keeps its index labels)."""
        if indices is None and self.rows is None:
            return self._arrow_rows(slice(None)) if self._table == "arrow" else self.data
        indices = self.row_numbers(np.arange(len(self.values)) if indices is None else indices)
        if self._table == "pandas":
            return self.data.iloc[indices]
        if self._table == "arrow":
            return self._arrow_rows(indices)
        return self.data[indices]  # an array's rows, or a polars frame's

    def append(self, values) -> Any:
        """The input's rows followed by ``values`` decoded: an augmented table."""
        synthetic = self.decode(values)
        if self._table == "pandas":
            import pandas as pd

            return pd.concat([self.take(), synthetic], ignore_index=True)
        if self._table == "arrow":
            import pyarrow as pa

            return pa.concat_tables([self.take(), synthetic])
        if self._table == "polars":
            import polars as pl

            return pl.concat([self.take(), synthetic])
        return np.concatenate([self.take(), synthetic])

    def _arrow_rows(self, indices):
        """Rows of the Arrow table read, from the table or, once it is let go,
        rebuilt from ``values``."""
        if self.data is not None:
            return self.data if isinstance(indices, slice) else self.data.take(indices)
        return self._arrow(list(self.values[indices].T), [None] * len(self.columns))

    def _array(self, decoded: list[np.ndarray], missing: list) -> np.ndarray:
        dtype = self.data.dtype
        out = np.empty((len(decoded[0]), len(decoded)), dtype=dtype)
        times = dtype.kind == "M"
        if dtype.kind == "O":
            decoded = [_as_objects_like(column, self.data[:, j]) for j, column in enumerate(decoded)]
        _fill_by_row_blocks(out, [column.astype(dtype) if times else _whole_if(dtype, column) for column in decoded],
                            slice(None))
        blank = np.datetime64("NaT") if times else None if dtype.kind == "O" else np.nan
        for j, rows in enumerate(missing):
            if rows is not None:
                out[rows, j] = blank
        return out

    def _pandas(self, decoded: list[np.ndarray], missing: list):
        import pandas as pd

        frame = {}
        for j, (name, column) in enumerate(zip(self.columns, decoded)):
            dtype = self.data.dtypes.iloc[j]
            clock = self._clock(j)
            if clock is not None and clock.text is None:
                series = pd.Series(column.astype(f"datetime64[{clock.unit}]"))
                if clock.tz is not None:
                    series = series.dt.tz_localize(clock.tz, ambiguous=np.zeros(len(series), dtype=bool),
                                                   nonexistent="shift_forward")
                if missing[j] is not None:
                    series[missing[j]] = pd.NaT
                frame[name] = series
                continue
            if missing[j] is not None:
                column = column.astype(object if column.dtype == object else np.float64, copy=True)
                column[missing[j]] = None if column.dtype == object else np.nan
            numeric = getattr(dtype, "numpy_dtype", getattr(dtype, "subtype", dtype))
            frame[name] = pd.Series(_whole_if(numeric, column)).astype(dtype)
        return pd.DataFrame(frame, columns=self.data.columns)

    def _arrow(self, decoded: list[np.ndarray], missing: list):
        import pyarrow as pa
        import pyarrow.compute as pc

        arrays = []
        for j, (field, column) in enumerate(zip(self._schema, decoded)):
            mask = missing[j]
            kind = field.type
            if pa.types.is_dictionary(kind):
                labels = self._codecs[self._features.index(j)].labels if j in self._features else None
                if labels is not None:
                    codes = _nearest_label(column, labels)
                    arrays.append(pa.DictionaryArray.from_arrays(
                        pa.array(codes, type=kind.index_type, mask=mask),
                        pa.array(labels, type=kind.value_type), ordered=kind.ordered))
                else:
                    arrays.append(pa.array(column, type=kind.value_type, mask=mask).dictionary_encode().cast(kind))
            elif pa.types.is_timestamp(kind) or pa.types.is_date(kind):
                clock = self._clock(j)
                if pa.types.is_date32(kind):
                    arrays.append(pa.array(column.astype(np.int32), type=kind, mask=mask))
                elif pa.types.is_date64(kind):
                    arrays.append(pa.array(column.astype(np.int64), type=kind, mask=mask))
                else:
                    wall = pa.array(column.astype(np.int64), type=pa.timestamp(kind.unit), mask=mask)
                    arrays.append(pc.assume_timezone(wall, clock.tz, ambiguous="earliest", nonexistent="latest")
                                  if kind.tz else wall)
            elif pa.types.is_decimal(kind):
                arrays.append(pc.cast(pa.array(np.round(column.astype(np.float64), kind.scale), mask=mask), kind,
                                      safe=False))
            elif column.dtype == object:
                arrays.append(pa.array(column, type=kind, mask=mask))
            else:
                numeric = np.dtype(kind.to_pandas_dtype())
                arrays.append(pa.array(_whole_if(numeric, column).astype(numeric), type=kind, mask=mask))
        return pa.Table.from_arrays(arrays, schema=self._schema)

    def _polars(self, decoded: list[np.ndarray], missing: list):
        """The rows as a polars frame: an Arrow table of the frame's own types,
        whose fields' metadata carry what Arrow does not say (an Enum's labels)."""
        import polars as pl

        return pl.from_arrow(self._arrow(decoded, missing))

    def _clock(self, j: int) -> _Clock | None:
        return self._codecs[self._features.index(j)].clock if j in self._features else None


CALENDAR_PARTS = ("year", "month", "day", "hour", "weekday", "isoweekday", "date")


def _calendar_part(times: np.ndarray, part: str) -> np.ndarray:
    """A calendar part of datetime64 values, as float64: the year, the month
    (1-12), the day of the month (1-31), the hour (0-23), the weekday
    (Monday 0), the ISO weekday (Monday 1) or the date (days since 1970-01-01)."""
    days = times.astype("datetime64[D]")
    if part == "date":
        return days.astype(np.int64).astype(np.float64)
    if part == "year":
        return times.astype("datetime64[Y]").astype(np.int64) + 1970.0
    if part == "month":
        return times.astype("datetime64[M]").astype(np.int64) % 12 + 1.0
    if part == "day":
        return (days - days.astype("datetime64[M]")).astype(np.int64) + 1.0
    if part == "hour":
        return (times - days).astype("timedelta64[h]").astype(np.int64).astype(np.float64)
    weekday = (days.astype(np.int64) + 3) % 7.0  # 1970-01-01 was a Thursday
    return weekday if part == "weekday" else weekday + 1.0


# Rows per block when columns are laid side by side into a row-major matrix:
# a block of every column stays in cache, where writing a whole column at a
# time touches a cache line per value (10^6 x 16: 0.12 s against 1.4 s).
FILL_BLOCK_ROWS = 8192


def _fill_by_row_blocks(out: np.ndarray, columns: list[np.ndarray], rows) -> None:
    """``out[:, k] = columns[k][rows]`` for every k, a block of rows at a time."""
    for start in range(0, len(out), FILL_BLOCK_ROWS):
        end = start + FILL_BLOCK_ROWS
        taken = slice(start, end) if isinstance(rows, slice) else rows[start:end]
        block = out[start:start + FILL_BLOCK_ROWS]
        for k, column in enumerate(columns):
            block[:, k] = column[taken]


# Rows the direction of most variance is estimated on, and power iterations.
SCORE_ROWS = 20_000
SCORE_ITERATIONS = 30


def _row_scores(values: np.ndarray, numeric: list[bool]) -> np.ndarray:
    """Every row's position along the direction in which the standardised
    numeric columns vary most (their first principal component); zeros when
    there are none. The direction's sign makes its largest weight positive."""
    columns = np.flatnonzero(numeric)
    if len(columns) == 0:
        return np.zeros(len(values))
    X = values[:, columns]
    sample = X[:: max(1, len(X) // SCORE_ROWS)]
    # Means and spreads of the present cells, written out: an empty table or
    # column has none, and no warning to give about it.
    count = np.maximum(np.count_nonzero(~np.isnan(sample), axis=0), 1)
    centre = np.nansum(sample, axis=0) / count
    scale = np.sqrt(np.nansum((sample - centre) ** 2, axis=0) / count)
    scale[~(scale > 0)] = 1.0
    Z = np.nan_to_num((sample - centre) / scale)
    covariance = Z.T @ Z
    direction = np.ones(len(columns)) / np.sqrt(len(columns))
    for _ in range(SCORE_ITERATIONS):
        moved = covariance @ direction
        norm = np.linalg.norm(moved)
        if norm == 0:
            break
        direction = moved / norm
    direction *= np.sign(direction[np.argmax(np.abs(direction))])
    return np.nan_to_num((X - centre) / scale) @ direction


def _nearest_label(column: np.ndarray, labels: np.ndarray) -> np.ndarray:
    """Positions in ``labels`` of decoded labels."""
    import pandas as pd

    return np.maximum(pd.Index(labels).get_indexer(column), 0)


def _drawn_in_partition(column: np.ndarray, present_rows: np.ndarray, partition_ids: np.ndarray,
                        missing_rows: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """For every missing row, the value of a present row of its partition
    drawn at random, or of any present row where its partition has none."""
    present_ids = partition_ids[present_rows]
    order = np.argsort(present_ids, kind="stable")
    sorted_ids = present_ids[order]
    wanted = partition_ids[missing_rows]
    first = np.searchsorted(sorted_ids, wanted, side="left")
    stock = np.searchsorted(sorted_ids, wanted, side="right") - first
    u = rng.random(len(missing_rows))
    local = first + np.floor(u * stock).astype(np.intp)
    anywhere = np.floor(u * len(present_rows)).astype(np.intp)
    chosen = np.where(stock > 0, present_rows[order[np.minimum(local, len(order) - 1)]], present_rows[anywhere])
    return column[chosen]


def _held_exactly(schema, values: np.ndarray) -> bool:
    """Whether float64 ``values`` hold every value of a table of this schema
    exactly: numbers only, whole numbers below 2**53 in size (2**53 + 1
    reads as 2**53)."""
    import pyarrow as pa

    for j, field in enumerate(schema):
        if pa.types.is_integer(field.type):
            if len(values) and np.abs(values[:, j]).max() >= 2.0 ** 53:
                return False
        elif not pa.types.is_floating(field.type):
            return False
    return True


def _as_objects_like(column: np.ndarray, real: np.ndarray) -> np.ndarray:
    """Synthetic numbers of an object column as whole Python numbers where the
    real column held integers, so that 3 comes back as 3 and not 3.0."""
    if column.dtype.kind != "f" or _object_kind(real) != "integer":
        return column
    return np.where(np.isnan(column), 0, np.rint(column)).astype(np.int64).astype(object)


def _whole_if(dtype, column: np.ndarray) -> np.ndarray:
    """``column`` rounded to whole numbers when it goes into an integer type,
    which would otherwise truncate it."""
    is_integer = isinstance(dtype, np.dtype) and dtype.kind in "iu"
    return np.rint(column) if is_integer and column.dtype.kind == "f" else column


def encode(data, kinds: Sequence[str] | None = None, **options) -> Encoded:
    """``data`` (NumPy array, pandas DataFrame or pyarrow Table; anything else is
    read as an array) encoded for the library. ``kinds`` gives every column's
    kind; without it they are inferred (``infer_kinds``) with the overrides
    ``categorical``, ``continuous``, ``integer``, ``datetime`` and
    ``identifier``. ``missing`` ("error", "drop" or "keep"), ``rounding``,
    ``random_state`` and ``datetime_format`` as ``Encoded`` takes them."""
    return Encoded(data, kinds, **options)

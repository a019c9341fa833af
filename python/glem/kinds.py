"""The kinds of a table's columns, inferred from their values, types and names.

Columns have one of five kinds (``KINDS``). Continuous, integer and
categorical columns are the features the library models; a datetime column is
modelled as a whole number of its own step (days, hours, seconds...) since its
first value; an identifier column (a key, a row number, a person's name, free
text) is no feature. Tables come in as NumPy arrays, pandas or polars frames
and pyarrow Tables; each column is first read as it is (``_RawColumn``). Only
NumPy is needed; pandas and pyarrow are imported when a table of theirs comes in.
"""

from __future__ import annotations

import os
import re
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, replace
from functools import cached_property
from typing import Any

import numpy as np

from .datetimes import (
    _Clock,
    ISO_TIME_TEXT,
    _NS_PER_TICK,
    _other_date_form,
    _read_as_times,
    _TIME_STEPS_NS,
    TIME_TEXT_PROBE_LABELS,
    year_first_date_form,
)

__all__ = ["FEATURE_KINDS", "KINDS", "infer_kinds"]

KINDS = ("continuous", "integer", "categorical", "datetime", "identifier")
CONTINUOUS, INTEGER, CATEGORICAL, DATETIME, IDENTIFIER = KINDS
# The kinds the library itself models; a datetime column reaches it as one of these.
FEATURE_KINDS = KINDS[:3]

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


def _unusable(names: list[str]) -> ValueError:
    return ValueError(f"glem cannot use these columns, which hold neither numbers, text, categories, booleans nor "
                      f"dates: {', '.join(names)}")


# --- Columns as read -------------------------------------------------------------


# From this many cells on, a table's columns are read, judged and coded each
# on a thread of its own: NumPy and Arrow let go of the interpreter lock while
# they work through a column, and a column's work depends on no other's.
PARALLEL_MIN_CELLS = 1 << 20


def each_in_parallel(function: Callable, items: Iterable, n_cells: int) -> list:
    """``[function(item) for item in items]``, on threads for a table of
    ``n_cells`` or more; the first item's error in order is the one raised."""
    items = list(items)
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    workers = min(len(items), cpus)
    if n_cells < PARALLEL_MIN_CELLS or workers < 2:
        return [function(item) for item in items]
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(function, items))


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
    time_pattern: str | None = None  # the strftime format labels are read by: the caller's, or year first
    comma: bool = False  # numbers read from text with a decimal comma (1,5), written back so
    # Of those, whether some cells keep trailing zeros (1,50), and whether
    # whole ones have a comma and a zero (5,0).
    padded: bool = False
    whole_point: bool = False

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
    _check_distinct_names(table.column_names)
    columns = each_in_parallel(lambda j: _arrow_column(table.schema.field(j), table.column(j)), range(table.num_columns),
                          table.num_rows * table.num_columns)
    unusable = [f"{field.name} ({field.type})" for field, column in zip(table.schema, columns) if column is None]
    if unusable:
        raise _unusable(unusable)
    return columns


def _arrow_column(field, column) -> _RawColumn | None:
    """One column of a pyarrow Table, or None when glem cannot use its type."""
    import pyarrow as pa
    import pyarrow.compute as pc

    name, kind = field.name, field.type
    if pa.types.is_dictionary(kind):
        categories = column.to_pandas()
        codes = categories.cat.codes.to_numpy()
        return _RawColumn(name, np.where(codes < 0, np.nan, codes.astype(np.float64)),
                          np.asarray(categories.cat.categories, dtype=object), declared=True)
    if pa.types.is_string(kind) or pa.types.is_large_string(kind):
        return _arrow_labels(name, column)
    if pa.types.is_boolean(kind):
        return _factorised(name, column.to_numpy(zero_copy_only=False), declared=True)
    if pa.types.is_integer(kind):
        missing = column.is_null().to_numpy(zero_copy_only=False)
        return _integers(name, column.fill_null(0).to_numpy(), missing)
    if pa.types.is_floating(kind):
        return _numbers(name, column.to_numpy(zero_copy_only=False))
    if pa.types.is_decimal(kind):
        return _numbers(name, column.cast(pa.float64()).to_numpy(zero_copy_only=False))
    if pa.types.is_timestamp(kind) or pa.types.is_date(kind):
        wall = pc.local_timestamp(column) if pa.types.is_timestamp(kind) and kind.tz else column
        unit = "D" if pa.types.is_date32(kind) else "ms" if pa.types.is_date64(kind) else kind.unit
        ticks = wall.cast(pa.int32() if pa.types.is_date32(kind) else pa.int64()).fill_null(0).to_numpy()
        ticks = ticks.astype(np.int64)
        missing = column.is_null().to_numpy(zero_copy_only=False)
        return _times(name, ticks, missing, unit, getattr(kind, "tz", None), kind)
    return None


def _arrow_labels(name, column) -> _RawColumn:
    """A text column as ``_factorised`` codes it (labels sorted, codes NaN
    where missing), from Arrow's dictionary of it: a Python string is made
    for each distinct label rather than for each row."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if isinstance(column, pa.Array):
        column = pa.chunked_array([column])
    # One dictionary for every chunk, so that the indices of all mean the same labels.
    encoded = pa.table([pc.dictionary_encode(column)], names=["labels"]).unify_dictionaries().column(0)
    labels = (encoded.chunk(0).dictionary if encoded.num_chunks else pa.array([], column.type)).to_numpy(
        zero_copy_only=False)
    order = np.argsort(labels, kind="stable")
    code_of = np.empty(len(labels) + 1, dtype=np.float64)
    code_of[order] = np.arange(len(labels))
    code_of[-1] = np.nan
    # A missing cell's index, -1, takes the NaN at the end of ``code_of``.
    codes = np.concatenate([code_of[chunk.indices.fill_null(-1).to_numpy(zero_copy_only=False)]
                            for chunk in encoded.chunks]) if encoded.num_chunks else np.zeros(0)
    return _RawColumn(name, codes, np.asarray(labels[order], dtype=object))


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
    ``datetime_format`` (31/01/2024 as "%d/%m/%Y") where all of theirs read
    so, and as numbers where they are numbers with a decimal comma."""
    read = {"pandas": _pandas_columns, "arrow": _arrow_columns, "polars": _polars_columns,
            "array": _array_columns}[_table_kind(data)]
    columns = [_with_year_first_dates_read(_with_decimal_commas_read(column)) for column in read(data)]
    if datetime_format is None:
        return columns
    return [replace(column, time_pattern=datetime_format)
            if column.labels is not None and not column.declared and column.time_pattern is None
            else column for column in columns]


def _with_year_first_dates_read(column: _RawColumn) -> _RawColumn:
    """A column of text labels that are dates written year first (2016/01/31), read by their format."""
    if column.labels is None or column.declared:
        return column
    pattern = year_first_date_form(column.labels)
    return column if pattern is None else replace(column, time_pattern=pattern)


# Text numbers: whole ones, and ones with a decimal comma, which may as well
# be whole numbers with their thousands set apart when three digits follow a
# single comma after a leading digit other than 0 (1,500).
WHOLE_NUMBER_TEXT = re.compile(r"[+-]?\d+")
DECIMAL_COMMA_TEXT = re.compile(r"[+-]?\d*,\d+")
GROUPED_THOUSANDS_TEXT = re.compile(r"[+-]?[1-9]\d{0,2}(,\d{3})+")


def decimal_comma_numbers(labels) -> np.ndarray | None:
    """Distinct text cells as the numbers they are, when all are whole
    numbers or numbers with a decimal comma and at least one comma cannot
    set thousands apart (1,5 or 0,511: a column of 1,500 and 2,250 alone
    could be either, and stays text); None otherwise. Spread-out labels,
    one with a comma among them, tell such a column before every one is
    looked at (text of whole numbers, 02947, has no comma to find)."""
    probe = labels[:: max(1, len(labels) // TIME_TEXT_PROBE_LABELS)]
    if not len(labels) or not all(isinstance(label, str) and _whole_or_decimal_comma(label) for label in probe) \
            or not any("," in label for label in probe):
        return None
    texts = [label.strip() if isinstance(label, str) else "" for label in labels]
    if not all(map(_whole_or_decimal_comma, texts)) or \
            not any(DECIMAL_COMMA_TEXT.fullmatch(text) and not GROUPED_THOUSANDS_TEXT.fullmatch(text)
                    for text in texts):
        return None
    return np.array([float(text.replace(",", ".")) for text in texts])


def _whole_or_decimal_comma(text: str) -> bool:
    text = text.strip()
    return bool(WHOLE_NUMBER_TEXT.fullmatch(text) or DECIMAL_COMMA_TEXT.fullmatch(text))


def _with_decimal_commas_read(column: _RawColumn) -> _RawColumn:
    """A column of text labels that are numbers with a decimal comma, as those numbers."""
    if column.labels is None or column.declared:
        return column
    numbers = decimal_comma_numbers(column.labels)
    if numbers is None:
        return column
    present = ~column.missing
    values = np.full(len(column.values), np.nan)
    values[present] = numbers[column.values[present].astype(np.intp)]
    fractions = [label.strip().partition(",")[2] for label in column.labels]
    return _RawColumn(column.name, values, comma=True,
                      padded=any(len(fraction) > 1 and fraction.endswith("0") for fraction in fractions),
                      whole_point="0" in fractions)


# --- Kinds ------------------------------------------------------------------------


# Values per block where a column is checked a block at a time: the
# temporaries stay in cache, and a check that fails stops at its first block.
CHECK_BLOCK_VALUES = 1 << 16


def all_blocks(check: Callable[[np.ndarray], bool], values: np.ndarray) -> bool:
    """Whether ``check`` holds of every block of ``values``."""
    return all(check(values[start:start + CHECK_BLOCK_VALUES]) for start in range(0, len(values), CHECK_BLOCK_VALUES))


def _all_whole(values: np.ndarray) -> bool:
    return all_blocks(lambda block: np.array_equal(block, np.rint(block)), values)


def present_values(column: _RawColumn) -> np.ndarray:
    """The column's present values; the column itself, not a copy, when none is missing."""
    return column.values[~column.missing] if column.missing.any() else column.values


def _kind_of_numbers(values: np.ndarray) -> str:
    """Integral with few distinct values: categorical; other integral: integer;
    the rest continuous. ``values`` are the present ones."""
    if not _all_whole(values):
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
    if not is_text and not _all_whole(present):
        return False
    name = str(column.name)
    # Counting a column's distinct numbers sorts it: only a name that calls for the count pays for it.
    if is_text:
        n_distinct = len(column.labels)
    elif KEY_NAME.search(name) or SERIAL_NAME.search(name):
        n_distinct = len(np.unique(present))
    if KEY_NAME.search(name) and n_distinct >= KEY_DISTINCT_SHARE * len(present):
        return True
    if not is_text:
        every_row = len(present) == len(column.values)
        if every_row and SERIAL_NAME.search(name) and n_distinct == len(present):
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
    present = present_values(column)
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
    n_cells = len(columns) * len(columns[0].values) if columns else 0
    kinds = each_in_parallel(lambda j: chosen.get(j) or _inferred_kind(columns[j]), range(len(columns)), n_cells)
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

"""Tables as the library fits them, and back: the columns of the kinds
``kinds`` infers, their missing cells, dates and times, identifiers and the
precision of numbers.

Every entry point of the user-facing layer reads its tables here, through
``glem.frontend``, so a column gets the same kind from the command line, the
one-call functions, scikit-learn and Dask. An identifier column is no
feature: subsets keep it as it was, synthetic rows get fresh values of the
same form. Only NumPy is needed; pandas and pyarrow are imported when a
table of theirs comes in.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace
from functools import cached_property
from typing import Any

import numpy as np

from .datetimes import _Clock, _NS_PER_TICK, offset_changes, offset_seconds, _read_as_times, _time_text, _ZONE_TEXT
from .kinds import (
    CHECK_BLOCK_VALUES,
    all_blocks,
    present_values,
    _as_table,
    CATEGORICAL,
    CATEGORY_PROBE_ROWS,
    _checked_kinds,
    CONTINUOUS,
    DATETIME,
    each_in_parallel,
    _from_steps,
    IDENTIFIER,
    INTEGER,
    _kind_of_numbers,
    _kinds,
    _object_kind,
    _raw_columns,
    _RawColumn,
    _table_kind,
    _times,
)

__all__ = [
    "MISSING_POLICIES",
    "Encoded",
    "MissingValuesError",
    "encode",
]

# What happens to rows with missing cells: refused with a count per column,
# left out, or kept (filled for the fit, their missingness modelled).
MISSING_POLICIES = ("error", "drop", "keep")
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


def _off_grid(values: np.ndarray, decimals: int, floor: float | None = None) -> np.ndarray:
    """Whether each value lies off the grid of ``decimals``. The tolerance is
    relative to the value, but no finer than to the column's largest magnitude
    up to 1 (``floor``, found from ``values`` unless given): arithmetic on the
    way in leaves the last bits of a value near 0 off, yet a column that lives
    around 1e-15 is not all zeros."""
    floor = _grid_floor(values) if floor is None else floor
    tolerance = GRID_TOLERANCE * np.maximum(np.abs(values), floor)
    return np.abs(_rounded(values, decimals) - values) > tolerance


def _grid_floor(values: np.ndarray) -> float:
    return min(1.0, max(float(np.max(values)), -float(np.min(values)))) if len(values) else 1.0


def _on_grid(values: np.ndarray, decimals: int) -> bool:
    """Whether all but ``1 - MOST_VALUES_SHARE`` of ``values`` lie on the grid
    of ``decimals``, counted a block at a time until too many are off."""
    allowed = (1.0 - MOST_VALUES_SHARE) * len(values)
    floor = _grid_floor(values)
    n_off = 0
    for start in range(0, len(values), CHECK_BLOCK_VALUES):
        block = values[start:start + CHECK_BLOCK_VALUES]
        # Values read from text to these decimals are on the grid exactly: no tolerance to work out.
        if not np.array_equal(_rounded(block, decimals), block):
            n_off += np.count_nonzero(_off_grid(block, decimals, floor))
        if n_off > allowed:
            return False
    return True


def _decimals(present: np.ndarray) -> int | None:
    """The decimals a column is recorded to: the fewest that hold most of its
    values (``MOST_VALUES_SHARE``), negative for whole numbers recorded in
    tens, hundreds...; None for more than ``MAX_DECIMALS``."""
    if len(present) == 0:
        return None
    probe = present[:: max(1, len(present) // CATEGORY_PROBE_ROWS)]
    decimals = next((d for d in range(MAX_DECIMALS + 1) if _on_grid(probe, d)), None)
    nonzero = probe[probe != 0]
    # Zeros lie on every grid: a column of mostly zeros is in tens only where its other values are.
    if decimals == 0 and nonzero.size:
        while decimals > -15 and _on_grid(nonzero, decimals - 1):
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


def joined_texts(parts: Sequence[np.ndarray], separator: str) -> np.ndarray:
    """Each row's texts of ``parts`` joined by ``separator`` (a missing cell, None, as nothing)."""
    def text(part):
        part = np.asarray(part, dtype=object)
        return np.where(np.equal(part, None), "", part).astype(np.dtypes.StringDType())

    joined = text(parts[0])
    for part in parts[1:]:
        joined = np.strings.add(np.strings.add(joined, separator), text(part))
    return joined


def nearest_positions(values: np.ndarray, sorted_values: np.ndarray) -> np.ndarray:
    """Position of the nearest of ``sorted_values`` to every value."""
    if len(sorted_values) == 1:
        return np.zeros(len(values), dtype=np.intp)
    right = np.clip(np.searchsorted(sorted_values, values), 1, len(sorted_values) - 1)
    left = right - 1
    return np.where(values - sorted_values[left] <= sorted_values[right] - values, left, right)


def _codec(column: _RawColumn, kind: str, rounding: bool) -> _Codec:
    present = present_values(column)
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
    if decimals is not None and not all_blocks(lambda block: np.array_equal(_rounded(block, decimals), block), present):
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

    def fresh(self, n: int, rng: np.random.Generator, issued: "_Issued | None" = None) -> np.ndarray:
        """``n`` fresh values; with ``issued``, also distinct from those it
        says were handed out before, which it then counts too."""
        if self.numeric:
            skip = 0 if issued is None else issued.count
            if issued is not None:
                issued.count += n
            return _after_largest(self.real, n, skip)
        if issued is not None and issued.taken is None:
            issued.taken = _TakenTexts(self.real)
        return self._forms.fresh(n, rng, None if issued is None else issued.taken)


@dataclass
class _Issued:
    """The fresh values of one identifier column handed out so far, in a draw
    decoded a block at a time: how many numbers, or which texts."""

    count: int = 0
    taken: "_TakenTexts | None" = None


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

    def fresh(self, n: int, rng: np.random.Generator, taken: "_TakenTexts | None" = None) -> np.ndarray:
        """``n`` fresh texts, none of them real or in ``taken`` (which then
        holds them too)."""
        values = self._drawn(n, rng, free=False)
        taken = _TakenTexts(self.real) if taken is None else taken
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


def _after_largest(real: np.ndarray, n: int, skip: int = 0) -> np.ndarray:
    """``n`` whole numbers after the largest of ``real`` and the ``skip``
    numbers next to it, in its type: an integer type counts exactly (float64
    steps 128 apart at 2**60), and one with no room left above counts down
    from the smallest."""
    if real.dtype.kind not in "iu":
        return np.max(real) + 1.0 + skip + np.arange(n, dtype=np.float64)
    limits = np.iinfo(real.dtype)
    largest, smallest = int(real.max()), int(real.min())
    if largest + skip + n <= limits.max:
        return np.arange(n, dtype=real.dtype) + real.dtype.type(largest + 1 + skip)
    if smallest - skip - n >= limits.min:
        return np.arange(n, dtype=real.dtype) + real.dtype.type(smallest - skip - n)
    raise ValueError(f"no room for {n:,} fresh whole numbers beside those of an identifier column")


def _with_decimal_commas(numbers: np.ndarray, decimals: int | None, padded: bool, whole_point: bool) -> np.ndarray:
    """Numbers as text with a decimal comma, as a column's cells had them:
    to ``decimals`` places (None: as short as they read back), their
    trailing zeros kept when ``padded``, whole ones with ",0" when
    ``whole_point``."""
    if decimals is None or not padded:
        precision = None if decimals is None else max(decimals, 0)
        text = [np.format_float_positional(number, unique=precision is None, precision=precision, trim="-")
                for number in np.asarray(numbers, dtype=np.float64)]
        if whole_point:
            text = [cell if "." in cell else cell + ".0" for cell in text]
    else:
        text = np.char.mod(f"%.{max(decimals, 0)}f", np.asarray(numbers, dtype=np.float64))
    return np.char.replace(np.asarray(text, dtype=str), ".", ",").astype(object)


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


def real_identifiers(data) -> list[_Identifier]:
    """Every column of ``data`` as an identifier column of one part of a
    table that draws its fresh values together with the other parts
    (``fresh_identifiers``): what fresh values must differ from, a text
    column's distinct labels or a number column's smallest and largest value
    in its type (fresh numbers come after the largest, or before the
    smallest)."""
    parts = []
    for column in _raw_columns(_as_table(data)):
        part = _identifier(column, slice(0, 0))
        if part.numeric and len(part.real):
            part = replace(part, real=part.real[[np.argmin(part.real), np.argmax(part.real)]])
        parts.append(part)
    return parts


def fresh_identifiers(parts: Sequence[_Identifier], n: int, rng: np.random.Generator) -> np.ndarray:
    """``n`` fresh values of one identifier column whose table came in
    ``parts`` (``real_identifiers`` of each): distinct from one another and
    from the real values of every part, of their form."""
    real = np.concatenate([part.real for part in parts])
    numeric = parts[0].numeric
    return _Identifier(real if numeric else np.unique(real), numeric, 0.0).fresh(n, rng)


# --- Encoding ---------------------------------------------------------------------

_ANOTHER_KIND = "give it another kind (categorical, integer, continuous) to model it"


class Encoded:
    """A table as the library fits it, with what it takes to give results back
    in the table's own kind.

    ``values`` is a column-major float64 matrix (read-only once a fit of the
    whole table lends it to the library) with a column per feature (the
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
        self._codecs = each_in_parallel(lambda j: _codec(columns[j], self.kinds[j], rounding), self._features,
                                        n_rows * len(self._features))
        # Numbers read from text with a decimal comma, and how they are written back.
        self._commas = {j: (self._codecs[self._features.index(j)].decimals if j in self._features else None,
                            column.padded, column.whole_point) for j, column in enumerate(columns) if column.comma}
        # Fresh identifiers must equal no value of the table's, dropped rows' included.
        self._identifiers = {j: _identifier(columns[j], rows) for j, kind in enumerate(self.kinds)
                             if kind == IDENTIFIER}
        # The text of every column of labels (identifiers' included), for
        # columns that join others' texts; and those joins, kept in decode.
        self._texts = {j: (column.labels, column.values[rows]) for j, column in enumerate(columns)
                       if column.labels is not None and column.clock is None
                       and all(isinstance(label, str) for label in column.labels)}
        self._joins: dict[int, tuple[list[int], str]] = {}
        # Told column by column: a reduction down the columns of the row-major
        # mask reads it strided (0.13 s at 5*10^6 x 10).
        self._with_missing = np.array([k for k, j in enumerate(self._features) if columns[j].missing[rows].any()],
                                      dtype=np.intp)
        self.missing = mask[rows][:, [self._features[k] for k in self._with_missing]] \
            if len(self._with_missing) else None
        n_used = n_rows if self.rows is None else len(self.rows)
        # Column-major: the library reads such a matrix in place (see hold_once),
        # so a large table need not be copied for the fit.
        self.values = np.empty((n_used, len(self._features) + len(self._with_missing)), dtype=np.float64,
                               order="F")
        if self._table == "array" and self.data.dtype.kind in "iuf" and self.rows is None \
                and len(self._features) == self.data.shape[1]:
            # An array of numbers, every column a feature and every row used: its values as they are.
            np.copyto(self.values[:, :len(self._features)], self.data)
        else:
            _fill_matrix(self.values, self._ordered_labels([columns[j].values for j in self._features], rows),
                                rows)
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

    def _ordered_labels(self, features: list[np.ndarray], rows) -> list[np.ndarray]:
        """``features`` (the feature columns, all rows) with every column of
        three or more labels recoded so that its codes run in the order of
        the mean of its rows' scores (``_row_scores``, over the ``rows``
        used) rather than of the labels' spelling. The model reads codes as
        a scale: codes in alphabetical order (April, August, December...)
        invent a trend and hide the real one, while codes in the order of
        what the rest of a row says come out the same however the labels
        are named."""
        labelled = [k for k, codec in enumerate(self._codecs) if codec.labels is not None and len(codec.labels) > 2]
        if not labelled:
            return features
        scores = _row_scores([column for column, codec in zip(features, self._codecs) if codec.labels is None], rows,
                             len(self.values))
        features = list(features)
        for k in labelled:
            n_labels = len(self._codecs[k].labels)
            # Codes as positions, a missing cell's one past the labels'.
            codes = np.where(np.isnan(features[k]), n_labels, features[k]).astype(np.intp)
            used = codes[rows]
            counts = np.bincount(used, minlength=n_labels + 1)[:n_labels]
            means = np.bincount(used, scores, minlength=n_labels + 1)[:n_labels] / np.maximum(counts, 1)
            # Ties (no numbers to score by) go by frequency, then by spelling.
            order = np.lexsort((np.arange(n_labels), -counts, means))
            new_code = np.empty(n_labels + 1, dtype=np.float64)
            new_code[order] = np.arange(n_labels)
            new_code[-1] = np.nan
            features[k] = new_code[codes]
            self._codecs[k] = replace(self._codecs[k], labels=self._codecs[k].labels[order])
        return features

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

    def calendar_part(self, k: int, part: str, steps: np.ndarray, zone: str | None = None) -> np.ndarray:
        """The ``part`` (one of ``CALENDAR_PARTS``) of the wall-clock dates of
        steps ``steps`` of feature column ``k``, a column of dates, on its own
        clock or on that of the time ``zone`` (an IANA name: times stored in
        UTC, their parts written on the local clock)."""
        return calendar_part_of(self.wall_times(k, steps, zone), part)

    def wall_times(self, k: int, steps: np.ndarray, zone: str | None = None) -> np.ndarray:
        """Steps ``steps`` of feature column ``k``, a column of dates, as
        datetime64 on its own clock or on that of the time ``zone``."""
        clock = self._codecs[k].clock
        times = np.asarray(clock.ticks(steps), dtype=f"datetime64[{clock.unit}]")
        return times if zone is None else wall_clock_in(times, clock.tz, zone)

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

    def text_columns(self) -> list:
        """The names of the columns of labels, identifiers' included, in table order."""
        return [self.columns[j] for j in self._texts]

    def texts(self, name, rows=slice(None)) -> np.ndarray:
        """A column of labels' text at ``rows`` of those used, None where missing."""
        labels, codes = self._texts[self.columns.index(name)]
        codes = codes[rows]
        text = labels[np.nan_to_num(codes).astype(np.intp)].astype(object)
        text[np.isnan(codes)] = None
        return text

    def join(self, column, parts: Sequence, separator: str) -> None:
        """Decodes column ``column`` (its text) as its ``parts``' decoded texts
        joined by ``separator``: missing where a part is."""
        self._joins[self.columns.index(column)] = ([self.columns.index(part) for part in parts], separator)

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

    def snapped(self, values: np.ndarray, copy: bool = True) -> np.ndarray:
        """Synthetic rows with every number column rounded to its precision;
        without ``copy``, rows that are already float64 are rounded in place
        (a caller that owns them spares a copy of every synthetic row)."""
        values = (np.array if copy else np.asarray)(values, dtype=np.float64).reshape(-1, self.values.shape[1])
        for k, codec in enumerate(self._codecs):
            values[:, k] = codec.snapped(values[:, k])
        return values

    def decode(self, values, fresh: dict | None = None) -> Any:
        """Rows of codes (synthetic rows from a model fitted on ``values``) as a
        table of the input's kind: an array of its dtype, or a DataFrame or Table
        with its column names and types, labels restored, integer columns whole
        and within their observed range, dates in their own step and time zone,
        cells missing where the rows say so, identifiers fresh: drawn here, or
        ``fresh[j]`` (a value per row) for identifier column ``j`` when the
        table is one part of several that must not share fresh values."""
        values = np.asarray(values, dtype=np.float64).reshape(-1, self.values.shape[1])
        n = len(values)
        decoded: list = [None] * len(self.columns)
        missing: list = [None] * len(self.columns)
        for k, (j, codec) in enumerate(zip(self._features, self._codecs)):
            decoded[j] = codec.decode(values[:, k])
        for k, j in enumerate(self._with_missing):
            missing[self._features[j]] = values[:, len(self._features) + k] >= 0.5
        for j, identifier in self._identifiers.items():
            decoded[j] = identifier.fresh(n, self._rng) if fresh is None else np.asarray(fresh[j])
            if identifier.missing_rate:
                missing[j] = self._rng.random(n) < identifier.missing_rate
        for j, form in self._commas.items():
            decoded[j] = _with_decimal_commas(decoded[j], *form)
        for j, (parts, separator) in self._joins.items():
            decoded[j] = joined_texts([decoded[p] for p in parts], separator).astype(object)
            lost = [missing[p] for p in parts if missing[p] is not None]
            missing[j] = np.logical_or.reduce(lost) if lost else None
        return {"pandas": self._pandas, "arrow": self._arrow, "polars": self._polars,
                "array": self._array}[self._table](decoded, missing)

    def hold_once(self) -> None:
        """Holds the table once where nothing writes to ``values`` later (no
        missing cells): ``values`` turns column-major and read-only, the form
        the library reads in place instead of copying, and every float64
        column of an Arrow table that ``values`` holds bit for bit becomes a
        view of it. The rows given back stay the same."""
        if self.missing is not None:
            return
        self.values = np.asfortranarray(self.values)
        self.values.flags.writeable = False
        if self._table != "arrow" or self.data is None or self.rows is not None:
            return
        import pyarrow as pa

        columns = list(self.data.columns)
        for k, j in enumerate(self._features):
            column = columns[j]
            if column.type != pa.float64() or column.null_count:
                continue
            shared = self.values[:, k]
            if np.array_equal(column.to_numpy().view(np.uint64), shared.view(np.uint64)):
                columns[j] = pa.chunked_array([pa.array(shared)])
        self.data = pa.table(columns, schema=self.data.schema)

    def block_decoder(self) -> Callable[[np.ndarray], Any]:
        """``decode`` for the blocks of one draw, in order: each block's fresh
        identifiers are distinct from those of the blocks before it too."""
        issued: dict[int, _Issued] = {}

        def decode(values):
            n = len(values)
            return self.decode(values, {j: identifier.fresh(n, self._rng, issued.setdefault(j, _Issued()))
                                        for j, identifier in self._identifiers.items()})

        return decode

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
        _fill_matrix(out, [column.astype(dtype) if times else _whole_if(dtype, column) for column in decoded],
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
            if isinstance(dtype, pd.CategoricalDtype):
                categories = _with_new_labels(np.asarray(dtype.categories, dtype=object), column, missing[j])
                dtype = pd.CategoricalDtype(pd.Index(categories, dtype=dtype.categories.dtype), dtype.ordered)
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
                    labels = _with_new_labels(labels, column, mask)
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


def wall_clock_in(times: np.ndarray, tz: str | None, zone: str) -> np.ndarray:
    """Wall-clock ``times`` of time zone ``tz`` (UTC where None) as the clock
    of ``zone`` shows the same instants."""
    import zoneinfo

    import pandas as pd

    try:
        zoneinfo.ZoneInfo(zone)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError):
        raise ValueError(f"no time zone is named {zone!r}") from None
    instants = pd.DatetimeIndex(times.astype("datetime64[ns]"))
    instants = instants.tz_localize(tz or "UTC", ambiguous=np.zeros(len(times), dtype=bool), nonexistent="shift_forward")
    return instants.tz_convert(zone).tz_localize(None).to_numpy()


def calendar_part_of(times: np.ndarray, part: str) -> np.ndarray:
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


def _fill_matrix(out: np.ndarray, columns: list[np.ndarray], rows) -> None:
    """``out[:, k] = columns[k][rows]`` for every k: a column-major ``out``
    a column at a time on threads, a row-major one a block of rows at a time.
    The first writes to a new matrix fault its pages in, which threads do
    side by side (5*10^6 x 10: 0.09 s on 4 threads against 0.26-0.47 s a
    column at a time, and 0.47-0.91 s by blocks of rows)."""
    if out.flags.f_contiguous:
        def fill(k: int) -> None:
            out[:, k] = columns[k][rows]

        each_in_parallel(fill, range(len(columns)), out.size)
        return
    for start in range(0, len(out), FILL_BLOCK_ROWS):
        end = start + FILL_BLOCK_ROWS
        taken = slice(start, end) if isinstance(rows, slice) else rows[start:end]
        block = out[start:start + FILL_BLOCK_ROWS]
        for k, column in enumerate(columns):
            block[:, k] = column[taken]


# Rows the direction of most variance is estimated on, and power iterations.
SCORE_ROWS = 20_000
SCORE_ITERATIONS = 30


def _row_scores(numeric: list[np.ndarray], rows, n_rows: int) -> np.ndarray:
    """Every used row's (``rows`` of the columns, ``n_rows`` of them) position along the
    direction in which the standardised ``numeric`` columns vary most (their
    first principal component); zeros when there are none. The direction's
    sign makes its largest weight positive."""
    if not numeric:
        return np.zeros(n_rows)
    used = [column[rows] for column in numeric]
    step = max(1, n_rows // SCORE_ROWS)
    sample = np.column_stack([column[::step] for column in used])
    # Means and spreads of the present cells, written out: an empty table or
    # column has none, and no warning to give about it.
    count = np.maximum(np.count_nonzero(~np.isnan(sample), axis=0), 1)
    centre = np.nansum(sample, axis=0) / count
    scale = np.sqrt(np.nansum((sample - centre) ** 2, axis=0) / count)
    scale[~(scale > 0)] = 1.0
    Z = np.nan_to_num((sample - centre) / scale)
    covariance = Z.T @ Z
    direction = np.ones(len(used)) / np.sqrt(len(used))
    for _ in range(SCORE_ITERATIONS):
        moved = covariance @ direction
        norm = np.linalg.norm(moved)
        if norm == 0:
            break
        direction = moved / norm
    direction *= np.sign(direction[np.argmax(np.abs(direction))])
    # A block of rows at a time, so that no copy of the whole matrix is made.
    scores = np.empty(n_rows)
    for start in range(0, n_rows, FILL_BLOCK_ROWS):
        block = np.column_stack([column[start:start + FILL_BLOCK_ROWS] for column in used])
        scores[start:start + FILL_BLOCK_ROWS] = np.nan_to_num((block - centre) / scale, copy=False) @ direction
    return scores


def _with_new_labels(labels: np.ndarray, column: np.ndarray, missing: np.ndarray | None) -> np.ndarray:
    """``labels``, then the present values of a decoded column that are none
    of them (texts a relation joined from fresh identifiers), in the order
    they first come: a category or dictionary column loses no value written."""
    import pandas as pd

    present = column if missing is None else column[~missing]
    unknown = present[pd.Index(labels).get_indexer(present) < 0]
    return np.concatenate([labels, pd.unique(unknown)]) if len(unknown) else labels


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

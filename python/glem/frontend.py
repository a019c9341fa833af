"""What every user-facing entry point of glem shares: its defaults, the kinds of
the columns, and the one-call functions ``glem.reduce``, ``glem.expand`` and
``glem.augment``.

The command line, the scikit-learn resamplers, Dask and the demo all take their
defaults from here, so a user meets the same settings wherever they start: a
subset that keeps the distribution (``REDUCE_METHOD``), synthetic rows from the
best-measured sampler (``STRATEGY``), budgets shared by partition size, and tree
settings that give small tables several partitions.

Columns have one of three kinds (``KINDS``): continuous, integer or categorical.
``infer_kinds`` reads them from a table's types and values, ``encode`` turns a
table (NumPy array, pandas DataFrame or pyarrow Table) into the float64 matrix
the library fits, with text, categories and booleans as codes, and
``Encoded.decode`` turns synthetic rows back into a table of the input's kind,
names and types. Only NumPy is needed; pandas and pyarrow are imported when a
table of theirs comes in.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from ._glem_cpp import GLEM, GLEMConfig

__all__ = [
    "COVERAGE_METHOD",
    "KINDS",
    "PURPOSES",
    "REDUCE_METHOD",
    "STRATEGY",
    "VARIANCE_WEIGHTED",
    "Encoded",
    "augment",
    "config",
    "draw",
    "encode",
    "expand",
    "fit_model",
    "infer_kinds",
    "reduce",
    "repeated_row_share",
    "select_rows",
    "synthetic_values",
    "tree_shape",
]

# Reduction method that keeps the rows' distribution: what a subset standing in
# for the data needs. COVERAGE_METHOD keeps the extremes instead.
REDUCE_METHOD = "kernel_herding"
COVERAGE_METHOD = "centroid_fps"
# Farthest-point methods pick across partitions: a seed in each, then the row
# farthest from every pick wherever it lies. Per-partition budgets leave the
# extremes of sparse partitions uncovered: on six of bench/compare.py's tables
# at 1% and 10%, up to 18 times the covering radius of fpsample's whole-table
# farthest points, against 0.88 to 1.16 times with covering picks.
COVERING_METHODS = frozenset({"centroid_fps", "medoid_fps"})
# Covering picks cost in proportion to rows x picks (on two cores, bench/compare.py's
# 16-column mixture: 0.4 s for 80,000 rows to 10%, 3.3 s for 800,000 rows to 1%,
# where per-partition budgets take 0.014 s and 0.13 s).
# Above this many, the farthest-point methods keep per-partition budgets.
COVERING_MAX_ROW_PICKS = 8e9
# Generative model of each partition, the best on bench/compare.py's data sets.
STRATEGY = "copula"
# Budgets in proportion to partition size, so subsets and synthetic rows follow
# the data's density rather than its spread.
VARIANCE_WEIGHTED = False

KINDS = ("continuous", "integer", "categorical")
CONTINUOUS, INTEGER, CATEGORICAL = KINDS

# An integral column of numbers with at most this many distinct values reads as
# categories (a grade, a flag, a number of cylinders); with more, as counts.
MAX_CATEGORIES = 10
# Rows sampled first to tell a many-valued column without sorting all of it.
CATEGORY_PROBE_ROWS = 10_000

# Tree settings of the user-facing layer. Every partition holds at least
# LEAF_ROWS_PER_COLUMN rows per column, so that its own marginals and
# correlations rest on enough rows, unless that leaves a table fewer than
# MIN_PARTITIONS partitions: a small table then gets smaller partitions of at
# least MIN_LEAF_ROWS rows rather than a single one, which would stratify nothing.
LEAF_ROWS_PER_COLUMN = 25
# A model that draws synthetic rows gets finer partitions: each draws from its
# own marginals and correlations, so smaller ones follow the data's shape more
# closely, and ten rows per column still estimate them (two-sample AUC on
# bench/compare.py's 16-column mixture 0.61 -> 0.54 against 25).
EXPANSION_LEAF_ROWS_PER_COLUMN = 10
MIN_PARTITIONS = 8
MIN_LEAF_ROWS = 15
MAX_PARTITIONS = 1500
# Larger draws (2, 4, ... times the rows asked) searched for rows to replace
# synthetic rows that equal a training row.
COPY_REDRAW_ROUNDS = 4
# A table at least this share of whose rows equal another of its rows makes
# synthetic rows that copy training rows as often (bench/compare.py's
# survey-like table: two in three held-out rows equal a training row).
REPEATED_ROWS_KEPT = 0.5
# What a model is fitted for: choosing rows of the table, or drawing new ones.
PURPOSES = ("reduce", "expand")
TREE_SHAPE_SETTINGS = frozenset({"auto_tune", "n_partitions", "min_samples_leaf"})


# --- Settings ------------------------------------------------------------------


def tree_shape(n_rows: int, n_columns: int, *, purpose: str = "reduce", min_partitions: int = MIN_PARTITIONS,
               min_leaf_rows: int = MIN_LEAF_ROWS, leaf_rows_per_column: int | None = None) -> dict[str, Any]:
    """The user-facing tree settings for a table of this shape and a model
    fitted for ``purpose`` (one of ``PURPOSES``); the rule's constants are
    parameters so that bench/small_tables.py can try others."""
    if purpose not in PURPOSES:
        raise ValueError(f"purpose must be one of {', '.join(PURPOSES)}, got {purpose!r}")
    if leaf_rows_per_column is None:
        leaf_rows_per_column = EXPANSION_LEAF_ROWS_PER_COLUMN if purpose == "expand" else LEAF_ROWS_PER_COLUMN
    leaf_rows = max(min_leaf_rows, min(leaf_rows_per_column * n_columns, n_rows // (2 * min_partitions)))
    partitions = max(min_partitions, min(MAX_PARTITIONS, n_rows // leaf_rows))
    return {"auto_tune": False, "min_samples_leaf": leaf_rows, "n_partitions": partitions}


def config(n_rows: int, n_columns: int, *, purpose: str = "reduce", **settings) -> GLEMConfig:
    """The model settings of the user-facing layer for a table of ``n_rows`` x
    ``n_columns`` and a model fitted for ``purpose`` ("reduce" or "expand"),
    overridden by ``settings`` (names of ``glem.GLEMConfig``).
    A caller who sets any of the tree's shape (``auto_tune``, ``n_partitions``,
    ``min_samples_leaf``) sets all of it: the others keep the library's defaults."""
    shape = {} if TREE_SHAPE_SETTINGS & settings.keys() else tree_shape(n_rows, n_columns, purpose=purpose)
    return GLEMConfig(**{"generation_strategy": STRATEGY, **shape, **settings})


# --- Columns -------------------------------------------------------------------


def _table_kind(data) -> str:
    """"pandas", "arrow" or "array" for the tables this module reads."""
    module = type(data).__module__.split(".")[0]
    if module == "pandas" and hasattr(data, "columns"):
        return "pandas"
    if module == "pyarrow" and hasattr(data, "schema"):
        return "arrow"
    return "array"


@dataclass(frozen=True)
class _RawColumn:
    """One column as read from the table: its name and values, and what its
    type alone says about its kind."""

    name: Any
    values: np.ndarray  # numbers as float64, or the labels' codes for a labelled column
    labels: np.ndarray | None  # a labelled column's labels, in code order; None for numbers
    typed_kind: str | None  # the kind its type decides; None when its values decide


def _missing_error(name, count: int) -> ValueError:
    return ValueError(f"column {name!r} has {count:,} missing value{'' if count == 1 else 's'}")


def _factorised(name, values) -> tuple[np.ndarray, np.ndarray]:
    """Codes 0..k-1 and the k labels of a column of labels, sorted when they sort."""
    import pandas as pd

    try:
        codes, labels = pd.factorize(values, sort=True)
    except TypeError:  # labels of several types, e.g. numbers among text
        codes, labels = pd.factorize(values, sort=False)
    if (codes < 0).any():
        raise _missing_error(name, int((codes < 0).sum()))
    return codes.astype(np.float64), np.asarray(labels, dtype=object)


def _numbers(name, values) -> np.ndarray:
    numbers = np.asarray(values, dtype=np.float64)
    missing = int(np.count_nonzero(~np.isfinite(numbers)))
    if missing:
        raise _missing_error(name, missing)
    return numbers


def _unusable(names: list[str]) -> ValueError:
    return ValueError(f"glem cannot use these columns, which hold neither numbers, text, categories nor "
                      f"booleans: {', '.join(names)}")


def _pandas_columns(frame) -> list[_RawColumn]:
    import pandas as pd
    from pandas.api import types

    columns, unusable = [], []
    for name in frame.columns:
        series = frame[name]
        dtype = series.dtype
        if isinstance(dtype, pd.SparseDtype):
            series = series.sparse.to_dense()
            dtype = series.dtype
        if isinstance(dtype, pd.CategoricalDtype):
            codes = series.cat.codes.to_numpy()
            if (codes < 0).any():
                raise _missing_error(name, int((codes < 0).sum()))
            columns.append(_RawColumn(name, codes.astype(np.float64), np.asarray(dtype.categories, dtype=object),
                                      CATEGORICAL))
        elif types.is_bool_dtype(dtype) or types.is_object_dtype(dtype) or types.is_string_dtype(dtype):
            columns.append(_RawColumn(name, *_factorised(name, series), CATEGORICAL))
        elif types.is_integer_dtype(dtype):
            if series.isna().any():
                raise _missing_error(name, int(series.isna().sum()))
            columns.append(_RawColumn(name, series.to_numpy(np.float64), None, INTEGER))
        elif types.is_float_dtype(dtype):
            columns.append(_RawColumn(name, _numbers(name, series.to_numpy(np.float64, na_value=np.nan)), None, None))
        else:
            unusable.append(f"{name} ({dtype})")
    if unusable:
        raise _unusable(unusable)
    return columns


def _arrow_columns(table) -> list[_RawColumn]:
    import pyarrow as pa

    columns, unusable = [], []
    for field, column in zip(table.schema, table.columns):
        name, kind = field.name, field.type
        if column.null_count:
            raise _missing_error(name, column.null_count)
        if pa.types.is_dictionary(kind) or pa.types.is_string(kind) or pa.types.is_large_string(kind) \
                or pa.types.is_boolean(kind):
            columns.append(_RawColumn(name, *_factorised(name, column.to_numpy()), CATEGORICAL))
        elif pa.types.is_integer(kind) or pa.types.is_floating(kind):
            columns.append(_RawColumn(name, _numbers(name, column.to_numpy()), None, None))
        else:
            unusable.append(f"{name} ({kind})")
    if unusable:
        raise _unusable(unusable)
    return columns


def _array_columns(array: np.ndarray) -> list[_RawColumn]:
    if array.ndim != 2:
        raise ValueError(f"expected a table of rows and columns, got an array of {array.ndim} dimension(s)")
    if array.dtype.kind in "iuf":
        return [_RawColumn(j, _numbers(j, array[:, j]), None, None) for j in range(array.shape[1])]
    if array.dtype.kind in "bOUS":
        return [_RawColumn(j, *_factorised(j, array[:, j]), CATEGORICAL) for j in range(array.shape[1])]
    raise ValueError(f"glem cannot use an array of {array.dtype} values")


def _as_table(data):
    """``data`` itself when it is a table of this module's kinds, else as a NumPy array."""
    return data if _table_kind(data) != "array" or isinstance(data, np.ndarray) else np.asarray(data)


def _raw_columns(data) -> list[_RawColumn]:
    read = {"pandas": _pandas_columns, "arrow": _arrow_columns, "array": _array_columns}[_table_kind(data)]
    return read(data)


def _kind_of_numbers(values: np.ndarray) -> str:
    """Integral with few distinct values: categorical; other integral: integer;
    the rest continuous."""
    if not np.array_equal(values, np.rint(values)):
        return CONTINUOUS
    probe = values[:: max(1, len(values) // CATEGORY_PROBE_ROWS)]
    if len(np.unique(probe)) > MAX_CATEGORIES or len(np.unique(values)) > MAX_CATEGORIES:
        return INTEGER
    return CATEGORICAL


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


def _kinds(columns: list[_RawColumn], categorical=(), continuous=(), integer=()) -> list[str]:
    chosen = _overridden(columns, {CATEGORICAL: categorical, CONTINUOUS: continuous, INTEGER: integer})
    kinds = [chosen.get(j, column.typed_kind or _kind_of_numbers(column.values)) for j, column in enumerate(columns)]
    _check_labelled_columns(columns, kinds)
    return kinds


def _check_labelled_columns(columns: list[_RawColumn], kinds: Sequence[str]) -> None:
    for column, kind in zip(columns, kinds):
        if column.labels is not None and kind != CATEGORICAL:
            raise ValueError(f"column {column.name!r} holds labels, not numbers: it can only be categorical")


def infer_kinds(data, categorical=(), continuous=(), integer=()) -> list[str]:
    """The kind of every column of ``data`` (a NumPy array, pandas DataFrame or
    pyarrow Table), one of ``KINDS``.

    Types decide where they say enough: text, categories and booleans are
    categorical, and pandas integer columns are integer. Other numbers (floats,
    and every number of an array or of a file read by pyarrow) go by their
    values: an integral column with at most ``MAX_CATEGORIES`` distinct values is
    categorical, any other integral column integer, the rest continuous. The
    overrides, columns named by name or position, win; a column of labels can
    only be categorical.
    """
    return _kinds(_raw_columns(_as_table(data)), categorical, continuous, integer)


# --- Encoding and decoding -----------------------------------------------------


@dataclass(frozen=True)
class _Codec:
    """How the codes of one column turn back into its values."""

    kind: str
    labels: np.ndarray | None
    observed: np.ndarray  # distinct values of a numeric categorical column; [min, max] otherwise

    def decode(self, values: np.ndarray) -> np.ndarray:
        if self.labels is not None:
            return self.labels[_nearest(values, np.arange(len(self.labels), dtype=np.float64))]
        if self.kind == CATEGORICAL:
            return self.observed[_nearest(values, self.observed)]
        if self.kind == INTEGER:
            return np.clip(np.rint(values), self.observed[0], self.observed[-1])
        return values


def _nearest(values: np.ndarray, sorted_values: np.ndarray) -> np.ndarray:
    """Position of the nearest of ``sorted_values`` to every value."""
    right = np.clip(np.searchsorted(sorted_values, values), 1, len(sorted_values) - 1) if len(sorted_values) > 1 \
        else np.zeros(len(values), dtype=np.intp)
    if len(sorted_values) == 1:
        return right
    left = right - 1
    return np.where(values - sorted_values[left] <= sorted_values[right] - values, left, right)


def _codec(column: _RawColumn, kind: str) -> _Codec:
    if column.labels is None and kind == CATEGORICAL:
        observed = np.unique(column.values)
    else:
        observed = np.array([column.values.min(), column.values.max()]) if len(column.values) else np.zeros(2)
    return _Codec(kind, column.labels, observed)


class Encoded:
    """A table as the library fits it, with what it takes to give results back
    in the table's own kind.

    ``values`` is a C-contiguous float64 matrix, one column per column of the
    table, labelled columns as codes 0..k-1; ``kinds`` the kind of every column;
    ``columns`` their names (positions for an array).
    """

    def __init__(self, data, kinds: Sequence[str] | None = None, categorical=(), continuous=(), integer=()):
        self.data = _as_table(data)
        columns = _raw_columns(self.data)
        if kinds is None:
            kinds = _kinds(columns, categorical, continuous, integer)
        else:
            kinds = _checked_kinds(kinds, len(columns))
            _check_labelled_columns(columns, kinds)
        self.kinds: list[str] = list(kinds)
        self.columns: list = [column.name for column in columns]
        n_rows = len(columns[0].values) if columns else 0
        self.values = np.empty((n_rows, len(columns)), dtype=np.float64)
        for j, column in enumerate(columns):
            self.values[:, j] = column.values
        self._codecs = [_codec(column, kind) for column, kind in zip(columns, self.kinds)]
        self._table = _table_kind(self.data)
        self._schema = self.data.schema if self._table == "arrow" else None
        if self._table == "arrow" and _held_exactly(self._schema, self.values):
            # Every value of a table of numbers lives on exactly in ``values``:
            # its rows are rebuilt from there, and the table, as large again
            # as the matrix, is let go.
            self.data = None

    def decode(self, values) -> Any:
        """Rows of codes (synthetic rows from a model fitted on ``values``) as a
        table of the input's kind: an array of its dtype, or a DataFrame or Table
        with its column names and types, labels restored, integer columns whole
        and within their observed range."""
        values = np.asarray(values, dtype=np.float64).reshape(-1, len(self._codecs))
        decoded = [codec.decode(values[:, j]) for j, codec in enumerate(self._codecs)]
        return {"pandas": self._pandas, "arrow": self._arrow, "array": self._array}[self._table](decoded)

    def take(self, indices=None) -> Any:
        """The input's own rows at ``indices`` (default: all of them), whole and
        unchanged (a DataFrame keeps its index labels)."""
        if indices is None:
            return self._arrow_rows(slice(None)) if self._table == "arrow" else self.data
        indices = np.asarray(indices, dtype=np.intp)
        if self._table == "pandas":
            return self.data.iloc[indices]
        if self._table == "arrow":
            return self._arrow_rows(indices)
        return self.data[indices]

    def append(self, values) -> Any:
        """The input's rows followed by ``values`` decoded: an augmented table."""
        synthetic = self.decode(values)
        if self._table == "pandas":
            import pandas as pd

            return pd.concat([self.data, synthetic], ignore_index=True)
        if self._table == "arrow":
            import pyarrow as pa

            return pa.concat_tables([self.take(), synthetic])
        return np.concatenate([self.data, synthetic])

    def _arrow_rows(self, indices):
        """Rows of the Arrow table read, from the table or, once it is let go,
        rebuilt from ``values``."""
        if self.data is not None:
            return self.data if isinstance(indices, slice) else self.data.take(indices)
        return self._arrow(list(self.values[indices].T))

    def _array(self, decoded: list[np.ndarray]) -> np.ndarray:
        out = np.empty((len(decoded[0]), len(decoded)), dtype=self.data.dtype)
        for j, column in enumerate(decoded):
            out[:, j] = _whole_if(out.dtype, column)
        return out

    def _pandas(self, decoded: list[np.ndarray]):
        import pandas as pd

        frame = {}
        for name, column in zip(self.columns, decoded):
            dtype = self.data.dtypes[name]
            numeric = getattr(dtype, "numpy_dtype", getattr(dtype, "subtype", dtype))
            frame[name] = pd.Series(_whole_if(numeric, column)).astype(dtype)
        return pd.DataFrame(frame, columns=self.data.columns)

    def _arrow(self, decoded: list[np.ndarray]):
        import pyarrow as pa

        arrays = []
        for field, column in zip(self._schema, decoded):
            if pa.types.is_dictionary(field.type):
                arrays.append(pa.array(column, type=field.type.value_type).dictionary_encode().cast(field.type))
            elif column.dtype == object:
                arrays.append(pa.array(column, type=field.type))
            else:
                numeric = np.dtype(field.type.to_pandas_dtype())
                arrays.append(pa.array(_whole_if(numeric, column).astype(numeric), type=field.type))
        return pa.Table.from_arrays(arrays, schema=self._schema)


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


def _whole_if(dtype, column: np.ndarray) -> np.ndarray:
    """``column`` rounded to whole numbers when it goes into an integer type,
    which would otherwise truncate it."""
    is_integer = isinstance(dtype, np.dtype) and dtype.kind in "iu"
    return np.rint(column) if is_integer and column.dtype.kind == "f" else column


def _checked_kinds(kinds: Sequence[str], n_columns: int) -> list[str]:
    kinds = list(kinds)
    if len(kinds) != n_columns:
        raise ValueError(f"{len(kinds)} kinds for {n_columns} columns")
    unknown = sorted({kind for kind in kinds if kind not in KINDS})
    if unknown:
        raise ValueError(f"unknown column kind {unknown[0]!r}; one of {', '.join(KINDS)}")
    return kinds


def encode(data, kinds: Sequence[str] | None = None, **overrides) -> Encoded:
    """``data`` (NumPy array, pandas DataFrame or pyarrow Table; anything else is
    read as an array) encoded for the library. ``kinds`` gives every column's
    kind; without it they are inferred (``infer_kinds``) with the overrides
    ``categorical``, ``continuous`` and ``integer``."""
    return Encoded(data, kinds, **overrides)


# --- Fitting and the one-call functions ----------------------------------------


def fit_model(encoded: Encoded, y=None, *, rows=None, purpose: str = "reduce", **settings) -> GLEM:
    """A model of the encoded table (or of its ``rows`` only) with the
    user-facing settings for its shape and ``purpose`` ("reduce" or
    "expand"), overridden by ``settings``."""
    values = encoded.values if rows is None else encoded.values[rows]
    n_rows, n_columns = values.shape
    return GLEM(config(n_rows, n_columns, purpose=purpose, **settings)).fit(values, y, feature_types=encoded.kinds)


def _check_size(n, ratio) -> None:
    if n is not None and n < 1:
        raise ValueError(f"n must be at least 1, got {n}")
    if ratio is not None and not 0.0 < ratio <= 1.0:
        raise ValueError(f"ratio must be in (0, 1], got {ratio}")


_KINDS_DOC = """categorical, continuous, integer : column names or positions, optional
        Column kinds that win over the inferred ones (``infer_kinds``)."""


def select_rows(model: GLEM, n: int | None = None, ratio: float | None = None, *, method: str = REDUCE_METHOD,
                variance_weighted: bool = VARIANCE_WEIGHTED, with_weights: bool = False):
    """``model.reduce_indices`` as the user-facing layer runs ``method``:
    farthest-point methods with covering picks while they take seconds."""
    n_rows = len(model.partition_ids_)
    picks = n if n is not None else (0.5 if ratio is None else ratio) * n_rows
    covering = method in COVERING_METHODS and n_rows * min(picks, n_rows) <= COVERING_MAX_ROW_PICKS
    return model.reduce_indices(n=n, ratio=ratio, method=method, variance_weighted=variance_weighted,
                                with_weights=with_weights, covering=covering)


def reduce(data, n: int | None = None, ratio: float | None = None, *, method: str = REDUCE_METHOD,
           variance_weighted: bool = VARIANCE_WEIGHTED, with_weights: bool = False,
           categorical=(), continuous=(), integer=(), **settings):
    _check_size(n, ratio)
    encoded = encode(data, categorical=categorical, continuous=continuous, integer=integer)
    model = fit_model(encoded, **settings)
    chosen = select_rows(model, n, ratio, method=method, variance_weighted=variance_weighted,
                         with_weights=with_weights)
    indices, weights = chosen if with_weights else (chosen, None)
    order = np.argsort(np.asarray(indices, dtype=np.intp), kind="stable")
    subset = encoded.take(np.asarray(indices, dtype=np.intp)[order])
    return (subset, np.asarray(weights, dtype=np.float64)[order]) if with_weights else subset


reduce.__doc__ = """A representative subset of the rows of a table, in their original order.

    Parameters
    ----------
    data : NumPy array, pandas DataFrame or pyarrow Table
        The rows; every column takes part, text, categories and booleans as
        categories.
    n : int, optional
        Rows to keep (the whole table when it has no more); wins over ``ratio``.
    ratio : float in (0, 1], optional
        Share of the rows to keep. With neither ``n`` nor ``ratio``, half.
    method : str, default "{method}"
        Selection inside each partition: "{method}" keeps the rows'
        distribution, "{coverage}" their extremes (farthest-point methods
        pick across partitions, ``covering=True``, up to
        ``COVERING_MAX_ROW_PICKS`` rows times kept rows); any of
        ``glem.REDUCTION_METHODS``.
    variance_weighted : bool, default {weighted}
        Share the count among partitions by size times spread, not by size.
    with_weights : bool, default False
        Also return the number of rows each kept row stands for.
    {kinds}
    **settings
        Model settings, as in ``glem.GLEMConfig`` (``random_state``, ``n_threads``...).

    Returns
    -------
    subset : same kind as ``data``
        Its own rows, whole and unchanged (a DataFrame keeps its index labels).
    weights : ndarray of float64, with ``with_weights``
        For every kept row, its partition's size over the rows kept from it:
        weighted statistics of the subset estimate those of the table.
    """.format(method=REDUCE_METHOD, coverage=COVERAGE_METHOD, weighted=VARIANCE_WEIGHTED, kinds=_KINDS_DOC)


_HASH_MULTIPLIER = np.uint64(0x100000001B3)


def _as_rows(values: np.ndarray) -> np.ndarray:
    """A float64 copy of ``values`` in which -0.0 reads as 0.0, so that equal
    rows have equal bits."""
    return np.ascontiguousarray(values, dtype=np.float64) + 0.0


def _row_hashes(rows: np.ndarray) -> np.ndarray:
    """A 64-bit hash of the bits of every row of ``_as_rows`` output."""
    bits = rows.view(np.uint64).reshape(rows.shape)
    hashes = np.full(len(rows), 0xCBF29CE484222325, dtype=np.uint64)
    with np.errstate(over="ignore"):
        for column in bits.T:
            hashes = (hashes ^ column) * _HASH_MULTIPLIER
            hashes ^= hashes >> np.uint64(29)
    return hashes


class _CopyFinder:
    """Finds the rows equal to a row of ``training``. Column by column, only
    rows whose every value is one of the column's training values stay
    candidates (continuous draws fail at the first such column, so a table of
    them costs one sort and one search); hashes of whole rows then find the
    training rows a candidate may equal, and their values decide."""

    def __init__(self, training: np.ndarray):
        self.training = training
        self._sorted_columns: dict[int, np.ndarray] = {}
        self._hashes = None

    def __call__(self, rows: np.ndarray) -> np.ndarray:
        candidates = np.arange(len(rows))
        for j in range(rows.shape[1]):
            if candidates.size == 0:
                break
            candidates = candidates[self._holds(j, rows[candidates, j])]
        return candidates[self._equal_rows(_as_rows(rows[candidates]))] if candidates.size else candidates

    def _holds(self, j: int, values: np.ndarray) -> np.ndarray:
        """Whether every value is one of column ``j``'s training values."""
        if j not in self._sorted_columns:
            self._sorted_columns[j] = np.sort(self.training[:, j])
        column = self._sorted_columns[j]
        at = np.minimum(np.searchsorted(column, values), len(column) - 1)
        return column[at] == values

    def _hashed(self):
        """The training rows as ``_as_rows`` gives them, their hashes in
        ascending order, and the order that sorts them; made once."""
        if self._hashes is None:
            training = _as_rows(self.training)
            hashes = _row_hashes(training)
            order = np.argsort(hashes, kind="stable")
            self._hashes = (training, hashes[order], order)
        return self._hashes

    def repeated_share(self) -> float:
        """Share of the training rows equal to another training row."""
        training, sorted_hashes, order = self._hashed()
        _, inverse, counts = np.unique(sorted_hashes, return_inverse=True, return_counts=True)
        candidates = training[order[counts[inverse] > 1]]
        if len(candidates) == 0:
            return 0.0
        _, exact_inverse, exact_counts = np.unique(candidates, axis=0, return_inverse=True, return_counts=True)
        return float(np.count_nonzero(exact_counts[exact_inverse.ravel()] > 1)) / len(training)

    def _equal_rows(self, rows: np.ndarray) -> np.ndarray:
        """Whether each of ``rows`` (``_as_rows`` output) equals a training row."""
        training, sorted_hashes, order = self._hashed()
        hashes = _row_hashes(rows)
        first = np.searchsorted(sorted_hashes, hashes, side="left")
        last = np.searchsorted(sorted_hashes, hashes, side="right")
        found = last > first
        equal = np.zeros(len(rows), dtype=bool)
        equal[found] = np.all(rows[found] == training[order[first[found]]], axis=1)
        # Distinct training rows that share a hash: the others of the run decide.
        for i in np.flatnonzero(found & ~equal & (last - first > 1)):
            equal[i] = any(np.array_equal(rows[i], training[t]) for t in order[first[i] + 1:last[i]])
        return equal


def repeated_row_share(training: np.ndarray) -> float:
    """Share of the rows of ``training`` equal to another of its rows."""
    return _CopyFinder(training).repeated_share()


def draw(model: GLEM, training: np.ndarray, n: int, variance_weighted: bool) -> np.ndarray:
    """``n`` synthetic rows, encoded, from ``model`` (fitted on ``training``),
    with no more copies of training rows than the data's own rows make.

    A row equal to a training row gives that row away, unless the table's own
    rows mostly repeat one another (at least ``REPEATED_ROWS_KEPT`` of them
    equal another row): there a fresh real row equals a training row as often,
    and synthetic rows may copy at that rate; elsewhere none may. A copy
    beyond that is replaced by a row of a larger draw (2, 4, 8, 16 times
    ``n``: other points, so other rows) that falls in the same partition and
    copies no training row, so the partitions keep their shares. Rows still
    copying after the last draw, or once a draw finds no replacement (data
    whose every combination has been seen), stay: the count is exact.
    """
    rows = np.asarray(model.expand(int(n), variance_weighted=variance_weighted), dtype=np.float64)
    if n == 0 or len(training) == 0:
        return rows
    copies_of = _CopyFinder(training)
    copies = copies_of(rows)
    if copies.size == 0:
        return rows
    share = copies_of.repeated_share()
    allowed = int(share * n) if share >= REPEATED_ROWS_KEPT else 0
    if copies.size <= allowed:
        return rows
    # The copies kept are spread evenly over the partitions' blocks.
    kept = np.zeros(copies.size, dtype=bool)
    kept[np.linspace(0, copies.size - 1, allowed).astype(np.intp)] = True
    copies = copies[~kept]
    for rounds in range(1, COPY_REDRAW_ROUNDS + 1):
        extra = np.asarray(model.expand(int(n) << rounds, variance_weighted=variance_weighted), dtype=np.float64)
        extra = np.delete(extra, copies_of(extra), axis=0)
        replaced = _same_partition_rows(model.apply(rows[copies]), model.apply(extra))
        found = replaced >= 0
        if not found.any():
            break
        rows[copies[found]] = extra[replaced[found]]
        copies = copies[~found]
        if copies.size == 0:
            break
    return rows


def _same_partition_rows(wanted: np.ndarray, available: np.ndarray) -> np.ndarray:
    """For every partition id in ``wanted``, in order, the position of an
    unused one of ``available`` with the same id (the first ones first), or
    -1 when the partition has no more."""
    order = np.argsort(available, kind="stable")
    ids = available[order]
    first = np.searchsorted(ids, wanted, side="left")
    stock = np.searchsorted(ids, wanted, side="right") - first
    wanted_order = np.argsort(wanted, kind="stable")
    sorted_wanted = wanted[wanted_order]
    # Rank of each wanted row among the wanted rows of its partition.
    starts = np.searchsorted(sorted_wanted, sorted_wanted, side="left")
    rank = np.empty(len(wanted), dtype=np.intp)
    rank[wanted_order] = np.arange(len(wanted)) - starts
    picked = np.full(len(wanted), -1, dtype=np.intp)
    has = rank < stock
    picked[has] = order[first[has] + rank[has]]
    return picked


def synthetic_values(encoded: Encoded, n: int, strategy: str, variance_weighted: bool, settings) -> np.ndarray:
    """``n`` synthetic rows, encoded, from a model fitted for drawing them (see ``draw``)."""
    if n < 0:
        raise ValueError(f"n must be at least 0, got {n}")
    model = fit_model(encoded, purpose="expand", **{"generation_strategy": strategy, **settings})
    return draw(model, encoded.values, n, variance_weighted)


def expand(data, n: int, *, strategy: str = STRATEGY, variance_weighted: bool = VARIANCE_WEIGHTED,
           categorical=(), continuous=(), integer=(), **settings):
    encoded = encode(data, categorical=categorical, continuous=continuous, integer=integer)
    return encoded.decode(synthetic_values(encoded, n, strategy, variance_weighted, settings))


def augment(data, n: int, *, strategy: str = STRATEGY, variance_weighted: bool = VARIANCE_WEIGHTED,
            categorical=(), continuous=(), integer=(), **settings):
    encoded = encode(data, categorical=categorical, continuous=continuous, integer=integer)
    return encoded.append(synthetic_values(encoded, n, strategy, variance_weighted, settings))


_EXPANSION_PARAMETERS = """Parameters
    ----------
    data : NumPy array, pandas DataFrame or pyarrow Table
        The rows to draw like.
    n : int
        Synthetic rows to draw, at least 0.
    strategy : str, default "{strategy}"
        Generative model of each partition, one of ``glem.GENERATION_STRATEGIES``.
    variance_weighted : bool, default {weighted}
        Share the rows among partitions by size times spread, not by size.
    {kinds}
    **settings
        Model settings, as in ``glem.GLEMConfig``; the same ``random_state``
        gives the same rows, another seed other rows.
""".format(strategy=STRATEGY, weighted=VARIANCE_WEIGHTED, kinds=_KINDS_DOC)

expand.__doc__ = """Exactly ``n`` synthetic rows drawn like the rows of a table, in a table of its kind.

    Categorical columns (text, categories, booleans, integral numbers with
    few values) hold only observed values; integer columns whole numbers
    within their observed range.

    """ + _EXPANSION_PARAMETERS + """
    Returns
    -------
    same kind as ``data``
        A NumPy array of its dtype, or a DataFrame (Table) with its column
        names and types.
    """

augment.__doc__ = """The rows of a table followed by ``n`` synthetic rows, as ``expand`` draws them.

    """ + _EXPANSION_PARAMETERS + """
    Returns
    -------
    same kind as ``data``
        ``len(data) + n`` rows; a DataFrame gets a fresh index.
    """

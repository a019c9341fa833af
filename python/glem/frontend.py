"""What every user-facing entry point of glem shares: its defaults, the kinds of
the columns, and the one-call functions ``glem.reduce``, ``glem.expand`` and
``glem.augment``.

The command line, the scikit-learn resamplers, Dask and the demo all take their
defaults from here, so a user meets the same settings wherever they start: a
subset that keeps the distribution (``REDUCE_METHOD``), synthetic rows from the
best-measured sampler (``STRATEGY``), budgets shared by partition size, and tree
settings that give small tables several partitions.

Columns have one of five kinds (``KINDS``): continuous, integer, categorical,
datetime or identifier. ``infer_kinds`` reads them from a table's types and
values, ``encode`` turns a table (NumPy array, pandas DataFrame or pyarrow
Table) into the float64 matrix the library fits, and ``Encoded.decode`` turns
synthetic rows back into a table of the input's kind, names and types (see
``glem.kinds`` and ``glem.encoding``). Only NumPy is needed; pandas and
pyarrow are imported when a table of theirs comes in.
"""

from __future__ import annotations

import contextlib
import math
import re
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from numbers import Integral, Real

import numpy as np

from ._glem_cpp import GLEM, GLEMConfig, usable_cpu_count
from .conditional import ConditionalColumn
from .encoding import MISSING_POLICIES, Encoded, MissingValuesError, encode, nearest_positions
from .kinds import CATEGORICAL, KINDS, MAX_CATEGORIES, infer_kinds
from .relations import KeptRelations, find_relations, parse_relation

__all__ = [
    "CONDITIONAL_TREES",
    "COVERAGE_METHOD",
    "KINDS",
    "MAX_CATEGORIES",
    "MISSING",
    "MISSING_POLICIES",
    "PURPOSES",
    "REDUCE_METHOD",
    "ROUNDING",
    "SEED",
    "STRATEGY",
    "TARGET_BANDS",
    "TARGET_CLASS_FLOOR",
    "TARGET_Y_WEIGHT",
    "VARIANCE_WEIGHTED",
    "ColumnOrder",
    "Encoded",
    "MissingValuesError",
    "augment",
    "config",
    "default_threads",
    "draw",
    "draw_order",
    "draws_column_by_column",
    "encode",
    "expand",
    "fit_model",
    "holds_classes",
    "infer_kinds",
    "reduce",
    "repeated_row_share",
    "select_for_target",
    "rows_satisfying",
    "select_rows",
    "too_few_given_rows",
    "synthetic_values",
    "target_groups",
    "tree_shape",
    "whole_number",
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
# A subset chosen for a target (``reduce(..., target=...)``): the target steers
# the partition (the library's y_weight), and the subset is reduced group by
# group, the groups being the target's classes or, for a number, bands of
# equal rows of it, so that every class and every range of the target keeps
# rows. Classes share the subset by the square root of their rows, which
# gives rare classes more than their share (a model learns a class from its
# rows, not from its share), and keep at least TARGET_CLASS_FLOOR rows each
# (all they have when fewer): a booster's smallest leaf by default, and on
# bench/train_on_subset.py's tables at or above a floor of 10 in 14 of 15
# cells (orange_juice at 5%: ROC AUC 0.854 against 0.806). Shares by size
# instead lost most where a class is rare (caravan's 6% of buyers at 5%:
# 0.660 against 0.712). Bands share the subset by their rows: 3 or 30 bands,
# or herding the joint rows whole, did no better over the numeric tables.
TARGET_Y_WEIGHT = 1.0
TARGET_CLASS_FLOOR = 20
TARGET_BANDS = 10
# How synthetic rows are drawn, the best on bench/compare.py's data sets: the
# conditional trees' two-sample AUC was 0.56-0.65 on eight of its sets of
# mixed, wide and numeric tables (mean of three seeds), the copula's 0.46-0.88
# (0.84 on ames' 82 columns, 0.79 on shuttle's thin lines), ahead only on
# the three sets of mostly numeric columns (breast_cancer, mlb_teams, a
# Gaussian mixture: 0.46-0.58 against 0.56-0.59).
STRATEGY = "conditional_trees"
# Budgets in proportion to partition size, so subsets and synthetic rows follow
# the data's density rather than its spread.
VARIANCE_WEIGHTED = False

# Rows with missing cells stop the one-call functions with a count per column,
# unless the caller keeps or drops them.
MISSING = "error"
# Synthetic numbers are rounded to the decimals their column is recorded to.
ROUNDING = True
# Text dates written day or month first (31/01/2024) are read only by the
# caller's strftime format, as nothing tells which comes first; ISO 8601
# dates need none. Every entry point takes it as ``datetime_format``, checked
# by ``checked_datetime_format`` and described by DATETIME_FORMAT_DOC.
DATETIME_FORMAT = None
DATETIME_FORMAT_DOC = """datetime_format : str, optional
        The strftime format of text dates written day or month first, such
        as "%d/%m/%Y" for 31/01/2024: text columns whose cells all read so
        are dates, written back in that form; without it such columns are
        refused, with the format they seem to have (ISO dates need none)."""


def checked_datetime_format(value) -> str | None:
    """``value`` as a ``datetime_format``: None, or a strftime format with
    at least one directive (one without any reads no text as a date)."""
    if value is None or (isinstance(value, str) and "%" in value):
        return value
    raise ValueError(f"datetime_format must be a strftime format such as '%d/%m/%Y', got {value!r}")


# The command line's --datetime-format, in every command that reads a table.
DATETIME_FORMAT_HELP = ("the strftime format of dates written day or month first, such as %%d/%%m/%%Y for "
                        "31/01/2024: text columns that all read so are dates (ISO dates need none)")


def datetime_format_argument(text: str) -> str:
    """``checked_datetime_format`` as an argparse type: a bad format is a usage error."""
    import argparse

    try:
        return checked_datetime_format(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error).replace("datetime_format must be", "expected")) from None


# Seed of every random choice when the caller gives none: the same table and
# options give the same rows, missing cells filled and fresh identifiers
# included. It is the library's own default, so that a model fitted without
# a seed and the cells encoded for it draw from one seed.
SEED = GLEMConfig().random_state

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
MAX_PARTITIONS_ROWS = 1_000_000
# Larger draws (2, 4, ... times the rows asked) searched for rows to replace
# synthetic rows that equal a training row.
COPY_REDRAW_ROUNDS = 4
# Synthetic rows are drawn, finished and handed on this many at a time, so
# that a draw of any size holds one block of them (and its decoded and
# written forms) at once: 2**18 rows of 10 columns are 21 MB a copy.
DRAW_BLOCK_ROWS = 1 << 18
# Mixed into the seeds of every block after the first, so that no block's
# seeds are those of another block or of the first block's finishing.
_BLOCK_SALT = 0xB10C
# What a model is fitted for: choosing rows of the table, or drawing new ones.
PURPOSES = ("reduce", "expand")
# The pairwise interaction target costs rows x columns^2 / 2 products: 0.23 s
# at 1,000 columns, 0.9 s at 2,000 and 3 to 6 s at 6,830 on two cores, where
# the whole draw takes a second. Wider tables get the sum of pairwise products
# of magnitudes, in closed form (0.07 s at 2,000 columns, 0.1 s at 6,830).
WIDE_TABLE_COLUMNS = 1024
WIDE_TABLE_TARGET = "hart"
# Exact relations between columns (a column that determines another, zeros in
# the same rows, a column that sums others) are looked for and kept in
# synthetic rows.
DETECT_RELATIONS = True
TREE_SHAPE_SETTINGS = frozenset({"auto_tune", "n_partitions", "min_samples_leaf"})


# --- Settings ------------------------------------------------------------------


def max_partitions(n_rows: int) -> int:
    """Most partitions the user-facing layer grows on ``n_rows`` rows:
    ``MAX_PARTITIONS`` up to ``MAX_PARTITIONS_ROWS`` rows, then in proportion
    to the square root of the rows, so the tree follows a larger table more
    finely while each partition still gains rows."""
    return int(MAX_PARTITIONS * max(1.0, (n_rows / MAX_PARTITIONS_ROWS) ** 0.5))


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
    partitions = max(min_partitions, min(max_partitions(n_rows), n_rows // leaf_rows))
    shape = {"auto_tune": False, "min_samples_leaf": leaf_rows, "n_partitions": partitions}
    if n_rows > MAX_PARTITIONS_ROWS:
        # The library's depth (10) holds at most 1,024 leaves; a larger table's
        # partitions get the levels to hold them, and one more for a tree
        # that is not balanced.
        shape["max_depth"] = max(GLEMConfig().max_depth, math.ceil(math.log2(partitions)) + 1)
    return shape


def default_threads() -> int:
    """Worker threads when the caller names none: the library's default, or
    the CPUs the process may use when they are fewer (a container's quota,
    a narrow affinity mask), whose threads would only queue for them."""
    return min(GLEMConfig().n_threads, usable_cpu_count())


def config(n_rows: int, n_columns: int, *, purpose: str = "reduce", **settings) -> GLEMConfig:
    """The model settings of the user-facing layer for a table of ``n_rows`` x
    ``n_columns`` and a model fitted for ``purpose`` ("reduce" or "expand"),
    overridden by ``settings`` (names of ``glem.GLEMConfig``).
    A caller who sets any of the tree's shape (``auto_tune``, ``n_partitions``,
    ``min_samples_leaf``) sets all of it: the others keep the library's defaults.
    Tables of more than ``WIDE_TABLE_COLUMNS`` columns are partitioned on
    ``WIDE_TABLE_TARGET``, whose cost grows with the columns, not their square."""
    shape = {} if TREE_SHAPE_SETTINGS & settings.keys() else tree_shape(n_rows, n_columns, purpose=purpose)
    target = {"target_mode": WIDE_TABLE_TARGET} if n_columns > WIDE_TABLE_COLUMNS else {}
    return GLEMConfig(**{"generation_strategy": STRATEGY, "n_threads": default_threads(), **target, **shape,
                         **settings})


# --- Checks on the caller's numbers ---------------------------------------------

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1


def whole_number(value, name: str, low: int, high: int = INT32_MAX) -> int:
    """``value`` as an int once it is a whole number in [low, high] (a float
    that is whole passes: ``n=len(X) * 0.5``); the library takes 32-bit
    integers. The command line's checks give the same messages."""
    if isinstance(value, bool) or not isinstance(value, Real):
        raise ValueError(f"{name} must be a whole number, got {value!r}")
    if not isinstance(value, Integral):
        if not np.isfinite(value) or value != np.floor(value):
            raise ValueError(f"{name} must be a whole number, got {value!r}")
        value = int(value)
    value = int(value)
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low:,} to {high:,}, got {value:,}")
    return value


def _checked_settings(settings: dict) -> dict:
    """``settings`` with the whole numbers the library takes checked first, so
    that a caller reads which one is wrong instead of a binding's type error."""
    checked = dict(settings)
    if checked.get("random_state") is not None:
        checked["random_state"] = whole_number(checked["random_state"], "random_state", INT32_MIN)
    for name in ("n_threads", "n_partitions", "min_samples_leaf", "n_bins"):
        if checked.get(name) is not None:
            checked[name] = whole_number(checked[name], name, 1)
    return checked


# --- Fitting and the one-call functions ----------------------------------------


@dataclass(frozen=True)
class ColumnOrder:
    """Where a model's columns come from: model column k is encoded column
    ``columns[k]`` (None: the encoded order). The conditional-tree strategy
    draws a matrix's columns in their order, each given the ones before it."""

    columns: np.ndarray | None = None

    def to_model(self, rows: np.ndarray) -> np.ndarray:
        return rows if self.columns is None else np.asfortranarray(rows[:, self.columns])

    def names(self, encoded: Encoded) -> list:
        """The names of the model's columns."""
        names = encoded.feature_names
        return names if self.columns is None else [names[k] for k in self.columns]

    def to_encoded(self, rows: np.ndarray) -> np.ndarray:
        if self.columns is None:
            return rows
        encoded = np.empty_like(rows)
        encoded[:, self.columns] = rows
        return encoded


def draw_order(encoded: Encoded, first=(), last=()) -> ColumnOrder:
    """The order the conditional-tree strategy draws ``encoded``'s columns in:
    the columns named in ``first`` (a condition fixes them), the others in
    their order, then those in ``last`` (a target, drawn given every other
    column); a column's 0/1 column of missing cells comes just before it,
    so whether a cell is missing is drawn given the columns before it.

    The table's own order measured best. With the columns the others
    determine most (linearly) drawn last, the two-sample AUC on compare.py's
    sets (mean of three seeds) fell on shuttle (0.645 -> 0.619), wage,
    orange_juice and breast_cancer (by 0.012-0.02) but rose on the wide
    tables: ames 0.569 -> 0.606, loans 0.589 -> 0.609, mlb_teams 0.588 ->
    0.595. The order reversed, or drawn last the columns a real-against-
    synthetic classifier blamed, did no better."""
    first = [encoded.feature_index(name) for name in first]
    last = [k for k in (encoded.feature_index(name) for name in last) if k not in first]
    n_features = encoded.values.shape[1] - (0 if encoded.missing is None else encoded.missing.shape[1])
    middle = [k for k in range(n_features) if k not in first and k not in last]
    columns = []
    for k in first + middle + last:
        indicator = encoded.missing_column(k)
        if indicator is not None:
            columns.append(indicator)
        columns.append(k)
    if columns == list(range(encoded.values.shape[1])):
        return ColumnOrder()  # the encoded order itself: the model reads the encoded values, not a copy
    return ColumnOrder(np.array(columns, dtype=np.intp))


# How the library names a column of the matrix it is given: by its position.
_LIBRARY_COLUMN = re.compile(r"\b(?:X )?column (\d+)\b")


@contextlib.contextmanager
def _columns_named(encoded: Encoded, order: ColumnOrder):
    """The library's errors with each column it names by position (of a
    model's columns in ``order``) named as the table names it."""
    try:
        yield
    except ValueError as error:
        names = order.names(encoded)

        def named(match: re.Match) -> str:
            position = int(match.group(1))
            return f"column {names[position]!r}" if position < len(names) else match.group(0)

        text = _LIBRARY_COLUMN.sub(named, str(error))
        if text == str(error):
            raise
        raise ValueError(text) from None


def _model_rows(encoded: Encoded, rows, order: ColumnOrder) -> np.ndarray:
    """The matrix a model of ``encoded`` is fitted on, lent to the library
    rather than copied wherever nothing writes to it later: column-major
    and read-only, the library reads it in place, so a large table is held
    once. The encoded values of a table without missing cells turn so
    themselves (``Encoded.hold_once``); those of one with some are filled
    again after a first fit, and are copied."""
    if rows is None and order.columns is None:
        encoded.hold_once()
        return encoded.values
    return _lendable(order.to_model(encoded.values if rows is None else encoded.values[rows]))


def _lendable(values: np.ndarray) -> np.ndarray:
    values = np.asfortranarray(values)
    values.flags.writeable = False
    return values


def _fit(encoded: Encoded, y, rows, purpose: str, order: ColumnOrder, settings: dict) -> GLEM:
    values = _model_rows(encoded, rows, order)
    n_rows, n_columns = values.shape
    kinds = [encoded.feature_kinds[k] for k in order.columns] if order.columns is not None else encoded.feature_kinds
    model = GLEM(config(n_rows, n_columns, purpose=purpose, **settings))
    with _columns_named(encoded, order):
        return model.fit(values, y, feature_types=kinds)


def fit_model(encoded: Encoded, y=None, *, rows=None, purpose: str = "reduce", order: ColumnOrder | None = None,
              **settings) -> GLEM:
    """A model of the encoded table (or of its ``rows`` only) with the
    user-facing settings for its shape and ``purpose`` ("reduce" or
    "expand"), overridden by ``settings``; with ``order``, its columns in
    that order (the order the conditional-tree strategy draws them in).

    A table with missing cells is fitted twice: first with each missing cell
    filled from its whole column, then, once the partitions are known, from
    its row's partition, so that the filled cells follow the rows they sit in
    (and the partitions, those rows)."""
    settings = _checked_settings(settings)
    order = order or ColumnOrder()
    model = _fit(encoded, y, rows, purpose, order, settings)
    if encoded.missing is None:
        return model
    encoded.refill(model.partition_ids_, rows)
    return _fit(encoded, y, rows, purpose, order, settings)


def _check_size(n, ratio) -> int | None:
    if n is not None:
        n = whole_number(n, "n", 1)
    if ratio is not None:
        if isinstance(ratio, bool) or not isinstance(ratio, Real) or not 0.0 < ratio <= 1.0:
            raise ValueError(f"ratio must be in (0, 1], got {ratio!r}")
    return n


_KINDS_DOC = """categorical, continuous, integer, datetime, identifier : column names or positions, optional
        Column kinds that win over the inferred ones (``infer_kinds``).
    missing : {{"error", "drop", "keep"}}, default "{missing}"
        Rows with missing cells (None, NaN, NaT, pandas NA): refused with a
        count per column ("error"), left out ("drop"), or kept ("keep"):
        every row takes part in the fit, each missing cell filled with a
        present value of its row's partition, and which cells are missing
        is modelled with the rest, so synthetic cells go missing at the
        data's rate and in its places.
    """ + DATETIME_FORMAT_DOC


def select_rows(model: GLEM, n: int | None = None, ratio: float | None = None, *, method: str = REDUCE_METHOD,
                variance_weighted: bool = VARIANCE_WEIGHTED, with_weights: bool = False):
    """``model.reduce_indices`` as the user-facing layer runs ``method``:
    farthest-point methods with covering picks while they take seconds."""
    n_rows = len(model.partition_ids_)
    picks = n if n is not None else (0.5 if ratio is None else ratio) * n_rows
    covering = method in COVERING_METHODS and n_rows * min(picks, n_rows) <= COVERING_MAX_ROW_PICKS
    return model.reduce_indices(n=n, ratio=ratio, method=method, variance_weighted=variance_weighted,
                                with_weights=with_weights, covering=covering)


def target_groups(y: np.ndarray, classify: bool) -> np.ndarray:
    """The group of every row for a subset chosen for target values ``y``:
    its class (codes 0 .. C - 1), or for a number its band among
    ``TARGET_BANDS`` bands of equal rows (tied values share a band)."""
    y = np.asarray(y)
    if classify:
        return np.unique(y, return_inverse=True)[1].astype(np.int32)
    ranks = np.searchsorted(np.sort(y, kind="stable"), y, side="left")
    return (ranks * TARGET_BANDS // max(len(y), 1)).astype(np.int32)


def select_for_target(model: GLEM, y: np.ndarray, classify: bool, n: int | None = None,
                      ratio: float | None = None, *, method: str = REDUCE_METHOD):
    """Rows of ``model`` (fitted with target ``y``) and their weights, chosen
    group by group (``target_groups``): the weights add up to every group's
    rows, so a model trained on the weighted subset estimates the whole
    table's loss."""
    groups = target_groups(y, classify)
    floor = TARGET_CLASS_FLOOR if classify else 0
    if n is None and ratio is None:
        ratio = 0.5
    indices, weights = model.reduce_by_group(groups, n=n, ratio=ratio, floor=floor, square_root_shares=classify,
                                             method=method)
    return np.asarray(indices, dtype=np.intp), np.asarray(weights, dtype=np.float64)


def holds_classes(encoded: Encoded, column) -> bool:
    """Whether feature column ``column`` holds labels (a target of classes)."""
    return encoded.feature_kinds[encoded.feature_index(column)] == CATEGORICAL


def _target_values(encoded: Encoded, target) -> np.ndarray:
    """Column ``target``'s values (category codes for labels). Missing cells
    would be filled in like any other's, and a filled target is no value to
    learn from, so they are refused."""
    j = encoded.feature_index(target)
    if encoded.missing is not None and j in encoded._with_missing:
        raise ValueError(f"target column {target!r} has missing cells: drop those rows first")
    return encoded.values[:, j]


def _encoded(data, missing: str, rounding: bool, settings: dict, categorical, continuous, integer, datetime,
             identifier, datetime_format: str | None = None) -> Encoded:
    """``data`` encoded as the one-call functions read it; the model's seed also seeds the cells filled."""
    return encode(data, missing=missing, rounding=rounding, random_state=settings.get("random_state", SEED),
                  datetime_format=checked_datetime_format(datetime_format), categorical=categorical,
                  continuous=continuous, integer=integer, datetime=datetime, identifier=identifier)


def reduce(data, n: int | None = None, ratio: float | None = None, *, target=None, method: str = REDUCE_METHOD,
           variance_weighted: bool = VARIANCE_WEIGHTED, with_weights: bool = False, missing: str = MISSING,
           categorical=(), continuous=(), integer=(), datetime=(), identifier=(),
           datetime_format: str | None = DATETIME_FORMAT,
           **settings):
    n = _check_size(n, ratio)
    settings = _checked_settings(settings)
    encoded = _encoded(data, missing, ROUNDING, settings, categorical, continuous, integer, datetime, identifier,
                       datetime_format)
    if target is None:
        model = fit_model(encoded, **settings)
        chosen = select_rows(model, n, ratio, method=method, variance_weighted=variance_weighted,
                             with_weights=with_weights)
        indices, weights = chosen if with_weights else (chosen, None)
    else:
        y = _target_values(encoded, target)
        model = fit_model(encoded, y, **{"y_weight": TARGET_Y_WEIGHT, **settings})
        indices, weights = select_for_target(model, y, holds_classes(encoded, target), n, ratio, method=method)
    order = np.argsort(np.asarray(indices, dtype=np.intp), kind="stable")
    subset = encoded.take(np.asarray(indices, dtype=np.intp)[order])
    return (subset, np.asarray(weights, dtype=np.float64)[order]) if with_weights else subset


reduce.__doc__ = """A representative subset of the rows of a table, in their original order.

    Parameters
    ----------
    data : NumPy array, pandas DataFrame or pyarrow Table
        The rows: numbers, text, categories, booleans, dates and times.
        Identifier columns take no part in the choice but come with the rows.
    n : int, optional
        Rows to keep (the whole table when it has no more); wins over ``ratio``.
    ratio : float in (0, 1], optional
        Share of the rows to keep. With neither ``n`` nor ``ratio``, half.
    target : column name, optional
        A column a model will learn from the subset: it steers the
        partition, and the subset is chosen class by class (a number: band
        by band of its values), rare classes getting more than their share
        and every class at least {floor} rows (all it has when fewer).
        ``variance_weighted`` plays no part then.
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
        For every kept row, the rows it stands for: its partition's size over
        the rows kept from it, or for "kernel_herding" weights of at least 1
        fitted so the weighted rows' kernel mean comes closest to the rows
        herded together; weighted statistics of the subset estimate those of
        the table. With ``target``, each class's (or band's) weights add up
        to its rows, so a model trained with them as ``sample_weight``
        estimates the whole table's loss.
    """.format(floor=TARGET_CLASS_FLOOR, method=REDUCE_METHOD, coverage=COVERAGE_METHOD, weighted=VARIANCE_WEIGHTED,
               kinds=_KINDS_DOC.format(missing=MISSING))



_HASH_MULTIPLIER = np.uint64(0x100000001B3)


def _as_rows(values: np.ndarray) -> np.ndarray:
    """A float64 copy of ``values`` in which -0.0 reads as 0.0, so that equal
    rows have equal bits."""
    return np.ascontiguousarray(values, dtype=np.float64) + 0.0


def _row_hashes(values: np.ndarray) -> np.ndarray:
    """A 64-bit hash of the bits of every row of ``values`` as ``_as_rows``
    gives them, taken column by column so that no copy of the whole is made."""
    hashes = np.full(len(values), 0xCBF29CE484222325, dtype=np.uint64)
    with np.errstate(over="ignore"):
        for j in range(values.shape[1]):
            column = np.add(values[:, j], 0.0, dtype=np.float64).view(np.uint64)
            hashes = (hashes ^ column) * _HASH_MULTIPLIER
            hashes ^= hashes >> np.uint64(29)
    return hashes


class _CopyFinder:
    """Finds the rows equal to a row of ``training``: hashes of whole rows
    find the training rows a row may equal, and their values decide. One
    search of the rows' hashes costs less than searching each column's
    values, which on columns of few decimals nearly all hold."""

    def __init__(self, training: np.ndarray):
        self.training = training
        self._hashes = None
        self._repeated = None

    def __call__(self, rows: np.ndarray) -> np.ndarray:
        sorted_hashes, _ = self._hashed()
        hashes = _row_hashes(rows)
        first = np.minimum(np.searchsorted(sorted_hashes, hashes, side="left"), len(sorted_hashes) - 1)
        candidates = np.flatnonzero(sorted_hashes[first] == hashes) if len(sorted_hashes) else first[:0]
        hashes, first = hashes[candidates], first[candidates]
        last = np.searchsorted(sorted_hashes, hashes, side="right")
        return candidates[self._equal_rows(_as_rows(rows[candidates]), first, last)]

    def _hashed(self):
        """The training rows' hashes in ascending order, and the order that
        sorts them; made once."""
        if self._hashes is None:
            hashes = _row_hashes(self.training)
            # Which of equal hashes comes first decides nothing: every row of a run is compared.
            order = np.argsort(hashes)
            self._hashes = (hashes[order], order)
        return self._hashes

    def repeated_share(self) -> float:
        """Share of the training rows equal to another training row."""
        return float(self.repeated_rows().mean()) if len(self.training) else 0.0

    def repeated_rows(self) -> np.ndarray:
        """Whether each training row equals another training row; found once."""
        if self._repeated is None:
            sorted_hashes, order = self._hashed()
            repeated = np.zeros(len(self.training), dtype=bool)
            _, inverse, counts = np.unique(sorted_hashes, return_inverse=True, return_counts=True)
            rows = order[counts[inverse] > 1]
            if len(rows):
                _, exact_inverse, exact_counts = np.unique(_as_rows(self.training[rows]), axis=0,
                                                           return_inverse=True, return_counts=True)
                repeated[rows] = exact_counts[exact_inverse.ravel()] > 1
            self._repeated = repeated
        return self._repeated

    def _equal_rows(self, rows: np.ndarray, first: np.ndarray, last: np.ndarray) -> np.ndarray:
        """Whether each of ``rows`` (``_as_rows`` output), whose hash the sorted
        training hashes hold at positions first .. last - 1, equals a training row."""
        _, order = self._hashed()
        equal = np.all(rows == _as_rows(self.training[order[first]]), axis=1)
        # Distinct training rows that share a hash: the others of the run decide.
        for i in np.flatnonzero(~equal & (last - first > 1)):
            equal[i] = any(np.array_equal(rows[i], _as_rows(self.training[t])) for t in order[first[i] + 1:last[i]])
        return equal


def repeated_row_share(training: np.ndarray) -> float:
    """Share of the rows of ``training`` equal to another of its rows."""
    return _CopyFinder(training).repeated_share()


@dataclass(frozen=True)
class Finishing:
    """What every block of synthetic rows goes through after the model draws
    it and before copies of training rows are looked for: a ``target``
    feature column drawn given the others (see ``glem.conditional``), then
    the table's exact ``relations``."""

    target: ConditionalColumn | None = None
    relations: KeptRelations | None = None
    # Per column a condition names: its feature column and the codes it may take.
    given: tuple = ()


def draw(model: GLEM, encoded: Encoded, n: int, variance_weighted: bool, *, rows=None,
         finishing: Finishing = Finishing(), order: ColumnOrder = ColumnOrder()) -> np.ndarray:
    """``n`` synthetic rows, encoded, from ``model`` (fitted on ``encoded``'s
    ``rows``, default all), rounded to their columns' precision, finished
    (``finishing``), in a seeded random order, with no more copies of training
    rows than the data's own rows make.

    A row equal to a training row gives that row away, beyond the rate at
    which the table's own rows equal another of its rows: a fresh real row
    equals a training row about as often, so synthetic rows may copy at that
    rate and no more (rows missing the same cells at their own rate).
    Redrawing every copy instead would skew the rows where the table
    repeats most (a label and a missing cell beside a few whole numbers:
    80% of one language's wages missing in the data, none in synthetic
    rows, the language's own share down by 0.04). A copy beyond that is
    replaced by a row of a larger draw (2, 4, 8, 16 times ``n``: other
    points, so other rows) that falls in the same partition, misses the
    same cells and copies no training row, so the partitions keep their
    shares and the rows their missing cells (a row missing cells gets the
    first draw only). Rows still copying after the last draw, or once a
    draw finds no replacement (data whose every combination has been
    seen), stay: the count is exact.

    The library draws partition by partition; the rows are shuffled (the same
    seed, the same order) so that any head or slice of them is drawn like
    the whole. ``order`` says where the model's columns come from, when it
    was fitted on them in another order (see ``fit_model``).
    """
    blocks = list(draw_blocks(model, encoded, n, variance_weighted, rows=rows, finishing=finishing, order=order))
    return blocks[0] if len(blocks) == 1 else np.concatenate(blocks)


def draw_blocks(model: GLEM, encoded: Encoded, n: int, variance_weighted: bool, *, rows=None,
                finishing: Finishing = Finishing(), order: ColumnOrder = ColumnOrder(),
                block_rows: int | None = None) -> Iterator[np.ndarray]:
    """``draw``'s ``n`` rows, ``block_rows`` at a time (fewer in the last
    block): each block is drawn from every partition by its share, with
    seeds of its own, its copies replaced and its rows shuffled, so that any
    head of the blocks is drawn like the whole. The first block is the draw
    of a call for that many rows; the training rows are indexed for copies
    once for all blocks (default ``DRAW_BLOCK_ROWS``)."""
    block_rows = block_rows or DRAW_BLOCK_ROWS
    values = encoded.values if rows is None else encoded.values[rows]
    copies_of = _CopyFinder(encoded.as_written(values)) if n > 0 and len(values) else None
    for block, start in enumerate(range(0, n, block_rows) if n > 0 else [0]):
        salt = (_BLOCK_SALT, block) if block else ()
        drawn = _Drawer(model, encoded, values, variance_weighted, finishing, order, salt)
        rows_drawn = drawn(min(block_rows, n - start), 0)
        if copies_of is not None:
            _replace_copies(encoded, copies_of, rows_drawn, drawn)
        yield rows_drawn[np.random.default_rng(_seed(model, *salt)).permutation(len(rows_drawn))]


def _seed(model: GLEM, *more: int) -> list[int]:
    """A NumPy seed from the model's (which may be negative) and ``more``."""
    return [model.config_.random_state & 0xFFFFFFFF, *more]


def _library_seed(model: GLEM, salt: tuple) -> int | None:
    """The seed the library draws a block with: the model's own for the
    first block (no ``salt``), one made from it and ``salt`` for the others."""
    if not salt:
        return None
    return int(np.random.SeedSequence(_seed(model, *salt)).generate_state(1)[0] >> 1)


class _Drawer:
    """Draws ``n << rounds`` finished rows from a fitted model (see ``draw``)."""

    def __init__(self, model: GLEM, encoded: Encoded, values: np.ndarray, variance_weighted: bool,
                 finishing: Finishing, order: ColumnOrder, salt: tuple = ()):
        self.model, self.encoded, self.values = model, encoded, values
        self.variance_weighted, self.finishing, self.order = variance_weighted, finishing, order
        self.salt, self.seed = salt, _library_seed(model, salt)

    def partitions(self, rows: np.ndarray) -> np.ndarray:
        """The partition of each of ``rows`` (encoded)."""
        return self.model.apply(self.order.to_model(rows))

    def __call__(self, n: int, rounds: int, partitions: np.ndarray | None = None) -> np.ndarray:
        """``n << rounds`` rows, finished; with ``partitions``, only those that
        fall in one of them (finishing a row costs more than drawing it)."""
        rows = self.order.to_encoded(self.model.expand(int(n) << rounds, variance_weighted=self.variance_weighted,
                                                       seed=self.seed))
        if partitions is not None:
            rows = rows[np.isin(self.partitions(rows), partitions)]
        rng = np.random.default_rng(_seed(self.model, rounds, *self.salt))
        target = self.finishing.target
        if target is not None and len(rows):
            rows[:, target.target] = target.draw(rows, rng)
        rows = self.encoded.snapped(rows, copy=False)
        for column, codes in self.finishing.given:
            rows[:, column] = codes[nearest_positions(rows[:, column], codes)]
        if self.finishing.relations:
            self.finishing.relations.apply(rows, rng)
        return rows


def _replace_copies(encoded: Encoded, copies_of: _CopyFinder, rows: np.ndarray, drawn: _Drawer) -> None:
    """Replaces, in place, the synthetic ``rows`` that copy a training row
    (as written, which ``copies_of`` finds) beyond the data's own rate (see
    ``draw``), each by a row of its partition with the same cells missing."""
    n = len(rows)
    copies = copies_of(encoded.as_written(rows))
    if copies.size == 0:
        return
    copies = copies[~_copies_kept(_missing_patterns(encoded, copies_of.training), _missing_patterns(encoded, rows),
                                  copies, copies_of.repeated_rows())]
    for rounds in range(1, COPY_REDRAW_ROUNDS + 1):
        if copies.size == 0:
            break
        partitions = drawn.partitions(rows[copies])
        extra = drawn(n, rounds, np.unique(partitions))
        extra = np.delete(extra, copies_of(encoded.as_written(extra)), axis=0)
        replaced = _same_partition_rows(_place(partitions, encoded, rows[copies]),
                                        _place(drawn.partitions(extra), encoded, extra))
        found = replaced >= 0
        if not found.any():
            break
        rows[copies[found]] = extra[replaced[found]]
        copies = copies[~found]
        # A copy missing cells gets one draw to find a row of its pattern:
        # those left are of patterns so rare that larger draws (up to 16 n
        # rows) would cost more than they find.
        copies = copies[~(rows[copies, encoded.n_features:] >= 0.5).any(axis=1)]


def _place(partitions: np.ndarray, encoded: Encoded, rows: np.ndarray) -> np.ndarray:
    """A key per row of its partition and the cells it misses: a copy is
    replaced by a row of the same, so that copies redrawn keep the data's
    rate of missing cells and what goes with them."""
    return _row_hashes(np.column_stack([partitions, _missing_patterns(encoded, rows).view(np.int64)]))


def _missing_patterns(encoded: Encoded, rows: np.ndarray) -> np.ndarray:
    """A key per row (encoded) of which of its cells are missing: equal for
    rows missing the same cells."""
    flags = rows[:, encoded.n_features:] >= 0.5
    return _row_hashes(flags) if flags.shape[1] else np.zeros(len(rows), dtype=np.uint64)


def _copies_kept(training_patterns: np.ndarray, row_patterns: np.ndarray, copies: np.ndarray,
                 repeated: np.ndarray) -> np.ndarray:
    """Which of the ``copies`` (positions in the synthetic rows) stay copies:
    rows missing the same cells (of equal ``_missing_patterns``) copy at the
    rate at which the training rows missing those cells repeat, each
    pattern's kept copies spread evenly over the partitions' blocks. A row
    with missing cells is one of few as written (a missing cell beside a
    label repeats by itself): at the table's rate of repeats, in a table of
    two columns, synthetic rows with a missing cell were redrawn as complete
    ones until none was left."""
    patterns, groups = np.unique(np.concatenate([training_patterns, row_patterns]), return_inverse=True)
    training_groups, row_groups = groups[:len(training_patterns)], groups[len(training_patterns):]
    counts = np.maximum(np.bincount(training_groups, minlength=len(patterns)), 1)
    shares = np.bincount(training_groups, weights=repeated, minlength=len(patterns)) / counts
    allowed = (shares * np.bincount(row_groups, minlength=len(patterns))).astype(np.int64)
    kept = np.zeros(copies.size, dtype=bool)
    copy_groups = row_groups[copies]
    for group in np.flatnonzero(allowed):
        members = np.flatnonzero(copy_groups == group)
        if members.size:
            kept[members[np.linspace(0, members.size - 1, min(allowed[group], members.size)).astype(np.intp)]] = True
    return kept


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


@dataclass(frozen=True)
class Asked:
    """What a caller asks of synthetic rows beyond being drawn like the table:
    keep their relation to a ``target`` column, satisfy ``given`` (column ->
    value or list of values), keep exact ``relations`` (declared ones, as
    ``glem.relations.parse_relation`` reads them, and with
    ``detect_relations`` the ones found in the table)."""

    target: object = None
    given: dict | None = None
    relations: tuple = ()
    detect_relations: bool = DETECT_RELATIONS

    def __post_init__(self):
        _check_given(self.given)


# What a condition may list for a column: any of these values.
_VALUE_LISTS = (list, tuple, set, frozenset, np.ndarray)


def _check_given(given) -> None:
    """Refuses a condition that is not a mapping of columns to a value or a list of values."""
    if given is None:
        return
    if not isinstance(given, Mapping):
        raise ValueError("given must be a dict of column -> value or list of values, such as {'c': 'lo'} or "
                         f"{{'c': ['lo', 'hi']}}; got {given!r}")
    for name, wanted in given.items():
        values = list(wanted) if isinstance(wanted, _VALUE_LISTS) else [wanted]
        if not values:
            raise ValueError(f"given[{name!r}] lists no value; name at least one")
        listed = next((value for value in values if isinstance(value, (*_VALUE_LISTS, Mapping))), None)
        if listed is not None:
            raise ValueError(f"given[{name!r}] must be a value or a list of values, got {wanted!r}: "
                             f"{listed!r} is not one value")


def rows_satisfying(encoded: Encoded, given: dict) -> np.ndarray:
    """The rows of ``encoded`` that satisfy ``given`` (column -> value or list of values)."""
    satisfied = np.ones(len(encoded.values), dtype=bool)
    for name, wanted in given.items():
        column = encoded.feature_index(name)
        wanted = list(wanted) if isinstance(wanted, _VALUE_LISTS) else [wanted]
        # A missing cell holds a value filled in for the fit, which satisfies nothing.
        satisfied &= np.isin(encoded.values[:, column], encoded.codes_of(name, wanted)) & encoded.present(column)
    return np.flatnonzero(satisfied)


def _given_rows(encoded: Encoded, given: dict | None) -> tuple[np.ndarray | None, tuple]:
    """The rows of ``encoded`` that satisfy ``given``, and per given column its
    feature column with the codes it may take; (None, ()) without a condition."""
    if not given:
        return None, ()
    rows = rows_satisfying(encoded, given)
    columns = [encoded.feature_index(name) for name in given]
    if len(rows) < GIVEN_MIN_ROWS:
        raise too_few_given_rows(len(rows), given)
    return rows, tuple((column, np.unique(encoded.values[rows, column])) for column in columns)


# Rows like which synthetic rows are drawn under a condition: a model needs two.
GIVEN_MIN_ROWS = 2


def too_few_given_rows(n_rows: int, given: dict) -> ValueError:
    """The error for a table of which only ``n_rows`` rows satisfy ``given``."""
    counted = "no row" if n_rows == 0 else f"{n_rows:,} row" if n_rows == 1 else f"{n_rows:,} rows"
    condition = ", ".join(f"{name} = {value!r}" for name, value in given.items())
    return ValueError(f"{counted} of the table satisfies {condition}; drawing like its rows takes at least "
                      f"{GIVEN_MIN_ROWS}")


def conditional_target(encoded: Encoded, target, rows, seed: int) -> ConditionalColumn | None:
    """A model of column ``target`` (a name, or None) given the others, fitted
    on ``encoded``'s ``rows`` (default all)."""
    if target is None:
        return None
    values = encoded.values if rows is None else encoded.values[rows]
    categorical = np.array([kind == CATEGORICAL for kind in encoded.feature_kinds])
    return ConditionalColumn(values, encoded.feature_index(target), categorical, seed)


def kept_relations(encoded: Encoded, asked: Asked, rows=None, found=None) -> KeptRelations | None:
    """The relations synthetic rows keep: the declared ones (refused where
    the rows break them), then (with ``detect_relations``) those the table
    holds (or were ``found`` in it before), each turned where it would
    overwrite the target."""
    if found is None:
        found = find_relations(encoded, target=asked.target) if asked.detect_relations else []
    if not found and not asked.relations:
        return None
    return KeptRelations(encoded, found, rows, declared=asked.relations, target=asked.target,
                         held=tuple(asked.given or ()))


@dataclass(frozen=True)
class Synthesis:
    """A model fitted for drawing rows (on ``rows`` of the table, default all)
    and what its rows go through (see ``draw``)."""

    model: GLEM
    rows: np.ndarray | None
    finishing: Finishing
    order: ColumnOrder = ColumnOrder()

    def draw(self, encoded: Encoded, n: int, variance_weighted: bool = VARIANCE_WEIGHTED) -> np.ndarray:
        with _columns_named(encoded, self.order):
            return draw(self.model, encoded, n, variance_weighted, rows=self.rows, finishing=self.finishing,
                        order=self.order)

    def draw_blocks(self, encoded: Encoded, n: int, variance_weighted: bool = VARIANCE_WEIGHTED,
                    block_rows: int | None = None) -> Iterator[np.ndarray]:
        """``draw``'s rows a block at a time (see ``draw_blocks``)."""
        blocks = draw_blocks(self.model, encoded, n, variance_weighted, rows=self.rows, finishing=self.finishing,
                             order=self.order, block_rows=block_rows)
        while True:
            with _columns_named(encoded, self.order):
                block = next(blocks, None)
            if block is None:
                return
            yield block


CONDITIONAL_TREES = "conditional_trees"


def draws_column_by_column(settings: dict) -> bool:
    """Whether ``settings`` name the conditional-tree strategy (by either of its names)."""
    strategy = settings.get("generation_strategy", STRATEGY)
    return GLEMConfig(generation_strategy=strategy).generation_strategy == CONDITIONAL_TREES


def _drawn_last(encoded: Encoded, asked: Asked) -> list:
    """The columns the conditional-tree strategy draws last, given all the
    others: the target, after the columns a relation computes it from (the
    relation rewrites it, so they carry its dependence on the rest)."""
    if asked.target is None:
        return []
    relations = [parse_relation(relation) for relation in asked.relations]
    if asked.detect_relations:
        relations += find_relations(encoded)
    sources = [name for relation in relations if relation.column == asked.target for name in relation.sources]
    return list(dict.fromkeys([*sources, asked.target]))


def fit_synthesis(encoded: Encoded, settings: dict, asked: Asked = Asked(), y=None) -> Synthesis:
    """A model fitted for drawing rows like those of ``encoded`` that satisfy
    ``asked.given`` (default all), with a named target drawn given the other
    columns and the relations kept; ``y`` (one value per row), with a
    ``y_weight`` setting above 0, steers the partitions as well.

    Under the conditional-tree strategy the model's columns are put in the
    order it draws them (``draw_order``): the given columns first, the
    target last, so the target comes from a tree over every other column,
    on its own grid, and needs no model of its own."""
    rows, allowed = _given_rows(encoded, asked.given)
    y = None if y is None or rows is None else np.asarray(y)[rows]
    by_columns = draws_column_by_column(settings)
    order = draw_order(encoded, asked.given or (), _drawn_last(encoded, asked)) if by_columns else ColumnOrder()
    model = fit_model(encoded, y, rows=rows, purpose="expand", order=order, **settings)
    target = None if by_columns else conditional_target(encoded, asked.target, rows, model.config_.random_state)
    finishing = Finishing(target, kept_relations(encoded, asked, rows), allowed)
    return Synthesis(model, rows, finishing, order)


def synthetic_values(encoded: Encoded, n: int, strategy: str, variance_weighted: bool, settings,
                     asked: Asked = Asked()) -> np.ndarray:
    """``n`` synthetic rows, encoded, as ``fit_synthesis`` and ``draw`` make them."""
    n = whole_number(n, "n", 0)
    synthesis = fit_synthesis(encoded, {"generation_strategy": strategy, **settings}, asked)
    return synthesis.draw(encoded, n, variance_weighted)


def expand(data, n: int, *, target=None, given: dict | None = None, relations=(),
           detect_relations: bool = DETECT_RELATIONS, strategy: str = STRATEGY,
           variance_weighted: bool = VARIANCE_WEIGHTED, missing: str = MISSING, rounding: bool = ROUNDING,
           categorical=(), continuous=(), integer=(), datetime=(), identifier=(),
           datetime_format: str | None = DATETIME_FORMAT,
           **settings):
    n = whole_number(n, "n", 0)
    settings = _checked_settings(settings)
    encoded = _encoded(data, missing, rounding, settings, categorical, continuous, integer, datetime, identifier,
                       datetime_format)
    asked = Asked(target, given, tuple(relations), detect_relations)
    return encoded.decode(synthetic_values(encoded, n, strategy, variance_weighted, settings, asked))


def augment(data, n: int, *, target=None, given: dict | None = None, relations=(),
            detect_relations: bool = DETECT_RELATIONS, strategy: str = STRATEGY,
            variance_weighted: bool = VARIANCE_WEIGHTED, missing: str = MISSING, rounding: bool = ROUNDING,
            categorical=(), continuous=(), integer=(), datetime=(), identifier=(),
            datetime_format: str | None = DATETIME_FORMAT,
            **settings):
    n = whole_number(n, "n", 0)
    settings = _checked_settings(settings)
    encoded = _encoded(data, missing, rounding, settings, categorical, continuous, integer, datetime, identifier,
                       datetime_format)
    asked = Asked(target, given, tuple(relations), detect_relations)
    return encoded.append(synthetic_values(encoded, n, strategy, variance_weighted, settings, asked))


_EXPANSION_PARAMETERS = """Parameters
    ----------
    data : NumPy array, pandas DataFrame or pyarrow Table
        The rows to draw like.
    n : int
        Synthetic rows to draw, at least 0.
    target : column name, optional
        A column a model will predict: it is drawn given the row's other
        columns by a gradient-boosting model of it fitted on the table, so
        that a model trained on synthetic rows learns what one trained on
        real rows would. Needs scikit-learn.
    given : dict, optional
        Column -> value or list of values, such as ``{{"city": "Lyon"}}`` or
        ``{{"city": ["Lyon", "Lille"], "plan": "gold"}}``: draw only rows like
        those of the table that satisfy every column (any of a column's
        values), fitted on those rows; at least {given_rows} must.
    relations : sequence of str, default ()
        Exact relations every synthetic row keeps: "A -> B" (A determines
        B), "A == 0 <-> B == 0" (B is zero exactly when A is), "C = A + B",
        "C = A * B", "A = C / B" or "M = month(T)", with the table's column
        names.
    detect_relations : bool, default {detect}
        Also look for such relations in the table and keep those it holds.
    strategy : str, default "{strategy}"
        Generative model of each partition, one of ``glem.GENERATION_STRATEGIES``.
    variance_weighted : bool, default {weighted}
        Share the rows among partitions by size times spread, not by size.
    rounding : bool, default {rounding}
        Round synthetic numbers to the decimals their column is recorded to
        (7.4, 8.0: one decimal), or to its tens, hundreds... for whole
        numbers recorded so.
    {kinds}
    **settings
        Model settings, as in ``glem.GLEMConfig``; the same ``random_state``
        gives the same rows in the same order, another seed other rows.
""".format(strategy=STRATEGY, weighted=VARIANCE_WEIGHTED, rounding=ROUNDING, given_rows=GIVEN_MIN_ROWS,
           detect=DETECT_RELATIONS, kinds=_KINDS_DOC.format(missing=MISSING))

expand.__doc__ = """Exactly ``n`` synthetic rows drawn like the rows of a table, in a table of its kind.

    Categorical columns (text, categories, booleans, integral numbers with
    few values) hold only observed values; integer columns whole numbers
    within their observed range; datetime columns dates and times of the
    column's own step (whole days, hours...) within its observed range, in
    its type and time zone. Identifier columns (keys, row numbers, people's
    names, free text) are no feature: they get fresh values of the same form
    that equal no real value (whole numbers after the largest, or text with
    each digit and letter replaced). The rows come in a random order of
    their own.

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
        ``len(data) + n`` rows (with ``missing="drop"``, its complete rows
        and ``n``); a DataFrame gets a fresh index.
    """

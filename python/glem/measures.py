"""The measures of ``glem.quality`` and how they read a table: both operands
encoded alike, against one of them, the reference (``_encoded_pair``). The
quality report (``glem.report``) builds on the same encoding and measures.

NumPy only, so the command line demo and the benchmarks can share these measures
without pulling in a statistics package. Every distance is Euclidean; callers
standardise first (``standardise``) so that no column dominates by its units.

Every measure takes the tables ``glem.expand`` takes: a NumPy array of numbers
is measured as it is; any other table (text, categories, booleans, dates,
missing cells; a DataFrame or an Arrow table) is encoded as the library reads
it, both operands alike. An encoded table has a column per column of the table but
its identifiers, which describe no distribution: labels as codes, dates as
steps since the reference's first; then a 0/1 column per column with missing
cells, which stand at the reference's mean (numbers) or most frequent value
(categories). Per-column statistics compare categorical columns by the
total-variation distance of their frequencies.
"""

from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

# Rows of the left operand handled per block of a pairwise computation: keeps a
# block of squared distances near 32 MB whatever the size of the right operand.
_BLOCK_ENTRIES = 4_000_000

# Same floor as the library's whitener: a column with no spread keeps its offset
# but is not divided by a number close to zero.
_MIN_SCALE = 1e-8


@dataclass(frozen=True)
class _Column:
    """A feature column of an encoded table as a reader knows it: its name, its
    kind (one of ``glem.frontend.KINDS``), its labels at their codes (None
    where the codes are the values), a datetime column's clock, and where its
    0/1 column of missing cells is (None when it has none)."""

    name: Any
    kind: str
    labels: np.ndarray | None = None
    clock: Any = None
    missing_at: int | None = None


@dataclass(frozen=True)
class _Encoded:
    """One table as the measures compare it: ``values`` with a float column per
    encoded column, ``categorical`` telling which are, and ``present`` (False
    at a missing cell, before it was filled) or None for a table of numbers.
    ``columns`` describes the feature columns, the first of ``values``;
    ``identifiers`` names the table's columns left out as identifiers."""

    values: np.ndarray
    categorical: np.ndarray
    present: np.ndarray | None = None
    columns: tuple[_Column, ...] = ()
    identifiers: tuple = ()


def _is_plain(data) -> bool:
    """Whether ``data`` is an array (or a nested sequence) of numbers, measured as it is."""
    from .kinds import _table_kind

    return _table_kind(data) == "array" and np.asarray(data).dtype.kind in "biuf"


def _plain(data) -> _Encoded:
    values = np.asarray(data, dtype=np.float64)
    n_columns = values.shape[-1] if values.ndim else 0
    return _Encoded(values, np.zeros(n_columns, dtype=bool), columns=tuple(_Column(j, "continuous")
                                                                            for j in range(n_columns)))


def _feature_columns(encoded) -> tuple[list[np.ndarray], list[np.ndarray]]:
    """Every feature column of an ``Encoded`` with NaN back at its missing cells,
    and its codec."""
    columns = []
    for k in range(len(encoded._features)):
        column = encoded.values[:, k].copy()
        if encoded.missing is not None and k in encoded._with_missing:
            column[encoded.missing[:, list(encoded._with_missing).index(k)]] = np.nan
        columns.append(column)
    return columns, list(encoded._codecs)


def _labels_in_reference_codes(codec, reference_codec) -> np.ndarray | None:
    """The labels at the codes ``_in_reference_codes`` gives: the reference's,
    then those only the other table holds."""
    if reference_codec.labels is None:
        return None
    import pandas as pd

    unseen = pd.Index(reference_codec.labels).get_indexer(codec.labels) < 0
    return np.concatenate([reference_codec.labels, codec.labels[unseen]])


def _in_reference_codes(column: np.ndarray, codec, reference_codec) -> np.ndarray:
    """A column of the other table coded as the reference codes the same values:
    labels by their position among the reference's (labels the reference lacks
    after its own), dates in the reference's steps since its first value."""
    if reference_codec.labels is not None:
        import pandas as pd

        positions = pd.Index(reference_codec.labels).get_indexer(codec.labels)
        unseen = positions < 0
        positions[unseen] = len(reference_codec.labels) + np.arange(int(unseen.sum()))
        present = ~np.isnan(column)
        recoded = np.full(len(column), np.nan)
        recoded[present] = positions[column[present].astype(np.intp)]
        return recoded
    if reference_codec.clock is not None:
        from .datetimes import _NS_PER_TICK

        own, theirs = codec.clock, reference_codec.clock
        # Whole nanoseconds between the origins, exact in Python integers: a
        # date's count of nanoseconds is too long for a double.
        offset = own.origin * _NS_PER_TICK[own.unit] - theirs.origin * _NS_PER_TICK[theirs.unit]
        ns = float(offset) + column * float(own.step * _NS_PER_TICK[own.unit])
        return ns / float(theirs.step * _NS_PER_TICK[theirs.unit])
    return column


def _encoded_pair(table, reference, indicators_of_both: bool = True,
                  datetime_format: str | None = None) -> tuple[_Encoded, _Encoded]:
    """``table`` and ``reference`` encoded alike, by the reference's kinds and codes.

    A column gets a 0/1 column of its missing cells where the reference has
    some (and, with ``indicators_of_both``, where ``table`` has some): with
    the reference alone deciding, ``standardise(X, R)`` and ``standardise(R, R)``
    line up column for column. ``datetime_format`` reads text dates written day
    or month first in both tables alike."""
    if _is_plain(table) and _is_plain(reference):
        return _plain(table), _plain(reference)
    from .frontend import encode

    encoded_reference = encode(reference, missing="keep", datetime_format=datetime_format)
    # Encoded with the reference's rows after its own: a column missing
    # throughout ``table`` (a few synthetic rows may miss every value of one)
    # still has values to be encoded by.
    encoded_table = encode(_stacked(table, reference), kinds=encoded_reference.kinds, missing="keep",
                           datetime_format=datetime_format)
    reference_columns, codecs = _feature_columns(encoded_reference)
    table_columns, table_codecs = _feature_columns(encoded_table)
    n_rows = len(encoded_table.values) - len(encoded_reference.values)
    table_columns = [column[:n_rows] for column in table_columns]
    table_columns = [_in_reference_codes(column, own, theirs)
                     for column, own, theirs in zip(table_columns, table_codecs, codecs)]
    categorical = np.array([codec.library_kind == "categorical" for codec in codecs], dtype=bool)
    with_missing = [k for k, column in enumerate(reference_columns)
                    if np.isnan(column).any() or (indicators_of_both and np.isnan(table_columns[k]).any())]
    features = [j for j, kind in enumerate(encoded_reference.kinds) if kind != "identifier"]
    described = tuple(
        _Column(encoded_reference.columns[j], encoded_reference.kinds[j], _labels_in_reference_codes(own, theirs),
                theirs.clock, len(codecs) + with_missing.index(k) if k in with_missing else None)
        for k, (j, own, theirs) in enumerate(zip(features, table_codecs, codecs)))
    identifiers = tuple(name for name, kind in zip(encoded_reference.columns, encoded_reference.kinds)
                        if kind == "identifier")
    encoded = []
    for columns in (table_columns, reference_columns):
        values = np.empty((len(columns[0]) if columns else 0, len(columns) + len(with_missing)))
        present = np.ones(values.shape, dtype=bool)
        for k, column in enumerate(columns):
            present[:, k] = ~np.isnan(column)
        for i, k in enumerate(with_missing):
            values[:, len(columns) + i] = ~present[:, k]
        for k, column in enumerate(columns):
            values[:, k] = np.where(present[:, k], column, _filler(reference_columns[k], categorical[k]))
        encoded.append(_Encoded(values, np.concatenate([categorical, np.ones(len(with_missing), dtype=bool)]),
                                present, described, identifiers))
    return encoded[0], encoded[1]


def _stacked(table, reference):
    """The rows of ``table`` followed by those of ``reference``, a table of the same kind."""
    from .kinds import _as_table, _table_kind

    table, reference = _as_table(table), _as_table(reference)
    kind = _table_kind(table)
    if kind != _table_kind(reference):
        raise ValueError("the tables to compare must be of one kind: both arrays, pandas or polars DataFrames, or "
                         "Arrow tables")
    columns = {"pandas": lambda t: list(t.columns), "arrow": lambda t: t.column_names, "polars": lambda t: t.columns,
               "array": lambda t: list(range(t.shape[1])) if t.ndim == 2 else None}[kind]
    if columns(table) != columns(reference):
        raise ValueError(f"the tables to compare have different columns: {columns(table)} and {columns(reference)}")
    if kind == "pandas":
        import pandas as pd

        return pd.concat([table, reference], ignore_index=True)
    if kind == "arrow":
        import pyarrow as pa

        # Permissive: a column of whole numbers in one file may be one of
        # decimals in the other, read as int64 and double.
        return pa.concat_tables([table, reference], promote_options="permissive")
    if kind == "polars":
        import polars as pl

        return pl.concat([table, reference], how="vertical_relaxed")
    return np.concatenate([table, reference])


def _filler(reference_column: np.ndarray, categorical: bool) -> float:
    """What stands at a missing cell: the reference's mean, or for a category its
    most frequent value, so that the cell adds no distance of its own."""
    present = reference_column[~np.isnan(reference_column)]
    if len(present) == 0:
        return 0.0
    if not categorical:
        return float(present.mean())
    values, counts = np.unique(present, return_counts=True)
    return float(values[np.argmax(counts)])


def _encoded(data) -> _Encoded:
    """One table encoded by its own kinds and codes."""
    return _plain(data) if _is_plain(data) else _encoded_pair(data, data)[1]


def _matrices(X, Y, reference: int) -> tuple[np.ndarray, np.ndarray]:
    """X and Y as float matrices, encoded alike against X (``reference`` 0) or Y (1)."""
    if reference == 0:
        encoded_y, encoded_x = _encoded_pair(Y, X)
    else:
        encoded_x, encoded_y = _encoded_pair(X, Y)
    return encoded_x.values, encoded_y.values


def standardise(X, reference):
    """X with every column centred and scaled by the mean and population standard
    deviation of the same column of ``reference``. Tables other than arrays of
    numbers come back encoded against ``reference`` (see the module's notes),
    as a matrix the other measures take."""
    if not (_is_plain(X) and _is_plain(reference)):
        encoded_x, encoded_reference = _encoded_pair(X, reference, indicators_of_both=False)
        X, reference = encoded_x.values, encoded_reference.values
    reference = np.asarray(reference, dtype=np.float64)
    scale = reference.std(axis=0)
    scale[scale < _MIN_SCALE] = 1.0
    return (np.asarray(X, dtype=np.float64) - reference.mean(axis=0)) / scale


def _row_blocks(n_rows: int, n_columns_out: int) -> Iterator[slice]:
    step = max(1, _BLOCK_ENTRIES // max(1, n_columns_out))
    for start in range(0, n_rows, step):
        yield slice(start, min(start + step, n_rows))


class _PairwiseDistances:
    """Squared distances from blocks of rows to a fixed set of rows Y.

    The expansion |x|^2 + |y|^2 - 2 x.y turns a block into one matrix product.
    Y is kept transposed, scaled by -2 and contiguous: the BLAS product with a
    strided transposed operand and an inner dimension as small as a column count
    runs several times slower."""

    def __init__(self, Y):
        self.minus_two_Y_t = np.ascontiguousarray(-2.0 * Y.T)
        self.Y_squared_norms = _squared_norms(Y)

    def without_row_norms(self, X_block, columns=slice(None)):
        """|y|^2 - 2 x.y for the rows ``columns`` of Y: enough to rank them for
        each row of the block."""
        d2 = X_block @ self.minus_two_Y_t[:, columns]
        d2 += self.Y_squared_norms[None, columns]
        return d2

    def block(self, X_block, columns=slice(None)):
        d2 = self.without_row_norms(X_block, columns)
        d2 += _squared_norms(X_block)[:, None]
        # Rounding can push a true zero slightly negative.
        return np.maximum(d2, 0.0, out=d2)


def _squared_norms(X):
    return (X * X).sum(axis=1)


def nearest_rows(X, Y):
    """For every row of X, the position of its nearest row of Y (tables encoded against Y)."""
    X, Y = _matrices(X, Y, reference=1)
    distances = _PairwiseDistances(Y)
    nearest = np.empty(len(X), dtype=np.intp)
    for rows in _row_blocks(len(X), len(Y)):
        nearest[rows] = distances.without_row_norms(X[rows]).argmin(axis=1)
    return nearest


def nearest_distances(X, Y):
    """For every row of X, the distance to its nearest row of Y (tables encoded against Y)."""
    X, Y = _matrices(X, Y, reference=1)
    # Measured again from the differences: the expansion that ranks the rows
    # loses the low digits of a short distance, and a copy must come out as 0.
    return np.linalg.norm(X - Y[nearest_rows(X, Y)], axis=1)


def principal_directions(X, count):
    """The ``count`` directions of largest variance of the rows of X, as the
    orthonormal columns of a d x count matrix, largest first."""
    X = _encoded(X).values
    centred = X - X.mean(axis=0)
    _, vectors = np.linalg.eigh(centred.T @ centred)
    return vectors[:, ::-1][:, :count]  # eigh sorts by increasing eigenvalue


def smallest_distance(X, Y):
    """The smallest distance between a row of X and a row of Y; 0 when a row of X
    copies one of Y.

    Exact without measuring every pair: both sets are sorted by their projection
    on the leading principal direction of Y, which shortens no distance, so a row
    of X only needs the rows of Y whose projection lies within the best distance
    found so far of its own. Blocks of X are taken in projection order and meet
    ever narrower windows of Y. Tables are encoded against Y."""
    X, Y = _matrices(X, Y, reference=1)
    direction = principal_directions(Y, 1)[:, 0]
    X = X[np.argsort(X @ direction)]
    Y = Y[np.argsort(Y @ direction)]
    projected_x, projected_y = X @ direction, Y @ direction
    distances = _PairwiseDistances(Y)
    best, best_pair = np.inf, (0, 0)
    for rows in _row_blocks(len(X), len(Y)):
        # The slack covers the rounding of the distances behind ``best``.
        reach = np.sqrt(best) * (1.0 + 1e-9) + 1e-12
        first = np.searchsorted(projected_y, projected_x[rows.start] - reach, side="left")
        last = np.searchsorted(projected_y, projected_x[rows.stop - 1] + reach, side="right")
        if first == last:
            continue
        d2 = distances.block(X[rows], slice(first, last))
        nearest = np.unravel_index(np.argmin(d2), d2.shape)
        if d2[nearest] < best:
            best, best_pair = d2[nearest], (rows.start + nearest[0], first + nearest[1])
    # Measured again from the difference: the expansion loses a short distance's low digits.
    return float(np.linalg.norm(X[best_pair[0]] - Y[best_pair[1]]))


def covering_radius(X, selected):
    """The largest distance from a row of X to its nearest row of ``selected``:
    how far the worst-served row lies from the subset meant to represent it.
    Tables are encoded against X."""
    X, selected = _matrices(X, selected, reference=0)
    return float(nearest_distances(X, selected).max())


def median_heuristic_bandwidth(X, max_rows=1000, seed=0):
    """Median distance between two different rows of X (of a uniform sample of at
    most ``max_rows`` rows): the usual scale for a Gaussian kernel on X."""
    X = _encoded(X).values
    if len(X) > max_rows:
        X = X[np.random.default_rng(seed).choice(len(X), max_rows, replace=False)]
    d2 = _PairwiseDistances(X).block(X)
    upper = np.triu_indices(len(X), k=1)
    bandwidth = float(np.sqrt(np.median(d2[upper])))
    # All rows equal: any positive scale gives the same (zero) discrepancy.
    return bandwidth if bandwidth > 0.0 else 1.0


def _mean_gaussian_kernel(X, Y, bandwidth):
    distances = _PairwiseDistances(Y)
    total = 0.0
    for rows in _row_blocks(len(X), len(Y)):
        d2 = distances.block(X[rows])
        d2 *= -0.5 / bandwidth**2
        total += np.exp(d2, out=d2).sum()
    return total / (len(X) * len(Y))


def mmd(X, Y, bandwidth):
    """Maximum mean discrepancy between the rows of X and of Y with the Gaussian
    kernel exp(-|x - y|^2 / (2 bandwidth^2)), from the plain (biased) estimate of
    its square; 0 for identical samples. Compare values only at equal sizes of Y:
    the estimate carries a bias that shrinks with the sample sizes. Tables are
    encoded against X."""
    X, Y = _matrices(X, Y, reference=0)
    squared = (
        _mean_gaussian_kernel(X, X, bandwidth)
        + _mean_gaussian_kernel(Y, Y, bandwidth)
        - 2.0 * _mean_gaussian_kernel(X, Y, bandwidth)
    )
    return float(np.sqrt(max(squared, 0.0)))


def _mean_distance(X, Y):
    distances = _PairwiseDistances(Y)
    total = 0.0
    for rows in _row_blocks(len(X), len(Y)):
        total += np.sqrt(distances.block(X[rows])).sum()
    return total / (len(X) * len(Y))


def energy_distance(X, Y):
    """Energy distance between the rows of X and of Y: the square root of
    2 E|x - y| - E|x - x'| - E|y - y'|, from the plain (biased) estimate; 0 for
    identical samples. Needs no bandwidth, so it weighs far-off rows that a
    Gaussian kernel of the data's typical scale hardly sees. Tables are encoded
    against X."""
    X, Y = _matrices(X, Y, reference=0)
    squared = 2.0 * _mean_distance(X, Y) - _mean_distance(X, X) - _mean_distance(Y, Y)
    return float(np.sqrt(max(squared, 0.0)))


def ks_statistics(X, Y):
    """Two-sample Kolmogorov-Smirnov statistic of every column: the largest gap
    between the empirical distribution functions of that column in X and in Y.

    Tables are encoded against X, one statistic per encoded column: for a
    categorical column (and a column of missing cells) the total-variation
    distance between its frequencies in X and in Y, since its codes have no
    order for a distribution function to follow; for the others the
    statistic of their present values."""
    encoded_y, encoded_x = _encoded_pair(Y, X)
    return _column_statistics(encoded_x, encoded_y)


def _present(encoded: _Encoded, j: int) -> np.ndarray:
    """The values of encoded column ``j`` at its present cells."""
    column = encoded.values[:, j]
    return column if encoded.present is None else column[encoded.present[:, j]]


# A column of labels distinct on at least this share of its present cells
# names its rows more than it sorts them into groups: a county, a last name.
# A classifier told to separate two tables keys on such labels (one that only
# the other table holds gets a code of its own, after the reference's) and
# tells even two halves of the same real rows apart.
NEAR_UNIQUE_SHARE = 0.5


def near_unique_labels(encoded: _Encoded) -> list[int]:
    """Positions among the feature columns of ``encoded`` of its columns of
    labels distinct on at least ``NEAR_UNIQUE_SHARE`` of their present cells."""
    near_unique = []
    for k, column in enumerate(encoded.columns):
        present = _present(encoded, k) if column.labels is not None else ()
        if len(present) and len(np.unique(present)) >= NEAR_UNIQUE_SHARE * len(present):
            near_unique.append(k)
    return near_unique


def _column_statistics(encoded_x: _Encoded, encoded_y: _Encoded) -> np.ndarray:
    """``ks_statistics`` of two tables encoded alike."""
    statistics = np.empty(encoded_x.values.shape[1])
    for j, categorical in enumerate(encoded_x.categorical):
        x, y = _present(encoded_x, j), _present(encoded_y, j)
        if len(x) == 0 or len(y) == 0:
            # A column missing throughout one table: as far as can be from one with values.
            statistics[j] = float(len(x) != len(y))
        elif categorical:
            statistics[j] = total_variation(x, y)
        else:
            statistics[j] = _ks_columns(x[:, None], y[:, None])[0]
    return statistics


def total_variation(x, y):
    """Total-variation distance between the frequencies of the values of x and of
    y: half the sum over values of the gaps between their shares, 0 for the
    same frequencies, 1 when x and y share no value."""
    x, y = np.asarray(x).ravel(), np.asarray(y).ravel()
    values = np.unique(np.concatenate([x, y]))
    share_x = np.bincount(np.searchsorted(values, x), minlength=len(values)) / len(x)
    share_y = np.bincount(np.searchsorted(values, y), minlength=len(values)) / len(y)
    return float(0.5 * np.abs(share_x - share_y).sum())


def _ks_columns(X, Y):
    statistics = np.empty(X.shape[1])
    for j in range(X.shape[1]):
        x, y = np.sort(X[:, j]), np.sort(Y[:, j])
        # Both step functions only jump at observed values, so the largest gap
        # is reached at one of them.
        values = np.concatenate([x, y])
        cdf_x = np.searchsorted(x, values, side="right") / len(x)
        cdf_y = np.searchsorted(y, values, side="right") / len(y)
        statistics[j] = np.abs(cdf_x - cdf_y).max()
    return statistics


def _correlation_matrix(X):
    Z = standardise(X, X)
    # A column with no spread standardises to zeros and so gets correlation 0
    # with every other column, where a textbook formula would divide by zero.
    return (Z.T @ Z) / len(Z)


def correlation_difference(X, Y):
    """Mean absolute difference between the correlations of every pair of distinct
    columns in X and in Y (the diagonal, equal by construction, is left out).
    Tables are encoded against X; a categorical column enters by its codes,
    the same in both, so a changed association still shows."""
    X, Y = _matrices(X, Y, reference=0)
    C_x = _correlation_matrix(X)
    C_y = _correlation_matrix(Y)
    pairs = np.triu_indices(C_x.shape[0], k=1)
    if len(pairs[0]) == 0:
        return 0.0
    return float(np.abs(C_x[pairs] - C_y[pairs]).mean())


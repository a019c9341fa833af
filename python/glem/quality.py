"""How faithful a reduced subset or a set of synthetic rows is to the data it came from.

NumPy only, so the command line demo and the benchmarks can share these measures
without pulling in a statistics package. Every distance is Euclidean; callers
standardise first (``standardise``) so that no column dominates by its units.
"""

from collections.abc import Iterator

import numpy as np

# Rows of the left operand handled per block of a pairwise computation: keeps a
# block of squared distances near 32 MB whatever the size of the right operand.
_BLOCK_ENTRIES = 4_000_000

# Same floor as the library's whitener: a column with no spread keeps its offset
# but is not divided by a number close to zero.
_MIN_SCALE = 1e-8


def standardise(X, reference):
    """X with every column centred and scaled by the mean and population standard
    deviation of the same column of ``reference``."""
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
    """For every row of X, the position of its nearest row of Y."""
    X = np.asarray(X, dtype=np.float64)
    distances = _PairwiseDistances(np.asarray(Y, dtype=np.float64))
    nearest = np.empty(len(X), dtype=np.intp)
    for rows in _row_blocks(len(X), len(Y)):
        nearest[rows] = distances.without_row_norms(X[rows]).argmin(axis=1)
    return nearest


def nearest_distances(X, Y):
    """For every row of X, the distance to its nearest row of Y."""
    X = np.asarray(X, dtype=np.float64)
    Y = np.asarray(Y, dtype=np.float64)
    # Measured again from the differences: the expansion that ranks the rows
    # loses the low digits of a short distance, and a copy must come out as 0.
    return np.linalg.norm(X - Y[nearest_rows(X, Y)], axis=1)


def principal_directions(X, count):
    """The ``count`` directions of largest variance of the rows of X, as the
    orthonormal columns of a d x count matrix, largest first."""
    X = np.asarray(X, dtype=np.float64)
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
    ever narrower windows of Y."""
    X = np.asarray(X, dtype=np.float64)
    Y = np.asarray(Y, dtype=np.float64)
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
    how far the worst-served row lies from the subset meant to represent it."""
    return float(nearest_distances(X, selected).max())


def median_heuristic_bandwidth(X, max_rows=1000, seed=0):
    """Median distance between two different rows of X (of a uniform sample of at
    most ``max_rows`` rows): the usual scale for a Gaussian kernel on X."""
    X = np.asarray(X, dtype=np.float64)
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
    the estimate carries a bias that shrinks with the sample sizes."""
    X = np.asarray(X, dtype=np.float64)
    Y = np.asarray(Y, dtype=np.float64)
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
    Gaussian kernel of the data's typical scale hardly sees."""
    X = np.asarray(X, dtype=np.float64)
    Y = np.asarray(Y, dtype=np.float64)
    squared = 2.0 * _mean_distance(X, Y) - _mean_distance(X, X) - _mean_distance(Y, Y)
    return float(np.sqrt(max(squared, 0.0)))


def ks_statistics(X, Y):
    """Two-sample Kolmogorov-Smirnov statistic of every column: the largest gap
    between the empirical distribution functions of that column in X and in Y."""
    X = np.asarray(X, dtype=np.float64)
    Y = np.asarray(Y, dtype=np.float64)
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
    columns in X and in Y (the diagonal, equal by construction, is left out)."""
    C_x = _correlation_matrix(np.asarray(X, dtype=np.float64))
    C_y = _correlation_matrix(np.asarray(Y, dtype=np.float64))
    pairs = np.triu_indices(C_x.shape[0], k=1)
    if len(pairs[0]) == 0:
        return 0.0
    return float(np.abs(C_x[pairs] - C_y[pairs]).mean())

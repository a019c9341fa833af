"""Reduce and expand Dask arrays and DataFrames chunk by chunk, on whatever
scheduler or ``distributed.Client`` is active.

``reduce`` is a merge-and-reduce: every row chunk is fitted and reduced on its
own to ``oversample`` times its share of the target, the candidates are merged
``split_every`` at a time and reduced again to their share, and a last fit over
the remaining candidates keeps exactly the target count. ``expand`` fits one
model per chunk and draws from each in proportion to the chunk's size.

Every task depends only on its own rows, the settings and its place in the
chunking, and runs single-threaded unless ``n_threads`` is given (the workers
already run tasks side by side): the result is the same for a given chunking
whatever the number of workers.
"""

from __future__ import annotations

import math

import numpy as np

try:
    import dask
    import dask.array as da
    import dask.dataframe as dd
except ImportError as error:  # pragma: no cover - exercised only without the extra
    raise ImportError("glem.dask needs Dask: pip install 'glem[dask]'") from error

from ._glem_cpp import GLEM, REDUCTION_METHODS, GLEMConfig, centroid_fps

__all__ = ["expand", "reduce"]


# ---------------------------------------------------------------------------
# Input: a 2-D array chunked by rows only, plus what is needed to give back the
# caller's collection type.


class _Rows:
    """The input as a Dask array with one column chunk and known row chunks,
    with the column names and dtypes of a DataFrame input (None for an array)."""

    def __init__(self, data):
        self.columns = None
        self.dtypes = None
        if isinstance(data, dd.DataFrame):
            non_numeric = [str(name) for name, dtype in data.dtypes.items() if dtype.kind not in "biuf"]
            if non_numeric:
                raise ValueError(f"glem works on numeric columns only; these are not numeric: {', '.join(non_numeric)}")
            self.columns = list(data.columns)
            self.dtypes = data.dtypes
            # Row numbers need the partition lengths: one pass over the frame.
            data = data.to_dask_array(lengths=True)
        elif not isinstance(data, da.Array):
            raise TypeError(f"expected a Dask array or DataFrame, got {type(data).__name__}")
        if data.ndim != 2:
            raise ValueError(f"expected a 2-D array of rows, got {data.ndim} dimension(s)")
        if data.dtype.kind not in "biuf":
            raise ValueError(f"expected numeric values, got dtype {data.dtype}")
        if any(math.isnan(size) for size in data.chunks[0]):
            data = data.compute_chunk_sizes()
        self.array = data.rechunk({1: -1})
        self.chunk_sizes = [int(size) for size in self.array.chunks[0]]
        self.n_rows = sum(self.chunk_sizes)
        self.n_columns = int(self.array.shape[1])
        if self.n_rows < 1:
            raise ValueError("the data has no rows")

    def blocks(self):
        """One delayed NumPy block per row chunk, in row order."""
        return list(self.array.to_delayed().ravel())

    def offsets(self):
        """Global row number of the first row of every chunk."""
        return np.concatenate(([0], np.cumsum(self.chunk_sizes)[:-1])).astype(np.int64)


def _seed(settings) -> int:
    return int(settings.get("random_state", GLEMConfig().random_state))


def _task_settings(settings, **overrides):
    """The model settings a task fits with: one thread unless the caller chose."""
    return {"n_threads": 1, **settings, **overrides}


def _target_count(n, ratio, n_rows) -> int:
    """Rows to keep, as the single-machine model counts them: n wins over ratio,
    neither means half, and the count is clamped to [1, n_rows]."""
    if n is not None:
        if n < 1:
            raise ValueError(f"n must be at least 1, got {n}")
        return min(int(n), n_rows)
    if ratio is None:
        return max(n_rows // 2, 1)
    if not 0.0 < ratio <= 1.0:
        raise ValueError(f"ratio must be in (0, 1], got {ratio}")
    return min(max(round(n_rows * ratio), 1), n_rows)


def _apportion(total: int, weights) -> np.ndarray:
    """``total`` split into integers proportional to ``weights`` (largest
    remainders, ties to the earlier weight): the parts add up to ``total``."""
    weights = np.asarray(weights, dtype=np.float64)
    exact = total * weights / weights.sum()
    parts = np.floor(exact).astype(np.int64)
    leftover = total - int(parts.sum())
    parts[np.argsort(-(exact - parts), kind="stable")[:leftover]] += 1
    return parts


# ---------------------------------------------------------------------------
# Reduction


def _select_exactly(X, count, selection, settings) -> np.ndarray:
    """Exactly ``count`` distinct row numbers of X chosen by a model fitted on X,
    ascending. The model gives every partition at least one row and caps tiny
    ones at their size, so it may return a few more or fewer than asked: a
    shortfall is asked for again, a surplus is thinned by farthest-point
    sampling in the model's standardised units."""
    if count >= len(X):
        return np.arange(len(X), dtype=np.int64)
    model = GLEM(**_task_settings(settings, skip_expander=True)).fit(np.asarray(X, dtype=np.float64))
    asked = count
    chosen = np.unique(model.reduce_indices(n=asked, **selection))
    while len(chosen) < count and asked < len(X):
        asked = min(len(X), asked + count - len(chosen))
        chosen = np.unique(model.reduce_indices(n=asked, **selection))
    if len(chosen) > count:
        kept = centroid_fps(np.ascontiguousarray(model.X_z_[chosen]), count)
        chosen = np.sort(chosen[np.asarray(kept, dtype=np.int64)])
    if len(chosen) < count:
        rest = np.setdiff1d(np.arange(len(X)), chosen)
        extra = np.random.default_rng(_seed(settings)).choice(rest, count - len(chosen), replace=False)
        chosen = np.sort(np.concatenate((chosen, extra)))
    return chosen.astype(np.int64)


def _reduce_chunk(block, offset, count, selection, settings):
    """Candidates of one chunk: its chosen rows and their global row numbers."""
    block = np.asarray(block)
    chosen = _select_exactly(block, count, selection, settings)
    return block[chosen], chosen + offset


def _merge_candidates(candidates, count, selection, settings):
    """Candidates of several groups, in order, reduced to ``count`` of them."""
    rows = np.concatenate([group_rows for group_rows, _ in candidates])
    numbers = np.concatenate([group_numbers for _, group_numbers in candidates])
    chosen = _select_exactly(rows, count, selection, settings)
    return rows[chosen], numbers[chosen]


def _share(target, rows_below, n_rows, oversample) -> int:
    """Candidates a group of ``rows_below`` input rows passes up the tree."""
    return min(rows_below, math.ceil(oversample * target * rows_below / n_rows))


def _merge_tree(rows: _Rows, target, selection, oversample, split_every, settings):
    """Delayed (rows, row numbers) of exactly ``target`` rows chosen by merge and
    reduce; a single chunk is reduced straight to the target."""
    reduce_chunk = dask.delayed(_reduce_chunk, pure=True, nout=2)
    merge = dask.delayed(_merge_candidates, pure=True, nout=2)
    if len(rows.chunk_sizes) == 1:
        return reduce_chunk(rows.blocks()[0], 0, target, selection, settings)
    # (delayed candidates, input rows they stand for), in row order.
    level = [
        (reduce_chunk(block, offset, _share(target, size, rows.n_rows, oversample), selection, settings), size)
        for block, offset, size in zip(rows.blocks(), rows.offsets(), rows.chunk_sizes)
    ]
    while len(level) > split_every:
        groups = [level[start : start + split_every] for start in range(0, len(level), split_every)]
        level = []
        for group in groups:
            rows_below = sum(size for _, size in group)
            count = _share(target, rows_below, rows.n_rows, oversample)
            level.append((merge([candidates for candidates, _ in group], count, selection, settings), rows_below))
    return merge([candidates for candidates, _ in level], target, selection, settings)


def reduce(
    data, n=None, ratio=None, method="centroid_fps", variance_weighted=True, oversample=2.0, split_every=8, **settings
):
    """A representative subset of the rows of a Dask array or DataFrame, chosen
    by merge and reduce.

    Every row chunk is fitted and reduced to ``oversample`` times its share of
    the target; the candidates are merged ``split_every`` groups at a time and
    reduced again to ``oversample`` times their share, so that no task holds
    much more than ``max(chunk rows, oversample * target)`` rows; a final fit
    keeps exactly the target count. With a single chunk this is the
    single-machine ``GLEM.reduce_indices``.

    Parameters
    ----------
    data : dask.array.Array of shape (n_rows, n_columns) or dask.dataframe.DataFrame
        Numeric rows, chunked by rows (column chunks are joined).
    n, ratio : int or float, optional
        Rows to keep, or their fraction; n wins, neither means half.
    method : str
        Selection inside each partition, one of ``glem.REDUCTION_METHODS``.
    variance_weighted : bool, default True
        Spread the count over partitions by size times spread, not by size:
        better coverage of sparse regions, a subset less like the rows'
        distribution.
    oversample : float, default 2.0
        Candidates passed up per row of target share; at least 1. More
        candidates give the final fit more to choose from at the cost of
        larger merge tasks.
    split_every : int, default 8
        Candidate groups merged per task.
    **settings
        Model settings, as in ``glem.GLEMConfig``; ``n_threads`` defaults to 1.

    Returns
    -------
    rows : same collection type as ``data``, one chunk
        The kept rows, unchanged, in their original order; a DataFrame keeps
        its column names and dtypes and is indexed by the global row numbers.
    row_numbers : dask.array.Array of int64 (for a DataFrame, its Dask index)
        Their global (0-based) row numbers, ascending. Both are lazy and share
        their graph: compute them together, ``dask.compute(rows, row_numbers)``.
    """
    if not oversample >= 1.0:
        raise ValueError(f"oversample must be at least 1, got {oversample}")
    if split_every < 2:
        raise ValueError(f"split_every must be at least 2, got {split_every}")
    if method not in REDUCTION_METHODS:
        raise ValueError(f"unknown method {method!r}; one of {', '.join(REDUCTION_METHODS)}")
    GLEMConfig(**settings)  # refuses unknown or invalid settings here, not on a worker
    rows = _Rows(data)
    target = _target_count(n, ratio, rows.n_rows)
    selection = {"method": method, "variance_weighted": bool(variance_weighted)}
    kept_rows, kept_numbers = _merge_tree(rows, target, selection, oversample, split_every, settings)
    if rows.columns is None:
        values = da.from_delayed(kept_rows, shape=(target, rows.n_columns), dtype=rows.array.dtype)
        return values, da.from_delayed(kept_numbers, shape=(target,), dtype=np.int64)
    meta = _as_frame(np.empty((0, rows.n_columns)), np.empty(0, dtype=np.int64), rows.columns, rows.dtypes)
    frame = dd.from_delayed([dask.delayed(_as_frame, pure=True)(kept_rows, kept_numbers, rows.columns, rows.dtypes)], meta=meta)
    # The frame's own index: a Dask array beside a DataFrame would make every
    # joint compute mix two graph kinds.
    return frame, frame.index


def _as_frame(values, row_numbers, columns, dtypes):
    """A pandas DataFrame of the kept rows with the input's column names and
    dtypes, indexed by their global row numbers."""
    import pandas as pd

    frame = pd.DataFrame(values, columns=columns, index=pd.Index(row_numbers, dtype=np.int64))
    return frame.astype(dict(dtypes.items()))


# ---------------------------------------------------------------------------
# Expansion


def _expand_chunk(block, count, chunk_number, settings):
    """Exactly ``count`` synthetic rows from a model of one chunk. The model caps
    a tiny partition at its size and may return fewer than asked: it is asked
    for more, and a seeded uniform subset of the right size is kept."""
    if count == 0:
        return np.empty((0, np.shape(block)[1]))
    model = GLEM(**_task_settings(settings)).fit(np.asarray(block, dtype=np.float64))
    asked = count
    synthetic = model.expand(asked)
    while len(synthetic) < count:
        shortfall = count - len(synthetic)
        if asked > 16 * count:
            raise RuntimeError(f"the model of chunk {chunk_number} gives only {len(synthetic)} of {count} rows")
        asked += 2 * shortfall
        synthetic = model.expand(asked)
    if len(synthetic) > count:
        rng = np.random.default_rng([_seed(settings), chunk_number])
        synthetic = synthetic[np.sort(rng.choice(len(synthetic), count, replace=False))]
    return synthetic


def expand(data, n, **settings):
    """``n`` synthetic rows drawn like the rows of a Dask array or DataFrame.

    Every row chunk fits its own model and gives a share of ``n`` proportional
    to its size (largest remainders, so the shares add up to ``n``).

    Parameters
    ----------
    data : dask.array.Array of shape (n_rows, n_columns) or dask.dataframe.DataFrame
        Numeric rows, chunked by rows.
    n : int
        Rows to generate.
    **settings
        Model settings, as in ``glem.GLEMConfig``; ``n_threads`` defaults to 1.

    Returns
    -------
    Same collection type as ``data``, lazy, with one chunk per input chunk:
    float64 rows in the input's units (a DataFrame keeps its column names).
    """
    if n < 0:
        raise ValueError(f"n must be at least 0, got {n}")
    GLEMConfig(**settings)
    rows = _Rows(data)
    shares = _apportion(int(n), rows.chunk_sizes)
    expand_chunk = dask.delayed(_expand_chunk, pure=True)
    chunks = [
        da.from_delayed(expand_chunk(block, int(share), number, settings), shape=(int(share), rows.n_columns), dtype=np.float64)
        for number, (block, share) in enumerate(zip(rows.blocks(), shares))
    ]
    values = da.concatenate(chunks, axis=0)
    if rows.columns is None:
        return values
    return dd.from_dask_array(values, columns=rows.columns)

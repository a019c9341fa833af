"""Reduce and expand Dask arrays and DataFrames chunk by chunk, on whatever
scheduler or ``distributed.Client`` is active.

``reduce`` is a merge-and-reduce: every row chunk is fitted and reduced on its
own to ``oversample`` times its share of the target, the candidates are merged
``split_every`` at a time and reduced again to their share, and a last fit over
the remaining candidates keeps exactly the target count. ``expand`` fits one
model per chunk and draws from each in proportion to the chunk's size.

Both use glem's user-facing defaults and column kinds (``glem.frontend``): a
DataFrame may hold text, category and bool columns, which come back with their
dtypes. Every task depends only on its own rows, the settings and its place in
the chunking, and runs single-threaded unless ``n_threads`` is given (the
workers already run tasks side by side): the result is the same for a given
chunking whatever the number of workers.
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

from . import frontend
from ._glem_cpp import REDUCTION_METHODS

__all__ = ["expand", "reduce"]


# ---------------------------------------------------------------------------
# Input: row blocks (NumPy arrays, or pandas DataFrames for a Dask DataFrame),
# their sizes, and the column kinds every task encodes its block with.


class _Rows:
    """The input as delayed row blocks with known sizes, and its column kinds,
    inferred from the first block unless the caller names them."""

    def __init__(self, data, overrides):
        if isinstance(data, dd.DataFrame):
            unknown = [name for name, dtype in data.dtypes.items()
                       if dtype == "category" and not data[name].cat.known]
            if unknown:
                # Every block must code a category column alike: one pass finds the categories.
                data = data.categorize(columns=unknown)
            self.meta = data._meta
            self.chunk_sizes = [int(size) for size in data.map_partitions(len).compute()]
            self.blocks = list(data.to_delayed())
        elif isinstance(data, da.Array):
            if data.ndim != 2:
                raise ValueError(f"expected a 2-D array of rows, got {data.ndim} dimension(s)")
            if data.dtype.kind not in "biuf":
                raise ValueError(f"expected numeric values, got dtype {data.dtype}")
            if any(math.isnan(size) for size in data.chunks[0]):
                data = data.compute_chunk_sizes()
            data = data.rechunk({1: -1})
            self.meta = np.empty((0, data.shape[1]), dtype=data.dtype)
            self.chunk_sizes = [int(size) for size in data.chunks[0]]
            self.blocks = list(data.to_delayed().ravel())
        else:
            raise TypeError(f"expected a Dask array or DataFrame, got {type(data).__name__}")
        self.n_rows = sum(self.chunk_sizes)
        self.n_columns = self.meta.shape[1]
        if self.n_rows < 1:
            raise ValueError("the data has no rows")
        first = next(block for block, size in zip(self.blocks, self.chunk_sizes) if size)
        self.kinds = frontend.infer_kinds(first.compute(), **overrides)

    @property
    def is_frame(self) -> bool:
        return not isinstance(self.meta, np.ndarray)

    def offsets(self):
        """Global row number of the first row of every chunk."""
        return np.concatenate(([0], np.cumsum(self.chunk_sizes)[:-1])).astype(np.int64)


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


def _check_settings(settings) -> None:
    """Refuses unknown or invalid settings here, not on a worker."""
    frontend.config(1, 1, **settings)


# ---------------------------------------------------------------------------
# Reduction. A candidate carries the number of input rows it stands for; a
# kept candidate then stands for its partition's share of them.


def _carried_weights(partition_ids, weights, chosen) -> np.ndarray:
    """Rows each chosen candidate stands for: the weight of its partition's
    candidates over the candidates kept from that partition, scaled so that
    the kept candidates stand for all of them (a method may keep no row of a
    partition, whose weight then goes to the others)."""
    totals = np.bincount(partition_ids, weights=weights)
    kept = np.bincount(partition_ids[chosen], minlength=len(totals))
    carried = totals[partition_ids[chosen]] / kept[partition_ids[chosen]]
    return carried * (weights.sum() / carried.sum())


def _select(rows, weights, count, kinds, selection, settings):
    """Exactly ``count`` of the candidate ``rows`` (positions, ascending) chosen
    by a model fitted on them, and the weights they carry on."""
    if count >= len(weights):
        return np.arange(len(weights)), weights
    encoded = frontend.encode(rows, kinds=kinds)
    model = frontend.fit_model(encoded, **_task_settings(settings))
    chosen = np.sort(np.asarray(frontend.select_rows(model, n=count, **selection), dtype=np.intp))
    return chosen, _carried_weights(np.asarray(model.partition_ids_, dtype=np.intp), weights, chosen)


def _take(rows, positions):
    return rows.iloc[positions] if hasattr(rows, "iloc") else rows[positions]


def _reduce_chunk(block, offset, count, kinds, selection, settings):
    """Candidates of one chunk: its chosen rows, their global row numbers and weights."""
    block = block if hasattr(block, "iloc") else np.asarray(block)
    chosen, weights = _select(block, np.ones(len(block)), count, kinds, selection, settings)
    return _take(block, chosen), chosen.astype(np.int64) + offset, weights


def _merge_candidates(candidates, count, kinds, selection, settings):
    """Candidates of several groups, in order, reduced to ``count`` of them."""
    blocks = [rows for rows, _, _ in candidates]
    if hasattr(blocks[0], "iloc"):
        import pandas as pd

        rows = pd.concat(blocks)
    else:
        rows = np.concatenate(blocks)
    numbers = np.concatenate([group_numbers for _, group_numbers, _ in candidates])
    weights = np.concatenate([group_weights for _, _, group_weights in candidates])
    chosen, kept_weights = _select(rows, weights, count, kinds, selection, settings)
    return _take(rows, chosen), numbers[chosen], kept_weights


def _share(target, rows_below, n_rows, oversample) -> int:
    """Candidates a group of ``rows_below`` input rows passes up the tree."""
    return min(rows_below, math.ceil(oversample * target * rows_below / n_rows))


def _merge_tree(rows: _Rows, target, selection, oversample, split_every, settings):
    """Delayed (rows, row numbers, weights) of exactly ``target`` rows chosen by
    merge and reduce; a single chunk is reduced straight to the target."""
    reduce_chunk = dask.delayed(_reduce_chunk, pure=True, nout=3)
    merge = dask.delayed(_merge_candidates, pure=True, nout=3)
    task = (rows.kinds, selection, settings)
    if len(rows.chunk_sizes) == 1:
        return reduce_chunk(rows.blocks[0], 0, target, *task)
    # (delayed candidates, input rows they stand for), in row order.
    level = [
        (reduce_chunk(block, offset, _share(target, size, rows.n_rows, oversample), *task), size)
        for block, offset, size in zip(rows.blocks, rows.offsets(), rows.chunk_sizes)
    ]
    while len(level) > split_every:
        groups = [level[start : start + split_every] for start in range(0, len(level), split_every)]
        level = []
        for group in groups:
            rows_below = sum(size for _, size in group)
            count = _share(target, rows_below, rows.n_rows, oversample)
            level.append((merge([candidates for candidates, _ in group], count, *task), rows_below))
    return merge([candidates for candidates, _ in level], target, *task)


def reduce(data, n=None, ratio=None, method=frontend.REDUCE_METHOD, variance_weighted=frontend.VARIANCE_WEIGHTED,
           oversample=2.0, split_every=8, with_weights=False, categorical=(), continuous=(), integer=(), **settings):
    """A representative subset of the rows of a Dask array or DataFrame, chosen
    by merge and reduce.

    Every row chunk is fitted and reduced to ``oversample`` times its share of
    the target; the candidates are merged ``split_every`` groups at a time and
    reduced again to ``oversample`` times their share, so that no task holds
    much more than ``max(chunk rows, oversample * target)`` rows; a final fit
    keeps exactly the target count. With a single chunk this is
    ``glem.reduce``.

    Parameters
    ----------
    data : dask.array.Array of shape (n_rows, n_columns) or dask.dataframe.DataFrame
        Rows, chunked by rows (column chunks are joined). A DataFrame may hold
        text, category and bool columns.
    n, ratio : int or float, optional
        Rows to keep, or their fraction; n wins, neither means half.
    method : str
        Selection inside each partition, one of ``glem.REDUCTION_METHODS``:
        the default keeps the rows' distribution, "centroid_fps" their extremes
        (farthest-point methods pick across partitions, ``covering=True``, up
        to ``glem.frontend.COVERING_MAX_ROW_PICKS`` rows times kept rows).
    variance_weighted : bool
        Spread the count over partitions by size times spread, not by size.
    oversample : float, default 2.0
        Candidates passed up per row of target share; at least 1. More
        candidates give the final fit more to choose from at the cost of
        larger merge tasks.
    split_every : int, default 8
        Candidate groups merged per task.
    with_weights : bool, default False
        Also return the number of input rows every kept row stands for.
    categorical, continuous, integer : column names or positions
        Column kinds that win over those inferred from the first chunk.
    **settings
        Model settings, as in ``glem.GLEMConfig``; ``n_threads`` defaults to 1.

    Returns
    -------
    rows : same collection type as ``data``, one chunk
        The kept rows, unchanged, in their original order; a DataFrame keeps
        its column names and dtypes and is indexed by the global row numbers.
    row_numbers : dask.array.Array of int64 (for a DataFrame, its Dask index)
        Their global (0-based) row numbers, ascending.
    weights : dask.array.Array of float64 (for a DataFrame, a Series "weight"), with ``with_weights``
        Input rows each kept row stands for; they add up to the row count.
    All are lazy and share their graph: compute them together,
    ``dask.compute(rows, row_numbers)``.
    """
    if not oversample >= 1.0:
        raise ValueError(f"oversample must be at least 1, got {oversample}")
    if split_every < 2:
        raise ValueError(f"split_every must be at least 2, got {split_every}")
    if method not in REDUCTION_METHODS:
        raise ValueError(f"unknown method {method!r}; one of {', '.join(REDUCTION_METHODS)}")
    _check_settings(settings)
    rows = _Rows(data, {"categorical": categorical, "continuous": continuous, "integer": integer})
    target = _target_count(n, ratio, rows.n_rows)
    selection = {"method": method, "variance_weighted": bool(variance_weighted)}
    kept = _merge_tree(rows, target, selection, oversample, split_every, settings)
    results = _frame_results(rows, kept) if rows.is_frame else _array_results(rows, kept, target)
    return results if with_weights else results[:2]


def _array_results(rows: _Rows, kept, target):
    kept_rows, kept_numbers, kept_weights = kept
    return (da.from_delayed(kept_rows, shape=(target, rows.n_columns), dtype=rows.meta.dtype),
            da.from_delayed(kept_numbers, shape=(target,), dtype=np.int64),
            da.from_delayed(kept_weights, shape=(target,), dtype=np.float64))


def _frame_results(rows: _Rows, kept):
    import pandas as pd

    kept_rows, kept_numbers, kept_weights = kept
    index = pd.Index([], dtype=np.int64)
    frame = dd.from_delayed([dask.delayed(_indexed, pure=True)(kept_rows, kept_numbers)],
                            meta=rows.meta.set_axis(index))
    weights = dd.from_delayed([dask.delayed(_weight_series, pure=True)(kept_weights, kept_numbers)],
                              meta=pd.Series([], index=index, dtype=np.float64, name="weight"))
    # The frame's own index: a Dask array beside a DataFrame would make every
    # joint compute mix two graph kinds.
    return frame, frame.index, weights


def _indexed(frame, row_numbers):
    """The kept rows of a DataFrame indexed by their global row numbers."""
    return frame.set_axis(row_numbers.astype(np.int64))


def _weight_series(weights, row_numbers):
    import pandas as pd

    return pd.Series(weights, index=pd.Index(row_numbers, dtype=np.int64), name="weight")


# ---------------------------------------------------------------------------
# Expansion


def _expand_chunk(block, count, first_number, kinds, options, settings):
    """``count`` synthetic rows from a model of one chunk, in the chunk's kind; a
    DataFrame's rows are numbered on from ``first_number``."""
    block = block if hasattr(block, "iloc") else np.asarray(block)
    encoded = frontend.encode(block, kinds=kinds)
    model = frontend.fit_model(encoded, purpose="expand",
                               **_task_settings(settings, generation_strategy=options["strategy"]))
    synthetic = encoded.decode(frontend.draw(model, encoded.values, int(count), options["variance_weighted"]))
    if hasattr(synthetic, "iloc"):
        return synthetic.set_axis(np.arange(first_number, first_number + count, dtype=np.int64))
    return synthetic


def expand(data, n, strategy=frontend.STRATEGY, variance_weighted=frontend.VARIANCE_WEIGHTED,
           categorical=(), continuous=(), integer=(), **settings):
    """``n`` synthetic rows drawn like the rows of a Dask array or DataFrame.

    Every row chunk fits its own model and gives a share of ``n`` proportional
    to its size (largest remainders, so the shares add up to ``n``).

    Parameters
    ----------
    data : dask.array.Array of shape (n_rows, n_columns) or dask.dataframe.DataFrame
        Rows, chunked by rows; a DataFrame may hold text, category and bool columns.
    n : int
        Rows to generate.
    strategy : str
        Generative model of each partition, one of ``glem.GENERATION_STRATEGIES``.
    variance_weighted : bool
        Spread the rows over partitions by size times spread, not by size.
    categorical, continuous, integer : column names or positions
        Column kinds that win over those inferred from the first chunk.
    **settings
        Model settings, as in ``glem.GLEMConfig``; ``n_threads`` defaults to 1.

    Returns
    -------
    Same collection type as ``data``, lazy, with one chunk per input chunk and
    the input's dtypes (a DataFrame keeps its column names and is numbered
    0..n-1): categorical columns hold observed values, integer columns whole
    numbers within their observed range.
    """
    if n < 0:
        raise ValueError(f"n must be at least 0, got {n}")
    _check_settings(settings)
    rows = _Rows(data, {"categorical": categorical, "continuous": continuous, "integer": integer})
    shares = _apportion(int(n), rows.chunk_sizes)
    firsts = np.concatenate(([0], np.cumsum(shares)[:-1]))
    options = {"strategy": strategy, "variance_weighted": bool(variance_weighted)}
    expand_chunk = dask.delayed(_expand_chunk, pure=True)
    chunks = [expand_chunk(block, int(share), int(first), rows.kinds, options, settings)
              for block, share, first in zip(rows.blocks, shares, firsts)]
    if rows.is_frame:
        return dd.from_delayed(chunks, meta=rows.meta)
    return da.concatenate([da.from_delayed(chunk, shape=(int(share), rows.n_columns), dtype=rows.meta.dtype)
                           for chunk, share in zip(chunks, shares)], axis=0)

"""Reduce and expand Dask arrays and DataFrames chunk by chunk, on whatever
scheduler or ``distributed.Client`` is active.

``reduce`` is a merge-and-reduce: every row chunk is fitted and reduced on its
own to ``oversample`` times its share of the target, the candidates are merged
``split_every`` at a time and reduced again to their share, and a last fit over
the remaining candidates keeps exactly the target count. ``expand`` fits one
model per chunk and draws from each in proportion to the chunk's size; empty
chunks are skipped and a chunk too small to model joins its neighbour.

Both use glem's user-facing defaults and column kinds (``glem.frontend``),
inferred once from the first chunk (with the next ones if it is very small): a
DataFrame may hold text, category, bool, date and time columns, which come
back with their dtypes, identifier columns, and missing cells (``missing=``).
Every task depends only on its own rows, the settings and its place in the
chunking, and runs single-threaded unless ``n_threads`` is given (the workers
already run tasks side by side): the result is the same for a given chunking
whatever the number of workers.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

try:
    import dask
    import dask.array as da
    import dask.dataframe as dd
except ImportError as error:  # pragma: no cover - exercised only without the extra
    raise ImportError("glem.dask needs Dask: pip install 'glem[dask]'") from error

from . import encoding, frontend
from ._glem_cpp import REDUCTION_METHODS
from .kinds import IDENTIFIER_MIN_ROWS

__all__ = ["expand", "reduce"]


# ---------------------------------------------------------------------------
# Input: row blocks (NumPy arrays, or pandas DataFrames for a Dask DataFrame),
# their sizes, and how every task encodes its block.


@dataclass(frozen=True)
class _Reading:
    """How every task reads its rows: the column kinds of the whole input, the
    missing-cell policy, and the seed its own seed derives from."""

    kinds: tuple
    missing: str = frontend.MISSING
    seed: int | None = None
    datetime_format: str | None = frontend.DATETIME_FORMAT

    def encode(self, rows, place=(0, 0)):
        """``rows`` encoded; ``place`` (level, position in the level) gives the
        task a seed of its own for filled cells and missing identifiers, so
        that chunks do not draw alike."""
        seed = None if self.seed is None else int(
            np.random.SeedSequence([int(self.seed) % 2**32, *place]).generate_state(1)[0])
        return frontend.encode(rows, kinds=list(self.kinds), missing=self.missing, random_state=seed,
                               datetime_format=self.datetime_format)

    def identifier_rng(self) -> np.random.Generator:
        """The generator of the whole expansion's fresh identifiers, a stream
        apart from every task's."""
        return np.random.default_rng(None if self.seed is None else
                                     np.random.SeedSequence(int(self.seed) % 2**32, spawn_key=(1,)))


def _rows_drawn_from(block, reading: _Reading, given: dict | None) -> int:
    """Rows of a block a model draws like: those the missing-cell policy
    keeps that satisfy ``given`` (all of them without a condition)."""
    block = block if hasattr(block, "iloc") else np.asarray(block)
    if not len(block):
        return 0
    encoded = reading.encode(block)
    return len(frontend.rows_satisfying(encoded, given) if given else encoded.values)


class _Rows:
    """The input as delayed row blocks with known sizes, and how to read them:
    column kinds inferred from the first block unless the caller names them.

    ``used_sizes`` are the rows of every chunk the models see: under
    ``missing="drop"`` its complete rows, and of those the ones that satisfy
    ``given``, counted in one pass so that targets and shares are exact
    before any model is fitted."""

    def __init__(self, data, overrides, missing, seed, given=None, datetime_format=frontend.DATETIME_FORMAT):
        datetime_format = frontend.checked_datetime_format(datetime_format)
        if missing not in frontend.MISSING_POLICIES:
            raise ValueError(f"missing must be one of {', '.join(map(repr, frontend.MISSING_POLICIES))}, "
                             f"got {missing!r}")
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
        kinds = tuple(frontend.infer_kinds(self._leading_rows(), datetime_format, **overrides))
        self.reading = _Reading(kinds, missing, seed, datetime_format)
        self.used_sizes = self.chunk_sizes
        if missing == "drop" or given:
            count = dask.delayed(_rows_drawn_from, pure=True)
            self.used_sizes = [int(size) for size in dask.compute(*[count(block, self.reading, given)
                                                                    for block in self.blocks])]
        self.n_used = sum(self.used_sizes)
        if self.n_used < 1 and not given:
            raise ValueError(f"none of the {self.n_rows:,} rows is complete (has no missing cells); "
                             "missing=\"drop\" needs at least one")

    def _leading_rows(self):
        """The rows the column kinds are inferred from: the first non-empty
        chunk, joined with the chunks after it while they hold fewer rows than
        the inference needs to tell an identifier (a one-row first chunk would
        make every key an integer column)."""
        leading, count = [], 0
        for block, size in zip(self.blocks, self.chunk_sizes):
            if size:
                leading.append(block)
                count += size
            if count >= IDENTIFIER_MIN_ROWS:
                break
        return _joined(*dask.compute(*leading))

    @property
    def kinds(self) -> list[str]:
        return list(self.reading.kinds)

    @property
    def is_frame(self) -> bool:
        return not isinstance(self.meta, np.ndarray)

    def offsets(self):
        """Global row number of the first row of every chunk."""
        return np.concatenate(([0], np.cumsum(self.chunk_sizes)[:-1])).astype(np.int64)


def _task_settings(settings, **overrides):
    """The model settings a task fits with: one thread unless the caller chose."""
    return {"n_threads": 1, **settings, **overrides}


def _checked_size(n, ratio):
    """``n`` as a whole number once it is one of at least 1, after checking
    ``ratio`` is in (0, 1]."""
    if ratio is not None and (isinstance(ratio, bool) or not 0.0 < ratio <= 1.0):
        raise ValueError(f"ratio must be in (0, 1], got {ratio!r}")
    return None if n is None else frontend.whole_number(n, "n", 1)


def _target_count(n, ratio, n_rows) -> int:
    """Rows to keep, as the single-machine model counts them: n wins over ratio,
    neither means half, and the count is clamped to [1, n_rows]."""
    n = _checked_size(n, ratio)
    if n is not None:
        return min(n, n_rows)
    if ratio is None:
        return max(n_rows // 2, 1)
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


def _select(rows, weights, count, reading, selection, settings, place=(0, 0)):
    """Exactly ``count`` of the candidate ``rows`` (positions, ascending; of
    their complete rows only under missing="drop") chosen by a model fitted on
    them, and the weights they carry on."""
    if len(rows) == 0:
        return np.arange(0), weights
    # Encoded even when all are kept, so that a missing cell is refused wherever it is.
    encoded = reading.encode(rows, place)
    used = encoded.row_numbers(np.arange(encoded.values.shape[0]))
    weights = weights[used]
    if count >= len(used):
        return used, weights
    model = frontend.fit_model(encoded, **_task_settings(settings))
    chosen = np.sort(np.asarray(frontend.select_rows(model, n=count, **selection), dtype=np.intp))
    return used[chosen], _carried_weights(np.asarray(model.partition_ids_, dtype=np.intp), weights, chosen)


def _take(rows, positions):
    return rows.iloc[positions] if hasattr(rows, "iloc") else rows[positions]


def _reduce_chunk(block, offset, count, reading, selection, settings, place):
    """Candidates of one chunk: its chosen rows, their global row numbers and weights."""
    block = block if hasattr(block, "iloc") else np.asarray(block)
    chosen, weights = _select(block, np.ones(len(block)), count, reading, selection, settings, place)
    return _take(block, chosen), chosen.astype(np.int64) + offset, weights


def _merge_candidates(candidates, count, reading, selection, settings, place):
    """Candidates of several groups, in order, reduced to ``count`` of them."""
    # A group may pass up nothing (a chunk without a complete row).
    blocks = [rows for rows, _, _ in candidates if len(rows)] or [candidates[0][0]]
    if hasattr(blocks[0], "iloc"):
        import pandas as pd

        rows = pd.concat(blocks)
    else:
        rows = np.concatenate(blocks)
    numbers = np.concatenate([group_numbers for _, group_numbers, _ in candidates])
    weights = np.concatenate([group_weights for _, _, group_weights in candidates])
    chosen, kept_weights = _select(rows, weights, count, reading, selection, settings, place)
    return _take(rows, chosen), numbers[chosen], kept_weights


def _share(target, rows_below, n_rows, oversample) -> int:
    """Candidates a group of ``rows_below`` input rows passes up the tree."""
    return min(rows_below, math.ceil(oversample * target * rows_below / n_rows))


def _merge_tree(rows: _Rows, target, selection, oversample, split_every, settings):
    """Delayed (rows, row numbers, weights) of exactly ``target`` rows chosen by
    merge and reduce; a single chunk is reduced straight to the target."""
    reduce_chunk = dask.delayed(_reduce_chunk, pure=True, nout=3)
    merge = dask.delayed(_merge_candidates, pure=True, nout=3)
    task = (rows.reading, selection, settings)
    if len(rows.chunk_sizes) == 1:
        return reduce_chunk(rows.blocks[0], 0, target, *task, (0, 0))
    # (delayed candidates, input rows they stand for), in row order.
    level = [
        (reduce_chunk(block, offset, _share(target, size, rows.n_used, oversample), *task, (0, position)), size)
        for position, (block, offset, size) in enumerate(zip(rows.blocks, rows.offsets(), rows.used_sizes))
    ]
    depth = 0
    while len(level) > split_every:
        depth += 1
        groups = [level[start : start + split_every] for start in range(0, len(level), split_every)]
        level = []
        for position, group in enumerate(groups):
            rows_below = sum(size for _, size in group)
            count = _share(target, rows_below, rows.n_used, oversample)
            level.append((merge([candidates for candidates, _ in group], count, *task, (depth, position)),
                          rows_below))
    return merge([candidates for candidates, _ in level], target, *task, (depth + 1, 0))


def reduce(data, n=None, ratio=None, method=frontend.REDUCE_METHOD, variance_weighted=frontend.VARIANCE_WEIGHTED,
           oversample=2.0, split_every=8, with_weights=False, missing=frontend.MISSING, categorical=(), continuous=(),
           integer=(), datetime=(), identifier=(), datetime_format=frontend.DATETIME_FORMAT, **settings):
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
        text, category, bool, date and time columns; identifier columns take
        no part in the choice but come with their rows.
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
    missing : {"error", "drop", "keep"}, default "{missing}"
        Rows with missing cells: refused ("error", by the first task that
        meets one), left out ("drop": complete rows are counted first, in one
        pass over the data, and the target is a share of them), or kept
        ("keep": filled for the fit from their partition, their missingness
        modelled, and returned as they are).
    categorical, continuous, integer, datetime, identifier : column names or positions
        Column kinds that win over those inferred from the first chunk(s).
    {datetime_format}
    **settings
        Model settings, as in ``glem.GLEMConfig``; ``n_threads`` defaults to 1.

    Returns
    -------
    rows : same collection type as ``data``, one chunk
        The kept rows, unchanged, in their original order; a DataFrame keeps
        its column names and dtypes and is indexed by the global row numbers.
    row_numbers : dask.array.Array of int64 (for a DataFrame, its Dask index)
        Their global (0-based) row numbers in the input, ascending.
    weights : dask.array.Array of float64 (for a DataFrame, a Series "weight"), with ``with_weights``
        Input rows each kept row stands for; they add up to the row count (to
        the count of complete rows, under ``missing="drop"``).
    All are lazy and share their graph: compute them together,
    ``dask.compute(rows, row_numbers)``.
    """
    if not oversample >= 1.0:
        raise ValueError(f"oversample must be at least 1, got {oversample}")
    if split_every < 2:
        raise ValueError(f"split_every must be at least 2, got {split_every}")
    if method not in REDUCTION_METHODS:
        raise ValueError(f"unknown method {method!r}; one of {', '.join(REDUCTION_METHODS)}")
    n = _checked_size(n, ratio)
    _check_settings(settings)
    kinds = dict(categorical=categorical, continuous=continuous, integer=integer, datetime=datetime,
                 identifier=identifier)
    rows = _Rows(data, kinds, missing, settings.get("random_state", frontend.SEED), datetime_format=datetime_format)
    target = _target_count(n, ratio, rows.n_used)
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


def _identifier_columns(rows: _Rows) -> list[int]:
    return [j for j, kind in enumerate(rows.kinds) if kind == "identifier"]


def _real_identifiers(block, columns) -> list:
    """What the fresh values of these identifier columns must differ from, in one block."""
    block = block.iloc[:, columns] if hasattr(block, "iloc") else np.asarray(block)[:, columns]
    return encoding.real_identifiers(block)


def _fresh_identifiers(columns, shares, reading: _Reading, *blocks) -> tuple[dict, ...]:
    """The fresh values of every identifier column for each model's share of
    rows, as {column: values}: drawn for all shares at once, so that they
    differ from one another across chunks and from every chunk's real
    values, which a chunk alone does not know. This one task holds them all,
    ``n`` values per identifier column."""
    rng = reading.identifier_rng()
    ends = np.cumsum(shares)
    fresh = [{} for _ in shares]
    for k, j in enumerate(columns):
        parts = [block[k] for block in blocks]
        values = encoding.fresh_identifiers([part for part in parts if len(part.real)] or parts, int(ends[-1]), rng)
        for share, end, values_of_share in zip(shares, ends, fresh):
            values_of_share[j] = values[end - share:end]
    return tuple(fresh)


# The fewest rows a model can be fitted on.
MODEL_MIN_ROWS = 2


def _model_groups(used_sizes, min_rows=MODEL_MIN_ROWS) -> list[list[int]]:
    """Chunk positions, in row order, gathered into the groups that fit one
    model each: chunks without a used row take no part, and a chunk of fewer
    than ``min_rows`` used rows joins the chunks after it (the last ones join
    the group before them) until the group has enough. The groups depend only
    on the sizes, so a chunking always models the same rows together. If all
    used rows together are too few, they make one group that cannot be fitted."""
    groups, pending, pending_rows = [], [], 0
    for position, size in enumerate(used_sizes):
        if size <= 0:
            continue
        pending.append(position)
        pending_rows += size
        if pending_rows >= min_rows:
            groups.append(pending)
            pending, pending_rows = [], 0
    if pending:
        if groups:
            groups[-1].extend(pending)
        else:
            groups.append(pending)
    return groups


def _joined(*blocks):
    """The rows of consecutive blocks as one block of their kind."""
    if len(blocks) == 1:
        return blocks[0]
    if hasattr(blocks[0], "iloc"):
        import pandas as pd

        return pd.concat(blocks)
    return np.concatenate([np.asarray(block) for block in blocks])


def _expand_group(blocks, count, first_number, reading, options, settings, place=(0, 0), fresh=None):
    """``_expand_chunk`` of the rows of several consecutive chunks together."""
    return _expand_chunk(_joined(*blocks), count, first_number, reading, options, settings, place, fresh)


def _expand_chunk(block, count, first_number, reading, options, settings, place=(0, 0), fresh=None):
    """``count`` synthetic rows from a model of one chunk, in the chunk's kind,
    with what ``options["asked"]`` asks of them and the identifiers' values
    ``fresh`` ({column: a value per row}, None to draw them here); a
    DataFrame's rows are numbered on from ``first_number``."""
    block = block if hasattr(block, "iloc") else np.asarray(block)
    if count == 0:
        # Nothing to fit for (and a chunk without a complete row could not be).
        return _take(block, slice(0, 0)).set_axis(np.arange(0, dtype=np.int64)) if hasattr(block, "iloc") \
            else block[:0]
    encoded = reading.encode(block, place)
    synthesis = frontend.fit_synthesis(encoded, _task_settings(settings, generation_strategy=options["strategy"]),
                                       options["asked"])
    synthetic = encoded.decode(synthesis.draw(encoded, int(count), options["variance_weighted"]), fresh)
    if hasattr(synthetic, "iloc"):
        return synthetic.set_axis(np.arange(first_number, first_number + count, dtype=np.int64))
    return synthetic


def expand(data, n, strategy=frontend.STRATEGY, variance_weighted=frontend.VARIANCE_WEIGHTED,
           missing=frontend.MISSING, categorical=(), continuous=(), integer=(), datetime=(), identifier=(), *,
           target=None, given=None, relations=(), detect_relations=frontend.DETECT_RELATIONS,
           datetime_format=frontend.DATETIME_FORMAT, **settings):
    """``n`` synthetic rows drawn like the rows of a Dask array or DataFrame.

    Every row chunk fits its own model and gives a share of ``n`` proportional
    to its size (largest remainders, so the shares add up to ``n``). Empty
    chunks (under ``missing="drop"``, chunks without a complete row; with
    ``given``, chunks without a row that satisfies it) are skipped, and a
    chunk of fewer rows than a model needs (``MODEL_MIN_ROWS``) is modelled
    with the chunks after it, or, at the end, with the ones before.

    Parameters
    ----------
    data : dask.array.Array of shape (n_rows, n_columns) or dask.dataframe.DataFrame
        Rows, chunked by rows; a DataFrame may hold text, category, bool, date
        and time columns, and identifier columns.
    n : int
        Rows to generate; 0 gives an empty result of the input's columns.
    strategy : str
        Generative model of each partition, one of ``glem.GENERATION_STRATEGIES``.
    variance_weighted : bool
        Spread the rows over partitions by size times spread, not by size.
    missing : {"error", "drop", "keep"}, default "{missing}"
        Rows with missing cells: refused ("error"), left out ("drop": a
        chunk's share follows its complete rows, counted first in one pass
        over the data), or kept ("keep": modelled, so synthetic cells go
        missing at each chunk's rate).
    categorical, continuous, integer, datetime, identifier : column names or positions
        Column kinds that win over those inferred from the first chunk(s).
    {datetime_format}
    target : column name, optional
        A column every chunk's synthetic rows draw given their other
        columns, as a model trained on them would learn it.
    given : dict, optional
        Column -> value or list of values: draw only rows like those that
        satisfy it; shares follow the rows of each chunk that do.
    relations : sequence of str
        Exact relations to keep, as ``glem.expand`` reads them.
    detect_relations : bool, default {detect}
        Also keep the exact relations each chunk's rows hold.
    **settings
        Model settings, as in ``glem.GLEMConfig``; ``n_threads`` defaults to 1.

    Returns
    -------
    Same collection type as ``data``, lazy, with one chunk per model fitted
    (per non-empty input chunk, small chunks joined) and the input's dtypes
    (a DataFrame keeps its column names and is numbered 0..n-1): categorical
    columns hold observed values, integer columns whole numbers within their
    observed range, datetime columns dates and times of
    their own step and time zone; identifiers are fresh, unique over the
    whole result and unlike every input value (numbers counted on from the
    input's largest, text of the same form), drawn in one task that holds
    ``n`` values per identifier column.
    """
    n = frontend.whole_number(n, "n", 0)
    _check_settings(settings)
    kinds = dict(categorical=categorical, continuous=continuous, integer=integer, datetime=datetime,
                 identifier=identifier)
    asked = frontend.Asked(target, given, tuple(relations), detect_relations)
    rows = _Rows(data, kinds, missing, settings.get("random_state", frontend.SEED), given, datetime_format)
    if n and given and rows.n_used < frontend.GIVEN_MIN_ROWS:
        raise frontend.too_few_given_rows(rows.n_used, given)
    if n and rows.n_used < MODEL_MIN_ROWS:
        used = "complete row" if missing == "drop" else "row"
        raise ValueError(f"the data has {rows.n_used} {used}; expand needs at least {MODEL_MIN_ROWS} to model")
    groups = _model_groups(rows.used_sizes)
    shares = _apportion(n, [sum(rows.used_sizes[position] for position in group) for group in groups])
    firsts = np.concatenate(([0], np.cumsum(shares)[:-1]))
    options = {"strategy": strategy, "variance_weighted": bool(variance_weighted),
               "asked": asked}
    fresh = [None] * len(groups)
    identifiers = _identifier_columns(rows)
    if identifiers and n:
        real = dask.delayed(_real_identifiers, pure=True)
        fresh = dask.delayed(_fresh_identifiers, pure=True, nout=len(groups))(
            identifiers, [int(share) for share in shares], rows.reading,
            *[real(block, identifiers) for block in rows.blocks])
    expand_group = dask.delayed(_expand_group, pure=True)
    # A group draws with the seed of its first chunk: a chunking without small
    # chunks draws as if every chunk were modelled alone.
    chunks = [expand_group([rows.blocks[position] for position in group], int(share), int(first), rows.reading,
                           options, settings, (0, group[0]), fresh_of_group)
              for group, share, first, fresh_of_group in zip(groups, shares, firsts, fresh)]
    if rows.is_frame:
        return dd.from_delayed(chunks, meta=rows.meta)
    return da.concatenate([da.from_delayed(chunk, shape=(int(share), rows.n_columns), dtype=rows.meta.dtype)
                           for chunk, share in zip(chunks, shares)], axis=0)


# The policy's default is the user-facing layer's.
reduce.__doc__ = reduce.__doc__.replace("{missing}", frontend.MISSING).replace(
    "{datetime_format}", frontend.DATETIME_FORMAT_DOC)
expand.__doc__ = expand.__doc__.replace("{missing}", frontend.MISSING).replace(
    "{detect}", str(frontend.DETECT_RELATIONS)).replace("{datetime_format}", frontend.DATETIME_FORMAT_DOC)

"""glem.dask on a real two-process cluster on loopback."""

import sys

import numpy as np
import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import pandas as pd  # noqa: E402

from glem import dask as glem_dask  # noqa: E402
from glem import frontend  # noqa: E402
from glem.quality import median_heuristic_bandwidth, mmd, standardise  # noqa: E402

N_ROWS, N_COLUMNS, N_CHUNKS = 200_000, 8, 8
TARGET = N_ROWS // 100
SETTINGS = {"random_state": 7, "n_threads": 1}


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        # Without a dashboard the scheduler still serves health checks, by
        # default on port 8787; a free port keeps two clusters apart.
        scheduler_kwargs={"dashboard_address": ":0"},
    ) as cluster, distributed.Client(cluster) as connected:
        yield connected


@pytest.fixture(scope="module")
def chunked(client):
    """Five clusters of unequal size and spread, so that a poor subset shows
    in the discrepancy, mixed in every chunk. Generated on the workers: an
    array built here would travel inside the task graph."""
    rng = da.random.default_rng(11)
    centres = np.random.default_rng(11).normal(scale=6.0, size=(5, N_COLUMNS))
    chunks = (N_ROWS // N_CHUNKS,)
    # Labels from uniform draws: Dask's seeded choice draws anew at every compute.
    upper_edges = np.cumsum([0.45, 0.25, 0.15, 0.1])
    labels = (rng.random(N_ROWS, chunks=chunks)[:, None] > upper_edges).sum(axis=1)
    noise = rng.standard_normal((N_ROWS, N_COLUMNS), chunks=chunks + (N_COLUMNS,))
    spread = (0.5 + 0.4 * labels)[:, None]
    return da.asarray(centres)[labels] + noise * spread


@pytest.fixture(scope="module")
def rows(chunked):
    return chunked.compute()


def single_machine_indices(rows, n, **selection):
    """What glem.reduce keeps of the rows, as row numbers."""
    model = frontend.fit_model(frontend.encode(rows), **SETTINGS)
    options = {"method": frontend.REDUCE_METHOD, "variance_weighted": frontend.VARIANCE_WEIGHTED, **selection}
    return np.sort(model.reduce_indices(n=n, **options))


@pytest.mark.parametrize("split_every", [8, 2])
def test_reduce_keeps_exactly_the_target_of_input_rows(client, rows, chunked, split_every):
    # With 8 chunks, split_every=8 merges once and 2 builds three levels.
    kept, numbers, weights = dask.compute(
        *glem_dask.reduce(chunked, ratio=0.01, split_every=split_every, with_weights=True, **SETTINGS))
    assert len(numbers) == TARGET
    assert len(np.unique(numbers)) == TARGET
    assert numbers.min() >= 0 and numbers.max() < N_ROWS
    np.testing.assert_array_equal(kept, rows[numbers])
    # Every input row is stood for once, through every level of merging.
    assert weights.shape == (TARGET,) and weights.sum() == pytest.approx(N_ROWS)


def test_reduce_does_not_depend_on_the_workers(client, chunked):
    on_cluster = glem_dask.reduce(chunked, n=TARGET, **SETTINGS)[1].compute()
    in_process = glem_dask.reduce(chunked, n=TARGET, **SETTINGS)[1].compute(scheduler="synchronous")
    np.testing.assert_array_equal(on_cluster, in_process)


@pytest.mark.parametrize("selection", [{}, {"method": "stratified", "variance_weighted": False}])
def test_single_chunk_is_the_single_machine_reduction(client, rows, chunked, selection):
    numbers = glem_dask.reduce(chunked.rechunk((N_ROWS, N_COLUMNS)), n=TARGET, **selection, **SETTINGS)[1].compute()
    np.testing.assert_array_equal(numbers, single_machine_indices(rows, TARGET, **selection))


def test_distributed_subset_is_nearly_as_faithful_as_the_single_machine_one(client, rows, chunked):
    numbers = glem_dask.reduce(chunked, n=TARGET, **SETTINGS)[1].compute()
    single = single_machine_indices(rows, TARGET)
    sample = rows[np.random.default_rng(3).choice(N_ROWS, 4000, replace=False)]
    standard = standardise(sample, rows)
    bandwidth = median_heuristic_bandwidth(standard)
    distributed_mmd = mmd(standard, standardise(rows[numbers], rows), bandwidth)
    single_mmd = mmd(standard, standardise(rows[single], rows), bandwidth)
    assert distributed_mmd <= 1.5 * single_mmd


@pytest.fixture(scope="module")
def mixed_frame(rows):
    """20,000 rows with numbers, text, categories and booleans, in 4 partitions."""
    table = pd.DataFrame(rows[:20_000, :3], columns=["x", "y", "z"]).assign(
        count=np.arange(20_000),
        city=np.where(rows[:20_000, 3] > 0, "Lyon", "Lille"),
        plan=pd.Categorical(np.where(rows[:20_000, 4] > 0, "gold", "basic")),
        member=rows[:20_000, 5] > 0,
    )
    return dd.from_pandas(table, npartitions=4)


def test_reduce_of_a_dataframe_keeps_names_dtypes_and_row_numbers(client, mixed_frame):
    table = mixed_frame.compute()
    kept, numbers, weights = dask.compute(*glem_dask.reduce(mixed_frame, n=150, with_weights=True, **SETTINGS))
    assert list(kept.columns) == list(table.columns)
    assert list(kept.dtypes) == list(table.dtypes)
    np.testing.assert_array_equal(np.asarray(numbers), kept.index.to_numpy())
    pd.testing.assert_frame_equal(kept, table.iloc[np.asarray(numbers)], check_index_type=False)
    assert weights.name == "weight" and (weights.index == kept.index).all()
    assert weights.sum() == pytest.approx(len(table))


@pytest.mark.parametrize("count", [0, 1001, 5000])
def test_expand_gives_the_requested_count_of_finite_rows(client, chunked, count):
    synthetic = glem_dask.expand(chunked, count, **SETTINGS)
    assert synthetic.shape == (count, N_COLUMNS)
    values = synthetic.compute()
    assert values.shape == (count, N_COLUMNS)
    assert np.isfinite(values).all()


def test_expand_of_a_dataframe_keeps_names_dtypes_and_observed_labels(client, mixed_frame):
    table = mixed_frame.compute()
    synthetic = glem_dask.expand(mixed_frame, 301, **SETTINGS).compute()
    assert list(synthetic.columns) == list(table.columns) and list(synthetic.dtypes) == list(table.dtypes)
    np.testing.assert_array_equal(synthetic.index, np.arange(301))
    for column in ("city", "plan", "member"):
        assert set(synthetic[column]) <= set(table[column]), column
    # Row numbers are identifiers: every chunk numbers on from the largest of all chunks.
    assert synthetic["count"].min() > table["count"].max() and synthetic["count"].is_unique


@pytest.mark.parametrize("real", [
    pytest.param([f"N{v}" for v in np.random.default_rng(3).permutation(900)[:400] + 100], id="tail numbers"),
    pytest.param(list(2**62 + np.arange(400)), id="int64 past 2**53"),
    pytest.param(list(np.uint64(2**63 + 7) + np.arange(400, dtype=np.uint64)), id="uint64 past 2**63"),
])
def test_fresh_identifiers_are_unique_across_chunks_and_unlike_every_real_one(client, real):
    # Four chunks drawing their fresh ids alone would give each other's, and
    # other chunks' real ones: only 900 tail numbers of this form exist.
    rng = np.random.default_rng(4)
    table = pd.DataFrame({"key": real, "x": rng.normal(size=400), "y": rng.integers(0, 3, 400)})
    frame = dd.from_pandas(table, npartitions=4)
    synthetic, again = dask.compute(glem_dask.expand(frame, 400, identifier=["key"], **SETTINGS),
                                    glem_dask.expand(frame, 400, identifier=["key"], **SETTINGS))
    assert synthetic["key"].dtype == frame["key"].dtype
    assert synthetic["key"].is_unique and not synthetic["key"].isin(table["key"]).any()
    pd.testing.assert_frame_equal(synthetic, again)


@pytest.fixture(scope="module")
def records(rows):
    """4,000 visits in 4 partitions: a key, a day in a time zone, an amount
    missing in a tenth of the rows and a city in a fifth."""
    rng = np.random.default_rng(2)
    n = 4000
    days = pd.Series(pd.to_datetime("2022-03-01") + pd.to_timedelta(rng.integers(0, 700, n), unit="D"))
    table = pd.DataFrame({
        "visit_id": rng.permutation(n) + 100,
        "day": days.dt.tz_localize("America/New_York"),
        "amount": np.where(rng.random(n) < 0.1, np.nan, np.round(np.abs(rows[:n, 0]) * 20, 2)),
        "city": pd.Series(np.where(rows[:n, 1] > 0, "Lyon", "Lille"), dtype=object).where(rng.random(n) > 0.2),
    })
    frame = dd.from_pandas(table, npartitions=4)
    # As Dask holds it: text may come back as strings of its own dtype.
    return frame.compute(), frame


@pytest.mark.parametrize("missing", ["drop", "keep"])
def test_reduce_returns_input_rows_of_a_frame_with_dates_and_missing_cells(client, records, missing):
    table, frame = records
    kept, numbers, weights = dask.compute(*glem_dask.reduce(frame, n=200, missing=missing, with_weights=True,
                                                            **SETTINGS))
    assert len(kept) == 200
    pd.testing.assert_frame_equal(kept, table.iloc[np.asarray(numbers)], check_index_type=False)
    incomplete = table.isna().any(axis=1).to_numpy()
    assert incomplete[np.asarray(numbers)].any() == (missing == "keep")
    assert weights.sum() == pytest.approx(np.count_nonzero(~incomplete) if missing == "drop" else len(table))


def test_reduce_of_an_array_drops_incomplete_rows_to_an_exact_count(client, rows):
    values = rows[:6000, :3].copy()
    values[np.random.default_rng(4).random(values.shape) < 0.05] = np.nan
    kept, numbers = glem_dask.reduce(da.from_array(values, chunks=(1500, 3)), n=90, missing="drop", **SETTINGS)
    assert kept.shape == (90, 3)
    kept, numbers = dask.compute(kept, numbers)
    np.testing.assert_array_equal(kept, values[numbers])
    assert np.isfinite(kept).all()


@pytest.mark.parametrize("missing", ["drop", "keep"])
def test_expand_draws_dates_keys_and_missing_cells_like_the_data(client, records, missing):
    table, frame = records
    synthetic = glem_dask.expand(frame, 2000, missing=missing, **SETTINGS).compute()
    assert len(synthetic) == 2000 and list(synthetic.dtypes) == list(table.dtypes)
    assert synthetic["day"].between(table["day"].min(), table["day"].max()).all()
    assert synthetic["visit_id"].min() > table["visit_id"].max() and synthetic["visit_id"].is_unique
    for column in ("amount", "city"):
        data_rate = table[column].isna().mean() if missing == "keep" else 0.0
        assert synthetic[column].isna().mean() == pytest.approx(data_rate, abs=0.05), column


def frame_in_partitions(table, sizes):
    """``table`` as a Dask DataFrame whose partitions hold exactly ``sizes`` rows."""
    ends = np.cumsum(sizes)
    parts = [dask.delayed(table.iloc[end - size:end]) for size, end in zip(sizes, ends)]
    return dd.from_delayed(parts, meta=table.iloc[:0])


@pytest.fixture(scope="module")
def small_table(rows):
    """600 rows with numbers, text, a category and a numeric key."""
    return pd.DataFrame(rows[:600, :2], columns=["x", "y"]).assign(
        city=np.where(rows[:600, 2] > 0, "Lyon", "Lille"),
        plan=pd.Categorical(np.where(rows[:600, 3] > 0, "gold", "basic")),
        key=np.arange(600) + 1000,
    )


@pytest.mark.parametrize(
    ("sizes", "count"),
    [
        ((200, 0, 400), 50),  # an empty partition
        ((0, 600, 0), 50),  # empty at both ends
        ((299, 1, 300), 1000),  # a one-row partition, joined to the next
        ((300, 299, 1), 1000),  # a one-row partition at the end, joined to the one before
        ((1, 1, 0, 1, 597), 7),  # several small partitions in a row
        ((299, 1, 300), 0),
        ((200, 0, 400), 0),
    ],
)
def test_expand_skips_empty_partitions_and_joins_small_ones(small_table, sizes, count):
    frame = frame_in_partitions(small_table, sizes)
    expected = frame.compute()

    def expanded():
        return glem_dask.expand(frame, count, **SETTINGS).compute(scheduler="synchronous")

    synthetic = expanded()
    assert list(synthetic.columns) == list(expected.columns) and list(synthetic.dtypes) == list(expected.dtypes)
    np.testing.assert_array_equal(synthetic.index, np.arange(count))
    assert synthetic.index.dtype == np.int64
    assert set(synthetic["city"]) <= set(expected["city"])
    assert synthetic["key"].is_unique and (synthetic["key"] > expected["key"].max()).all()
    # The same chunking and seed draw the same rows.
    pd.testing.assert_frame_equal(expanded(), synthetic)


def test_expand_of_an_array_joins_a_chunk_with_a_single_complete_row(rows):
    values = rows[:600, :3].copy()
    values[300:310, 0] = np.nan  # the middle chunk keeps one complete row
    chunked = da.from_array(values, chunks=((300, 11, 289), (3,)))
    synthetic = glem_dask.expand(chunked, 1000, missing="drop", **SETTINGS)
    assert synthetic.shape == (1000, 3)
    assert np.isfinite(synthetic.compute(scheduler="synchronous")).all()


@pytest.mark.parametrize(
    ("used_sizes", "groups"),
    [
        ([5, 5, 5], [[0], [1], [2]]),
        ([5, 0, 5], [[0], [2]]),
        ([1, 5, 1], [[0, 1, 2]]),  # the last joins the group before it
        ([1, 0, 1, 5], [[0, 2], [3]]),
        ([5, 1], [[0, 1]]),
        ([0, 1, 0], [[1]]),  # too few rows in all: one group that no model can fit
        ([0, 0], []),
    ],
)
def test_chunks_too_small_to_model_join_a_neighbour(used_sizes, groups):
    # With the rule in place, small groups never remain: each has enough rows, or is the only one.
    assert glem_dask._model_groups(used_sizes) == groups
    assert glem_dask._model_groups([size * 2 for size in used_sizes], min_rows=4) == groups


def test_expand_of_a_single_row_needs_more_rows_unless_none_are_asked(small_table):
    frame = frame_in_partitions(small_table.iloc[:1], (0, 1))
    with pytest.raises(ValueError, match="needs at least 2"):
        glem_dask.expand(frame, 5, **SETTINGS)
    empty = glem_dask.expand(frame, 0, **SETTINGS).compute(scheduler="synchronous")
    assert len(empty) == 0 and list(empty.dtypes) == list(frame.dtypes)


def test_expand_draws_a_target_under_a_condition_keeping_relations_in_every_chunk():
    # The last partition holds no Lyon row: under the condition it draws nothing.
    rng = np.random.default_rng(3)
    n = 900
    a, b = np.round(rng.uniform(0, 10, n), 1), np.round(rng.uniform(0, 10, n), 1)
    table = pd.DataFrame({"a": a, "b": b, "total": np.round(a + b, 1), "large": np.where(a > b, "yes", "no"),
                          "city": np.where(np.arange(n) < 600, np.where(rng.random(n) < 0.5, "Lyon", "Lille"),
                                           "Lille")})
    frame = frame_in_partitions(table, (300, 300, 300))
    synthetic = glem_dask.expand(frame, 500, target="large", given={"city": "Lyon"},
                                 **SETTINGS).compute(scheduler="synchronous")
    assert len(synthetic) == 500 and (synthetic["city"] == "Lyon").all()
    assert np.allclose(synthetic["total"], synthetic["a"] + synthetic["b"])
    assert ((synthetic["a"] > synthetic["b"]) == (synthetic["large"] == "yes")).mean() > 0.9
    with pytest.raises(ValueError, match="no row of the table satisfies city = 'Paris'"):
        glem_dask.expand(frame, 5, given={"city": "Paris"}, **SETTINGS)


def test_missing_cells_are_refused_by_default(records):
    _, frame = records
    with pytest.raises(frontend.MissingValuesError, match="missing values in 2 columns"):
        glem_dask.reduce(frame, n=10, **SETTINGS)[1].compute(scheduler="synchronous")


@pytest.fixture(scope="module")
def block_with_an_outlier():
    """A tiny partition (one far row) makes the model return fewer rows than
    asked when asked for nearly all, and more when asked for very few."""
    block = np.random.default_rng(0).normal(size=(3000, 4))
    return np.vstack([block, np.full((1, 4), 50.0)])


CONTINUOUS = glem_dask._Reading(("continuous",) * 4)


# Fewer rows than partitions leave some partitions without a kept row: the
# weight of their rows goes to the kept rows, which still stand for every row.
@pytest.mark.parametrize("count", [1, 7, 2990, 3000])
@pytest.mark.parametrize("method", ["centroid_fps", "kernel_herding"])
def test_chunk_selection_is_exact_and_weighs_the_rows(block_with_an_outlier, count, method):
    weights = np.ones(len(block_with_an_outlier))
    chosen, kept_weights = glem_dask._select(block_with_an_outlier, weights, count, CONTINUOUS,
                                             {"method": method}, SETTINGS)
    assert len(np.unique(chosen)) == count and (kept_weights >= 1).all()
    assert kept_weights.sum() == pytest.approx(len(block_with_an_outlier))


@pytest.mark.parametrize("count", [100, 3001])
def test_chunk_expansion_is_exact(block_with_an_outlier, count):
    options = {"strategy": frontend.STRATEGY, "variance_weighted": False, "asked": frontend.Asked()}
    synthetic = glem_dask._expand_chunk(block_with_an_outlier, count, 0, CONTINUOUS, options, SETTINGS)
    assert synthetic.shape == (count, 4)


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda data: glem_dask.reduce(data, n=0), ValueError),
        (lambda data: glem_dask.reduce(data, ratio=1.5), ValueError),
        (lambda data: glem_dask.reduce(data, oversample=0.5), ValueError),
        (lambda data: glem_dask.reduce(data, split_every=1), ValueError),
        (lambda data: glem_dask.reduce(data, method="no_such_method"), ValueError),
        (lambda data: glem_dask.reduce(data, no_such_setting=1), ValueError),
        (lambda data: glem_dask.reduce(data[:, 0]), ValueError),
        (lambda data: glem_dask.reduce(data.compute()), TypeError),
        (lambda data: glem_dask.expand(data, -1), ValueError),
        (lambda data: glem_dask.expand(data, 2.5), ValueError),
        (lambda data: glem_dask.reduce(data, missing="fill"), ValueError),
    ],
)
def test_bad_arguments_are_refused_before_any_work(call, error):
    data = da.zeros((100, 3), chunks=(50, 3))
    with pytest.raises(error):
        call(data)


def test_columns_glem_cannot_use_are_refused_by_name():
    waits = pd.to_timedelta(["1h", "2h"])
    frame = dd.from_pandas(pd.DataFrame({"x": [1.0, 2.0], "waited": waits}), npartitions=1)
    with pytest.raises(ValueError, match="glem cannot use these columns, .*: waited"):
        glem_dask.reduce(frame)


def test_without_dask_the_module_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "dask", None)
    monkeypatch.delitem(sys.modules, "glem.dask")
    with pytest.raises(ImportError, match=r"glem\[dask\]"):
        import glem.dask  # noqa: F401


def test_runs_without_a_seed_give_the_same_rows(client, records):
    _, frame = records
    first, again = (glem_dask.expand(frame, 60, missing="keep", n_threads=1).compute() for _ in range(2))
    pd.testing.assert_frame_equal(first, again)

import re

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import glem
from glem import frontend



@pytest.fixture(scope="module")
def people():
    """A small table with every kind of column a user brings."""
    rng = np.random.default_rng(7)
    n = 240
    age = rng.normal(40, 12, n)
    return pd.DataFrame({
        "age": age,
        "income": np.exp(rng.normal(10, 0.5, n)).astype(np.float32),
        "children": rng.poisson(1.5, n).astype(np.int64),
        "rooms": rng.integers(1, 40, n).astype(np.uint8),
        "grade": rng.integers(1, 4, n).astype(np.float64),  # integral floats with few values
        "visits": rng.integers(0, 60, n).astype(np.float64),  # integral floats with many values
        "city": rng.choice(["Lyon", "Nantes", "Lille"], n),  # object
        "plan": pd.Categorical(rng.choice(["basic", "plus", "gold"], n), categories=["basic", "plus", "gold", "max"]),
        "member": age > 40,
        "note": pd.array(rng.choice(["a", "b"], n), dtype="string"),
    })


PEOPLE_KINDS = {
    "age": "continuous", "income": "continuous", "children": "categorical", "rooms": "integer",
    "grade": "categorical", "visits": "integer", "city": "categorical", "plan": "categorical",
    "member": "categorical", "note": "categorical",
}


def test_pandas_types_decide_and_numbers_go_by_their_values(people):
    assert frontend.infer_kinds(people) == [PEOPLE_KINDS[name] for name in people.columns]


@pytest.mark.parametrize(
    "column, kind",
    [
        (np.arange(100.0) % 3, "categorical"),
        (np.arange(100.0) * 3, "integer"),
        (np.arange(1.0, 101.0), "identifier"),
        (np.arange(100.0) / 7, "continuous"),
        (np.r_[np.zeros(50), np.ones(50)], "categorical"),
        (np.arange(100) - 50, "integer"),
    ],
    ids=["few integral values", "many integral values", "row numbers", "fractions", "binary", "integer dtype"],
)
def test_array_columns_go_by_their_values(column, kind):
    X = np.column_stack([column, np.linspace(99.5, 0, 100)]).astype(column.dtype)
    assert frontend.infer_kinds(X) == [kind, "integer" if X.dtype.kind == "i" else "continuous"]


@pytest.mark.parametrize("missing", ["keep", "drop"])
def test_an_array_with_an_identifier_and_missing_cells_encodes_its_own_features(missing):
    # As many encoded columns as the array's (an identifier out, a missing-cell flag in), but other ones.
    rng = np.random.default_rng(0)
    X = np.column_stack([np.arange(100.0), rng.normal(10, 1, 100), rng.normal(100, 1, 100)])
    X[5, 2] = np.nan
    encoded = frontend.encode(X, missing=missing)
    rows = np.flatnonzero(~np.isnan(X[:, 2]))
    np.testing.assert_array_equal(encoded.values[:, 0], X[:, 1] if missing == "keep" else X[rows, 1])
    assert 95 < encoded.values[:, 1].min()


def test_numbers_in_an_object_array_are_numbers_and_come_back_so(people):
    # A mixed DataFrame's to_numpy(): text, floats with a missing one, and Python ints.
    X = people[["city", "income", "rooms"]].to_numpy()
    X[3, 1] = None
    assert X.dtype == object and frontend.infer_kinds(X) == ["categorical", "continuous", "integer"]
    synthetic = glem.expand(X, 200, missing="keep", random_state=0, n_threads=1)
    assert {type(value) for value in synthetic[:, 2]} == {int}
    income = synthetic[:, 1][synthetic[:, 1] != None].astype(float)  # noqa: E711
    assert len(np.unique(income)) > 100 and income.min() >= np.nanmin(X[:, 1].astype(float))


def test_overrides_by_name_or_position_win(people):
    kinds = frontend.infer_kinds(people, categorical=["children", 0], continuous="visits", integer=[4])
    assert kinds[:6] == ["categorical", "continuous", "categorical", "integer", "integer", "continuous"]


@pytest.mark.parametrize(
    "overrides, message",
    [
        ({"categorical": ["nonexistent"]}, "no column 'nonexistent' to make categorical; the columns are age, income"),
        ({"categorical": ["age"], "continuous": ["age"]}, "column 'age' is named both categorical and continuous"),
        ({"continuous": ["city"]}, "column 'city' holds labels, not numbers: it can only be categorical"),
        ({"integer": [99]}, "no column 99 to make integer"),
    ],
    ids=["unknown name", "named twice", "labels as numbers", "position out of range"],
)
def test_bad_overrides_are_refused(people, overrides, message):
    with pytest.raises(ValueError, match=message):
        frontend.infer_kinds(people, **overrides)


@pytest.mark.parametrize(
    "data, message",
    [
        (pd.DataFrame({"a": [1.0, np.nan, 3.0], "b": ["x", None, None]}),
         r"missing values in 2 columns: 'a' 1, 'b' 2 \(the first in row 1, column 'a'\); missing=\"drop\" leaves "
         r"out the 2 incomplete rows"),
        (pd.DataFrame({"a": [1.0, 2.0], "when": pd.to_timedelta([1, 2], unit="D")}),
         r"glem cannot use these columns, .*: when \(timedelta64"),
        (np.array([[1.0, np.inf], [2.0, 3.0]]), r"column 1 has an infinite value \(row 0\)$"),
        (pd.DataFrame([[1.0, 2.0], [3.0, 4.0]], columns=["a", "a"]), "column 'a' appears twice"),
    ],
    ids=["missing cells", "durations", "infinite", "duplicate names"],
)
def test_unusable_tables_are_refused_by_column(data, message):
    with pytest.raises(ValueError, match=message):
        frontend.encode(data)


def test_a_frame_round_trips_through_its_codes(people):
    encoded = frontend.encode(people)
    assert encoded.values.dtype == np.float64 and encoded.values.flags.f_contiguous
    assert encoded.columns == list(people.columns) and encoded.kinds == frontend.infer_kinds(people)
    city = encoded.values[:, encoded.columns.index("city")]
    assert set(city) == {0.0, 1.0, 2.0}
    pd.testing.assert_frame_equal(encoded.decode(encoded.values), people)


@pytest.mark.parametrize(
    "array",
    [
        np.arange(24.0).reshape(8, 3) / 4,
        np.arange(24, dtype=np.int32).reshape(8, 3) % 5,
        np.array([["a", "b"], ["c", "a"], ["a", "a"]], dtype=object),
        np.array([[True, False], [False, False]]),
    ],
    ids=["floats", "integers", "text", "booleans"],
)
def test_an_array_round_trips_with_its_dtype(array):
    encoded = frontend.encode(array)
    decoded = encoded.decode(encoded.values)
    assert decoded.dtype == array.dtype
    np.testing.assert_array_equal(decoded, array)


def test_an_arrow_table_round_trips_with_its_schema():
    table = pa.table({
        "x": pa.array([0.5, 1.5, 2.25, 3.0]),
        "count": pa.array([1, 2, 2, 7], type=pa.int32()),
        "name": pa.array(["b", "a", "b", "c"]),
        "flag": pa.array([True, False, True, True]),
        "grade": pa.array(["lo", "hi", "hi", "lo"]).dictionary_encode(),
    })
    encoded = frontend.encode(table)
    assert encoded.kinds == ["continuous", "categorical", "categorical", "categorical", "categorical"]
    assert encoded.decode(encoded.values).equals(table)
    assert encoded.take([3, 0]).equals(table.take([3, 0]))


@pytest.mark.parametrize("x, shared", [
    (pa.chunked_array([[0.5, 1.5], [2.25, 3.0]]), True),
    (pa.chunked_array([[0.5, -0.0], [2.25, 3.0]]), True),  # encoded bit for bit
    (pa.chunked_array([[0.5, None], [2.25, 3.0]]), False),  # missing cells: nothing is shared
], ids=["float64", "negative zero", "missing"])
def test_a_table_held_once_shares_its_numbers_with_the_model_rows(x, shared):
    table = pa.table({"x": x, "name": pa.array(["b", "a", "b", "c"]), "n": pa.array([1, 2, 2, 7])})
    encoded = frontend.encode(table, missing="keep", random_state=0)
    encoded.hold_once()
    column = encoded.data["x"].chunk(0)
    values = encoded.values[:, 0]
    assert (np.shares_memory(column.to_numpy(zero_copy_only=False), values) if column.null_count == 0
            else False) == shared
    assert encoded.values.flags.writeable == (x.null_count > 0)
    assert encoded.take([3, 0, 1]).equals(table.take([3, 0, 1]))
    model = frontend.fit_model(encoded, n_threads=1)
    # Fitted on a copy of the rows instead:
    copied = frontend.fit_model(frontend.encode(table, missing="keep", random_state=0), rows=np.arange(4), n_threads=1)
    assert model.to_bytes() == copied.to_bytes()


@pytest.mark.parametrize("column", [
    pa.array([0.1, -0.0, 1e-300, 2.5e15]),
    pa.array([0.5, 1.25, -3.0, 7.75], type=pa.float32()),
    pa.array([1 - 2 ** 53, 0, 3, 2 ** 53 - 1], type=pa.int64()),
    pa.array([2 ** 53 + 1, 0, 3, 5], type=pa.int64()),  # beyond float64's whole numbers: the table is kept
    pa.array([0, 255, 3, 7], type=pa.uint8()),
], ids=["float64", "float32", "int64 below 2**53", "int64 past 2**53", "uint8"])
def test_a_table_of_numbers_gives_back_its_rows_bit_for_bit(column):
    # A table of numbers is rebuilt from the encoded matrix rather than kept:
    # rows taken or appended to must still be the input's, type and bits.
    table = pa.table({"a": column, "b": pa.array([1.0, 2.0, 3.0, 4.0])})
    encoded = frontend.encode(table)
    assert encoded.take([3, 1, 1]).equals(table.take([3, 1, 1]))
    assert encoded.take().equals(table)
    augmented = encoded.append(encoded.values[:1])
    assert augmented.slice(0, 4).equals(table) and augmented.schema == table.schema
    assert np.signbit(encoded.take().column("a").to_numpy()).tolist() == np.signbit(column.to_numpy()).tolist()


def test_decoding_snaps_values_to_what_each_column_can_hold(people):
    encoded = frontend.encode(people[["children", "grade", "city", "member", "rooms"]])
    off_grid = np.array([[1.4, 2.6, 1.4, 0.2, 250.0], [-5.0, 9.0, -3.0, 7.0, 0.0]])
    decoded = encoded.decode(off_grid)
    assert decoded["children"].tolist() == [1, people["children"].min()]
    assert decoded["grade"].tolist() == [3.0, people["grade"].max()]
    labels = encoded.codecs[2].labels  # in the order of their rows' other columns
    assert decoded["city"].tolist() == [labels[1], labels[0]]
    assert decoded["member"].tolist() == [False, True]
    assert decoded["rooms"].tolist() == [people["rooms"].max(), people["rooms"].min()]
    assert (decoded.dtypes == people.dtypes[decoded.columns]).all()


def test_take_gives_the_inputs_whole_rows(people):
    frame = people.set_index(people.index * 10)
    pd.testing.assert_frame_equal(frontend.encode(frame).take([5, 2]), frame.iloc[[5, 2]])


def test_small_tables_get_several_partitions():
    rng = np.random.default_rng(0)
    X = np.vstack([rng.normal(centre, 1.0, (63, 14)) for centre in range(8)])  # 504 x 14
    model = frontend.fit_model(frontend.encode(X))
    assert model.tree_.n_leaves >= frontend.MIN_PARTITIONS // 2
    assert model.config_.generation_strategy == frontend.STRATEGY


def test_large_tables_get_more_partitions_as_they_grow():
    shapes = [frontend.tree_shape(n, 16) for n in (10**6, 10**7, 10**8)]
    partitions = [shape["n_partitions"] for shape in shapes]
    assert partitions[0] == frontend.MAX_PARTITIONS and partitions[0] < partitions[1] < partitions[2]
    # ... while each partition gains rows, and the tree gets the depth to hold them.
    assert 10**6 / partitions[0] < 10**7 / partitions[1] < 10**8 / partitions[2]
    assert all(2 ** shape["max_depth"] >= shape["n_partitions"] for shape in shapes[1:])
    assert frontend.config(10**7, 16, max_depth=9).max_depth == 9


def test_callers_settings_win_and_a_tree_shape_is_taken_whole():
    chosen = frontend.config(500, 14, random_state=3, n_partitions=4)
    assert chosen.random_state == 3 and chosen.n_partitions == 4
    assert chosen.auto_tune == glem.GLEMConfig().auto_tune
    assert chosen.min_samples_leaf == glem.GLEMConfig().min_samples_leaf


@pytest.mark.parametrize("n_columns, settings, target",
                         [(1024, {}, "pairwise"), (1025, {}, "hart"), (5000, {"target_mode": "pairwise"}, "pairwise")])
def test_wide_tables_are_partitioned_on_a_target_linear_in_their_columns(n_columns, settings, target):
    assert frontend.config(64, n_columns, **settings).target_mode == target


def test_models_that_draw_rows_get_finer_partitions_than_models_that_choose_them():
    reducing, expanding = (frontend.config(20_000, 12, purpose=purpose) for purpose in frontend.PURPOSES)
    assert expanding.min_samples_leaf < reducing.min_samples_leaf
    assert expanding.n_partitions > reducing.n_partitions
    with pytest.raises(ValueError, match="purpose must be one of reduce, expand, got 'grow'"):
        frontend.config(100, 3, purpose="grow")


# --- The one-call functions ----------------------------------------------------------------


def as_numpy(frame):
    return frame[["age", "children", "grade"]].to_numpy(np.float64)


def check_same_kind(result, data):
    assert type(result) is type(data)
    if isinstance(data, pd.DataFrame):
        assert list(result.columns) == list(data.columns) and (result.dtypes == data.dtypes).all()
    else:
        assert result.dtype == data.dtype and result.shape[1] == data.shape[1]


def check_kinds_kept(result, data):
    """Every categorical column holds only observed values; integer columns whole
    numbers within their observed range."""
    encoded, made = frontend.encode(data), frontend.encode(result, kinds=frontend.infer_kinds(data))
    for j, kind in enumerate(encoded.kinds):
        real, synthetic = encoded.values[:, j], made.values[:, j]
        if kind == "categorical" and encoded._codecs[j].labels is None:
            assert set(synthetic) <= set(real), encoded.columns[j]
        if kind == "integer" and len(synthetic):
            assert np.array_equal(synthetic, np.rint(synthetic)), encoded.columns[j]
            assert real.min() <= synthetic.min() and synthetic.max() <= real.max(), encoded.columns[j]
    for name in encoded.columns:
        if isinstance(data, pd.DataFrame) and data[name].dtype == object:
            assert set(result[name]) <= set(data[name])


def test_a_csv_file_read_by_arrow_keeps_its_kinds_through_expand(tmp_path):
    rng = np.random.default_rng(5)
    path = tmp_path / "cars.csv"
    pd.DataFrame({
        "displ": rng.uniform(1.0, 6.0, 200).round(1),
        "cyl": rng.choice([4, 6, 8], 200),
        "hwy": rng.integers(12, 45, 200),
        "class": rng.choice(["suv", "compact", "pickup"], 200),
    }).to_csv(path, index=False)
    from pyarrow import csv

    table = csv.read_csv(path)
    assert frontend.infer_kinds(table) == ["continuous", "categorical", "integer", "categorical"]
    synthetic = glem.expand(table, 120, n_threads=1)
    assert synthetic.schema == table.schema and synthetic.num_rows == 120
    check_kinds_kept(synthetic.to_pandas(), table.to_pandas())
    assert set(synthetic["cyl"].to_pylist()) <= {4, 6, 8}


@pytest.mark.parametrize("table", ["frame", "array"])
@pytest.mark.parametrize("n", [0, 1, 37, 500])
def test_expand_makes_exactly_n_rows_of_the_same_kind(people, table, n):
    data = people if table == "frame" else as_numpy(people)
    synthetic = glem.expand(data, n, n_threads=1)
    check_same_kind(synthetic, data)
    assert len(synthetic) == n
    check_kinds_kept(synthetic, data)


@pytest.mark.parametrize("table", ["frame", "array"])
def test_augment_keeps_the_rows_and_adds_n(people, table):
    data = people if table == "frame" else as_numpy(people)
    augmented = glem.augment(data, 25, n_threads=1)
    check_same_kind(augmented, data)
    assert len(augmented) == len(data) + 25
    if table == "frame":
        pd.testing.assert_frame_equal(augmented.iloc[: len(data)], data.reset_index(drop=True))
    else:
        np.testing.assert_array_equal(augmented[: len(data)], data)


@pytest.mark.parametrize("draw", [glem.expand, glem.augment], ids=["expand", "augment"])
@pytest.mark.parametrize("table", ["frame", "array"])
def test_the_seed_moves_the_synthetic_rows(people, draw, table):
    data = people if table == "frame" else as_numpy(people)
    first, again, other = (draw(data, 50, n_threads=1, random_state=seed)[-50:] for seed in (1, 1, 2))
    np.testing.assert_array_equal(np.asarray(first), np.asarray(again))
    assert not np.array_equal(np.asarray(first), np.asarray(other))


def training_copies(synthetic: np.ndarray, training: np.ndarray) -> int:
    seen = {tuple(row) for row in training}
    return sum(tuple(row) in seen for row in synthetic)


def codes(n_rows: int, n_columns: int, n_values: int) -> np.ndarray:
    return np.random.default_rng(3).integers(0, n_values, (n_rows, n_columns)).astype(np.float64)


@pytest.mark.parametrize(
    "training",
    [
        codes(60, 4, 4),  # rows seldom repeat: few copies
        codes(40, 3, 3),  # most rows repeat: copies at their rate
    ],
    ids=["distinct rows", "repeated rows"],
)
def test_synthetic_rows_copy_training_rows_no_more_often_than_the_rows_repeat(training):
    share = frontend.repeated_row_share(training)
    allowed = int(share * 300)
    model = frontend.fit_model(frontend.encode(training), purpose="expand", n_threads=1)
    assert training_copies(model.expand(300, variance_weighted=False), training) > allowed
    encoded = frontend.encode(training)
    rows = frontend.draw(model, encoded, 300, False)
    assert rows.shape == (300, training.shape[1])
    assert training_copies(rows, training) <= allowed
    np.testing.assert_array_equal(rows, frontend.draw(model, encoded, 300, False))
    assert training_copies(glem.expand(training, 300, n_threads=1), training) <= allowed


def two_columns_with_missing_cells(other: str) -> pd.DataFrame:
    """30 rows: a measurement missing in a third of them beside a label or a
    second measurement. A row missing the first is a copy as written beside
    the label; beside the second, a copy when its value is drawn as seen."""
    rng = np.random.default_rng(8)
    n = 30
    partner = rng.choice(["a", "b"], n) if other == "label" else rng.normal(size=n).round(2)
    return pd.DataFrame({"x": np.where(np.arange(n) % 3 == 0, np.nan, rng.normal(size=n).round(2)), "y": partner})


@pytest.mark.parametrize("strategy", ["copula", "conditional_trees"])
@pytest.mark.parametrize("other", ["label", "measurement"])
def test_copies_redrawn_keep_the_rows_missing_cells_at_the_datas_rate(other, strategy):
    table = two_columns_with_missing_cells(other)
    synthetic = glem.expand(table, 1500, missing="keep", strategy=strategy)
    assert synthetic["x"].isna().mean() == pytest.approx(1 / 3, abs=0.05)
    assert synthetic["y"].notna().all()


@pytest.mark.parametrize("n", [0, 90, 200, 300])
def test_rows_drawn_in_blocks_are_n_rows_each_block_a_draw_of_its_own(n):
    """Blocks of 100 rows: the first is the draw of 100 rows, later ones draw
    other rows (a repeated seed would repeat the first block), and their
    copies of repeated training rows stay within the data's own rate."""
    training = codes(40, 3, 3)
    encoded = frontend.encode(training)
    model = frontend.fit_model(encoded, purpose="expand", n_threads=1)
    blocks = list(frontend.draw_blocks(model, encoded, n, False, block_rows=100))
    assert [len(block) for block in blocks] == ([min(100, n - start) for start in range(0, n, 100)] or [0])
    rows = np.concatenate(blocks)
    assert rows.shape == (n, 3)
    if n == 0:
        return
    np.testing.assert_array_equal(blocks[0], frontend.draw(model, encoded, min(n, 100), False))
    assert not any(np.array_equal(blocks[0][:len(block)], block) for block in blocks[1:])
    for block in blocks:
        assert training_copies(block, training) <= int(frontend.repeated_row_share(training) * len(block))
    again = np.concatenate(list(frontend.draw_blocks(model, encoded, n, False, block_rows=100)))
    np.testing.assert_array_equal(rows, again)


@pytest.mark.parametrize("rows, copies", [
    ([[1.0, 2.0, 3.0]], [0]),
    # -0.0 is the value 0.0.
    ([[-0.0, 5.0, 0.5]], [0]),
    # Each of its values is a training value, the row is none.
    ([[1.0, 5.0, 3.0], [1.0, 2.0, 0.5]], []),
    ([[np.nan, 2.0, 3.0]], []),
    ([[7.0, 7.0, 7.0], [0.0, 5.0, 0.5], [1.0, 2.0, 3.0]], [1, 2]),
], ids=["copy", "signed zero", "values of other rows", "missing", "some of several"])
def test_copies_of_training_rows_are_the_rows_equal_to_one(rows, copies):
    training = np.array([[1.0, 2.0, 3.0], [0.0, 5.0, 0.5], [0.0, 5.0, 0.5]])
    assert frontend._CopyFinder(training)(np.array(rows)).tolist() == copies
    assert frontend.repeated_row_share(training) == pytest.approx(2 / 3)


def test_a_table_whose_every_combination_was_seen_still_gets_n_rows():
    flags = np.array([[0, 0], [0, 1], [1, 0], [1, 1]] * 10, dtype=np.float64)
    rows = glem.expand(flags, 55, n_threads=1)
    assert len(rows) == 55
    assert training_copies(rows, flags) == 55


@pytest.mark.parametrize("method", [frontend.REDUCE_METHOD, frontend.COVERAGE_METHOD])
@pytest.mark.parametrize("table", ["frame", "array"])
@pytest.mark.parametrize("n", [1, 9, 240])
def test_reduce_keeps_exactly_n_whole_rows_in_order(people, method, table, n):
    data = people.set_index(people.index + 1000) if table == "frame" else as_numpy(people)
    subset = glem.reduce(data, n=n, method=method, n_threads=1)
    check_same_kind(subset, data)
    assert len(subset) == n
    if table == "frame":
        assert subset.index.is_monotonic_increasing and subset.index.is_unique
        pd.testing.assert_frame_equal(subset, data.loc[subset.index])
    else:
        assert len(np.unique(subset, axis=0)) == n


# Farthest-point methods pick across partitions while rows x picks stays
# within the limit; other methods never do.
@pytest.mark.parametrize(
    "method, limit, covering",
    [("centroid_fps", 1e9, True), ("medoid_fps", 1e9, True), ("centroid_fps", 240 * 29, False),
     ("kernel_herding", 1e9, False)],
)
def test_select_rows_runs_farthest_point_methods_with_covering_picks(monkeypatch, method, limit, covering):
    monkeypatch.setattr(frontend, "COVERING_MAX_ROW_PICKS", limit)
    X = np.random.default_rng(3).normal(size=(240, 3))
    model = glem.GLEM(n_partitions=8, auto_tune=False, n_threads=1).fit(X)
    expected = model.reduce_indices(n=30, method=method, variance_weighted=frontend.VARIANCE_WEIGHTED,
                                    covering=covering)
    assert frontend.select_rows(model, n=30, method=method) == expected
    if method == "centroid_fps":
        plain = model.reduce_indices(n=30, method=method, variance_weighted=frontend.VARIANCE_WEIGHTED)
        assert (expected == plain) != covering


def test_reduce_by_default_keeps_the_distribution_and_can_give_weights(people):
    subset, weights = glem.reduce(people, ratio=0.25, with_weights=True, n_threads=1)
    assert len(subset) == 60 and weights.shape == (60,)
    assert weights.sum() == pytest.approx(len(people))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda X: glem.reduce(X, n=0), "n must be from 1 to 2,147,483,647, got 0"),
        (lambda X: glem.reduce(X, ratio=1.5), r"ratio must be in \(0, 1\], got 1.5"),
        (lambda X: glem.expand(X, -1), "n must be from 0 to 2,147,483,647, got -1"),
        (lambda X: glem.expand(X, 5, continuous=["city"]), "column 'city' holds labels"),
        (lambda X: glem.reduce(X, n=2.5), "n must be a whole number, got 2.5"),
        (lambda X: glem.expand(X, 2.5), "n must be a whole number, got 2.5"),
        (lambda X: glem.expand(X, 10**10), "n must be from 0 to 2,147,483,647, got 10,000,000,000"),
        (lambda X: glem.expand(X, 5, random_state=2**70), "random_state must be from -2,147,483,648 to"),
        (lambda X: glem.expand(X, 5, missing="ignore"), "missing must be one of 'error', 'drop', 'keep'"),
    ],
    ids=["reduce n", "reduce ratio", "expand n", "kind override", "fractional n", "fractional expand n",
         "huge n", "huge seed", "unknown missing policy"],
)
def test_one_call_functions_refuse_bad_arguments(people, call, message):
    with pytest.raises(ValueError, match=message):
        call(people)


@pytest.mark.parametrize("call", [
    lambda data: glem.expand(data, 40, missing="keep", n_threads=1),
    lambda data: glem.augment(data, 40, missing="keep", n_threads=1),
    lambda data: glem.reduce(data, 40, missing="keep", n_threads=1),
], ids=["expand", "augment", "reduce"])
def test_calls_without_a_seed_give_the_same_rows_missing_cells_and_identifiers_included(people, call):
    # Missing cells are filled and identifiers made up at random: both draw from the default seed.
    data = people.assign(age=people["age"].where(people.index % 7 != 0),
                         code=[f"K{i:04d}" for i in np.random.default_rng(1).permutation(len(people))])
    pd.testing.assert_frame_equal(call(data), call(data))


def test_the_librarys_errors_name_the_column():
    rng = np.random.default_rng(0)
    table = pd.DataFrame({"a": rng.normal(size=60), "big": np.r_[-1.7e308, 1.7e308, rng.normal(size=58)]})
    for call in (glem.expand, glem.reduce):
        with pytest.raises(ValueError, match="^column 'big' spans more than the largest double"):
            call(table, 10)


@pytest.mark.parametrize("given, message", [
    ("city=Lyon", "given must be a dict of column -> value or list of values, such as {'c': 'lo'}"),
    (["city"], "given must be a dict of column -> value or list of values"),
    ({"city": [["Lyon"]]}, "given['city'] must be a value or a list of values, got [['Lyon']]"),
    ({"city": {"Lyon": 1}}, "given['city'] must be a value or a list of values"),
    ({"city": []}, "given['city'] lists no value"),
])
def test_a_condition_that_is_not_columns_to_values_is_refused_in_its_words(people, given, message):
    for draw in (glem.expand, glem.augment):
        with pytest.raises(ValueError, match=re.escape(message)):
            draw(people, 5, given=given)


def test_a_condition_of_lists_of_values_draws_from_any_of_them(people):
    drawn = glem.expand(people, 40, given={"city": ["Lyon", "Lille"], "member": [True]}, n_threads=1)
    assert set(drawn["city"]) <= {"Lyon", "Lille"} and drawn["member"].all()


@pytest.mark.parametrize("draw", [glem.expand, glem.augment], ids=["expand", "augment"])
def test_help_describes_what_synthetic_rows_may_be_asked(draw):
    for parameter in ("target :", "given :", "relations :", "detect_relations :"):
        assert parameter in draw.__doc__, parameter


def test_values_too_large_to_scale_to_their_decimals_stay_finite():
    rng = np.random.default_rng(0)
    table = pd.DataFrame({"a": rng.normal(size=60), "big": np.r_[-1.7e307, 1.7e307, rng.normal(size=58)]})
    drawn = glem.expand(table, 200, n_threads=1)
    assert np.isfinite(drawn["big"]).all()

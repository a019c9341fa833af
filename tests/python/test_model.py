import numpy as np
import pytest

import glem
from glem import GLEM, GLEMConfig


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    X = rng.standard_normal((600, 3)) * [1.0, 5.0, 0.1] + [0.0, 10.0, -2.0]
    return X


@pytest.fixture(scope="module")
def model(data):
    return GLEM().fit(data)


def test_fit_returns_the_model_itself_and_copies_the_config(data):
    config = GLEMConfig()
    config.n_threads = 1
    m = GLEM(config)
    config.n_threads = 99
    assert m.fit(data) is m
    assert m.fitted_
    default = GLEM()
    assert not default.fitted_


def test_views_are_read_only_and_outlive_the_model(data):
    m = GLEM().fit(data)
    X_z, ids = m.X_z_, m.partition_ids_
    assert X_z.shape == data.shape and ids.shape == (len(data),) and ids.dtype == np.int32
    for view in (X_z, ids):
        assert not view.flags.writeable
        with pytest.raises(ValueError):
            view[0] = 1
    expected = (data - data.mean(axis=0)) / data.std(axis=0)
    del m
    np.testing.assert_allclose(X_z, expected, atol=1e-12)
    assert ids.min() >= 0


def test_tree_answers_like_the_model(model, data):
    tree = model.tree_
    np.testing.assert_array_equal(tree.apply(model._to_z(data)), model.apply(data))
    np.testing.assert_array_equal(model.apply(data), model.partition_ids_)
    importances = tree.feature_importances_
    assert importances.shape == (3,) and abs(importances.sum() - 1.0) < 1e-12
    importances[:] = -1
    assert (tree.feature_importances_ >= 0).all()
    assert tree.n_leaves == len(model.unique_partitions_)


def test_unfitted_model_and_tree_refuse_work():
    m = GLEM()
    assert m.unique_partitions_ == []
    with pytest.raises(RuntimeError, match="^PartitionTree not fitted$"):
        m.tree_.apply(np.zeros((2, 2)))
    for call in (lambda: m.reduce(), lambda: m.expand(5), lambda: m.get_partitions(),
                 lambda: m.apply(np.zeros((2, 2))), m.prepare_expander):
        with pytest.raises(RuntimeError, match="^GLEM not fitted$"):
            call()


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda m, X: GLEM().fit(X[:1]), ValueError, "Need at least 2 samples"),
        (lambda m, X: GLEM().fit(np.zeros((3, 0))), ValueError, "Need at least 1 feature"),
        (lambda m, X: m.reduce(method="Variance"), ValueError, "Unknown reduction method: Variance"),
        (lambda m, X: m.reduce_indices(method="stratified", covering=True), ValueError,
         "covering picks apply to centroid_fps and medoid_fps only"),
        (lambda m, X: m.apply(X[:, :2]), ValueError, "X has 2 columns, expected 3"),
        (lambda m, X: m.compute_novelty(X[:, :2]), ValueError, "X has 2 columns, expected 3"),
        (lambda m, X: m._to_z(np.zeros((1, 4))), ValueError, "X has 4 columns, expected 3"),
        (lambda m, X: m.fit(X, feature_types="num"), RuntimeError, None),
    ],
)
def test_errors_reach_python_with_the_librarys_message(model, data, call, exception, message):
    with pytest.raises(exception) as info:
        call(model, data)
    if message is not None:
        assert str(info.value) == message


def test_records_cannot_be_built_from_python():
    for cls in (glem.PartitionInfo, glem.ParamRecommendation, glem.PartitionTree):
        with pytest.raises(TypeError):
            cls()


def test_reduce_returns_training_rows_without_copying(model, data):
    idx = model.reduce_indices(ratio=0.1)
    rows = model.reduce(ratio=0.1)
    assert isinstance(idx, list) and len(idx) == len(rows)
    np.testing.assert_array_equal(rows, data[idx])
    assert rows.flags.owndata is False and rows.base is not None
    assert model.reduce_indices(ratio=0.1, method="variance") == model.reduce_indices(
        ratio=0.1, method="VarianceOrdered")


@pytest.mark.parametrize("call", ["reduce", "reduce_indices"])
def test_weights_come_with_the_subset_on_request(model, data, call):
    plain = getattr(model, call)(n=37, method="kernel_herding")
    subset, weights = getattr(model, call)(n=37, method="kernel_herding", with_weights=True)
    np.testing.assert_array_equal(np.asarray(subset), np.asarray(plain))
    assert len(plain) == 37
    assert isinstance(weights, np.ndarray) and weights.dtype == np.float64 and weights.shape == (37,)
    assert weights.sum() == pytest.approx(len(data))


def test_weighted_means_undo_the_tilt_of_variance_weighted_budgets():
    # Skewed columns: variance-weighted budgets favour the partitions of the
    # long tail, so the plain subset mean sits too far out; the weights pull
    # it back to the data's.
    X = np.random.default_rng(11).lognormal(size=(4000, 3))
    model = GLEM(n_threads=1).fit(X)
    for method in ("stratified", "kernel_herding", "centroid_fps"):
        rows, weights = model.reduce(ratio=0.1, method=method, variance_weighted=True, with_weights=True)
        plain_error = np.abs(rows.mean(axis=0) - X.mean(axis=0)).sum()
        weighted_error = np.abs(np.average(rows, axis=0, weights=weights) - X.mean(axis=0)).sum()
        assert weighted_error < 0.5 * plain_error, method


def test_expand_and_augment(model, data):
    synthetic = model.expand(300)
    assert synthetic.shape == (300, 3) and np.isfinite(synthetic).all()
    np.testing.assert_array_equal(synthetic, model.expand(300, generation_strategy="no-such-strategy"))
    # The bandwidth is a factor on the smoothing: another factor, other rows.
    assert not np.array_equal(synthetic, model.expand(300, bandwidth=0.5))
    augmented = model.augment(300)
    np.testing.assert_array_equal(augmented[: len(data)], data)
    np.testing.assert_array_equal(augmented[len(data):], synthetic)


def test_expander_prepared_up_front_draws_the_same_rows(model, data):
    eager = GLEM().fit(data)
    assert eager.prepare_expander() is eager
    np.testing.assert_array_equal(eager.expand(300), model.expand(300))


def test_queries(model, data):
    parts = model.get_partitions()
    assert len(parts) == model.partition_ids_.max() + 1
    assert sum(p.size for p in parts) == len(data)
    np.testing.assert_array_equal(model.compute_novelty(data[:50]), np.zeros(50))
    rec = GLEM.recommend_params(np.zeros((1000, 3)))
    assert (rec.n_partitions, rec.min_samples_leaf) == (30, 80)


def _typed_table(n=500, seed=3):
    rng = np.random.default_rng(seed)
    z = rng.standard_normal(n)
    return np.column_stack([
        rng.poisson(4.0, n) + 10 * (z > 1.0),     # integer count
        (z > 0.0).astype(float),                  # binary code
        np.exp(0.5 * z + 0.3 * rng.standard_normal(n)),  # positive, continuous
        np.choose(np.arange(n) % 3, [-2.5, 0.25, 7.0]),  # non-integral category codes
    ])


KINDS = ["integer", "categorical", "continuous", "categorical"]


@pytest.mark.parametrize("strategy", ["epanechnikov", "copula", "auto", "multivariate_kde"])
def test_synthetic_rows_keep_kinds_counts_and_seeds(strategy):
    X = _typed_table()
    model = GLEM(generation_strategy=strategy, random_state=5).fit(X, feature_types=KINDS)
    assert model.feature_types_ == KINDS
    rows = model.expand(333, variance_weighted=False)
    assert rows.shape == (333, 4)
    assert (rows.min(axis=0) >= X.min(axis=0)).all() and (rows.max(axis=0) <= X.max(axis=0)).all()
    np.testing.assert_array_equal(rows[:, 0], np.rint(rows[:, 0]))
    for j in (1, 3):
        assert set(np.unique(rows[:, j])) <= set(np.unique(X[:, j]))
    again = GLEM(generation_strategy=strategy, random_state=5).fit(X, feature_types=KINDS)
    np.testing.assert_array_equal(again.expand(333, variance_weighted=False), rows)
    other = GLEM(generation_strategy=strategy, random_state=6).fit(X, feature_types=KINDS)
    assert not np.array_equal(other.expand(333, variance_weighted=False), rows)


@pytest.mark.parametrize("kinds, message", [
    (["integer"], "feature_types has 1 entries for 4 columns"),
    (["integer", "binary", "continuous", "categorical"], 'feature_types\\[1\\] is "binary"'),
])
def test_bad_kinds_are_refused(kinds, message):
    with pytest.raises(ValueError, match=message):
        GLEM().fit(_typed_table(), feature_types=kinds)

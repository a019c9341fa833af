"""Subsets chosen for a target: glem.reduce(target=...), glem reduce --target,
and GLEMReducer(for_target=True)."""

import csv
from collections import Counter

import numpy as np
import pandas as pd
import pytest

import glem
from glem import frontend
from glem.cli import main


@pytest.fixture(scope="module")
def rare_class_table():
    """2,000 rows of three numbers and a label, one class in fifty rare."""
    rng = np.random.default_rng(0)
    n = 2_000
    label = np.where(rng.random(n) < 0.02, "rare", np.where(rng.random(n) < 0.5, "a", "b"))
    X = rng.standard_normal((n, 3)) + (label == "rare")[:, None] * 2.0
    frame = pd.DataFrame(X, columns=["x0", "x1", "x2"])
    frame["label"] = label
    return frame


@pytest.mark.parametrize("method", ["kernel_herding", "stratified", "centroid_fps"])
@pytest.mark.parametrize("k", [60, 150])
def test_every_class_keeps_its_floor_and_the_weights_add_up_to_its_rows(rare_class_table, method, k):
    subset, weights = glem.reduce(rare_class_table, n=k, target="label", method=method, with_weights=True,
                                  n_threads=1)
    assert len(subset) == k and subset.index.is_unique and subset.index.is_monotonic_increasing
    pd.testing.assert_frame_equal(subset, rare_class_table.loc[subset.index])
    sizes = Counter(rare_class_table["label"])
    kept = Counter(subset["label"])
    assert kept["rare"] >= min(sizes["rare"], frontend.TARGET_CLASS_FLOOR)
    # Rare classes get more than their share of the subset.
    assert kept["rare"] / k > sizes["rare"] / len(rare_class_table)
    for label, size in sizes.items():
        np.testing.assert_allclose(weights[(subset["label"] == label).to_numpy()].sum(), size)


def test_a_numeric_target_keeps_every_band_of_its_values():
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"x": rng.standard_normal(1_000), "y": rng.lognormal(size=1_000)})
    subset, weights = glem.reduce(frame, n=50, target="y", with_weights=True, n_threads=1)
    bands = np.quantile(frame["y"], np.linspace(0, 1, frontend.TARGET_BANDS + 1))
    kept = np.histogram(subset["y"], bands)[0]
    assert list(kept) == [50 // frontend.TARGET_BANDS] * frontend.TARGET_BANDS
    np.testing.assert_allclose(weights.sum(), 1_000)


def test_target_groups_are_classes_or_bands_of_equal_rows():
    np.testing.assert_array_equal(frontend.target_groups(np.array([3.0, 1.0, 3.0, 7.0]), True), [1, 0, 1, 2])
    bands = frontend.target_groups(np.arange(100.0)[::-1], False)
    assert Counter(bands) == {band: 10 for band in range(frontend.TARGET_BANDS)}
    # Tied values share a band.
    assert len(set(frontend.target_groups(np.zeros(50), False))) == 1


def test_without_a_target_the_subset_is_as_before(rare_class_table):
    model = frontend.fit_model(frontend.encode(rare_class_table), n_threads=1)
    before = np.sort(frontend.select_rows(model, 100))
    subset = glem.reduce(rare_class_table, n=100, n_threads=1)
    np.testing.assert_array_equal(subset.index, before)


@pytest.mark.parametrize(
    "target, table, message",
    [
        ("nope", None, "no feature column 'nope'"),
        ("label", "missing_label", "target column 'label' has missing cells"),
    ],
)
def test_bad_targets_are_refused(rare_class_table, target, table, message):
    data = rare_class_table
    if table == "missing_label":
        data = rare_class_table.copy()
        data.loc[3, "label"] = None
    with pytest.raises(ValueError, match=message):
        glem.reduce(data, n=50, target=target, missing="keep")


def test_reduce_by_group_refuses_labels_it_cannot_hold():
    model = glem.GLEM(random_state=0, n_threads=1).fit(np.random.default_rng(0).random((50, 2)))
    for groups, message in ((np.zeros(49, np.int32), "one label per training row"),
                            (np.full(50, 50, np.int32), "below the number of rows")):
        with pytest.raises(ValueError, match=message):
            model.reduce_by_group(groups, n=10)


def test_the_command_keeps_rows_for_a_target_with_their_weights(tmp_path, capsys, rare_class_table):
    source = tmp_path / "in.csv"
    rare_class_table.to_csv(source, index=False)
    output = tmp_path / "out.csv"
    code = main(["reduce", str(source), "-o", str(output), "--n", "80", "--target", "label", "--weights",
                 "--threads", "1"])
    capsys.readouterr()
    assert code == 0
    with open(output, newline="") as file:
        rows = list(csv.DictReader(file))
    expected, weights = glem.reduce(rare_class_table, n=80, target="label", with_weights=True, n_threads=1)
    assert [row["label"] for row in rows] == list(expected["label"])
    np.testing.assert_allclose([float(row["weight"]) for row in rows], weights)


def test_the_reducer_keeps_rows_for_y_when_asked(rare_class_table):
    pytest.importorskip("imblearn")
    from glem.sklearn import GLEMReducer

    X = rare_class_table[["x0", "x1", "x2"]].to_numpy()
    y = rare_class_table["label"].to_numpy()
    reducer = GLEMReducer(n=90, for_target=True, n_jobs=1)
    X_res, y_res = reducer.fit_resample(X, y)
    assert len(y_res) == 90 and list(reducer.models_) == [None]
    assert reducer.sampling_strategy_["rare"] >= frontend.TARGET_CLASS_FLOOR
    assert sum(reducer.sampling_strategy_.values()) == 90
    np.testing.assert_array_equal(X_res, X[reducer.sample_indices_])
    for label, size in Counter(y).items():
        np.testing.assert_allclose(reducer.sample_weight_[y_res == label].sum(), size)
    # A continuous y is kept band by band.
    _, y_kept = GLEMReducer(n=50, for_target=True, n_jobs=1).fit_resample(X, X[:, 0] * 3.0)
    assert len(y_kept) == 50 and y_kept.min() < np.quantile(X[:, 0] * 3.0, 0.1)

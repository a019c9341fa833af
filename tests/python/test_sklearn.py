import io
import pickle
from collections import Counter

import joblib
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from imblearn.pipeline import Pipeline
from imblearn.utils.estimator_checks import estimator_checks_generator
from sklearn.base import clone
from sklearn.datasets import make_classification
from sklearn.linear_model import LogisticRegression
from sklearn.neighbors import KNeighborsClassifier

from glem import frontend
from glem.sklearn import GLEMAugmenter, GLEMReducer

# Checks that assume every sampler balances classes; reduction keeps them.
REDUCER_DOES_NOT_BALANCE = {
    "check_target_type": "a continuous target is carried along with its rows, not refused",
    "check_samplers_one_label": "a single class is reduced like any other",
}
# Accepting missing cells, a sampler is expected to give some back.
DROPS_INCOMPLETE_ROWS = {"check_samplers_nan": "missing=\"drop\" leaves out the rows with missing cells"}

IMBLEARN_CHECKS = [
    case
    for estimator, expected_failures in (
        (GLEMReducer(n_jobs=1), REDUCER_DOES_NOT_BALANCE),
        (GLEMAugmenter(n_jobs=1), {}),
        (GLEMReducer(n_jobs=1, missing="drop"), {**REDUCER_DOES_NOT_BALANCE, **DROPS_INCOMPLETE_ROWS}),
        (GLEMAugmenter(n_jobs=1, missing="keep"), {}),
    )
    for case in estimator_checks_generator(estimator, expected_failed_checks=expected_failures, mark="xfail")
]


@pytest.mark.parametrize("estimator, check", IMBLEARN_CHECKS)
def test_imbalanced_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.fixture(scope="module")
def imbalanced():
    X, y = make_classification(
        n_samples=700, n_features=4, n_informative=3, n_redundant=0, weights=[0.7, 0.2, 0.1],
        n_classes=3, n_clusters_per_class=1, random_state=3,
    )
    return X, y


def single_threaded_model(X, **settings):
    """The model a resampler with n_jobs=1 and its default settings fits on X
    (pass purpose="expand" for an augmenter's)."""
    return frontend.fit_model(frontend.encode(X), n_threads=1, random_state=42, **settings)


def single_threaded_draw(X, count, **settings):
    """The synthetic rows an augmenter with n_jobs=1 and its default settings
    draws from a model of X, and the model."""
    encoded = frontend.encode(X)
    model = frontend.fit_model(encoded, n_threads=1, random_state=42, purpose="expand", **settings)
    return frontend.draw(model, encoded, count, frontend.VARIANCE_WEIGHTED), model


@pytest.mark.parametrize("params", [{"ratio": 0.1}, {"ratio": 0.25, "method": "stratified"}, {"n": 70}])
def test_reducer_keeps_class_proportions_with_a_model_per_class(imbalanced, params):
    X, y = imbalanced
    reducer = GLEMReducer(n_jobs=1, **params)
    X_res, y_res = reducer.fit_resample(X, y)
    ratio = params.get("n", 0) / len(y) or params["ratio"]
    sizes = Counter(y)
    assert Counter(y_res) == {c: round(sizes[c] * ratio) for c in sizes}
    indices = reducer.sample_indices_
    assert np.all(np.diff(indices) > 0)
    np.testing.assert_array_equal(X_res, X[indices])
    np.testing.assert_array_equal(y_res, y[indices])
    # Each class went through its own model with the estimator's settings.
    for c in sizes:
        model = single_threaded_model(X[y == c])
        local = model.reduce_indices(ratio=ratio, method=params.get("method", frontend.REDUCE_METHOD),
                                     variance_weighted=frontend.VARIANCE_WEIGHTED)
        np.testing.assert_array_equal(np.flatnonzero(y == c)[sorted(local)], indices[y[indices] == c])


def test_reducer_without_classes_reduces_all_rows_together(imbalanced):
    X, y = imbalanced
    together = single_threaded_model(X).reduce_indices(
        n=50, method=frontend.REDUCE_METHOD, variance_weighted=frontend.VARIANCE_WEIGHTED)
    continuous = X[:, 0] * 2.0
    for target, per_class in ((None, True), (y, False), (continuous, True)):
        reducer = GLEMReducer(n=50, n_jobs=1, per_class=per_class)
        X_res, y_res = reducer.fit_resample(X, target)
        np.testing.assert_array_equal(reducer.sample_indices_, sorted(together))
        assert list(reducer.models_) == [None]
        assert y_res is None if target is None else np.array_equal(y_res, target[reducer.sample_indices_])


@pytest.fixture(scope="module")
def reduced_with_a_class_of_one_row(imbalanced):
    """The imbalanced rows with row 5 alone in class 9, the reducer fitted on
    them at 10%, and the labels of the rows it kept."""
    X, y = imbalanced
    y = y.copy()
    y[5] = 9
    reducer = GLEMReducer(ratio=0.1, n_jobs=1)
    _, y_res = reducer.fit_resample(X, y)
    return y, reducer, y_res


def test_reducer_keeps_a_class_of_one_row_whole(reduced_with_a_class_of_one_row):
    _, reducer, y_res = reduced_with_a_class_of_one_row
    assert 5 in reducer.sample_indices_ and Counter(y_res)[9] == 1
    assert 9 not in reducer.models_ and reducer.sampling_strategy_[9] == 1


@pytest.mark.parametrize(
    "sampling_strategy, expected",
    [
        ("auto", lambda sizes: {0: sizes[0], 1: sizes[0], 2: sizes[0]}),
        ("minority", lambda sizes: {0: sizes[0], 1: sizes[1], 2: sizes[0]}),
        (0.5, lambda sizes: {0: sizes[0], 1: sizes[0] // 2}),
        ({1: 300, 2: 200}, lambda sizes: {0: sizes[0], 1: 300, 2: 200}),
    ],
    ids=["auto", "minority", "ratio", "counts"],
)
def test_augmenter_grows_each_class_from_its_own_model(imbalanced, sampling_strategy, expected):
    X, y = imbalanced
    if isinstance(sampling_strategy, float):  # a ratio needs a binary target
        X, y = X[y < 2], y[y < 2]
    expected = expected(Counter(y))
    augmenter = GLEMAugmenter(sampling_strategy=sampling_strategy, strategy="copula", n_jobs=1)
    X_res, y_res = augmenter.fit_resample(X, y)
    assert Counter(y_res) == expected
    np.testing.assert_array_equal(X_res[: len(X)], X)
    np.testing.assert_array_equal(y_res[: len(y)], y)
    for c, count in augmenter.sampling_strategy_.items():
        if count:
            drawn, _ = single_threaded_draw(X[y == c], count, generation_strategy="copula")
            np.testing.assert_array_equal(X_res[len(X) :][y_res[len(y) :] == c], drawn)


def test_augmenter_with_n_draws_from_one_model(imbalanced):
    X, y = imbalanced
    drawn, _ = single_threaded_draw(X, 120)
    augmented = np.vstack([X, drawn])
    X_res, y_res = GLEMAugmenter(n=120, n_jobs=1).fit_resample(X)
    np.testing.assert_array_equal(X_res, augmented)
    assert y_res is None
    X_res, y_res = GLEMAugmenter(n=120, n_jobs=1).fit_resample(X, y)
    np.testing.assert_array_equal(X_res, augmented)
    # Labels are drawn given the rows: a model of the real rows mostly agrees
    # with them, as it agrees with real rows' own labels.
    from sklearn.ensemble import HistGradientBoostingClassifier
    from threadpoolctl import threadpool_limits

    # One thread, as glem's own booster runs on a table this small: on every
    # core of a busy machine its short parallel regions wait minutes for one another.
    with threadpool_limits(1, user_api="openmp"):
        real = HistGradientBoostingClassifier(random_state=0).fit(X, y)
    synthetic_labels = y_res[len(y) :]
    assert set(synthetic_labels) <= set(y)
    assert np.mean(real.predict(X_res[len(X) :]) == synthetic_labels) >= 0.85


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda X, y: GLEMAugmenter().fit_resample(X[:-3], np.r_[y[:-4], 7]), "class 7 has 1 row"),
        (lambda X, y: GLEMAugmenter().fit_resample(X, X[:, 0]), "Unknown label type"),
        (lambda X, y: GLEMAugmenter(strategy="gauss").fit_resample(X, y), "'laplace'"),
        (lambda X, y: GLEMReducer(method="fast").fit_resample(X, y), "'variance_ordered'"),
        (lambda X, y: GLEMReducer(ratio=1.5).fit_resample(X, y), "'ratio' parameter"),
        (lambda X, y: GLEMReducer(split_strategy="worst").fit_resample(X, y), "'random'"),
        (lambda X, y: GLEMReducer().fit_resample(X[:1], y[:1]), "minimum of 2 is required"),
        (lambda X, y: GLEMReducer(missing="fill").fit_resample(X, y), "'missing' parameter"),
        (lambda X, y: GLEMAugmenter().fit_resample(np.where(X > 2, np.nan, X), y), "Input X contains NaN"),
        (lambda X, y: GLEMReducer(missing="drop").fit_resample(np.where(X[:, :1] > X[:, 0].min(), np.nan, X), y),
         "1 of the 700 rows are complete"),
    ],
    ids=["one-row class", "continuous target", "strategy", "method", "ratio", "split", "one row", "policy",
         "missing cell", "no complete rows"],
)
def test_bad_input_is_refused_with_a_clear_message(imbalanced, call, message):
    X, y = imbalanced
    with pytest.raises(ValueError, match=message):
        call(X, y)


@pytest.fixture(scope="module")
def frame(imbalanced):
    X, y = imbalanced
    df = pd.DataFrame(X, columns=["age", "income", "score", "rate"])
    df["visits"] = np.rint(np.abs(X[:, 1]) * 3).astype(np.int64)
    df["flags"] = np.clip(np.rint(X[:, 2] * 40 + 250), 0, 255).astype(np.uint8)
    df["member"] = X[:, 3] > 0
    df["ratio32"] = X[:, 0].astype(np.float32)
    df["city"] = np.where(X[:, 1] > 0.5, "Lyon", np.where(X[:, 1] > -0.5, "Lille", "Nantes"))
    df["plan"] = pd.Categorical(np.where(X[:, 2] > 0, "gold", "basic"), categories=["basic", "gold", "max"])
    return df, pd.Series(y, name="label")


@pytest.mark.parametrize("resampler", [GLEMReducer(n_jobs=1), GLEMAugmenter(n_jobs=1)], ids=["reducer", "augmenter"])
def test_dataframes_come_back_with_their_columns_and_dtypes(frame, resampler):
    df, labels = frame
    resampler = clone(resampler)
    X_res, y_res = resampler.fit_resample(df, labels)
    assert list(X_res.columns) == list(df.columns) and (X_res.dtypes == df.dtypes).all()
    assert isinstance(y_res, pd.Series) and y_res.name == "label" and len(y_res) == len(X_res)
    np.testing.assert_array_equal(resampler.feature_names_in_, df.columns)
    kept = getattr(resampler, "sample_indices_", np.arange(len(df)))
    pd.testing.assert_frame_equal(X_res.iloc[: len(kept)].reset_index(drop=True),
                                  df.iloc[kept].reset_index(drop=True))


def test_synthetic_rows_keep_the_column_kinds(frame):
    df, labels = frame
    X_res, _ = GLEMAugmenter(n=200, n_jobs=1, categorical=["flags"]).fit_resample(df)
    synthetic = X_res.iloc[len(df) :]
    for column in ("visits", "flags"):  # integer, then made categorical
        assert df[column].min() <= synthetic[column].min() and synthetic[column].max() <= df[column].max()
    assert set(synthetic["flags"]) <= set(df["flags"])
    for column in ("member", "city", "plan"):
        assert set(synthetic[column]) <= set(df[column]), column


@pytest.mark.parametrize("per_class", [True, False])
def test_augmenter_keeps_the_tables_exact_relations_unless_told_not_to(per_class):
    rng = np.random.default_rng(6)
    n = 400
    casual, registered = rng.integers(0, 200, n), rng.integers(0, 800, n)
    table = pd.DataFrame({"casual": casual, "registered": registered, "riders": casual + registered,
                          "temp": rng.normal(20, 5, n).round(1)})
    labels = np.where(np.arange(n) < 300, 0, 1)
    settings = {"n_jobs": 1} if per_class else {"n": 300, "n_jobs": 1}
    for detect, keeps in ((True, True), (False, False)):
        X_res, _ = GLEMAugmenter(detect_relations=detect, **settings).fit_resample(table, labels)
        synthetic = X_res.iloc[n:]
        assert len(synthetic) and (synthetic.riders == synthetic.casual + synthetic.registered).all() == keeps


def test_augmenter_balances_a_frame_with_exact_counts(frame):
    df, labels = frame
    X_res, y_res = GLEMAugmenter(sampling_strategy="auto", n_jobs=1).fit_resample(df, labels)
    largest = labels.value_counts().max()
    assert y_res.value_counts().to_dict() == {c: largest for c in labels.unique()}
    assert len(X_res) == len(y_res) and (X_res.index == y_res.index).all()


def test_reducer_weights_stand_for_the_rows_of_each_class(reduced_with_a_class_of_one_row):
    y, reducer, y_res = reduced_with_a_class_of_one_row
    weights = reducer.sample_weight_
    assert weights.shape == reducer.sample_indices_.shape and (weights >= 1).all()
    for c, size in Counter(y).items():
        assert weights[y_res == c].sum() == pytest.approx(size)


@pytest.mark.parametrize("resampler", [GLEMReducer(), GLEMAugmenter()], ids=["reducer", "augmenter"])
def test_columns_glem_cannot_use_are_refused_by_name(frame, resampler):
    df, labels = frame
    bad = df.assign(waited=pd.Timedelta(hours=3))
    with pytest.raises(ValueError, match=r"glem cannot use these columns, .*: waited \(timedelta64"):
        resampler.fit_resample(bad, labels)


@pytest.fixture(scope="module")
def records():
    """Customers: a key, a sign-up day in a time zone, an amount, a city
    missing in about a fifth of the rows, and a label related to the amount."""
    rng = np.random.default_rng(5)
    n = 240
    days = pd.Series(pd.to_datetime("2023-01-01") + pd.to_timedelta(rng.integers(0, 500, n), unit="D"))
    spend = np.round(rng.gamma(2.0, 40.0, n), 2)
    df = pd.DataFrame({
        "customer_id": rng.permutation(n) + 7000,
        "joined": days.dt.tz_localize("Europe/Paris"),
        "spend": spend,
        "city": pd.Series(rng.choice(["Lyon", "Lille", "Nantes"], n), dtype=object).where(rng.random(n) > 0.2),
    })
    labels = pd.Series(np.where(spend > np.quantile(spend, 0.7), "high", "low"), name="label")
    return df, labels


def rows_at(X, rows):
    return X.take(rows) if isinstance(X, pa.Table) else X.iloc[rows]


@pytest.mark.parametrize("container", ["pandas", "arrow"])
@pytest.mark.parametrize("missing", ["drop", "keep"])
def test_reducer_keeps_input_rows_with_dates_text_and_keys_whole(records, missing, container):
    df, labels = records
    X = df if container == "pandas" else pa.Table.from_pandas(df, preserve_index=False)
    reducer = GLEMReducer(ratio=0.2, n_jobs=1, missing=missing)
    X_res, y_res = reducer.fit_resample(X, labels)
    kept = reducer.sample_indices_
    # Row numbers of the input, whichever of its rows the fit saw.
    assert rows_at(X_res, slice(None) if container == "pandas" else np.arange(len(kept))).equals(rows_at(X, kept))
    pd.testing.assert_series_equal(y_res, labels.iloc[kept])
    incomplete = df["city"].isna().to_numpy()
    assert incomplete[kept].any() == (missing == "keep")
    fitted_rows = len(df) - incomplete.sum() if missing == "drop" else len(df)
    assert reducer.sample_weight_.sum() == pytest.approx(fitted_rows)
    assert reducer.n_features_in_ == 4 and list(reducer.feature_names_in_) == list(df.columns)


@pytest.mark.parametrize(
    "missing, params",
    [("drop", {}), ("keep", {}), ("drop", {"n": 150}), ("keep", {"n": 400})],
    ids=["drop, per class", "keep, per class", "drop, one model", "keep, one model"],
)
def test_augmenter_draws_dates_keys_and_missing_cells_like_the_data(records, missing, params):
    df, labels = records
    X_res, y_res = GLEMAugmenter(n_jobs=1, missing=missing, **params).fit_resample(df, labels)
    assert list(X_res.dtypes) == list(df.dtypes) and len(y_res) == len(X_res)
    # The input rows the fit used come first, each with its own label.
    used = df["city"].notna().to_numpy() if missing == "drop" else np.ones(len(df), dtype=bool)
    pd.testing.assert_frame_equal(X_res.iloc[: used.sum()], df[used].reset_index(drop=True))
    np.testing.assert_array_equal(y_res.iloc[: used.sum()], labels[used])
    synthetic = X_res.iloc[used.sum():]
    assert len(synthetic) == params.get("n", len(synthetic)) > 0
    assert synthetic["joined"].between(df["joined"].min(), df["joined"].max()).all()
    fresh = synthetic["customer_id"]
    assert not fresh.isin(df.loc[used, "customer_id"]).any() and fresh.is_unique
    # Per class, the rows of a class are drawn like that class's rows.
    missing_rate = df["city"].isna().groupby(labels).mean() if "n" not in params else None
    drawn_like = (missing_rate[y_res.iloc[used.sum():]].mean() if missing_rate is not None
                  else df["city"].isna().mean())
    data_rate = drawn_like if missing == "keep" else 0.0
    assert synthetic["city"].isna().mean() == pytest.approx(data_rate, abs=0.1)
    assert set(synthetic["city"].dropna()) <= set(df["city"].dropna())


@pytest.mark.parametrize("resampler", [GLEMReducer(), GLEMAugmenter()], ids=["reducer", "augmenter"])
def test_a_table_with_missing_cells_is_refused_by_default_with_counts(records, resampler):
    df, labels = records
    with pytest.raises(frontend.MissingValuesError, match=r"missing values in 1 column: 'city' \d+"):
        resampler.fit_resample(df, labels)


def test_parameters_follow_the_estimator_conventions():
    reducer = GLEMReducer(ratio=0.3, target_mode="hart", n_bins=16)
    params = reducer.get_params()
    assert params["ratio"] == 0.3 and params["target_mode"] == "hart" and params["n_bins"] == 16
    twin = clone(reducer).set_params(method="variance")
    assert twin.get_params()["method"] == "variance" and reducer.method == frontend.REDUCE_METHOD
    assert not hasattr(clone(GLEMAugmenter()), "models_")


@pytest.mark.parametrize(
    "sampler, classifier",
    [
        (GLEMAugmenter(n_jobs=1), LogisticRegression()),
        (GLEMReducer(ratio=0.3, n_jobs=1), KNeighborsClassifier(n_neighbors=3)),
    ],
    ids=["augment then logistic", "reduce then knn"],
)
def test_resamplers_work_inside_an_imbalanced_learn_pipeline(imbalanced, sampler, classifier):
    X, y = imbalanced
    pipeline = Pipeline([("resample", sampler), ("classify", classifier)]).fit(X[:500], y[:500])
    assert pipeline.score(X[500:], y[500:]) > 0.7
    assert len(pipeline.predict(X[500:])) == 200


def fitted_attributes(resampler):
    return {key: value for key, value in vars(resampler).items() if key.endswith("_") and key != "models_"}


@pytest.mark.parametrize("resampler", [GLEMReducer(n_jobs=1), GLEMAugmenter(n_jobs=1)], ids=["reducer", "augmenter"])
@pytest.mark.parametrize("round_trip", ["pickle", "joblib"])
def test_fitted_resamplers_round_trip(imbalanced, resampler, round_trip):
    X, y = imbalanced
    first = clone(resampler)
    X_res, y_res = first.fit_resample(X, y)
    if round_trip == "pickle":
        restored = pickle.loads(pickle.dumps(first))
    else:
        buffer = io.BytesIO()
        joblib.dump(first, buffer)
        buffer.seek(0)
        restored = joblib.load(buffer)
    assert restored.get_params() == first.get_params()
    before, after = fitted_attributes(first), fitted_attributes(restored)
    assert before.keys() == after.keys()
    for key in before:
        np.testing.assert_array_equal(np.asarray(before[key], dtype=object), np.asarray(after[key], dtype=object))
    for label, model in first.models_.items():
        assert restored.models_[label].to_bytes() == model.to_bytes()
    again_X, again_y = restored.fit_resample(X, y)
    np.testing.assert_array_equal(again_X, X_res)
    np.testing.assert_array_equal(again_y, y_res)

"""polars DataFrames in, polars DataFrames out: names and dtypes kept, dates,
zoned times, decimals, categories and enums included."""

import datetime as dt
import decimal
import subprocess
import sys

import numpy as np
import pytest

pl = pytest.importorskip("polars")

import glem  # noqa: E402

N_ROWS = 300


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(0)
    n = N_ROWS
    size = rng.gamma(2.0, 10.0, n)
    return pl.DataFrame({
        "colour": rng.choice(["red", "green", "blue"], n).tolist(),
        "grade": pl.Series(rng.choice(["low", "high"], n).tolist(), dtype=pl.Categorical),
        "level": pl.Series(rng.choice(["a", "b", "c"], n).tolist(), dtype=pl.Enum(["a", "b", "c"])),
        "day": pl.Series([dt.date(2021, 1, 1) + dt.timedelta(days=int(k)) for k in rng.integers(0, 365, n)]),
        "seen": pl.Series([dt.datetime(2021, 3, 1, 8) + dt.timedelta(hours=int(k)) for k in rng.integers(0, 4000, n)])
        .dt.replace_time_zone("Europe/Paris"),
        "price": pl.Series([decimal.Decimal(f"{value:.2f}") for value in size], dtype=pl.Decimal(10, 2)),
        "count": pl.Series(rng.integers(0, 1_000, n), dtype=pl.UInt16),
        "member": rng.random(n) < 0.3,
        "size": size * 1.5 + rng.normal(size=n),
    }).with_row_index("index")


@pytest.mark.parametrize("call", [lambda data: glem.expand(data, 120, random_state=0),
                                  lambda data: glem.augment(data, 40, random_state=0),
                                  lambda data: glem.reduce(data, 30, random_state=0)],
                         ids=["expand", "augment", "reduce"])
def test_a_polars_frame_comes_back_as_one_of_its_names_and_dtypes(frame, call):
    out = call(frame)
    assert isinstance(out, pl.DataFrame)
    assert out.schema == frame.schema
    assert out.null_count().sum_horizontal().item() == 0


def test_reduced_rows_are_real_rows_and_augmented_ones_follow_them(frame):
    subset = glem.reduce(frame, 30, random_state=0)
    assert subset.equals(frame[subset["index"].to_numpy()])
    augmented = glem.augment(frame, 40, random_state=0)
    assert augmented.head(N_ROWS).equals(frame)
    # Synthetic rows keep the columns' values: observed labels, the column's range.
    synthetic = augmented.tail(40)
    assert set(synthetic["colour"]) <= set(frame["colour"])
    assert frame["day"].min() <= synthetic["day"].min() and synthetic["day"].max() <= frame["day"].max()
    assert not synthetic["index"].is_in(frame["index"].implode()).any()


def test_missing_cells_of_a_polars_frame_are_kept_as_nulls(frame):
    rng = np.random.default_rng(1)
    holed = frame.with_columns(
        pl.when(pl.Series(rng.random(N_ROWS) < 0.2)).then(None).otherwise(pl.col(name)).alias(name)
        for name in ("colour", "seen", "price"))
    synthetic = glem.expand(holed, 1_000, missing="keep", random_state=0)
    assert synthetic.schema == holed.schema
    for name in ("colour", "seen", "price"):
        assert 0.1 < synthetic[name].null_count() / 1_000 < 0.3, name


def test_the_resamplers_give_polars_rows_and_labels_back(frame):
    pytest.importorskip("imblearn")
    from glem.sklearn import GLEMAugmenter, GLEMReducer

    X = frame.drop("index")
    y = pl.Series("churned", (np.random.default_rng(2).random(N_ROWS) < 0.2).astype(np.int8))
    X_more, y_more = GLEMAugmenter(random_state=0).fit_resample(X, y)
    assert isinstance(X_more, pl.DataFrame) and X_more.schema == X.schema
    assert isinstance(y_more, pl.Series) and (y_more.name, y_more.dtype) == ("churned", pl.Int8)
    assert len(X_more) == len(y_more) and y_more.value_counts()["count"].n_unique() == 1
    X_less, y_less = GLEMReducer(ratio=0.2, random_state=0).fit_resample(X, y)
    assert isinstance(X_less, pl.DataFrame) and X_less.schema == X.schema and len(X_less) == len(y_less)


def test_the_quality_measures_read_polars_frames(frame):
    pytest.importorskip("sklearn")
    from glem import quality, report

    synthetic = glem.expand(frame, N_ROWS, random_state=0)
    assert np.all(quality.ks_statistics(frame, synthetic) < 0.2)
    assert 0.3 < report.measure(frame, synthetic).auc < 0.8


def test_a_lazy_frame_is_refused_with_what_to_do(frame):
    with pytest.raises(ValueError, match=r"polars LazyFrame holds no rows yet: collect\(\) it"):
        glem.expand(frame.lazy(), 5)


def test_polars_is_imported_only_when_a_polars_frame_comes_in():
    script = ("import sys, numpy as np, glem; glem.expand(np.random.default_rng(0).normal(size=(200, 2)), 5); "
              "assert 'polars' not in sys.modules")
    subprocess.run([sys.executable, "-c", script], check=True)

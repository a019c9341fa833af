"""Tables as users bring them: missing cells, dates and times, identifiers,
numbers recorded to a precision, and synthetic rows in no telling order."""

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import glem
from glem import frontend


@pytest.fixture(scope="module")
def storms():
    """Missing cells that depend on the row: a category only hurricanes have,
    a wind reading missing more often in the early years, an optional note."""
    rng = np.random.default_rng(11)
    n = 600
    year = rng.integers(1975, 2023, n)
    status = rng.choice(["hurricane", "storm", "depression"], n, p=[0.25, 0.45, 0.3])
    wind = np.round(np.where(status == "hurricane", 90, 45) + rng.normal(0, 8, n) + (year - 2000) * 0.2)
    pressure = np.round(1010 - wind * 0.4 + rng.normal(0, 3, n), 1)
    category = np.where(status == "hurricane", rng.integers(1, 6, n), np.nan)
    early = year < 1990
    wind[early & (rng.random(n) < 0.5)] = np.nan
    note = np.where(rng.random(n) < 0.3, None, rng.choice(["landfall", "at sea", "merged"], n)).astype(object)
    return pd.DataFrame({"year": year, "status": status, "wind": wind, "pressure": pressure,
                         "category": category, "note": note})


def tvd(a: pd.Series, b: pd.Series) -> float:
    p = a.value_counts(normalize=True, dropna=False)
    q = b.value_counts(normalize=True, dropna=False)
    return 0.5 * float(p.sub(q, fill_value=0).abs().sum())


def ks(a: np.ndarray, b: np.ndarray) -> float:
    a, b = np.sort(a[~np.isnan(a)]), np.sort(b[~np.isnan(b)])
    grid = np.concatenate([a, b])
    return float(np.max(np.abs(np.searchsorted(a, grid, "right") / len(a) - np.searchsorted(b, grid, "right") / len(b))))


def test_kept_missing_cells_follow_the_whole_table(storms):
    synthetic = glem.expand(storms, 3000, missing="keep", random_state=3, n_threads=1)
    # Every row took part: the complete rows alone are all hurricanes of later years.
    assert tvd(synthetic["status"], storms["status"]) < 0.05
    assert ks(synthetic["year"].to_numpy(float), storms["year"].to_numpy(float)) < 0.08
    rates = synthetic.isna().mean() - storms.isna().mean()
    assert rates.abs().max() < 0.03
    # A category goes missing where the data's does: for the rows that are not hurricanes.
    assert synthetic.loc[synthetic.status != "hurricane", "category"].isna().mean() > 0.95
    # The fill is made of the column's own values: whole numbers stay whole.
    wind = synthetic["wind"].dropna()
    assert np.array_equal(wind, np.rint(wind))
    assert frontend.infer_kinds(storms) == frontend.infer_kinds(storms.dropna())


@pytest.mark.parametrize("missing", ["drop", "keep"])
def test_reduce_returns_rows_of_the_input_under_each_policy(storms, missing):
    frame = storms.set_index(storms.index + 100)
    subset = glem.reduce(frame, n=40, missing=missing, n_threads=1)
    assert len(subset) == 40 and subset.index.is_monotonic_increasing
    pd.testing.assert_frame_equal(subset, frame.loc[subset.index])
    if missing == "drop":
        assert not subset.isna().any().any()


def test_missing_cells_are_refused_by_default_with_a_count(storms):
    with pytest.raises(frontend.MissingValuesError, match=r"missing values in 3 columns: 'wind' \d+"):
        glem.expand(storms, 5)


def times_frame(n: int = 240) -> pd.DataFrame:
    rng = np.random.default_rng(5)
    hours = pd.Timestamp("2023-03-20") + pd.to_timedelta(rng.integers(0, 24 * 30, n), unit="h")
    return pd.DataFrame({
        "day": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 400, n), unit="D"),
        "hour": hours.tz_localize("America/New_York", ambiguous="NaT", nonexistent="shift_forward"),
        "reading": np.round(rng.normal(20, 5, n), 2),
    })


@pytest.mark.parametrize("table", ["pandas", "arrow"])
def test_dates_and_times_come_back_in_their_type_step_zone_and_range(table):
    frame = times_frame()
    data = frame if table == "pandas" else pa.Table.from_pandas(frame, preserve_index=False).cast(pa.schema([
        pa.field("day", pa.date32()), pa.field("hour", pa.timestamp("s", tz="America/New_York")),
        pa.field("reading", pa.float64())]))
    assert frontend.infer_kinds(data) == ["datetime", "datetime", "continuous"]
    synthetic = glem.expand(data, 500, random_state=1, n_threads=1)
    if table == "arrow":
        assert synthetic.schema == data.schema
        synthetic, data = synthetic.to_pandas(), data.to_pandas()
        data["day"], synthetic["day"] = pd.to_datetime(data["day"]), pd.to_datetime(synthetic["day"])
    else:
        assert (synthetic.dtypes == frame.dtypes).all()
    for name, step in (("day", "D"), ("hour", "h")):
        wall = synthetic[name].dt.tz_localize(None) if synthetic[name].dt.tz is not None else synthetic[name]
        assert (wall == wall.dt.floor(step)).all(), name
        assert synthetic[name].min() >= data[name].min() and synthetic[name].max() <= data[name].max()
        assert synthetic[name].nunique() > 20
    subset = glem.reduce(frame, n=30, n_threads=1)
    pd.testing.assert_frame_equal(subset, frame.loc[subset.index])


@pytest.mark.parametrize(
    "form, step",
    [("%Y-%m-%d", "D"), ("%Y-%m-%dT%H:%M:%S", "s"), ("%Y-%m-%d %H:%M", "min"), ("%Y-%m-%dT%H:%M:%SZ", "s")],
    ids=["date", "T and seconds", "space and minutes", "UTC"],
)
@pytest.mark.parametrize("table", ["pandas", "arrow", "array"])
def test_iso_text_reads_as_dates_and_comes_back_as_text_in_its_own_form(form, step, table):
    # Times to the second differ on every row, where text would otherwise read as an identifier.
    rng = np.random.default_rng(8)
    n = 300
    times = pd.Timestamp("2023-01-01") + pd.to_timedelta(rng.integers(0, 365 * 86_400, n), unit="s")
    text = pd.Series(times.floor(step).strftime(form))
    frame = pd.DataFrame({"when": text, "reading": np.round(rng.normal(20, 5, n), 2)})
    data = {"pandas": frame, "arrow": pa.Table.from_pandas(frame, preserve_index=False),
            "array": frame.to_numpy(dtype=object)}[table]
    assert frontend.infer_kinds(data)[0] == "datetime"
    synthetic = glem.expand(data, 400, random_state=2, n_threads=1)
    written = pd.Series({"pandas": lambda: synthetic["when"], "arrow": lambda: synthetic.column("when").to_pandas(),
                         "array": lambda: synthetic[:, 0]}[table]()).astype(str)
    read, real = pd.to_datetime(written, format=form), pd.to_datetime(text, format=form)  # in the column's own form
    assert read.min() >= real.min() and read.max() <= real.max()
    assert written.nunique() > 100
    subset = glem.reduce(data, n=20, n_threads=1)
    assert type(subset) is type(data)


def test_text_named_datetime_is_read_as_dates_and_text_that_is_not_stays_labels():
    frame = pd.DataFrame({"month": np.tile(["2023-01", "2023-02", "2023-03"], 40),
                          "code": np.tile(["2023-01-01", "x"], 60), "reading": np.arange(120.0)})
    assert frontend.infer_kinds(frame)[:2] == ["categorical", "categorical"]
    synthetic = glem.expand(frame, 50, datetime=["month"], random_state=0, n_threads=1)
    assert set(synthetic["month"]) <= {"2023-01-01", "2023-02-01", "2023-03-01"}
    with pytest.raises(ValueError, match="'code' holds labels that do not read as dates"):
        glem.expand(frame, 5, datetime=["code"])


@pytest.mark.parametrize(
    "values, decimals",
    [
        (np.round(np.random.default_rng(1).uniform(1, 20, 300), 1), 1),
        (np.round(np.random.default_rng(2).normal(0, 1, 300), 3), 3),
        (np.round(np.random.default_rng(3).uniform(1e3, 9e4, 300), -2), -2),
    ],
    ids=["one decimal", "three decimals", "hundreds"],
)
def test_synthetic_numbers_keep_their_columns_precision(values, decimals):
    frame = pd.DataFrame({"v": values, "w": values[::-1] * 2})
    synthetic = glem.expand(frame, 400, random_state=0, n_threads=1)
    assert np.allclose(synthetic["v"], np.round(synthetic["v"], decimals), rtol=0, atol=1e-9)
    if decimals > 0:  # whole numbers come whole from the model already
        unrounded = glem.expand(frame, 400, random_state=0, rounding=False, n_threads=1)
        assert not np.allclose(unrounded["v"], np.round(unrounded["v"], decimals), rtol=0, atol=1e-9)


@pytest.fixture(scope="module")
def clinic():
    rng = np.random.default_rng(8)
    n = 400
    first = np.array([f"{a}{b}" for a in ("Al", "Be", "Ca", "Di", "Ed", "Fa", "Gu", "Ha") for b in
                      ("na", "ra", "to", "mi", "lo", "ve", "xi", "zu")])
    return pd.DataFrame({
        "rownames": np.arange(1, n + 1),
        "subject_id": rng.permutation(10_000)[:n] + 1000,
        "first_name": rng.choice(first, n),
        "last_name": rng.choice(["Smith", "Jones", "Brown"], n),
        "comment": [f"patient arrived at {h} o'clock and was seen by doctor number {i}" for i, h in
                    enumerate(rng.integers(1, 12, n))],
        "age": rng.integers(18, 90, n),
        "result": rng.choice(["negative", "positive"], n, p=[0.9, 0.1]),
    })


def test_identifiers_are_left_out_of_the_fit_and_made_fresh(clinic):
    kinds = frontend.infer_kinds(clinic)
    assert kinds == ["identifier", "identifier", "identifier", "categorical", "identifier", "integer", "categorical"]
    encoded = frontend.encode(clinic)
    assert encoded.feature_names == ["last_name", "age", "result"]
    synthetic = glem.expand(clinic, 300, random_state=2, n_threads=1)
    assert (synthetic.dtypes == clinic.dtypes).all()
    for name in ("rownames", "subject_id", "first_name", "comment"):
        assert not synthetic[name].isin(clinic[name]).any(), name
    assert synthetic["rownames"].tolist() == list(range(401, 701))
    assert synthetic["first_name"].str.fullmatch("[A-Z][a-z]{3}").all()
    subset = glem.reduce(clinic, n=20, n_threads=1)
    pd.testing.assert_frame_equal(subset, clinic.loc[subset.index])
    assert glem.expand(clinic, 10, identifier=["age"], categorical=["first_name"]).columns.tolist() == \
        clinic.columns.tolist()


def test_synthetic_rows_come_in_a_seeded_random_order():
    X = np.random.default_rng(0).normal(size=(2000, 3))
    model = frontend.fit_model(frontend.encode(X), purpose="expand", n_threads=1)
    encoded = frontend.encode(X)
    rows = frontend.draw(model, encoded, 4000, False)
    np.testing.assert_array_equal(rows, frontend.draw(model, encoded, 4000, False))
    # Drawn partition by partition, the head would hold a few partitions only.
    head = model.apply(rows[:200])
    assert len(np.unique(head)) > 0.8 * len(np.unique(model.apply(rows)))


def test_rounding_keeps_the_columns_own_doubles_where_they_sit_off_the_grid():
    # Speeds converted from knots: 6.904679999999999 prints as 6.90468 to five decimals.
    levels = np.arange(40) * 1.15078
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"speed": levels[rng.integers(0, 40, 500)], "other": rng.normal(size=500)})
    synthetic = glem.expand(frame, 800, random_state=0, n_threads=1)
    own = {round(value, 5): value for value in frame["speed"]}
    landed = [value for value in synthetic["speed"] if round(value, 5) in own]
    assert len(landed) > 400 and all(value == own[round(value, 5)] for value in landed)


def test_decimal_columns_are_numbers_and_come_back_as_decimals():
    from decimal import Decimal

    rng = np.random.default_rng(9)
    prices = [Decimal(f"{value:.2f}") for value in rng.uniform(1, 100, 200)]
    table = pa.table({"price": pa.array(prices, pa.decimal128(7, 2)), "units": rng.integers(1, 50, 200)})
    assert frontend.infer_kinds(table) == ["continuous", "integer"]
    synthetic = glem.expand(table, 100, n_threads=1)
    assert synthetic.schema == table.schema
    assert glem.reduce(table, n=10, n_threads=1).schema == table.schema

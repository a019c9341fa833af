"""Synthetic rows that keep a table's exact relations, a named target's
dependence on the other columns and a caller's condition; categories that the
model does not read as a scale."""

import numpy as np
import pandas as pd
import pytest

import glem
from glem import encoding, relations

STORE_IDS = np.array([f"S{(7 * i) % 30:02d}" for i in range(30)])


@pytest.fixture(scope="module")
def shops():
    """A store id that fixes its number (one-to-one) and type (many-to-one),
    an amount that is zero exactly when a count is, and a total of two parts."""
    rng = np.random.default_rng(0)
    n = 1500
    store = rng.integers(0, 30, n)
    count = rng.poisson(0.8, n)
    casual, registered = rng.integers(0, 200, n), rng.integers(0, 800, n)
    return pd.DataFrame({
        "store_id": STORE_IDS[store], "store_nbr": store, "type": np.array(list("ABCDE"))[store % 5],
        "count": count, "contribution": np.where(count > 0, rng.gamma(2, 10, n).round(2), 0.0),
        "casual": casual, "registered": registered, "bikers": casual + registered,
        "temp": rng.normal(20, 5, n).round(1),
    })


SHOP_RELATIONS = ["store_id -> store_nbr", "store_nbr -> type", "count == 0 <-> contribution == 0",
                  "bikers = casual + registered"]


def relation_holds(rows: pd.DataFrame) -> dict[str, np.ndarray]:
    number = dict(zip(STORE_IDS, range(30)))
    return {
        "store_id -> store_nbr": rows.store_id.map(number).to_numpy() == rows.store_nbr.to_numpy(),
        "store_nbr -> type": rows.type.to_numpy() == np.array(list("ABCDE"))[rows.store_nbr.to_numpy() % 5],
        "count == 0 <-> contribution == 0": (rows["count"] == 0).to_numpy() == (rows.contribution == 0).to_numpy(),
        "bikers = casual + registered": (rows.bikers == rows.casual + rows.registered).to_numpy(),
    }


def test_the_tables_exact_relations_are_found(shops):
    found = relations.find_relations(encoding.encode(shops))
    assert sorted(map(str, found)) == sorted(SHOP_RELATIONS)


def test_every_synthetic_row_keeps_them(shops):
    holds = relation_holds(glem.expand(shops, 2000, random_state=3))
    assert {name: bool(ok.all()) for name, ok in holds.items()} == dict.fromkeys(SHOP_RELATIONS, True)


def test_without_detection_only_declared_relations_are_kept(shops):
    # The copula breaks the undeclared relation by itself (column trees draw
    # the zeros of both columns together and keep it unasked).
    synthetic = glem.expand(shops, 2000, detect_relations=False, relations=["bikers = casual + registered"],
                            strategy="copula", random_state=3)
    holds = relation_holds(synthetic)
    assert holds["bikers = casual + registered"].all()
    assert not holds["count == 0 <-> contribution == 0"].all()


def test_products_and_ratios_as_recorded_are_found_and_kept_with_missing_cells():
    # Recorded to their own decimals: amount to cents, a unit weight to four
    # places; an amount is missing where its price is.
    rng = np.random.default_rng(4)
    n = 1200
    price, qty, weight = rng.gamma(2, 5, n).round(2), rng.integers(1, 20, n), rng.uniform(0.1, 3, n).round(3)
    price[rng.random(n) < 0.1] = np.nan
    sales = pd.DataFrame({"price": price, "qty": qty, "amount": (price * qty).round(2), "weight": weight,
                          "unit_weight": (weight / qty).round(4), "noise": rng.normal(size=n).round(2)})
    found = relations.find_relations(encoding.encode(sales, missing="keep"))
    assert sorted(map(str, found)) == ["amount = price * qty", "unit_weight = weight / qty"]
    synthetic = glem.expand(sales, 1500, missing="keep", random_state=1)
    np.testing.assert_array_equal(synthetic.amount, (synthetic.price * synthetic.qty).round(2))  # NaN where price is
    assert 0.05 < synthetic.price.isna().mean() < 0.15
    assert (synthetic.unit_weight == (synthetic.weight / synthetic.qty).round(4)).all()


@pytest.mark.parametrize("text, kind, column, by", [
    ("a -> b", "determines", "b", ("a",)),
    (" total = x + y + z ", "sum", "total", ("x", "y", "z")),
    ("amount = price * qty * days", "product", "amount", ("price", "qty", "days")),
    ("unit = amount / qty", "ratio", "unit", ("amount", "qty")),
    ("n == 0 <-> amount == 0", "zeros", "amount", ("n",)),
    ("Month = month(date)", "calendar", "Month", ("date", "month")),
    ("day = date(ordered_at)", "calendar", "day", ("ordered_at", "date")),
])
def test_relations_read_from_text_print_back_the_same(text, kind, column, by):
    relation = relations.parse_relation(text)
    assert (relation.kind, relation.column, relation.by) == (kind, column, by)
    assert relations.parse_relation(str(relation)) == relation


@pytest.mark.parametrize("text", ["a = b", "a", "total = + x", "a <- b", "a = b / c / d", "a = b * "])
def test_unreadable_relations_are_refused(text):
    with pytest.raises(ValueError, match="cannot read the relation"):
        relations.parse_relation(text)


def test_calendar_parts_of_a_date_column_follow_its_dates():
    rng = np.random.default_rng(5)
    dates = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 700, 400), unit="D") \
        + pd.to_timedelta(rng.integers(0, 24, 400), unit="h")
    frame = pd.DataFrame({"when": dates, "month": dates.month, "hour": dates.hour, "weekday": dates.day_of_week + 1,
                          "sales": rng.gamma(2.0, 50.0, 400).round(2), "day": dates.normalize(),
                          "day_text": dates.strftime("%Y-%m-%d")})
    assert sorted(map(str, relations.find_relations(frame))) == [
        "day = date(when)", "day_text = date(when)", "hour = hour(when)", "month = month(when)",
        "weekday = isoweekday(when)"]
    synthetic = glem.expand(frame, 500, random_state=2)
    when = synthetic.when.dt
    assert ((when.month == synthetic.month) & (when.hour == synthetic.hour)
            & (when.day_of_week + 1 == synthetic.weekday) & (when.normalize() == synthetic.day)
            & (when.strftime("%Y-%m-%d") == synthetic.day_text)).all()


def test_a_declared_relation_must_name_feature_columns(shops):
    with pytest.raises(ValueError, match="no feature column 'nope'"):
        glem.expand(shops, 10, relations=["nope -> type"])


@pytest.mark.parametrize("given, expected", [
    ({"type": "B"}, {"type": {"B"}}),
    ({"type": ["A", "C"], "count": [0, 1]}, {"type": {"A", "C"}, "count": {0, 1}}),
    ({"store_nbr": 4}, {"store_nbr": {4}, "store_id": {STORE_IDS[4]}}),
])
def test_given_rows_all_satisfy_the_condition(shops, given, expected):
    synthetic = glem.expand(shops, 321, given=given, random_state=1)
    assert len(synthetic) == 321
    assert {name: set(synthetic[name]) for name in expected} == expected


def test_given_rows_follow_the_conditional_distribution(shops):
    # Contributions of store type B are those of its rows, not of the whole table.
    synthetic = glem.expand(shops, 2000, given={"type": "B"}, random_state=1)
    assert set(synthetic.store_nbr) <= set(shops.store_nbr[shops.type == "B"])


def test_a_condition_is_met_by_present_cells_only():
    # Under missing="keep" a missing cell holds a filled-in value for the
    # fit; rows whose cell is missing are not rows that satisfy a condition.
    rng = np.random.default_rng(4)
    amount = rng.gamma(2.0, 50.0, 600).round(1)
    size = np.where(amount > 100, "large", "small").astype(object)
    size[::5] = None
    frame = pd.DataFrame({"amount": amount, "size": size})
    synthetic = glem.expand(frame, 1000, given={"size": "large"}, missing="keep", random_state=0)
    assert (synthetic["size"] == "large").all() and synthetic.amount.min() > 100


@pytest.mark.parametrize("given, message", [
    ({"type": "Z"}, "no row of the table"),
    ({"nope": 1}, "no feature column"),
    ({"store_nbr": "four"}, "holds numbers"),
])
def test_a_condition_no_row_meets_is_refused(shops, given, message):
    with pytest.raises(ValueError, match=message):
        glem.expand(shops, 10, given=given)


def xor_table(n: int, seed: int) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, (n, 4)).round(3)
    frame = pd.DataFrame(X, columns=["x0", "x1", "noise0", "noise1"])
    frame["y"] = np.where((frame.x0 > 0) ^ (frame.x1 > 0), "odd", "even")
    return frame


def one_thread_classifier(X, y):
    """A booster fitted on one thread, as glem's own runs on tables this small:
    on every core of a busy machine its short parallel regions wait minutes
    for one another."""
    from sklearn.ensemble import HistGradientBoostingClassifier
    from threadpoolctl import threadpool_limits

    with threadpool_limits(1, user_api="openmp"):
        return HistGradientBoostingClassifier(random_state=0).fit(X, y)


def test_a_named_target_keeps_an_exclusive_or_a_model_can_learn():
    pytest.importorskip("sklearn")
    train, holdout = xor_table(1500, 0), xor_table(1000, 1)
    features = ["x0", "x1", "noise0", "noise1"]
    synthetic = glem.expand(train, 1500, target="y", random_state=0)
    model = one_thread_classifier(synthetic[features], synthetic.y)
    assert model.score(holdout[features], holdout.y) >= 0.9


def test_a_target_modelled_on_a_sample_of_a_large_table_keeps_its_signal(monkeypatch):
    pytest.importorskip("sklearn")
    from glem import conditional

    monkeypatch.setattr(conditional, "MAX_MODEL_ROWS", 600)
    train, holdout = xor_table(1500, 0), xor_table(1000, 1)
    features = ["x0", "x1", "noise0", "noise1"]
    synthetic = glem.expand(train, 1500, target="y", random_state=0)
    model = one_thread_classifier(synthetic[features], synthetic.y)
    assert model.score(holdout[features], holdout.y) >= 0.85


def test_a_numeric_target_is_drawn_with_its_spread():
    pytest.importorskip("sklearn")
    rng = np.random.default_rng(2)
    frame = pd.DataFrame({"x": rng.normal(size=800).round(2), "noise": rng.normal(5, 2, 800).round(2)})
    synthetic = glem.expand(frame, 2000, target="noise", random_state=0)
    assert abs(synthetic.noise.std() / frame.noise.std() - 1) < 0.1


CALENDAR = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
            "November", "December"]


def test_the_names_of_categories_do_not_change_the_rows_drawn():
    """Alphabetical codes of month names would put April next to August;
    the same months named in calendar order draw the same rows."""
    rng = np.random.default_rng(0)
    month = rng.integers(0, 12, 1200)
    temperature = (10 - 10 * np.cos(2 * np.pi * month / 12) + rng.normal(0, 2, 1200)).round(1)
    drawn = []
    for names in (CALENDAR, [f"m{k:02d}" for k in range(12)]):
        frame = pd.DataFrame({"month": np.array(names)[month], "temperature": temperature})
        synthetic = glem.expand(frame, 500, random_state=4)
        drawn.append(np.column_stack([synthetic.month.map(dict(zip(names, range(12)))), synthetic.temperature]))
    np.testing.assert_array_equal(drawn[0], drawn[1])


# --- The command line ---------------------------------------------------------------


@pytest.fixture
def shops_csv(tmp_path, shops):
    path = tmp_path / "shops.csv"
    shops.to_csv(path, index=False)
    return path


def test_the_command_line_keeps_relations_a_condition_and_a_target(shops_csv, shops, tmp_path):
    from glem.cli import main

    pytest.importorskip("sklearn")
    out = tmp_path / "synthetic.csv"
    assert main(["expand", str(shops_csv), "--n", "300", "-o", str(out), "-q", "--target", "type",
                 "--given", "store_nbr=3", "--given", "store_nbr=4"]) == 0
    synthetic = pd.read_csv(out)
    assert len(synthetic) == 300 and set(synthetic.store_nbr) == {3, 4}
    assert all(ok.all() for ok in relation_holds(synthetic).values())


def test_partitions_lists_the_relations_kept(shops_csv, capsys):
    from glem.cli import main

    assert main(["partitions", str(shops_csv), "-q", "--relation", "bikers = casual + registered",
                 "--no-detect-relations"]) == 0
    listed = capsys.readouterr().out.split("exact relations, kept in synthetic rows\n")[1]
    assert listed.split("\n")[0].strip() == "bikers = casual + registered"


@pytest.mark.parametrize("argv, message", [
    (["--given", "type"], "expected COLUMN=VALUE"),
    (["--relation", "a = b"], "cannot read the relation"),
    (["--given", "type=Q"], "no row of the table satisfies"),
])
def test_the_command_line_refuses_conditions_it_cannot_meet(shops_csv, capsys, argv, message):
    from glem.cli import main

    assert main(["expand", str(shops_csv), "--n", "5", "-o", "-", "-q", *argv]) != 0
    assert message in capsys.readouterr().err

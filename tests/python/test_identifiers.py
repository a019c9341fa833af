"""Identifiers: which columns name their rows one by one, and the fresh values
synthetic rows get for them (distinct, never real, of the real values' form)."""

import numpy as np
import pandas as pd
import pytest

import glem
from glem import frontend

N_ROWS = 400


def _full_names(rng, n):
    first = ["Anna", "Ben", "Cara", "Dev", "Eli", "Fay", "Gus", "Hana", "Ivo", "Jun", "Kai", "Lea"]
    last = ["Moss", "Noor", "Okafor", "Price", "Quinn", "Reyes", "Sato", "Tran", "Ueda", "Vega", "Wolfe", "Xu",
            "Young", "Zhao", "Abara", "Berg", "Cole", "Dunn", "Ekman", "Frey"]
    initials = list("ABCDEFGHJKLMNPRSTW")
    return [f"{rng.choice(first)} {rng.choice(initials)}. {rng.choice(last)}" for _ in range(n)]


@pytest.fixture(scope="module")
def counties():
    """A table like a census one: a parcel-like key, a count that differs on
    every row, addresses and full names that repeat on some rows."""
    rng = np.random.default_rng(5)
    population = rng.permutation(np.arange(1_000, 90_000))[:N_ROWS]
    streets = ["Oak St", "Elm Ave", "Main St", "Cedar Rd", "Lake Dr", "Hill Ln"]
    addresses = [f"{rng.integers(1, 400)} {rng.choice(streets)}" for _ in range(N_ROWS)]
    # A fifth of the rows repeat another row's address or name: distinct on most rows, not 95%.
    repeats = rng.integers(0, N_ROWS, N_ROWS // 5)
    names = _full_names(rng, N_ROWS)
    for i, j in zip(rng.integers(0, N_ROWS, len(repeats)), repeats):
        addresses[i], names[i] = addresses[j], names[j]
    phrases = [f"{a} {b}" for a in ("North", "South") for b in ("Valley", "Ridge", "Coast")]
    return pd.DataFrame({
        "PID": np.sort(rng.permutation(np.arange(500, 4_000))[:N_ROWS]),
        "population": population,
        "address": addresses,
        "owner": names,
        "region": rng.choice(phrases, N_ROWS),
        "area": np.round(rng.gamma(2.0, 0.02, N_ROWS), 3),
    })


def test_keys_names_and_addresses_are_identifiers_and_measurements_are_not(counties):
    assert 0.66 < counties["address"].nunique() / N_ROWS < 0.95
    assert 0.66 < counties["owner"].nunique() / N_ROWS < 0.95
    kinds = dict(zip(counties.columns, frontend.infer_kinds(counties)))
    assert kinds == {"PID": "identifier", "population": "integer", "address": "identifier",
                     "owner": "identifier", "region": "categorical", "area": "continuous"}


@pytest.mark.parametrize("name, kind", [("name", "identifier"), ("Name", "identifier"), ("county", "categorical"),
                                        ("state.name", "categorical")])
def test_single_words_distinct_on_most_rows_are_names_only_in_a_name_column(name, kind):
    rng = np.random.default_rng(4)
    words = np.array([f"{a}{b}{c}" for a in "BDGKLMNPRT" for b in ("an", "el", "or") for c in ("a", "o", "in", "y", "er", "us", "ek", "ia")])
    values = rng.choice(words, 100)
    assert 0.66 < len(set(values)) / 100 < 0.95
    assert frontend.infer_kinds(pd.DataFrame({name: values}))[0] == kind


@pytest.mark.parametrize("name, kind", [
    ("PID", "identifier"), ("caseid", "identifier"), ("idno", "identifier"), ("pupilNR", "identifier"),
    ("HouseNum", "identifier"), ("region_code", "identifier"), ("subject", "identifier"),
    ("income", "integer"), ("pop", "integer"), ("year", "integer"),
])
def test_whole_numbers_on_every_row_are_a_key_by_their_name(name, kind):
    values = np.random.default_rng(1).permutation(np.arange(1_000, 5_000))[:100]
    assert frontend.infer_kinds(pd.DataFrame({name: values, "x": np.arange(100) % 7})) == [kind, "categorical"]


def test_a_key_that_misses_a_row_or_repeats_is_a_measurement():
    values = np.random.default_rng(1).permutation(np.arange(1_000, 5_000))[:100].astype(float)
    repeated = values.copy()
    repeated[1] = repeated[0]
    missing = values.copy()
    missing[3] = np.nan
    for column in (repeated, missing):
        assert frontend.infer_kinds(pd.DataFrame({"PID": column}))[0] == "integer"


def test_synthetic_rows_get_keys_names_and_addresses_no_real_row_has(counties):
    synthetic = glem.expand(counties, 2 * N_ROWS, random_state=0, n_threads=1)
    for name in ("PID", "address", "owner"):
        assert not synthetic[name].isin(counties[name]).any(), name
        assert not synthetic[name].duplicated().any(), name
    assert synthetic["PID"].min() > counties["PID"].max()


def _codes(n, rng):
    letters = np.array(list("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    return np.unique(["".join(rng.choice(letters, 3)) for _ in range(2 * n)])[:n]


@pytest.mark.parametrize("make, form", [
    # Three-letter codes: a sixth of the codes there are is taken.
    (lambda rng, n: rng.permutation(_codes(3_000, rng))[:n], r"[A-Z]{3}"),
    # A year, then a serial: the year stays one of the real ones, the serial's leading zeros stay.
    (lambda rng, n: [f"{year}-{serial:06d}" for year, serial in
                     zip(rng.choice([17, 18], n), rng.permutation(6_000)[:n] + 1)], r"1[78]-00[0-6]\d{3}"),
    # Tail numbers: a constant N, then digits, then letters that real ones hold at their place.
    (lambda rng, n: [f"N{number}{suffix}" for number, suffix in
                     zip(rng.permutation(np.arange(100, 1_000))[:n], rng.choice(["UA", "DL", "AA", "JB"], n))],
     r"N\d{3}[UDAJ][ALB]"),
], ids=["airport codes", "year and serial", "tail numbers"])
def test_fresh_identifiers_are_distinct_never_real_and_keep_their_form(make, form):
    rng = np.random.default_rng(3)
    n = 800
    real = pd.DataFrame({"code": make(rng, n), "x": rng.normal(size=n)})
    assert real["code"].is_unique
    fresh = glem.expand(real, 2 * n, random_state=1, n_threads=1)["code"]
    assert not fresh.duplicated().any()
    assert not fresh.isin(real["code"]).any()
    assert fresh.str.fullmatch(form).mean() > 0.99


def test_fresh_identifiers_stay_distinct_when_their_form_runs_out():
    # One-letter codes: only one is left that no real row holds.
    real = pd.DataFrame({"code": list("ABCDEFGHIJKLMNOPQRSTUVWXY"), "x": np.random.default_rng(0).normal(size=25)})
    fresh = glem.expand(real, 40, identifier=["code"], random_state=0, n_threads=1)["code"]
    assert fresh.is_unique and not fresh.isin(real["code"]).any()
    assert fresh.str.fullmatch(r"[A-Z](-\d+)?").all()


def test_a_target_or_condition_on_an_identifier_says_so(counties):
    for call in (lambda: glem.expand(counties, 5, target="PID"), lambda: glem.expand(counties, 5, given={"PID": 501})):
        with pytest.raises(ValueError, match="column 'PID' is an identifier, left out of the fit"):
            call()


def test_a_table_of_identifiers_only_says_so(counties):
    for call in (glem.reduce, lambda data: glem.expand(data, 5)):
        with pytest.raises(ValueError, match="every column is an identifier.*'PID', 'address'"):
            call(counties[["PID", "address"]])


def test_the_command_says_a_target_is_an_identifier(counties, tmp_path, capsys):
    from glem.cli import main

    path = tmp_path / "counties.csv"
    counties.to_csv(path, index=False)
    for command in (["expand", "--n", "5"], ["reduce", "--n", "5", "--y-weight", "1"]):
        assert main([command[0], str(path), "-o", str(tmp_path / "out.csv"), *command[1:], "--target", "PID"]) != 0
        assert "column 'PID' is an identifier, left out of the fit" in capsys.readouterr().err


@pytest.mark.parametrize("command", ["expand", "augment"])
@pytest.mark.parametrize("ending", [".csv", ".parquet"])
def test_rows_drawn_and_written_in_blocks_get_identifiers_fresh_across_blocks(counties, tmp_path, monkeypatch,
                                                                             command, ending):
    from glem.cli import main

    monkeypatch.setattr(frontend, "DRAW_BLOCK_ROWS", 150)  # 800 rows in 6 blocks
    path, out = tmp_path / "counties.csv", tmp_path / f"out{ending}"
    counties.to_csv(path, index=False)
    assert main([command, str(path), "-o", str(out), "--n", str(2 * N_ROWS), "-q"]) == 0
    written = pd.read_csv(out) if ending == ".csv" else pd.read_parquet(out)
    real = written.iloc[:N_ROWS] if command == "augment" else None
    synthetic = written.iloc[N_ROWS:] if command == "augment" else written
    assert len(synthetic) == 2 * N_ROWS
    if real is not None:
        pd.testing.assert_frame_equal(real.reset_index(drop=True), counties, check_dtype=False)
    for name in ("PID", "address", "owner"):
        assert not synthetic[name].isin(counties[name]).any(), name
        assert not synthetic[name].duplicated().any(), name

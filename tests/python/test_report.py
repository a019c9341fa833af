import argparse
import re
import sys
import subprocess

import numpy as np
import pytest

pytest.importorskip("matplotlib")
pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

import glem  # noqa: E402
from glem import quality, report  # noqa: E402

N_ROWS = 200
COLUMNS = ["id", "price", "colour", "day", "size"]


def mixed_table(seed: int, shift: float = 0.0):
    """Rows of one source: a key, two numbers (one with a missing cell), a
    category and a date; ``shift`` moves the numbers by a few spreads."""
    rng = np.random.default_rng(seed)
    colour = rng.choice(["red", "green", "blue"], N_ROWS, p=[0.5, 0.3, 0.2])
    table = pd.DataFrame({
        "id": [f"r{seed}-{i:04d}" for i in range(N_ROWS)],
        "price": rng.gamma(2.0, 10.0, N_ROWS).round(2) + 60.0 * shift,
        "colour": colour,
        "day": pd.to_datetime("2022-01-01") + pd.to_timedelta(rng.integers(0, 365, N_ROWS), unit="D"),
        "size": (rng.normal(5.0, 1.0, N_ROWS) + 2.0 * (colour == "red") + 4.0 * shift).round(1),
    })
    table.loc[3, "size"] = np.nan
    return table


@pytest.fixture(scope="module")
def real():
    return mixed_table(0)


@pytest.fixture(scope="module")
def synthetic(real):
    return glem.expand(real, N_ROWS, missing="keep", random_state=1)


def images(page: str) -> list[str]:
    return re.findall(r'<img src="(data:image/png;base64,[A-Za-z0-9+/=]+)"', page)


@pytest.mark.parametrize("target, metric", [(None, None), ("colour", "accuracy"), ("size", "R²")])
def test_the_page_reads_offline_and_shows_every_column(real, synthetic, target, metric):
    page = quality.report(real, synthetic, target=target)
    assert not re.search(r"""(src|href)\s*=\s*["']?(https?:)?//""", page)
    assert not re.search(r"@import|url\(", page)
    for name in COLUMNS:
        assert f">{name}<" in page
    # A plot per compared column (the identifier is not one) and the pair-trend map.
    assert len(images(page)) == len(COLUMNS) - 1 + 1
    assert ("TSTR" in page) == (target is not None)
    if target is not None:
        assert f"Predicting {target} ({metric})" in page


@pytest.mark.parametrize("kind", ["pandas", "array"])
@pytest.mark.parametrize("shift, low, high", [(0.0, 0.35, 0.65), (1.0, 0.9, 1.0)])
def test_the_classifier_tells_apart_only_rows_of_another_source(kind, shift, low, high):
    real, other = mixed_table(0), mixed_table(1, shift)
    if kind == "array":
        real, other = (table[["price", "size"]].fillna(5.0).to_numpy() for table in (real, other))
    assert low <= report.measure(real, other).auc <= high


def test_copies_count_exactly_and_hug_the_training_rows_only_against_a_holdout(real, synthetic):
    copies = pd.concat([synthetic.iloc[:150], real.iloc[:50]], ignore_index=True)
    assert report.measure(real, copies).copy_share == pytest.approx(0.25)
    # Copies of the real rows: as close to one random half as to the other,
    # but closer to the rows they copy than to rows kept out.
    assert report.measure(real, real).dcr_share == pytest.approx(0.5)
    assert report.measure(real, real, holdout=mixed_table(2)).dcr_share == 1.0
    assert report.measure(real, mixed_table(3), holdout=mixed_table(2)).dcr_share == pytest.approx(0.5, abs=0.12)


def test_per_column_figures_name_their_statistic_and_missing_shares(real):
    changed = real.assign(colour="red", size=real["size"].where(np.arange(N_ROWS) % 4 != 0))
    figures = {column.name: column for column in report.measure(real, changed).columns}
    assert list(figures) == COLUMNS[1:]
    assert [figures[name].statistic_name for name in COLUMNS[1:]] == ["KS", "TV", "KS", "KS"]
    assert figures["colour"].statistic == pytest.approx(1.0 - (real["colour"] == "red").mean())
    assert figures["price"].statistic == 0.0
    # A quarter of the cells blanked, besides the one already missing.
    assert (figures["size"].missing_real, figures["size"].missing_synthetic) == pytest.approx((1 / N_ROWS, 51 / N_ROWS))


def test_large_and_wide_tables_are_sampled_and_drawn_in_part_and_the_page_says_so(real, synthetic, monkeypatch):
    monkeypatch.setattr(report, "MAX_ROWS", 60)
    monkeypatch.setattr(report, "MAX_PLOTTED_COLUMNS", 2)
    page = quality.report(real, synthetic)
    assert f"sample of 60 of the {N_ROWS:,} real rows" in page
    assert "2 of the 4 columns are drawn" in page
    assert len(images(page)) == 2 + 1


def test_a_target_with_a_class_seen_once_still_trains(real, synthetic):
    # Models that stop early hold rows aside by class, which a class of one row cannot give.
    rare = real.assign(colour=real["colour"].where(np.arange(N_ROWS) != 5, "purple"))
    utility = report.measure(rare, synthetic, "colour", holdout=mixed_table(2)).utility
    assert 0.0 <= utility.tstr <= 1.0 and 0.0 <= utility.trtr <= 1.0


@pytest.mark.parametrize("target, message", [("weight", "not a compared column"), ("id", "an identifier")])
def test_a_target_that_is_not_compared_is_refused(real, synthetic, target, message):
    with pytest.raises(ValueError, match=message):
        report.measure(real, synthetic, target)


def test_without_the_extra_the_report_says_what_to_install(real, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match=re.escape("glem[report]")):
        quality.report(real, real)


def test_the_command_writes_the_page(real, synthetic, tmp_path):
    real_csv, synthetic_csv, page = tmp_path / "real.csv", tmp_path / "synthetic.csv", tmp_path / "report.html"
    real.to_csv(real_csv, index=False)
    # Whole numbers in one file and decimals in the other read as different types.
    synthetic.assign(size=synthetic["size"].round().astype("Int64")).to_csv(synthetic_csv, index=False)
    parser = argparse.ArgumentParser()
    report.add_report_command(parser.add_subparsers(), [])
    args = parser.parse_args(["report", str(real_csv), str(synthetic_csv), "-o", str(page), "--target", "colour",
                              "-q"])
    args.run(args)
    text = page.read_text(encoding="utf-8")
    assert images(text) and "TSTR" in text and all(f">{name}<" in text for name in COLUMNS)


def test_the_command_reads_dates_written_day_first_by_their_format(real, synthetic, tmp_path):
    real_csv, synthetic_csv, page = tmp_path / "real.csv", tmp_path / "synthetic.csv", tmp_path / "report.html"
    for table, path in ((real, real_csv), (synthetic, synthetic_csv)):
        table.assign(day=table["day"].dt.strftime("%d/%m/%Y")).to_csv(path, index=False)
    parser = argparse.ArgumentParser()
    report.add_report_command(parser.add_subparsers(), [])
    args = parser.parse_args(["report", str(real_csv), str(synthetic_csv), "-o", str(page), "-q",
                              "--datetime-format", "%d/%m/%Y"])
    args.run(args)
    assert ">day<" in page.read_text(encoding="utf-8")
    with pytest.raises(SystemExit):
        parser.parse_args(["report", str(real_csv), str(synthetic_csv), "-o", str(page), "--datetime-format", "dd"])


def test_python_reads_dates_written_day_first_by_their_format(real, synthetic):
    # The hint that refuses such dates names datetime_format=: the report takes it as glem.expand does.
    day_first = [table.assign(day=table["day"].dt.strftime("%d/%m/%Y")) for table in (real, synthetic)]
    with pytest.raises(ValueError, match="datetime_format="):
        quality.report(*day_first)
    page = quality.report(*day_first, datetime_format="%d/%m/%Y")
    assert page == quality.report(real, synthetic)


def test_the_report_builds_on_the_measures_without_importing_glem_quality():
    # glem.quality's report imports glem.report: the other way round would be a circle.
    loaded = subprocess.run([sys.executable, "-c", "import sys, glem.report; print('glem.quality' in sys.modules)"],
                            capture_output=True, text=True, check=True)
    assert loaded.stdout.strip() == "False"


def test_the_classifier_leaves_out_labels_distinct_on_most_rows():
    # Two halves of the same rows, a county-like label on each that repeats on few rows.
    rng = np.random.default_rng(2)
    n = 2 * N_ROWS
    counties = np.array([f"{a}{b}{c}" for a in "BCDFGHKLMNPRSTVW" for b in ("an", "el", "or", "um", "ix")
                         for c in ("ville", "ton", "burg", "field")])
    rows = pd.DataFrame({"county": rng.choice(counties, n), "state": rng.choice(["IL", "IN", "OH"], n),
                         "income": rng.gamma(3.0, 10.0, n).round(1), "size": rng.normal(5.0, 1.0, n).round(2)})
    assert rows["county"].nunique() > 0.15 * n and rows["county"].iloc[:N_ROWS].nunique() > 0.5 * N_ROWS
    figures = report.measure(rows.iloc[:N_ROWS], rows.iloc[N_ROWS:])
    assert figures.unclassified == ("county",)
    assert 0.35 <= figures.auc <= 0.65
    assert any("The classifier leaves out county" in note for note in figures.notes)

"""Synthetic cells read like the user's own: the form a CSV column wrote its
cells in, long integers, UTC offsets, dates written day first, tiny
magnitudes and the types a Parquet output keeps."""

import csv
import re

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import glem
from glem import cli

N_ROWS = 120


def run(*argv) -> int:
    return cli.main([str(arg) for arg in argv])


def read_cells(path, delimiter=","):
    with open(path, newline="") as file:
        header, *rows = list(csv.reader(file, delimiter=delimiter))
    return header, rows


def column(rows, header, name):
    return [row[header.index(name)] for row in rows]


@pytest.fixture
def written_csv(tmp_path):
    """A ';' file whose columns each write their cells in a form of their own."""
    rng = np.random.default_rng(3)
    lines = ["zip;flag;price;grade;lat;when;logwage;discount"]
    for i in range(N_ROWS):
        zip_code = f"{rng.integers(100, 99999):05d}"
        flag = ("TRUE", "FALSE")[i % 2]
        price = f"{rng.uniform(1, 9):.2f}"
        grade = f"{float(rng.integers(50, 99)):.1f}"
        # 95% of the latitudes have 6 decimals, the rest a float32 written out in full.
        lat = f"{rng.uniform(-60, 60):.{6 if i % 20 else 14}f}"
        # Summer time ends on 27 October: the offset changes from +02:00 to +01:00.
        day = 20 + i % 14
        when = f"2013-{10 + day // 32:02d}-{day if day < 32 else day - 31:02d}T{rng.integers(24):02d}:00:00" + \
            ("+02:00" if day < 27 else "+01:00")
        # Doubles in full, as Python writes them: a third are whole, 4.0 or 5.0.
        logwage = repr(float(4 + i % 2) if i % 3 == 0 else float(np.log(rng.uniform(30, 250))))
        # Python's shortest text of two decimals: 0.0 for none, 0.1 and 0.25.
        discount = repr(0.0 if i % 3 == 0 else round(float(rng.uniform(0.05, 0.6)), 2))
        lines.append(f"{zip_code};{flag};{price};{grade};{lat};{when};{logwage};{discount}")
    path = tmp_path / "written.csv"
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.mark.parametrize("command", ["expand", "augment"])
def test_synthetic_cells_keep_their_columns_form(written_csv, tmp_path, command):
    output = tmp_path / "out.csv"
    assert run(command, written_csv, "-o", output, "--n", 400, "-q") == 0
    header, rows = read_cells(output, ";")  # the file's own delimiter
    real_header, real = read_cells(written_csv, ";")
    assert header == real_header
    synthetic = rows[N_ROWS:] if command == "augment" else rows
    if command == "augment":
        assert rows[:N_ROWS] == real  # the real rows exactly as read
    forms = {
        "zip": r"\d{5}",
        "flag": r"TRUE|FALSE",
        "price": r"\d\.\d\d",
        "grade": r"\d\d\.0",
        "when": r"2013-1[01]-\d\dT\d\d:00:00\+0[12]:00",
        "logwage": r"\d\.\d+",
        "discount": r"0\.(0|\d?[1-9])",
    }
    for name, form in forms.items():
        cells = column(synthetic, header, name)
        assert all(re.fullmatch(form, cell) for cell in cells), (name, cells[:5])
    assert any(cell.startswith("0") for cell in column(synthetic, header, "zip"))
    # Decimals as most cells have them, not as the longest.
    assert max(len(cell.split(".")[1]) for cell in column(synthetic, header, "lat")) <= 6
    # Each time in the offset of its side of the change: that of the latest real time before it.
    change = min(pd.Timestamp(cell) for cell in column(real, header, "when") if cell.endswith("+01:00"))
    for cell in column(synthetic, header, "when"):
        assert cell.endswith("+02:00") == (pd.Timestamp(cell) < change)


def test_long_numbers_are_written_without_an_exponent_and_with_a_decimal_comma(tmp_path):
    rng = np.random.default_rng(4)
    source = tmp_path / "long.csv"
    lines = ["isbn;share"] + [f"{9780199861873 + int(rng.integers(10**6))}.0;" + f"{rng.uniform():.3f}".replace(".", ",")
                              for _ in range(N_ROWS)]
    source.write_text("\n".join(lines) + "\n")
    output = tmp_path / "out.csv"
    assert run("expand", source, "-o", output, "--n", 50, "--continuous", "share", "-q") == 0
    header, rows = read_cells(output, ";")
    assert all(re.fullmatch(r"978\d{10}\.0", cell) for cell in column(rows, header, "isbn"))
    assert all(re.fullmatch(r"0,\d{3}|1,000", cell) for cell in column(rows, header, "share"))


def decimal_comma_table():
    """Prices, incomes and weights written with a decimal comma, beside text
    that only looks like numbers: one whose commas could set thousands
    apart, and postcodes. Most incomes have three decimals, as a thousands
    separator would, without their trailing zeros."""
    rng = np.random.default_rng(6)
    return pd.DataFrame({
        "price": [f"{v:.2f}".replace(".", ",") for v in rng.gamma(2.0, 10.0, N_ROWS)],
        "income": [repr(float(v)).replace(".", ",") for v in np.round(rng.uniform(10.0, 150.0, N_ROWS), 3)],
        "weight": [f"{v:.1f}".replace(".", ",") if i % 4 else str(int(v)) for i, v in
                   enumerate(rng.normal(70.0, 10.0, N_ROWS))],
        "amount": ["1,500", "2,250"] * (N_ROWS // 2),
        "postcode": [f"{v:05d}" for v in rng.integers(0, 3000, N_ROWS)],
    })


DECIMAL_COMMA_CELLS = {"price": r"\d+,\d\d", "income": r"\d+(,\d{0,2}[1-9])?", "weight": r"\d+,\d", "amount": r"1,500|2,250",
                       "postcode": r"\d{5}"}


@pytest.mark.parametrize("kind", ["pandas", "arrow", "polars"])
def test_decimal_commas_are_read_as_numbers_and_written_back_with_them(kind):
    frame = decimal_comma_table()
    table = {"pandas": lambda: frame, "arrow": lambda: pa.Table.from_pandas(frame),
             "polars": lambda: pytest.importorskip("polars").from_pandas(frame)}[kind]()
    assert glem.frontend.infer_kinds(table) == ["continuous", "continuous", "continuous", "categorical", "identifier"]
    synthetic = glem.expand(table, 200)
    synthetic = synthetic if kind == "pandas" else synthetic.to_pandas()
    for name, form in DECIMAL_COMMA_CELLS.items():
        assert all(re.fullmatch(form, cell) for cell in synthetic[name]), name
    prices = synthetic["price"].str.replace(",", ".").astype(float)
    real = frame["price"].str.replace(",", ".").astype(float)
    assert real.min() <= prices.min() and prices.max() <= real.max() and prices.nunique() > 50


def test_decimal_commas_are_read_from_a_file_without_naming_the_column(tmp_path, capsys):
    source = tmp_path / "semi.csv"
    decimal_comma_table().to_csv(source, sep=";", index=False)
    assert run("expand", source, "-o", tmp_path / "out.csv", "--n", 50) == 0
    assert "note:" not in capsys.readouterr().err
    header, rows = read_cells(tmp_path / "out.csv", ";")
    # (A file's 1,500 reads as fifteen hundred, as with any delimiter, and is written back so.)
    for name, form in DECIMAL_COMMA_CELLS.items():
        assert all(re.fullmatch(form, cell) for cell in column(rows, header, name)), name
    assert run("expand", source, "-o", tmp_path / "out.parquet", "--n", 5, "-q") == 0
    schema = pq.read_schema(tmp_path / "out.parquet")
    assert all(schema.field(name).type == pa.float64() for name in ("price", "income", "weight"))
    # A Parquet file's text stays text, its numbers written with their commas.
    pq.write_table(pa.Table.from_pandas(decimal_comma_table()), tmp_path / "text.parquet")
    for command in ("reduce", "expand"):
        assert run(command, tmp_path / "text.parquet", "-o", tmp_path / "out.parquet", "--n", 30, "-q") == 0
        written = pq.read_table(tmp_path / "out.parquet")
        assert written.schema.field("price").type == pq.read_schema(tmp_path / "text.parquet").field("price").type
        assert all(re.fullmatch(r"\d+,\d\d", cell) for cell in written.column("price").to_pylist())


@pytest.mark.parametrize("dtype, base", [(np.int64, 2**62), (np.uint64, 2**63 + 5), (np.int64, -(2**62))])
def test_long_integers_stay_exact(dtype, base):
    values = (np.arange(200, dtype=np.uint64) * np.uint64(3)).astype(dtype) + np.array(base).astype(dtype)
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"big": values, "x": rng.normal(size=200),
                          "order_id": (np.arange(200, dtype=np.uint64) * np.uint64(7)).astype(dtype) + values[0]})
    synthetic = glem.expand(frame, 500)
    assert synthetic["big"].dtype == dtype and synthetic["order_id"].dtype == dtype
    big = synthetic["big"].to_numpy()
    assert values.min() <= big.min() and big.max() <= values.max() and len(np.unique(big)) > 50
    fresh = synthetic["order_id"].to_numpy()
    assert len(np.unique(fresh)) == 500 and not np.isin(fresh, frame["order_id"].to_numpy()).any()


def test_twenty_digit_integers_of_a_csv_stay_exact(tmp_path):
    source = tmp_path / "hashes.csv"
    source.write_text("h,x\n" + "".join(f"{12345678901234567890 + 1000003 * i},{i % 7}.5\n" for i in range(N_ROWS)))
    output = tmp_path / "out.csv"
    assert run("augment", source, "-o", output, "--n", 30, "-q") == 0
    header, rows = read_cells(output)
    cells = column(rows, header, "h")
    assert cells[:N_ROWS] == column(read_cells(source)[1], header, "h")
    assert all(re.fullmatch(r"\d{20}", cell) for cell in cells)
    assert len(set(cells[N_ROWS:])) > 1


def test_mixed_utc_offsets_read_as_dates_from_python():
    times = [f"2013-10-{day:02d}T10:00:00{'+02:00' if day < 27 else '+01:00'}" for day in range(1, 31)]
    frame = pd.DataFrame({"t": times * 3, "x": np.arange(90) % 7})
    assert glem.frontend.infer_kinds(frame)[0] == "datetime"
    synthetic = glem.expand(frame, 200)["t"]
    assert all(re.fullmatch(r"2013-10-\d\dT10:00:00\+0[12]:00", cell) for cell in synthetic)
    assert all(cell.endswith("+02:00") == (cell < "2013-10-27") for cell in synthetic)


def _dask_frame(frame):
    dd = pytest.importorskip("dask.dataframe")
    return dd.from_pandas(frame, npartitions=2)


def _sklearn(name):
    return getattr(pytest.importorskip("glem.sklearn"), name)


# Every entry point of the Python layer, as a caller reaches it with a
# datetime_format: each gives back the rows' day column.
DATETIME_FORMAT_ENTRY_POINTS = {
    "glem.expand": lambda frame, fmt: glem.expand(frame, 60, datetime_format=fmt),
    "glem.augment": lambda frame, fmt: glem.augment(frame, 60, datetime_format=fmt),
    "glem.reduce": lambda frame, fmt: glem.reduce(frame, 30, datetime_format=fmt),
    "glem.dask.expand": lambda frame, fmt: pytest.importorskip("glem.dask").expand(
        _dask_frame(frame), 60, datetime_format=fmt).compute(),
    "glem.dask.reduce": lambda frame, fmt: pytest.importorskip("glem.dask").reduce(
        _dask_frame(frame), 30, datetime_format=fmt)[0].compute(),
    "GLEMAugmenter": lambda frame, fmt: _sklearn("GLEMAugmenter")(n=60, datetime_format=fmt).fit_resample(
        frame, frame["x"])[0],
    "GLEMReducer": lambda frame, fmt: _sklearn("GLEMReducer")(n=30, datetime_format=fmt).fit_resample(
        frame, frame["x"])[0],
}


@pytest.mark.parametrize("entry_point", DATETIME_FORMAT_ENTRY_POINTS)
def test_every_entry_point_reads_dates_by_datetime_format(entry_point):
    days = [f"{1 + i % 28:02d}/{1 + i % 12:02d}/2024" for i in range(N_ROWS)]
    frame = pd.DataFrame({"day": days, "x": np.arange(N_ROWS) % 3})
    rows = DATETIME_FORMAT_ENTRY_POINTS[entry_point](frame, "%d/%m/%Y")
    parsed = pd.to_datetime(rows["day"], format="%d/%m/%Y")
    assert parsed.min() >= pd.Timestamp("2024-01-01") and parsed.max() <= pd.Timestamp("2024-12-28")
    with pytest.raises(ValueError, match=r"datetime_format must be a strftime format such as '%d/%m/%Y', "
                                         r"got 'dd/mm/yyyy'"):
        DATETIME_FORMAT_ENTRY_POINTS[entry_point](frame, "dd/mm/yyyy")


@pytest.mark.parametrize("form, written", [
    ("%Y/%m/%d %H:%M:%S", r"20(19|20)/\d\d/\d\d \d\d:\d\d:\d\d"),
    ("%Y.%m.%d", r"20(19|20)\.\d\d\.\d\d"),
])
def test_dates_written_year_first_are_read_as_dates_without_a_format(tmp_path, form, written):
    times = pd.Timestamp("2019-03-01") + pd.to_timedelta(np.arange(N_ROWS) * 37, unit="h") + \
        pd.to_timedelta(np.arange(N_ROWS) * 61, unit="s")
    frame = pd.DataFrame({"when": times.strftime(form), "x": np.arange(N_ROWS) % 4})
    assert glem.frontend.infer_kinds(frame)[0] == "datetime"
    synthetic = glem.expand(frame, 200)["when"]
    assert all(re.fullmatch(written, cell) for cell in synthetic)
    parsed = pd.to_datetime(synthetic, format=form)
    assert times.min() <= parsed.min() and parsed.max() <= times.max() and parsed.nunique() > 50
    source = tmp_path / "when.csv"
    frame.to_csv(source, index=False)
    assert run("expand", source, "-o", tmp_path / "out.csv", "--n", 50, "-q") == 0
    assert all(re.fullmatch(written, cell) for cell in column(*reversed(read_cells(tmp_path / "out.csv")), "when"))


def test_dates_written_day_first_need_their_format(tmp_path):
    days = [f"{1 + i % 28:02d}/{1 + i % 12:02d}/2024" for i in range(N_ROWS)]
    frame = pd.DataFrame({"day": days, "x": np.arange(N_ROWS) % 5})
    with pytest.raises(ValueError, match=r"--datetime-format '%d/%m/%Y' \(datetime_format= in Python\)"):
        glem.expand(frame, 10)
    synthetic = glem.expand(frame, 100, datetime_format="%d/%m/%Y")["day"]
    parsed = pd.to_datetime(synthetic, format="%d/%m/%Y")
    assert parsed.min() >= pd.Timestamp("2024-01-01") and parsed.max() <= pd.Timestamp("2024-12-28")
    # The command line: refused with the hint, read with the option, a date in Parquet.
    source = tmp_path / "days.csv"
    frame.to_csv(source, index=False)
    assert run("expand", source, "-o", tmp_path / "out.csv", "--n", 5, "-q") == 1
    # A usage error: a format needs a directive.
    assert run("expand", source, "-o", tmp_path / "out.csv", "--n", 5, "-q", "--datetime-format", "dd/mm/yyyy") == 2
    assert run("expand", source, "-o", tmp_path / "out.csv", "--n", 5, "-q", "--datetime-format", "%d/%m/%Y") == 0
    assert all(re.fullmatch(r"\d\d/\d\d/2024", cell) for cell in column(*reversed(read_cells(tmp_path / "out.csv")),
                                                                          "day"))
    assert run("expand", source, "-o", tmp_path / "out.parquet", "--n", 5, "-q", "--datetime-format", "%d/%m/%Y") == 0
    assert pq.read_schema(tmp_path / "out.parquet").field("day").type == pa.date32()


def test_parquet_keeps_a_timestamps_zone(tmp_path):
    source = tmp_path / "times.csv"
    source.write_text("t,x\n" + "".join(f"2013-10-15T{h:02d}:00:00+02:00,{h % 3}\n" for h in range(24)))
    assert run("expand", source, "-o", tmp_path / "out.parquet", "--n", 5, "-q") == 0
    assert pq.read_schema(tmp_path / "out.parquet").field("t").type.tz == "+02:00"


@pytest.mark.parametrize("scale", [1e-15, 1e-200])
def test_tiny_magnitudes_are_not_collapsed(scale):
    rng = np.random.default_rng(6)
    X = np.column_stack([rng.normal(10, 3, 400) * scale, rng.normal(size=400), rng.normal(size=400)])
    synthetic = glem.expand(X, 300)[:, 0]
    assert len(np.unique(synthetic)) > 250
    assert 5 * scale < np.median(synthetic) < 15 * scale


def test_grouped_thousands_and_missing_markers_are_written_as_the_file_has_them(tmp_path):
    rng = np.random.default_rng(8)
    source = tmp_path / "amounts.csv"
    amounts = ["NA" if i % 9 == 0 else f"{rng.uniform(1000, 99999):,.2f}" for i in range(N_ROWS)]
    flags = ["null" if i % 11 == 0 else ("Yes", "No")[i % 2] for i in range(N_ROWS)]
    weights = [f"{w:.3f}" for w in rng.uniform(1, 5, N_ROWS)]
    source.write_text("amount,flag,weight\n" + "".join(f'"{a}",{f},{w}\n' for a, f, w in zip(amounts, flags, weights)))
    output = tmp_path / "out.csv"
    assert run("expand", source, "-o", output, "--n", 300, "--missing", "keep", "-q") == 0
    header, rows = read_cells(output)
    cells = column(rows, header, "amount")
    assert all(re.fullmatch(r"\d{1,2},\d{3}\.\d\d|NA", cell) for cell in cells) and "NA" in cells
    assert set(column(rows, header, "flag")) == {"Yes", "No", "null"}


def test_synthetic_numbers_have_the_decimals_most_of_the_column_has():
    rng = np.random.default_rng(9)
    latitudes = np.round(rng.uniform(-60, 60, 400), 5)
    latitudes[::20] = rng.uniform(-60, 60, 20).astype(np.float32)  # a float32 written out in full
    synthetic = glem.expand(pd.DataFrame({"lat": latitudes, "x": rng.normal(size=400)}), 300)["lat"]
    np.testing.assert_array_equal(synthetic, np.round(synthetic, 5))


@pytest.mark.parametrize("cells, hint", [
    (["01/31/2024", "02/01/2024", "12/15/2023"], "%m/%d/%Y"),  # a month first: a day passes 12
    (["31.01.24", "01.02.24", "15.12.23"], "%d.%m.%y"),
    (["12-34-56", "11-40-77", "10-99-12"], None),  # no calendar's days and months: text
])
def test_dates_day_or_month_first_are_refused_with_their_format(cells, hint):
    frame = pd.DataFrame({"code": cells * 10, "x": np.arange(30) % 4})
    if hint is None:
        assert glem.frontend.infer_kinds(frame)[0] != "datetime"
        return
    with pytest.raises(ValueError, match=re.escape(f"--datetime-format '{hint}'")):
        glem.frontend.infer_kinds(frame)
    assert glem.frontend.infer_kinds(frame, datetime_format=hint)[0] == "datetime"


def test_a_column_of_mostly_zeros_keeps_its_other_values():
    # Zeros lie on every grid; the porch areas beside them are in feet, not in 10^15 feet.
    rng = np.random.default_rng(10)
    porch = np.where(rng.random(1000) < 0.9, 0, rng.integers(60, 500, 1000))
    houses = pd.DataFrame({"porch": porch, "area": rng.integers(400, 4000, 1000), "price": rng.gamma(4, 4e4, 1000)})
    synthetic = glem.expand(houses, 2000, random_state=10)
    assert 0.05 < (synthetic.porch > 0).mean() < 0.2
    assert "porch = area * price" not in map(str, glem.relations.find_relations(houses))

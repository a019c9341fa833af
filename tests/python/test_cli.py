import csv
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import glem
from glem import frontend, reading, tables, writing
from glem import cli, progress
from glem.cli import main

N_ROWS = 300
NAMES = ["a", "b", "c"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    return rng.standard_normal((N_ROWS, 3)) * [1.0, 4.0, 0.5] + [0.0, 20.0, -1.0]


def write_csv(path, header, rows):
    with open(path, "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(header)
        writer.writerows(rows)
    return path


def read_csv(path, delimiter=","):
    with open(path, newline="") as file:
        header, *rows = list(csv.reader(file, delimiter=delimiter))
    return header, np.array(rows, dtype=float).reshape(len(rows), len(header))


@pytest.fixture
def data_csv(tmp_path, data):
    # repr keeps every double exactly, so rows written back can be compared with ==.
    return write_csv(tmp_path / "data.csv", NAMES, [[repr(v) for v in row] for row in data.tolist()])


def run(capsys, *argv):
    code = main([str(arg) for arg in argv])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def fitted(data, **settings):
    """The model the command fits to ``data``: the user-facing one."""
    return frontend.fit_model(frontend.encode(data), **settings)


def test_reduce_writes_input_rows_under_the_header(capsys, data, data_csv, tmp_path):
    output = tmp_path / "reduced.csv"
    code, _, _ = run(capsys, "reduce", data_csv, "-o", output, "--ratio", 0.1, "-q")
    assert code == 0
    header, rows = read_csv(output)
    assert header == NAMES and len(rows) == 30
    input_rows = {tuple(row) for row in data.tolist()}
    assert all(tuple(row) in input_rows for row in rows.tolist())


@pytest.mark.parametrize(
    "method, variance_weighted, extension",
    [
        ("centroid_fps", True, ".csv"),
        ("medoid_fps", False, ".npy"),
        ("variance", True, ".npy"),
        ("stratified", False, ".csv"),
        ("orthant_stratified", True, ".csv"),
    ],
)
def test_indices_match_the_python_api(capsys, data, data_csv, tmp_path, method, variance_weighted, extension):
    output = tmp_path / f"rows{extension}"
    argv = ["reduce", data_csv, "-o", output, "--n", 25, "--method", method, "--indices", "-q"]
    code, _, _ = run(capsys, *argv, "--variance-weighted" if variance_weighted else "--no-variance-weighted")
    assert code == 0
    if extension == ".npy":
        written = np.load(output)
        assert written.dtype == np.int64
    else:
        header, written = read_csv(output)
        assert header == ["row"]
        written = written[:, 0]
    model = fitted(data)
    expected = frontend.select_rows(model, n=25, method=method, variance_weighted=variance_weighted)
    assert written.tolist() == sorted(expected)  # in file order


def test_expand_and_augment_write_the_models_synthetic_rows(capsys, data, data_csv, tmp_path):
    assert run(capsys, "expand", data_csv, "-o", tmp_path / "new.npy", "--n", 40, "-q")[0] == 0
    assert run(capsys, "augment", data_csv, "-o", tmp_path / "all.csv", "--n", 40, "-q")[0] == 0
    encoded = frontend.encode(data)
    synthetic = frontend.fit_synthesis(encoded, {}).draw(encoded, 40)
    np.testing.assert_array_equal(np.load(tmp_path / "new.npy"), synthetic)
    header, augmented = read_csv(tmp_path / "all.csv")
    assert header == NAMES
    np.testing.assert_array_equal(augmented[:N_ROWS], data)
    np.testing.assert_array_equal(augmented[N_ROWS:], synthetic)


def test_partitions_lists_every_partition_and_the_importances_by_name(capsys, data, data_csv):
    code, out, _ = run(capsys, "partitions", data_csv, "-q")
    assert code == 0
    model = fitted(data)
    lines = out.splitlines()
    assert lines[0] == f"{model.tree_.n_leaves} partitions of {N_ROWS} rows"
    table = [line.split() for line in lines[2 : 2 + model.tree_.n_leaves]]
    assert [int(row[0]) for row in table] == [p.id for p in model.get_partitions()]
    assert sum(int(row[1].replace(",", "")) for row in table) == N_ROWS
    importances = dict(line.split() for line in lines[lines.index("feature importances") + 1 :])
    assert set(importances) == set(NAMES)
    for name, value in zip(NAMES, model.tree_.feature_importances_):
        assert float(importances[name]) == pytest.approx(value, abs=1e-4)


def test_columns_picks_columns_by_name_and_order(capsys, data, tmp_path):
    rows = [[f"id{i}", *map(repr, row)] for i, row in enumerate(data.tolist())]
    source = write_csv(tmp_path / "named.csv", ["id", *NAMES], rows)
    output = tmp_path / "out.csv"
    assert run(capsys, "reduce", source, "-o", output, "--columns", "c,a", "--n", 10, "--method", "centroid_fps",
               "-q")[0] == 0
    header, written = read_csv(output)
    assert header == ["c", "a"]
    expected = frontend.select_rows(fitted(data[:, [2, 0]]), n=10, method="centroid_fps")
    np.testing.assert_array_equal(written, data[sorted(expected)][:, [2, 0]])


def test_npy_input_names_its_columns_by_position(capsys, data, tmp_path):
    np.save(tmp_path / "data.npy", data)
    output = tmp_path / "out.csv"
    assert run(capsys, "expand", tmp_path / "data.npy", "-o", output, "--n", 5, "-q")[0] == 0
    assert read_csv(output)[0] == ["x0", "x1", "x2"]


def test_progress_has_one_line_per_stage_unless_quiet(capsys, data_csv, tmp_path):
    _, out, err = run(capsys, "reduce", data_csv, "-o", tmp_path / "out.csv")
    assert out == ""
    assert [line.split()[0] for line in err.splitlines()] == ["read", "fit", "reduce", "write"]
    assert all(" s  " in line for line in err.splitlines())
    assert run(capsys, "reduce", data_csv, "-o", tmp_path / "out.csv", "--quiet")[2] == ""


ROWS = [["1", "2"], ["3", "4"], ["5", "6"]]


@pytest.mark.parametrize(
    "rows, extra, code, message",
    [
        (ROWS[:1] + [["x", "4"]] + ROWS[1:], ["--continuous", "a"], 1, 'line 3, column "a": "x" is not a number'),
        (ROWS + [["7", " "]], [], 1, 'missing values in 1 column: "b" 1 (the first on line 5, column "b")'),
        (ROWS + [["7", "nan"]], [], 1, 'missing values in 1 column: "b" 1 (the first on line 5, column "b")'),
        ([["-inf", "1"]] + ROWS, [], 1, 'column "a" has an infinite value (line 2)'),
        (ROWS[:1], [], 1, "has 1 row; at least 2 are needed"),
        (ROWS + [["7"]], [], 1, "line 5 has 1 field, the header has 2"),
        (ROWS, ["--columns", "a,z"], 1, 'no column named "z"'),
        (ROWS, ["--columns", "b,a,b"], 2, 'argument --columns: column "b" is named twice'),
        (ROWS, ["--integer", "z"], 1, 'no column named "z" to make a number'),
        (ROWS, ["--categorical", "a", "--continuous", "a"], 1, "column 'a' is named both"),
        (ROWS, ["--strategy", "copula"], 2, "unrecognized arguments: --strategy"),
        (ROWS, ["--indices", "--weights"], 2, "argument --weights: not allowed with argument --indices"),
        (ROWS, ["--bandwidth", "-1"], 2, "argument --bandwidth: must be 0 or more, or auto, got -1"),
        (ROWS, ["--ratio", "0"], 2, "argument --ratio: must be in (0, 1], got 0"),
        (ROWS, ["--ratio", "1.5"], 2, "argument --ratio: must be in (0, 1], got 1.5"),
        (ROWS, ["--method", "Variance"], 2, "argument --method: invalid choice: 'Variance'"),
        (ROWS, ["--bins", "1"], 2, "argument --bins: must be from 2 to 256, got 1"),
        (ROWS, ["--threads", "4000"], 2, "argument --threads: must be from 1 to 256, got 4,000"),
        (ROWS, ["--n", "3000000000"], 2, "argument --n: must be from 1 to 2,147,483,647"),
        (ROWS, ["--target", "a", "--y-weight", "0"], 2, "--target is ignored unless --y-weight is above 0"),
    ],
)
def test_bad_input_gets_one_line_and_no_output(capsys, tmp_path, rows, extra, code, message):
    source = write_csv(tmp_path / "in.csv", ["a", "b"], rows)
    output = tmp_path / "out.csv"
    result, out, err = run(capsys, "reduce", source, "-o", output, *extra)
    assert result == code
    assert err.count("\n") == 1 and message in err and "Traceback" not in err
    assert out == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


@pytest.mark.parametrize(
    "make_input, output_name, message",
    [
        (lambda d: d / "missing.csv", "out.csv", "no such file:"),
        (lambda d: np.save(d / "flat.npy", np.arange(4.0)) or d / "flat.npy", "out.csv",
         "holds a 1-dimensional array; expected rows x columns"),
        (lambda d: np.save(d / "text.npy", np.array([["a", "b"]] * 3)) or d / "text.npy", "out.csv",
         "not real numbers"),
        (lambda d: write_csv(d / "in.csv", ["a"], ROWS), "out.txt", "the file name must end in .csv, .csv.gz"),
    ],
)
def test_unreadable_input_or_output_format_is_refused(capsys, tmp_path, make_input, output_name, message):
    source = make_input(tmp_path)
    before = {path: path.read_bytes() for path in tmp_path.iterdir()}
    code, _, err = run(capsys, "expand", source, "-o", tmp_path / output_name, "--n", 3)
    assert code == 1 and message in err and err.count("\n") == 1
    assert {path: path.read_bytes() for path in tmp_path.iterdir()} == before


def read_only_folder(folder):
    folder.mkdir()
    folder.chmod(0o555)
    return folder / "out.csv"


@pytest.mark.parametrize(
    "make_output, message",
    [
        (lambda d: (d / "out.csv").mkdir() or d / "out.csv", "out.csv: it is a folder"),
        (lambda d: d / ("y" * 252 + ".csv"), ".csv: File name too long"),
        (lambda d: (d / "out.csv").symlink_to(os.devnull) or d / "out.csv", "out.csv: it is not a regular file"),
        pytest.param(lambda d: read_only_folder(d / "kept"), "out.csv: Permission denied",
                     marks=pytest.mark.skipif(os.geteuid() == 0, reason="root writes into any folder")),
    ],
    ids=["folder", "name too long", "device", "read-only folder"],
)
def test_an_output_that_cannot_be_written_is_refused_before_the_input_is_read(capsys, data_csv, make_output,
                                                                              message):
    output = make_output(data_csv.parent)
    before = sorted(path.name for path in output.parent.iterdir())
    # Not quiet: a refusal after reading would show the stages' lines.
    code, out, err = run(capsys, "reduce", data_csv, "-o", output)
    assert code == 1 and out == ""
    assert err.count("\n") == 1 and message in err and "cannot write" in err
    assert sorted(path.name for path in output.parent.iterdir()) == before


def reduce_in_child(child, data_csv, **popen) -> subprocess.Popen:
    """``reduce data.csv -o out.csv -q`` run by the Python source ``child``
    (which patches the command, then runs it), its output and errors read as text."""
    output = data_csv.parent / "out.csv"
    return subprocess.Popen([sys.executable, "-c", child, "reduce", str(data_csv), "-o", str(output), "-q"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)


def test_sigterm_while_writing_leaves_no_temporary_file(data_csv):
    # The child writes half a file, tells the parent so, and waits to be stopped.
    child = (
        "import sys, time\n"
        "from glem import cli, writing\n"
        "def stalled(file, path, table, on_rows, delimiter):\n"
        "    file.write(b'a,b,c\\n1,2')\n"
        "    file.flush()\n"
        "    print('writing', flush=True)\n"
        "    time.sleep(600)\n"
        "writing._write_csv = stalled\n"
        "sys.exit(cli.main(sys.argv[1:]))\n"
    )
    with reduce_in_child(child, data_csv) as process:
        try:
            started = process.stdout.readline()
            half_written = [path.name for path in data_csv.parent.iterdir() if path.name.endswith(".tmp")]
        finally:
            process.send_signal(signal.SIGTERM)  # also when the child never started writing
        err = process.stderr.read()
    assert started == "writing\n" and half_written, err
    assert process.returncode == cli.EXIT_TERMINATED == 143
    assert "Traceback" not in err
    assert sorted(path.name for path in data_csv.parent.iterdir()) == ["data.csv"]


def test_expand_of_huge_but_finite_values_writes_finite_rows(capsys, tmp_path, data):
    source = write_csv(tmp_path / "in.csv", NAMES, [[repr(v) for v in row] for row in (data * [1e200, 1, 1]).tolist()])
    code, _, err = run(capsys, "expand", source, "-o", tmp_path / "out.csv", "--n", 50, "-q")
    assert code == 0, err
    _, rows = read_csv(tmp_path / "out.csv")
    assert rows.shape == (50, 3) and np.isfinite(rows).all()
    assert 1e198 < np.abs(rows[:, 0]).max() < 1e202


def test_existing_output_is_replaced_only_by_a_complete_file(capsys, data_csv, tmp_path, monkeypatch):
    output = tmp_path / "out.csv"
    output.write_text("previous result\n")

    def fail_halfway(file, path, table, on_rows, delimiter):
        file.write(b"a,b,c\n1,2")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(writing, "_write_csv", fail_halfway)
    code, _, err = run(capsys, "reduce", data_csv, "-o", output, "-q")
    assert code == 1 and err.strip().endswith("cannot write " + str(output) + ": No space left on device")
    assert output.read_text() == "previous result\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.csv", "out.csv"]
    monkeypatch.undo()
    assert run(capsys, "reduce", data_csv, "-o", output, "--n", 3, "-q")[0] == 0
    assert len(output.read_text().splitlines()) == 4


def test_python_dash_m_runs_the_same_command():
    result = subprocess.run([sys.executable, "-m", "glem", "--version"], capture_output=True, text=True)
    assert result.returncode == 0 and result.stdout.strip() == f"glem {glem.__version__}"


def test_a_reader_that_leaves_early_ends_the_command_quietly(data_csv):
    # As in `glem partitions data.csv | head -1`: here the pipe is closed before
    # the command writes its first line.
    with subprocess.Popen([sys.executable, "-m", "glem", "partitions", str(data_csv)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as process:
        process.stdout.close()
        err = process.stderr.read()
    assert process.returncode == cli.EXIT_BROKEN_PIPE
    assert "Traceback" not in err and "Exception ignored" not in err


def test_demo_reports_and_draws_on_a_small_sample(capsys, tmp_path):
    picture = tmp_path / "demo.png"
    code, out, err = run(capsys, "demo", "--rows", 1200, "--plot", picture, "--threads", 1, "-q")
    assert code == 0 and err == ""
    assert "1,200 rows x 9 columns" in out
    for figure in ("maximum mean discrepancy", "covering radius", "Kolmogorov-Smirnov",
                   "correlations", "smallest distance to a real row",
                   frontend.REDUCE_METHOD, frontend.COVERAGE_METHOD, "random"):
        assert figure in out
    assert str(picture) in out
    assert picture.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_demo_without_its_data_package_says_how_to_get_it(capsys, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "river.datasets", None)  # makes the import fail
    code, out, err = run(capsys, "demo", "--plot", tmp_path / "demo.png")
    assert code == 1 and out == "" and "pip install 'glem[demo]'" in err and err.count("\n") == 1
    assert list(tmp_path.iterdir()) == []


def numbers(source):
    """The values of a table read by glem, as a float64 matrix."""
    if isinstance(source.data, np.ndarray):
        return source.data
    return np.column_stack([column.to_numpy() for column in source.data.columns]).astype(float)


def write_table_file(path, names, columns):
    """``columns`` (lists of values) under ``names`` in the format of ``path``'s ending."""
    import pyarrow as pa

    writing.write_table(path, names, pa.table([pa.array(column) for column in columns], names=names))
    return path


@pytest.mark.parametrize("source_ending", [".csv", ".csv.gz", ".tsv", ".parquet", ".npy"])
@pytest.mark.parametrize("output_ending", [".csv", ".csv.gz", ".tsv", ".parquet", ".npy"])
def test_every_format_in_and_out_keeps_the_rows_exactly(capsys, data, tmp_path, source_ending, output_ending):
    source = tmp_path / f"in{source_ending}"
    if source_ending == ".npy":
        np.save(source, data)
    else:
        write_table_file(source, NAMES, [data[:, j].tolist() for j in range(3)])
    output = tmp_path / f"out{output_ending}"
    assert run(capsys, "reduce", source, "-o", output, "--n", 20, "-q")[0] == 0
    written = reading.read_source(output)
    assert written.names == (NAMES if source_ending != ".npy" or output_ending == ".npy" else ["x0", "x1", "x2"]) \
        or output_ending == ".npy"
    chosen = fitted(data).reduce_indices(n=20, method=frontend.REDUCE_METHOD,
                                                             variance_weighted=frontend.VARIANCE_WEIGHTED)
    np.testing.assert_array_equal(numbers(written), data[np.sort(chosen)])


@pytest.mark.parametrize("delimiter, option", [(",", []), (";", []), ("\t", []), ("|", []), (";", ["--delimiter", ";"]),
                                               ("\t", ["--delimiter", "tab"])])
def test_the_delimiter_is_found_in_the_header_or_given(capsys, data, tmp_path, delimiter, option):
    source = tmp_path / "in.csv"
    lines = [delimiter.join(NAMES)] + [delimiter.join(map(repr, row)) for row in data.tolist()]
    source.write_text("\n".join(lines) + "\n")
    output = tmp_path / "out.csv"
    assert run(capsys, "reduce", source, "-o", output, "--n", 10, "-q", *option)[0] == 0
    # A CSV file is written back with its own delimiter; a tab-separated one with commas.
    header, rows = read_csv(output, "," if delimiter == "\t" else delimiter)
    assert header == NAMES
    chosen = fitted(data).reduce_indices(n=10, method=frontend.REDUCE_METHOD,
                                                             variance_weighted=frontend.VARIANCE_WEIGHTED)
    np.testing.assert_array_equal(rows, data[np.sort(chosen)])


AIR_NAMES = ["Ozone", "Solar.R", "Wind", "Temp"]


@pytest.fixture
def airquality_csv(tmp_path, data):
    """Four columns in the manner of the air-quality data: integer readings
    with NA among them, 7 rows incomplete (one in both columns)."""
    ozone = [str(int(30 + 10 * v)) for v in data[:, 0]]
    solar = [str(int(180 + 20 * v)) for v in data[:, 1] / 4]
    for row in (4, 9, 10, 26, 100):
        ozone[row] = "NA"
    for row in (4, 5, 11):
        solar[row] = ""
    rows = [[o, s, repr(w), repr(t)] for o, s, w, t in zip(ozone, solar, data[:, 1].tolist(), data[:, 2].tolist())]
    return write_csv(tmp_path / "airquality.csv", AIR_NAMES, rows)


def test_missing_cells_are_counted_per_column_or_their_rows_dropped(capsys, airquality_csv, tmp_path):
    output = tmp_path / "out.csv"
    code, _, err = run(capsys, "reduce", airquality_csv, "-o", output)
    assert code == 1 and err.count("\n") == 1
    assert 'missing values in 2 columns: "Ozone" 5, "Solar.R" 3 (the first on line 6, column "Ozone")' in err
    assert "--missing drop leaves out the 7 incomplete rows" in err
    assert not output.exists()
    code, _, err = run(capsys, "reduce", airquality_csv, "-o", output, "--missing", "drop", "--n", 100)
    assert code == 0 and f"{N_ROWS} rows x 4 columns" in err and "7 incomplete rows left out" in err
    written = reading.read_source(output)
    assert written.n_rows == 100 and not tables.missing_cells(written).any()
    assert [str(f.type) for f in written.data.schema] == ["int64", "int64", "double", "double"]


@pytest.mark.parametrize(
    "holes, complete, message",
    [
        # Every row misses a cell; "d" most often, then "b" and "a", "c" least.
        ({"a": range(3, 40, 4), "b": [*range(1, 40, 4), 0, 2, 4], "c": [6], "d": range(0, 40, 2)}, 0,
         'Missing most often (of 40 rows): "d" 20, "b" 13, "a" 10;'),
        # One row is whole, and one column never has a value.
        ({"b": range(39)}, 1, 'Missing most often (of 40 rows): "b" 39;'),
    ],
)
def test_too_few_complete_rows_names_the_columns_to_blame(capsys, tmp_path, holes, complete, message):
    rows = [[str(i), str(2 * i), str(3 * i), str(i % 7)] for i in range(40)]
    for column, missing in holes.items():
        for row in missing:
            rows[row]["abcd".index(column)] = ""
    source = write_csv(tmp_path / "in.csv", ["a", "b", "c", "d"], rows)
    code, _, err = run(capsys, "reduce", source, "-o", tmp_path / "out.csv", "--missing", "drop", "-q")
    assert code == 1 and err.count("\n") == 1
    assert f"has {complete} complete row" in err and message in err
    assert "--columns" in err and "--missing keep" in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--columns", "a,nonexist"], 'no column named "nonexist"; the columns of {input} are "a", "b", "c"'),
        (["--n", "10000"], "300 rows: the whole table was kept (--n 10,000 asked for more)"),
    ],
)
def test_messages_point_the_right_way(capsys, data_csv, tmp_path, argv, message):
    _, _, err = run(capsys, "reduce", data_csv, "-o", tmp_path / "out.csv", *argv)
    assert message.format(input=data_csv) in err


def test_output_naming_the_input_is_refused(capsys, data_csv):
    before = data_csv.read_bytes()
    code, _, err = run(capsys, "reduce", data_csv, "-o", data_csv.parent / "." / data_csv.name, "--n", 10)
    assert code == 2 and "-o names the input file" in err
    assert data_csv.read_bytes() == before


def test_a_terminal_sees_each_stage_start_and_its_bar(capsys):
    stages = progress.Stages(quiet=False, terminal=True)
    stages.run("read", lambda: [stages.advance(500) for _ in range(4)], lambda _: "done", announce="in.csv (2 kB)",
               total=2000)
    stages.run("fit", lambda: None, lambda _: "3 partitions", announce="300 rows")
    err = capsys.readouterr().err
    assert err.startswith("read") and "in.csv (2 kB)" in err.splitlines()[0]
    assert "/2.00k" in err and "300 rows" in err and "3 partitions" in err
    quiet = progress.Stages(quiet=True, terminal=True)
    quiet.run("fit", lambda: None, lambda _: "3 partitions")
    assert capsys.readouterr().err == ""


def iris_like(rng):
    """Three species of 50 rows, their four measurements one decimal each."""
    species = np.repeat(["setosa", "versicolor", "virginica"], 50)
    centre = {"setosa": [5.0, 3.4, 1.5, 0.2], "versicolor": [5.9, 2.8, 4.3, 1.3], "virginica": [6.6, 3.0, 5.6, 2.0]}
    values = np.round(np.array([centre[s] for s in species]) + rng.normal(0, 0.3, (150, 4)), 1)
    names = ["sepal_length", "sepal_width", "petal_length", "petal_width"]
    return {**{name: values[:, j] for j, name in enumerate(names)}, "species": species.tolist()}


def mpg_like(rng):
    """Cars: several text columns, small and large integer columns, one decimal column."""
    n = 234
    makers = rng.choice(["audi", "ford", "honda", "toyota", "volkswagen"], n)
    cylinders = rng.choice([4, 6, 8], n)
    return {
        "manufacturer": makers.tolist(),
        "displ": np.round(cylinders * 0.45 + rng.normal(0, 0.3, n), 1),
        "year": rng.choice([1999, 2008], n),
        "cyl": cylinders,
        "trans": rng.choice(["auto(l4)", "manual(m5)", "auto(s6)"], n).tolist(),
        "drv": rng.choice(["f", "4", "r"], n).tolist(),
        "cty": (30 - 2 * cylinders + rng.integers(-3, 4, n)),
        "hwy": (40 - 2 * cylinders + rng.integers(-5, 6, n)),
        "class": rng.choice(["compact", "suv", "pickup", "midsize"], n).tolist(),
    }


def airquality_like(rng):
    """Daily readings with missing ozone and radiation, month and day as integers."""
    n = 153
    ozone = np.round(np.exp(rng.normal(3.4, 0.8, n))).astype(object)
    solar = rng.integers(7, 335, n).astype(object)
    ozone[rng.choice(n, 37, replace=False)] = None
    solar[rng.choice(n, 7, replace=False)] = None
    return {"Ozone": ozone.tolist(), "Solar.R": solar.tolist(), "Wind": np.round(rng.gamma(9, 1.1, n), 1),
            "Temp": rng.integers(56, 98, n), "Month": np.repeat([5, 6, 7, 8, 9], [31, 30, 31, 31, 30]),
            "Day": np.concatenate([np.arange(1, 32), np.arange(1, 31), np.arange(1, 32), np.arange(1, 32),
                                   np.arange(1, 31)])}


REAL_LIKE = {"iris": (iris_like, []), "mpg": (mpg_like, []), "airquality": (airquality_like, ["--missing", "drop"])}


@pytest.fixture(scope="module", params=sorted(REAL_LIKE))
def real_like(request, tmp_path_factory):
    import pyarrow as pa

    make, options = REAL_LIKE[request.param]
    columns = make(np.random.default_rng(7))
    path = tmp_path_factory.mktemp(request.param) / f"{request.param}.csv"
    writing.write_table(path, list(columns), pa.table({name: pa.array(values) for name, values in columns.items()}))
    return path, options


@pytest.mark.parametrize("command", ["reduce", "expand", "augment"])
def test_real_like_tables_come_back_with_their_columns_and_kinds(capsys, real_like, tmp_path, command):
    source, options = real_like
    output = tmp_path / "out.csv"
    code, _, err = run(capsys, command, source, "-o", output, "--n", 60, "-q", *options)
    assert code == 0, err
    read = reading.read_source(source, on_bytes=None)
    complete = read.data.drop_null()
    written = reading.read_source(output).data
    assert written.schema == complete.schema
    n_rows = {"reduce": 60, "expand": 60, "augment": complete.num_rows + 60}[command]
    assert written.num_rows == n_rows and written.drop_null().num_rows == n_rows
    kinds = frontend.infer_kinds(complete)
    for name, kind in zip(complete.column_names, kinds):
        real, new = complete[name].to_numpy(zero_copy_only=False), written[name].to_numpy(zero_copy_only=False)
        if kind == "categorical":
            assert set(new) <= set(real), name
        else:
            assert real.min() <= new.min() and new.max() <= real.max(), name
        if kind == "integer":
            assert np.array_equal(new, np.rint(new)), name
    if command == "reduce":
        real_rows = set(zip(*complete.to_pydict().values()))
        assert set(zip(*written.to_pydict().values())) <= real_rows


def test_partitions_run_on_real_like_tables(capsys, real_like):
    source, options = real_like
    code, out, err = run(capsys, "partitions", source, "-q", *options)
    assert code == 0, err
    assert "partition" in out.splitlines()[0] and "feature importances" in out


def test_expand_is_the_user_facing_expand_of_the_table_read(capsys, tmp_path, real_like):
    source, options = real_like
    output = tmp_path / "out.parquet"
    data = reading.read_source(source).data.drop_null()
    second = data.column_names[1]
    argv = ["expand", source, "-o", output, "--n", 40, "--strategy", "bootstrap", "--categorical", second, "-q",
            *options]
    assert run(capsys, *argv)[0] == 0
    expected = frontend.expand(data, 40, strategy="bootstrap", categorical=[second])
    assert reading.read_source(output).data.equals(expected)


def test_missing_cells_kept_go_missing_in_synthetic_rows_at_their_rate(capsys, tmp_path):
    import pyarrow as pa

    columns = airquality_like(np.random.default_rng(11))
    source = tmp_path / "air.parquet"
    writing.write_table(source, list(columns), pa.table({name: pa.array(v) for name, v in columns.items()}))
    output = tmp_path / "out.parquet"
    assert run(capsys, "expand", source, "-o", output, "--n", 1530, "--missing", "keep", "-q")[0] == 0
    written = reading.read_source(output).data
    assert written.schema == reading.read_source(source).data.schema
    assert [written[name].null_count for name in ("Ozone", "Solar.R", "Wind")] == \
        [pytest.approx(370, rel=0.2), pytest.approx(70, rel=0.3), 0]
    assert run(capsys, "reduce", source, "-o", output, "--n", 51, "--missing", "keep", "-q")[0] == 0
    subset = reading.read_source(output).data
    assert subset.num_rows == 51 and 0 < subset.num_rows - subset.drop_null().num_rows < 51


@pytest.mark.skipif("with_weights" not in (glem.GLEM.reduce_indices.__doc__ or ""),
                    reason="the library gives no weights yet")
def test_weights_column_says_how_many_rows_each_kept_row_stands_for(capsys, data_csv, tmp_path):
    output = tmp_path / "out.csv"
    assert run(capsys, "reduce", data_csv, "-o", output, "--n", 30, "--weights", "-q")[0] == 0
    header, written = read_csv(output)
    assert header == [*NAMES, "weight"]
    assert written[:, -1].sum() == pytest.approx(N_ROWS) and (written[:, -1] >= 1).all()


def test_partitions_says_when_the_fit_found_one_partition(capsys, data_csv):
    code, out, _ = run(capsys, "partitions", data_csv, "--min-samples-leaf", N_ROWS, "-q")
    assert code == 0 and out.startswith("1 partition of 300 rows; the fit found no split worth making")
    code, out, _ = run(capsys, "partitions", data_csv, "--partitions", 1, "-q")
    assert code == 0 and out.splitlines()[0] == "1 partition of 300 rows"


def test_the_seed_moves_the_synthetic_rows(capsys, data_csv, tmp_path):
    written = {}
    for name, seed in (("first", 1), ("again", 1), ("other", 2)):
        assert run(capsys, "expand", data_csv, "-o", tmp_path / f"{name}.npy", "--n", 50, "--seed", seed, "-q")[0] == 0
        written[name] = np.load(tmp_path / f"{name}.npy")
    np.testing.assert_array_equal(written["first"], written["again"])
    assert not np.array_equal(written["first"], written["other"])


def test_row_numbers_are_rows_of_the_input_whatever_was_dropped(capsys, airquality_csv, tmp_path):
    numbers, rows = tmp_path / "numbers.npy", tmp_path / "rows.csv"
    for output, extra in ((numbers, ["--indices"]), (rows, [])):
        argv = ["reduce", airquality_csv, "-o", output, "--n", 40, "--missing", "drop", "--seed", 4, "-q", *extra]
        assert run(capsys, *argv)[0] == 0
    chosen = np.load(numbers)
    assert len(chosen) == 40 and np.all(np.diff(chosen) > 0)
    assert not set(chosen.tolist()) & {4, 5, 9, 10, 11, 26, 100}
    with open(airquality_csv, newline="") as file:
        lines = list(csv.reader(file))[1:]
    with open(rows, newline="") as file:
        assert list(csv.reader(file))[1:] == [lines[i] for i in chosen]


def test_kept_missing_text_cells_go_missing_like_the_datas(capsys, tmp_path):
    rng = np.random.default_rng(2)
    n = 400
    kind = rng.choice(["hurricane", "storm"], n, p=[0.3, 0.7])
    category = [str(rng.integers(1, 6)) if k == "hurricane" else "" for k in kind]
    note = ["" if rng.random() < 0.25 else rng.choice(["landfall", "at sea"]) for _ in range(n)]
    # Readings to a decimal: rows seldom repeat, so no synthetic row is redrawn for copying one.
    wind = np.round(np.where(kind == "hurricane", 90, 40) + rng.normal(0, 5, n), 1)
    source = write_csv(tmp_path / "storms.csv", ["kind", "category", "note", "wind"], zip(kind, category, note, wind))
    output = tmp_path / "out.csv"
    code, _, err = run(capsys, "expand", source, "-o", output, "--n", 2000, "--missing", "keep", "--seed", 3)
    assert code == 0, err
    written = reading.read_source(output).data.to_pandas()
    assert abs(written["note"].isna().mean() - np.mean(np.array(note) == "")) < 0.03
    assert abs((written["kind"] == "hurricane").mean() - np.mean(kind == "hurricane")) < 0.03
    assert written.loc[written["kind"] == "storm", "category"].isna().all()


def test_the_command_line_and_python_read_a_file_with_the_same_kinds(tmp_path):
    import pandas as pd

    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"Month": rng.integers(5, 10, 200), "Day": rng.integers(1, 32, 200),
                          "Wind": np.round(rng.uniform(2, 20, 200), 1), "Site": rng.choice(["x", "y"], 200),
                          "When": pd.Timestamp("2024-05-01") + pd.to_timedelta(rng.integers(0, 90, 200), unit="D")})
    path = tmp_path / "air.csv"
    frame.to_csv(path, index=False)
    read = reading.read_source(path).data
    assert frontend.infer_kinds(read) == frontend.infer_kinds(frame) == \
        ["categorical", "integer", "continuous", "categorical", "datetime"]


def test_identifiers_are_named_on_stderr_and_by_partitions(capsys, tmp_path):
    rng = np.random.default_rng(6)
    rows = [[i + 1, f"P{rng.integers(10**6):06d}", round(float(v), 2)] for i, v in enumerate(rng.normal(size=120))]
    source = write_csv(tmp_path / "log.csv", ["rownames", "patient_id", "value"], rows)
    code, _, err = run(capsys, "expand", source, "-o", tmp_path / "out.csv", "--n", 50)
    assert code == 0 and 'left out of the fit as identifiers: "rownames", "patient_id"' in err
    written = reading.read_source(tmp_path / "out.csv").data
    assert written["rownames"].to_pylist() == list(range(121, 171))
    assert not set(written["patient_id"].to_pylist()) & {row[1] for row in rows}
    code, out, _ = run(capsys, "partitions", source, "-q")
    assert code == 0 and out.endswith("identifiers, left out of the fit\n  rownames\n  patient_id\n")


@pytest.mark.parametrize("command, percentage", [("demo", "10%"), ("reduce", "95%")])
def test_help_texts_print_their_percentages_once(capsys, command, percentage):
    code, out, _ = run(capsys, command, "--help")
    assert code == 0 and percentage in out and "%%" not in out


def test_a_large_file_with_a_quoted_line_break_late_is_reduced(capsys, tmp_path, monkeypatch):
    from test_tables import rows_with_a_long_quoted_cell_across_the_first_block

    monkeypatch.setattr(reading, "CSV_BLOCK_BYTES", 1 << 20)
    source = tmp_path / "large.csv"
    source.write_text(rows_with_a_long_quoted_cell_across_the_first_block(100_000)[0])
    output = tmp_path / "out.csv"
    code, _, err = run(capsys, "reduce", source, "-o", output, "--n", 10, "-q")
    assert code == 0, err
    assert reading.read_source(output).n_rows == 10


@pytest.mark.parametrize(
    "option, code, message",
    [
        ([], 1, "in.csv is not UTF-8 (line 2); --encoding names the encoding it is in, such as --encoding latin-1"),
        (["--encoding", "klingon"], 2, "argument --encoding: unknown encoding 'klingon'"),
    ],
)
def test_text_not_in_utf_8_is_refused_with_the_way_out(capsys, tmp_path, option, code, message):
    source = tmp_path / "in.csv"
    source.write_bytes("name,v\ncafé,1\nthé,2\nx,3\n".encode("latin-1"))
    result, _, err = run(capsys, "reduce", source, "-o", tmp_path / "out.csv", "--n", 2, *option)
    assert result == code
    assert err.count("\n") == 1 and message in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]


def test_a_latin_1_file_is_read_with_its_encoding_and_written_as_utf_8(capsys, tmp_path):
    source = tmp_path / "in.csv"
    source.write_bytes("name,v\ncafé,1\nthé,2\nx,3\n".encode("latin-1"))
    output = tmp_path / "out.csv"
    code, _, err = run(capsys, "reduce", source, "-o", output, "--ratio", 1, "-q", "--encoding", "latin-1")
    assert code == 0, err
    assert output.read_text(encoding="utf-8") == "name,v\ncafé,1\nthé,2\nx,3\n"


DECIMAL_COMMAS = [f"{i},{i % 4}5" for i in range(40)]
STRAY_WORD = ["oops"] + [str(i % 9) for i in range(1, 40)]


@pytest.mark.parametrize(
    "cells, options, code, message",
    [
        # A column of decimal commas is numbers, named so or not.
        (DECIMAL_COMMAS, [], 0, "columns: 1 continuous, 1 categorical"),
        (DECIMAL_COMMAS, ["--continuous", "a"], 0, "columns: 1 continuous, 1 categorical"),
        (STRAY_WORD, [], 0, 'note: column "a" reads as text: line 2 holds "oops", not a number; to read it as '
                            "numbers, empty such cells or write NA, then --missing drop or keep handles them "
                            "(and --continuous a keeps the column continuous)"),
        (STRAY_WORD, ["--continuous", "a"], 1, 'line 2, column "a": "oops" is not a number'),
    ],
)
def test_numbers_read_as_text_are_noted_and_decimal_commas_read(capsys, tmp_path, cells, options, code, message):
    rows = [[cell, str(i % 3)] for i, cell in enumerate(cells)]
    source = write_csv(tmp_path / "in.csv", ["a", "b"], rows)
    output = tmp_path / "out.csv"
    result, _, err = run(capsys, "reduce", source, "-o", output, "--ratio", 1, *options)
    assert result == code, err
    assert message in err
    assert ("note:" in err) == (cells is STRAY_WORD and not options)
    if code == 0:
        # Every cell goes out as it came in.
        with open(output, newline="") as file:
            assert sorted(map(tuple, list(csv.reader(file))[1:])) == sorted(map(tuple, rows))


def test_a_wrong_delimiter_is_noted_with_the_right_one(capsys, data_csv, tmp_path):
    # The one column of text is left out as an identifier, and nothing is left
    # to fit: the note comes before that error, and says why.
    _, _, err = run(capsys, "reduce", data_csv, "-o", tmp_path / "out.csv", "--n", 10, "--delimiter", ";")
    assert ("""note: with ';' as the delimiter the header is one column, "a,b,c"; ','"""
            " would split it into 3 columns: --delimiter ','") in err


# Reading a pipe may block: the command runs in a child, stopped past this.
STREAM_TIMEOUT_SECONDS = 60
REDUCE_SOME = ["reduce", "--ratio", "0.1", "--seed", "1"]


def glem_child(*argv, stdin=None, **options):
    return subprocess.run([sys.executable, "-m", "glem", *map(str, argv)], input=stdin, capture_output=True,
                          timeout=STREAM_TIMEOUT_SECONDS, **options)


def reduced_from_file(data_csv, tmp_path, ending=".csv"):
    """What the command writes for ``data_csv`` in the format of ``ending``, read back."""
    source = tmp_path / f"whole{ending}"
    assert main(["reduce", str(data_csv), "-o", str(source), "--ratio", "1", "-q"]) == 0
    expected = tmp_path / "expected.csv"
    assert main([*REDUCE_SOME, str(source), "-o", str(expected), "-q"]) == 0
    return source, read_csv(expected)


def test_a_named_pipe_is_read_once(data_csv, tmp_path):
    _, expected = reduced_from_file(data_csv, tmp_path)
    fifo = tmp_path / "fifo.csv"
    os.mkfifo(fifo)
    output = tmp_path / "out.csv"
    feed = "import sys; open(sys.argv[1], 'wb').write(open(sys.argv[2], 'rb').read())"
    with subprocess.Popen([sys.executable, "-c", feed, str(fifo), str(data_csv)]) as writer:
        try:
            done = glem_child(*REDUCE_SOME, fifo, "-o", output)
        finally:
            writer.kill()  # should the command never have opened the pipe
    assert done.returncode == 0, done.stderr
    header, rows = read_csv(output)
    assert header == expected[0] and np.array_equal(rows, expected[1])
    # A pipe's size is known once read, and records are numbered, not looked for again.
    assert f"fifo.csv ({data_csv.stat().st_size / 1e3:.1f} kB)" in done.stderr.decode()


def test_a_pipe_passed_by_its_descriptor_is_read(data_csv, tmp_path):
    # As a shell's <(command) passes one: /dev/fd/N, which has no ending.
    _, expected = reduced_from_file(data_csv, tmp_path)
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, data_csv.read_bytes())  # less than a pipe holds, so this does not block
        os.close(write_end)
        write_end = None
        output = tmp_path / "out.csv"
        done = glem_child(*REDUCE_SOME, f"/dev/fd/{read_end}", "-o", output, "-q", pass_fds=(read_end,))
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)
    assert done.returncode == 0, done.stderr
    header, rows = read_csv(output)
    assert header == expected[0] and np.array_equal(rows, expected[1])


@pytest.mark.parametrize(
    "ending, input_options, output_options, output_ending",
    [
        (".csv", [], [], ".csv"),
        (".csv.gz", ["--format", "csv.gz"], ["--output-format", "parquet"], ".parquet"),
        (".parquet", ["--format", "parquet"], ["--output-format", "tsv.gz"], ".tsv.gz"),
        (".npy", ["--format", "npy"], ["--output-format", "npy"], ".npy"),
    ],
)
def test_standard_input_and_output(data_csv, tmp_path, ending, input_options, output_options, output_ending):
    source, expected = reduced_from_file(data_csv, tmp_path, ending)
    done = glem_child(*REDUCE_SOME, "-", *input_options, "-o", "-", *output_options, stdin=source.read_bytes(),
                      cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    written = tmp_path / f"written{output_ending}"
    written.write_bytes(done.stdout)
    back = reading.read_source(written)
    values = back.data if isinstance(back.data, np.ndarray) else np.column_stack(
        [column.to_numpy(zero_copy_only=False) for column in back.data.columns])
    assert np.array_equal(values, expected[1])
    # Progress stays on stderr, and no temporary file is made for standard output.
    err = done.stderr.decode()
    assert "from standard input" in err and "write" in err and "standard output" in err
    assert not [path for path in tmp_path.iterdir() if path.name.endswith(".tmp")]


@pytest.mark.parametrize(
    "text, options, message",
    [
        ("a,b\n1,2\n3,\n5,6\n", [], '(the first on row 1, column "b")'),
        ("a,b\n1,2\nx,4\n5,6\n", ["--continuous", "a"], 'row 1, column "a": "x" is not a number'),
        ("", [], "standard input is empty"),
        ("a,b\n1,2\n3,4\n", ["--format", "parquet"], "cannot read standard input"),
    ],
)
def test_standard_input_errors_number_rows(text, options, message):
    done = glem_child("reduce", "-", *options, "-o", "-", stdin=text.encode())
    assert done.returncode == 1 and done.stdout == b""
    err = done.stderr.decode()
    assert message in err and "Traceback" not in err


def test_the_same_errors_in_a_file_give_lines(capsys, tmp_path):
    path = tmp_path / "in"  # no ending: read as CSV
    path.write_text("a,b\n1,2\n3,\n5,6\n")
    code, _, err = run(capsys, "reduce", path, "-o", tmp_path / "out.csv")
    assert code == 1 and '(the first on line 3, column "b")' in err


@pytest.mark.parametrize(
    "argv, message",
    [
        (["-o", "out"], "the file name must end in"),
        (["-o", "-", "--output-format", "xlsx"], "invalid choice"),
        (["--format", "json", "-o", "-"], "invalid choice"),
    ],
)
def test_formats_of_streams_are_checked_first(capsys, data_csv, argv, message):
    code, out, err = run(capsys, "reduce", data_csv, *argv)
    assert code in (cli.EXIT_FAILURE, cli.EXIT_USAGE) and out == "" and message in err


def test_runs_without_a_seed_write_the_same_rows_and_row_numbers(capsys, airquality_csv, tmp_path):
    for argv in (["expand", "--n", 40], ["reduce", "--n", 40, "--indices"]):
        written = []
        for run_number in range(2):
            output = tmp_path / f"{argv[0]}{run_number}.csv"
            assert run(capsys, *argv, airquality_csv, "-o", output, "--missing", "keep", "-q")[0] == 0
            written.append(output.read_text())
        assert written[0] == written[1], argv


@pytest.mark.parametrize("stop, code", [(signal.SIGTERM, cli.EXIT_TERMINATED), (signal.SIGINT, cli.EXIT_INTERRUPTED)],
                         ids=["sigterm", "sigint"])
def test_a_signal_stops_a_long_library_call_at_once_and_leaves_no_output(data_csv, stop, code):
    # The fit starts with a library call of seconds on one thread, which returns only when done. Ctrl-C
    # acts as in a terminal, also where the test runs as a background job, which ignores it.
    child = (
        "import signal, sys, numpy as np\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "from glem import _glem_cpp, cli, frontend\n"
        "fit = frontend.fit_model\n"
        "def slow_fit(*args, **settings):\n"
        "    print('fitting', flush=True)\n"
        "    _glem_cpp.compute_pairwise_target(np.ones((6000, 1500)))\n"
        "    return fit(*args, **settings)\n"
        "frontend.fit_model = slow_fit\n"
        "sys.exit(cli.main(sys.argv[1:]))\n"
    )
    with reduce_in_child(child, data_csv, env={**os.environ, "OMP_NUM_THREADS": "1"}) as process:
        try:
            started = process.stdout.readline()
            time.sleep(1)  # well inside the library call
        finally:
            process.send_signal(stop)
        try:
            process.wait(timeout=4)
        except subprocess.TimeoutExpired:
            process.kill()
        err = process.stderr.read()
    assert started == "fitting\n", err
    assert process.returncode == code and "Traceback" not in err, err
    assert sorted(path.name for path in data_csv.parent.iterdir()) == ["data.csv"]


@pytest.mark.parametrize("command", ["expand", "augment"])
def test_rows_that_cannot_fit_in_memory_are_refused_before_the_fit(capsys, data_csv, tmp_path, monkeypatch,
                                                                   command):
    monkeypatch.setenv(reading.MEMORY_LIMIT_VARIABLE, "1000000")
    output = tmp_path / "out.csv"
    fit = frontend.fit_synthesis
    monkeypatch.setattr(frontend, "fit_synthesis", lambda *args: pytest.fail("fitted before the size was checked"))
    code, _, err = run(capsys, command, data_csv, "-o", output, "--n", 100_000, "-q")
    assert code == 1 and err.count("\n") == 1, err
    assert "--n 100,000 synthetic rows of 3 columns need at least 6.0 MB of memory, and 1.0 MB are available" in err
    assert not output.exists()
    monkeypatch.setattr(frontend, "fit_synthesis", fit)
    assert run(capsys, command, data_csv, "-o", output, "--n", 1_000, "-q")[0] == 0


@pytest.mark.parametrize("ending, refused", [(".npy", True), (".csv", False)])
def test_rows_written_a_block_at_a_time_need_the_memory_of_one_block(capsys, data_csv, tmp_path, monkeypatch,
                                                                     ending, refused):
    # 400,000 rows of 3 columns: 24 MB at once into a .npy file, 16 MB a block into a CSV one.
    monkeypatch.setenv(reading.MEMORY_LIMIT_VARIABLE, "17000000")
    code, _, err = run(capsys, "expand", data_csv, "-o", tmp_path / f"out{ending}", "--n", 400_000, "-q")
    assert (code, "need at least 24.0 MB of memory" in err) == ((1, True) if refused else (0, False)), err


@pytest.mark.parametrize("last_lines", ["7,8,z\n9,10,w\n", "7,8,z\n9,10\n"], ids=["as-wide-as-the-header", "narrower"])
@pytest.mark.parametrize("quoted_column", [1, 2])
def test_an_unclosed_quote_is_reported_at_its_own_line(capsys, tmp_path, last_lines, quoted_column):
    row = ["5", "6", "7"]
    row[quoted_column] = '"unclosed'
    source = tmp_path / "quote.csv"
    source.write_text("a,b,c\n1,2,x\n3,4,y\n" + ",".join(row) + "\n" + last_lines)
    code, _, err = run(capsys, "reduce", source, "-o", tmp_path / "out.csv", "-q")
    assert code == 1 and err.count("\n") == 1, err
    assert "line 4: a quote opens a field that is never closed" in err


def test_a_quoted_line_break_in_a_last_cell_is_a_cell(capsys, tmp_path):
    source = tmp_path / "breaks.csv"
    source.write_text('a,b,c\n1,2,x\n3,4,y\n5,6,"two\nlines"\n')
    assert run(capsys, "reduce", source, "-o", tmp_path / "out.csv", "--ratio", 1, "-q")[0] == 0
    assert (tmp_path / "out.csv").read_text().endswith('"two\nlines"\n')


def test_a_line_break_in_a_column_name_gets_one_line(capsys, tmp_path):
    source = tmp_path / "names.csv"
    source.write_text('"first\nname",b\n1,2\n3,4\n5,6\n')
    code, _, err = run(capsys, "reduce", source, "-o", tmp_path / "out.csv", "-q")
    assert code == 1 and err.count("\n") == 1, err
    assert "a column name in the header of" in err and "holds a line break" in err


@pytest.mark.parametrize("command, refused", [("reduce", False), ("expand", True), ("augment", True)])
def test_commands_that_draw_rows_plan_for_more_memory_than_reduce(capsys, tmp_path, monkeypatch, command, refused):
    import pyarrow as pa
    import pyarrow.parquet as pq

    # 3.2 MB typed: reduce plans for 4 times it, expand and augment for 6 (16 MB, 19.2 MB).
    rng = np.random.default_rng(0)
    path = tmp_path / "table.parquet"
    pq.write_table(pa.table({"a": rng.normal(size=200_000), "b": rng.normal(size=200_000)}), path)
    monkeypatch.setenv(reading.MEMORY_LIMIT_VARIABLE, "16500000")
    size = ["--n", "10"]
    code, _, err = run(capsys, command, path, "-o", tmp_path / "out.csv", *size, "-q")
    assert (code != 0, "not enough memory" in err, "about 6 times" in err) == (refused, refused, refused), err

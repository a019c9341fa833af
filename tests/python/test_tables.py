import dataclasses
import gzip
import json
import os
import re
import stat
import subprocess
import sys
from datetime import date, datetime, timezone
from decimal import Decimal

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest

from glem import reading, tables, writing
from glem.reading import read_source
from glem.tables import TableError, rows_as_read
from glem.writing import write_table

MIXED = pa.table({
    "count": pa.array([3, -1, 2**40, 0], pa.int64()),
    "size": pa.array([0.1, 1 / 3, -2.5e-300, 7.0]),
    "flag": pa.array([True, False, True, True]),
    "species": pa.array(["setosa", "virginica, tall", 'say "hi"', "versicolor"]),
})


@pytest.mark.parametrize("ending", [".parquet", ".csv", ".csv.gz", ".tsv"])
def test_typed_columns_round_trip_with_names_and_values(tmp_path, ending):
    path = tmp_path / f"t{ending}"
    write_table(path, MIXED.column_names, MIXED)
    source = read_source(path)
    assert source.names == MIXED.column_names
    assert source.data.schema == MIXED.schema
    assert source.data.equals(MIXED)


@pytest.mark.parametrize(
    "text, types, values",
    [
        # A cell of spaces is a missing number, not a reason to read the column as text.
        ("a,b\n1, 2\n3,\n5, \n", ["int64", "int64"], {"b": [2, None, None]}),
        # Numbers among words: a text column.
        ("a,b\n1,x\n3,4\n", ["int64", "string"], {"b": ["x", "4"]}),
        # A date among times of day: all timestamps, the date at midnight.
        ("d,v\n2013-01-01,1.5\n2013-01-02T05:00,2\n", ["timestamp[s]", "double"],
         {"d": [datetime(2013, 1, 1), datetime(2013, 1, 2, 5)]}),
        ("d,v\n2013-01-01,1\n2013-12-31,2\n,3\n", ["date32[day]", "int64"],
         {"d": [date(2013, 1, 1), date(2013, 12, 31), None]}),
        # The unit is that of the finest fraction of a second present.
        ("t,v\n2013-01-01 05:00:00,1\n2013-01-01 05:00:00.25,2\n", ["timestamp[ms]", "int64"],
         {"t": [datetime(2013, 1, 1, 5), datetime(2013, 1, 1, 5, 0, 0, 250_000)]}),
        ("t,v\n2013-01-01 05:00:00.123456,1\n2013-01-01 05:00:00,2\n", ["timestamp[us]", "int64"],
         {"t": [datetime(2013, 1, 1, 5, 0, 0, 123_456), datetime(2013, 1, 1, 5)]}),
        # Times with an offset are held in UTC.
        ("t,v\n2013-01-01T05:00:00Z,1\n2013-01-01T06:00:00+01:00,2\n", ["timestamp[s, tz=UTC]", "int64"],
         {"t": [datetime(2013, 1, 1, 5, tzinfo=timezone.utc)] * 2}),
        # Times with and without an offset cannot be put on one clock; a word is no date.
        ("t,v\n2013-01-01T05:00:00Z,1\n2013-01-01T05:00:00,2\n", ["string", "int64"], {}),
        ("d,v\n2013-01-01,1\nsoon,2\n", ["string", "int64"], {"d": ["2013-01-01", "soon"]}),
        ("b,c\nTRUE,true\nFalse,false\n,true\n", ["bool", "bool"], {"b": [True, False, None]}),
        # Leading zeros are still a whole number; one too large for 64 bits a number.
        ("z,n\n01234,22222222222222222222\n5,1\n", ["int64", "double"],
         {"z": [1234, 5], "n": [2.2222222222222222e19, 1.0]}),
        ("x,y\n1.5,NaN\nnan,2\n", ["double", "int64"], {"x": [1.5, None], "y": [None, 2]}),
        # A byte-order mark does not join the first name; NA and empty text cells are missing.
        ("\ufeffname,v\nNA,1\n,2\nx,3\n", ["string", "int64"], {"name": [None, None, "x"]}),
    ],
)
def test_cells_are_typed_as_a_user_means_them(tmp_path, text, types, values):
    path = tmp_path / "in.csv"
    path.write_text(text)
    source = read_source(path)
    assert [str(f.type) for f in source.data.schema] == types
    for name, expected in values.items():
        assert source.data[name].to_pylist() == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "is empty"),
        ("a,a\n1,2\n3,4\n", 'column "a" appears twice in the header'),
        ('a,b\n1,"two\nlines"\n3\n5,6\n', "line 4 has 1 field, the header has 2"),
        ("a,b\n1,2\n3,inf\n", 'column "b" has an infinite value (line 3)'),
    ],
)
def test_unreadable_tables_say_where(tmp_path, text, message):
    check_refused(tmp_path, text.encode(), message)


def check_refused(tmp_path, data: bytes, message: str) -> None:
    """Reading a CSV file of ``data`` fails with ``message``."""
    path = tmp_path / "in.csv"
    path.write_bytes(data)
    with pytest.raises(TableError, match=re.escape(message)):
        read_source(path)


def test_text_columns_cannot_go_to_npy_and_nothing_is_written(tmp_path):
    with pytest.raises(TableError, match='write the text columns "species" to .csv or .parquet'):
        write_table(tmp_path / "out.npy", MIXED.column_names, MIXED)
    assert list(tmp_path.iterdir()) == []


def test_missing_cells_of_every_kind_are_found(tmp_path):
    path = tmp_path / "in.parquet"
    table = pa.table({"x": [1.0, float("nan"), None, 4.0], "t": ["a", None, "b", "c"], "i": [1, 2, 3, None]})
    write_table(path, table.column_names, table)
    mask = tables.missing_cells(read_source(path))
    np.testing.assert_array_equal(mask, [[0, 0, 0], [1, 1, 0], [1, 0, 0], [0, 0, 1]])


# One missing cell in each column, on the diagonal.
TYPED = pa.table({
    "flag": pa.array([None, True, False, True]),
    "day": pa.array([date(2020, 1, 1), None, date(2020, 1, 3), date(2020, 1, 4)]),
    "at": pa.array([0, 1, None, 3], pa.timestamp("ms", "Europe/Paris")),
    "size": pa.array(["low", "high", "mid", None]).dictionary_encode(),
    "price": pa.array([Decimal("1.25"), Decimal("-3.50"), Decimal("0.00"), Decimal("7.10")], pa.decimal128(10, 2)),
})
# The same table as a CSV file, in each column's usual spelling and a marker for missing.
TYPED_CSV = (
    "flag,day,at,size,price\n"
    "NA,2020-01-01,1970-01-01T00:00:00Z,low,1.25\n"
    "TRUE,,1970-01-01T00:00:00.001Z,high,-3.50\n"
    "False,2020-01-03,null,mid,0.00\n"
    "true,2020-01-04,1970-01-01T00:00:00.003Z,N/A,7.10\n"
)


@pytest.mark.parametrize("ending", [".parquet", ".csv"])
def test_missing_cells_are_found_in_columns_of_every_type(tmp_path, ending):
    path = tmp_path / f"in{ending}"
    if ending == ".csv":
        path.write_text(TYPED_CSV)
    else:
        write_table(path, TYPED.column_names, TYPED)
    mask = tables.missing_cells(read_source(path))
    np.testing.assert_array_equal(mask[:, :4], np.eye(4, dtype=bool))
    assert not mask[:, 4].any()


def test_parquet_columns_keep_their_types_through_a_reduction(tmp_path):
    ordered = pa.DictionaryArray.from_arrays(pa.array([0, 2, 1, 2, None, 0], pa.int8()),
                                             pa.array(["low", "mid", "high"]), ordered=True)
    table = pa.table({
        "level": ordered,
        "day": pa.array([date(2020, 1, d) for d in range(1, 7)]),
        "at": pa.array(range(6), pa.timestamp("us", "UTC")),
        "price": pa.array([Decimal(f"{d}.05") for d in range(6)], pa.decimal128(12, 2)),
    })
    path, out = tmp_path / "in.parquet", tmp_path / "out.parquet"
    # Row groups of two, each with a dictionary of its own.
    pq.write_table(table, path, row_group_size=2)
    source = read_source(path)
    assert source.data.schema == table.schema
    rows = np.array([5, 0, 3])
    write_table(out, source.names, tables.take_rows(source.data, rows))
    written = pq.read_table(out)
    assert written.schema == table.schema and written.schema.field("level").type.ordered
    assert written.to_pylist() == table.take(rows).to_pylist()


AWKWARD_CELLS = [
    pytest.param(["01234", "00042", "12345"], id="zip codes"),
    pytest.param(["22222222222222222222", "1", "-7"], id="too long for 64 bits"),
    pytest.param(["TRUE", "FALSE", "true"], id="booleans"),
    pytest.param(["4.0", "4.5", "-0"], id="whole numbers with a point"),
    pytest.param(["1e5", "2", "0.1"], id="exponent"),
    pytest.param(["0.30000000000000004", "1E-7", "+3", ".5", "5.", "10000000000", "9999999999.5", "0.000001"],
                 id="numbers in any spelling"),
    pytest.param([" 7", "8", "9 "], id="spaces"),
    pytest.param(["NA", "", "3", "n/a", "NaN"], id="missing markers"),
    pytest.param(["2013-01-01", "2013-01-02", ""], id="dates"),
    pytest.param(["2013-01-01 05:00:00", "2013-01-01T05:00:00", "2013-01-01 05:00"], id="times"),
    pytest.param(["2013-01-01T05:00:00Z", "2013-01-01 06:00:00+01:00", "2013-01-01 05:00:00Z"], id="offsets"),
    pytest.param(["2013-01-01 05:00:00.100", "2013-01-01 05:00:00.1", "2013-01-01 05:00:00"], id="fractions"),
    pytest.param(['"a, b"', '"say ""hi""\nthere"', "plain", "NULL", '"line\r\nbreak"'], id="quoted text"),
    pytest.param(["1", "2", "oops"], id="numbers and a word"),
]


@pytest.mark.parametrize("cells", AWKWARD_CELLS)
@pytest.mark.parametrize("ending", [".csv", ".csv.gz"])
def test_rows_are_written_back_cell_for_cell(tmp_path, cells, ending):
    lines = [f"{row},{cell}\n" for row, cell in enumerate(cells)]
    path, out = tmp_path / "in.csv", tmp_path / f"out{ending}"
    path.write_bytes(("row,cell\n" + "".join(lines)).encode())
    source = read_source(path)
    rows = np.arange(len(cells))[::-1]
    write_table(out, source.names, rows_as_read(source, rows))
    written = gzip.decompress(out.read_bytes()) if ending.endswith(".gz") else out.read_bytes()
    assert written.decode() == "row,cell\n" + "".join(lines[row] for row in rows)


def test_only_columns_that_would_be_written_otherwise_keep_their_text(tmp_path):
    path = tmp_path / "in.csv"
    path.write_text("n,x,zip,word,day\n1,0.5,01234,a,2013-01-01\n2,-1e-05,5,b c,2013-01-02\n3,7,6,,\n")
    source = read_source(path)
    assert set(source.cells) == {"x", "zip"}
    assert rows_as_read(source, np.array([1])).to_pylist() == [
        {"n": 2, "x": "-1e-05", "zip": "5", "word": "b c", "day": date(2013, 1, 2)}]


STEPS = [
    ["1", "2", "3", "4", "5", "6.5", "7"],  # whole numbers, then a fraction
    ["", "", "", "", "", "", "7.0", "NA"],  # missing cells first
    ["1", "2", "3", "4", "5", "6", "oops", "8"],  # a word late in the column
    ["2013-01-01", "2013-01-02", "2013-01-03", "2013-01-04", "2013-01-05 06:00:00"],
    ["2013-01-01 05:00:00", "2013-01-01 05:00:01", "2013-01-01 05:00:02", "2013-01-01 05:00:03.5"],
    ["2013-01-01T05:00:00Z", "2013-01-01T05:00:01Z", "2013-01-01T05:00:02Z", "2013-01-01T05:00:03"],
    ["true", "false", "TRUE", "true", "false", "1"],
]


@pytest.mark.parametrize("cells", STEPS, ids=lambda cells: cells[-1] or "blank")
def test_a_column_read_block_by_block_is_typed_as_one_read_at_once(tmp_path, monkeypatch, cells):
    path = tmp_path / "in.csv"
    lines = [f"{row},{cell}\n" for row, cell in enumerate(cells)]
    text = "row,cell\n" + "".join(lines)
    path.write_text(text)
    whole = read_source(path)
    monkeypatch.setattr(reading, "CSV_BLOCK_BYTES", 2 * max(map(len, lines)))  # a row or two per block
    in_blocks = read_source(path)
    assert in_blocks.data["cell"].num_chunks > 1
    assert in_blocks.data.equals(whole.data)
    out = tmp_path / "out.csv"
    write_table(out, in_blocks.names, rows_as_read(in_blocks, np.arange(len(cells))))
    assert out.read_text() == text


@pytest.mark.parametrize(
    "cells, kind",
    [
        (["1"] * 2_000 + ["oops"], "string"),  # the first cells take the type, a late one does not
        (["oops"] + ["1"] * 2_000, "string"),  # the first cells already refuse it
        (["1"] * 2_000 + ['"1,234"'], "int64"),  # thousands set apart, late
        ([" 2.5"] + ["1"] * 2_000, "double"),  # a space and a fraction among the first cells
        (["true"] * 2_000 + ["FALSE"], "bool"),
    ],
    ids=["late word", "early word", "late grouped", "early space", "booleans"],
)
def test_a_block_is_typed_by_all_its_cells_not_only_its_first(tmp_path, cells, kind):
    path = tmp_path / "in.csv"
    text = "cell\n" + "\n".join(cells) + "\n"
    path.write_text(text)
    source = read_source(path)
    assert len(cells) > 4 * reading.SAMPLE_CELLS and source.data["cell"].num_chunks == 1
    assert str(source.data["cell"].type) == kind
    out = tmp_path / "out.csv"
    write_table(out, source.names, rows_as_read(source, np.arange(len(cells))))
    assert out.read_text() == text


TRICKY_NUMBERS = [
    "1.5", "1.50", "01.5", "-0", "0", "-0.0", "0.0", ".5", "-.5", "5.", "+1", "1e5", "1E5", "100", "00", "007",
    "0.000001", "0.0000001", "0.00000099", "9999999999", "9999999999.5", "10000000000", "1234567890.1234",
    "123456789012.345", "1.2345678901234", "1.23456789012345", "0.1", "0.30000000000000004", "-0.5", " 1.5", "1.5 ",
    "-1234.5678", "nan", "inf", "-inf", "", "NA", "1.000", "10", "-10.25", "99999999999999", "0.5000000000000001",
]


@pytest.mark.parametrize("writes", ["tricky", "%.4f", "%.17g", "%r", "%g", "%.2e"])
def test_cells_told_plain_from_their_bytes_are_the_cells_that_write_back(writes):
    # The plain reference: write every double out and compare.
    if writes == "tricky":
        cells = TRICKY_NUMBERS
    else:
        values = np.random.default_rng(7).normal(0, 10.0 ** np.random.default_rng(8).integers(-8, 12, 3_000))
        cells = [writes % float(value) for value in values]
    text = pa.array(cells, pa.string())
    typed = reading._typed_as(text, pa.float64())
    assert typed is not None
    expected = pc.equal(tables._written(typed), text).to_numpy(zero_copy_only=False)
    np.testing.assert_array_equal(reading._same_as_written(text, typed).to_numpy(zero_copy_only=False), expected)
    # Sliced out of a longer block, as Arrow's reader may hand one over.
    longer = pa.array(["7", *cells, "8"], pa.string()).slice(1, len(cells))
    np.testing.assert_array_equal(reading._same_as_written(longer, typed).to_numpy(zero_copy_only=False), expected)
    assert reading._plainly_written_numbers(text, typed) is not None


def test_the_bytes_a_column_holds_are_counted_as_its_blocks_come_and_go():
    column = reading._TypedColumn()
    blocks = [pa.array(["1", "2", "03"]), pa.array(["4", "5.5", "6"]), pa.array(["x", "7", "8"])]
    for block in blocks:
        column.add(block)
        held = [*column._typed, *(kept for kept in column._kept if kept is not None)]
        assert column.nbytes() == sum(block.nbytes for block in held)


@pytest.mark.parametrize("last", ["2.50", "oops", "NA", "7"])
@pytest.mark.parametrize("digits", ["%.2f", "%.17g"])
def test_long_columns_are_written_back_cell_for_cell(tmp_path, monkeypatch, digits, last):
    # Thousands of rows over several blocks: fixed decimals differ from the
    # shortest text of their number in one cell in ten, 17 digits in most.
    values = np.random.default_rng(5).normal(0, 50, 6000)
    text = "row,x\n" + "".join(f"{row},{digits % value}\n" for row, value in enumerate(values)) + f"6000,{last}\n"
    path, out = tmp_path / "in.csv", tmp_path / "out.csv"
    path.write_text(text)
    monkeypatch.setattr(reading, "CSV_BLOCK_BYTES", 1 << 15)
    source = read_source(path)
    assert source.data["x"].num_chunks > 2
    write_table(out, source.names, rows_as_read(source, np.arange(source.n_rows)))
    assert out.read_text() == text


def stray_word(name, line, cell, others=""):
    return (f'column "{name}" reads as text: line {line} holds "{cell}", not a number{others}; to read it as '
            f"numbers, empty such cells or write NA, then --missing drop or keep handles them "
            f"(and --continuous {name} keeps the column continuous)")


def decimal_comma(name, line, cell, others=""):
    return (f'column "{name}" reads as text: line {line} holds "{cell}", a number with a decimal comma{others}; '
            f"--continuous {name} reads its commas as decimal points")


@pytest.mark.parametrize(
    "text, notes",
    [
        ("x,y\n1,a\n2,b\noops,c\n", [stray_word("x", 4, "oops")]),
        # Lines as an editor counts them: a quoted line break and a blank line.
        ('x,y\n1,"a\nb"\n\n2,c\n3,d\n-,e\n?,f\n', [stray_word("x", 7, "-", ", nor does 1 other cell")]),
        # Words with a number among them are a column of words.
        ("x,y\n1,a\nb,c\nd,e\n", []),
        ("x,y\n1,2\n3,4\n", []),
        # Decimal commas, with or without whole numbers among them.
        ('x,y\n1,a\n"1,5",b\n"-0,25",c\n', [decimal_comma("x", 3, "1,5", ", as does 1 other cell")]),
        ('x,y\n"2,5",a\n"1,5",b\n"3,25",c\n"7,5",d\n',
         [decimal_comma("x", 2, "2,5", ", as do 3 other cells")]),
        ('x;y\n1;a\n1,5;b\n', [decimal_comma("x", 3, "1,5")]),
    ],
)
def test_a_text_column_of_numbers_is_noted(tmp_path, text, notes):
    path = tmp_path / "in.csv"
    path.write_text(text)
    source = read_source(path)
    assert source.notes == notes
    if notes:
        assert source.data.schema.field("x").type == pa.string()


@pytest.mark.parametrize(
    "cells, kind, values",
    [
        (["1,234", "12,345,678", "7", "NA"], pa.int64(), [1234, 12345678, 7, None]),
        (["-1,000.5", "+2,000", " 3,000 ", "4.25"], pa.float64(), [-1000.5, 2000.0, 3000.0, 4.25]),
        # Commas that do not set apart thousands leave the cells as text.
        (["1,234", "12,34", "7", "8"], pa.string(), None),
        (["1,2345", "1", "2", "3"], pa.string(), None),
    ],
)
def test_numbers_with_thousands_separators_are_numbers_written_back_as_read(tmp_path, cells, kind, values):
    path = tmp_path / "in.csv"
    text = "x,n\n" + "".join(f'"{cell}",{i}\n' for i, cell in enumerate(cells))
    path.write_text(text)
    source = read_source(path)
    assert source.data.schema.field("x").type == kind
    if values is not None:
        assert source.data["x"].to_pylist() == values
    out = tmp_path / "out.csv"
    write_table(out, source.names, rows_as_read(source, np.arange(source.n_rows)))
    assert read_source(out).data["x"].to_pylist() == source.data["x"].to_pylist()
    assert [row[0] for row in csv_rows(out)] == cells


def csv_rows(path):
    import csv

    with open(path, newline="") as file:
        return list(csv.reader(file))[1:]


SMALL = pa.table({"x": [1.5, -2.25], "y": [3, 4]})


def files_in(folder):
    return sorted(path.name for path in folder.iterdir())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("mode", [0o600, 0o660, 0o444])
def test_an_overwritten_output_keeps_its_permissions(tmp_path, mode):
    # A file kept private stays private however the user's umask is set.
    path = tmp_path / "out.csv"
    path.write_text("previous\n")
    path.chmod(mode)
    write_table(path, SMALL.column_names, SMALL)
    assert stat.S_IMODE(path.stat().st_mode) == mode
    assert read_source(path).data.equals(SMALL)


@pytest.mark.parametrize("target_exists", [True, False])
def test_an_output_that_is_a_link_is_written_through_it(tmp_path, target_exists):
    (tmp_path / "kept").mkdir()
    (tmp_path / "links").mkdir()
    target, link = tmp_path / "kept" / "out.csv", tmp_path / "links" / "out.csv"
    if target_exists:
        target.write_text("previous\n")
        target.chmod(0o600)
    link.symlink_to(target)
    writing.check_output_path(link)
    write_table(link, SMALL.column_names, SMALL)
    assert link.is_symlink() and link.resolve() == target
    assert read_source(target).data.equals(SMALL)
    assert stat.S_IMODE(target.stat().st_mode) == (0o600 if target_exists else 0o666 & ~current_umask())
    assert files_in(tmp_path / "kept") == ["out.csv"] and files_in(tmp_path / "links") == ["out.csv"]


def numbers_of(source):
    if isinstance(source.data, np.ndarray):
        return source.data
    return np.column_stack([column.to_numpy() for column in source.data.columns]).astype(float)


@pytest.mark.parametrize(
    "name",
    [
        "x" * 246 + ".csv",  # 250 bytes
        "x" * 251 + ".npy",  # the most a name may have
        "é" * 125 + ".csv",  # 254 bytes of two-byte characters
    ],
)
def test_a_name_near_the_length_limit_is_written(tmp_path, name):
    path = tmp_path / name
    writing.check_output_path(path)
    values = np.arange(6.0).reshape(3, 2)
    write_table(path, ["a", "b"], values)
    assert files_in(tmp_path) == [name]
    np.testing.assert_array_equal(numbers_of(read_source(path)), values)


def rows_with_a_long_quoted_cell_across_the_first_block(n_rows):
    """Rows "i,i % 7,plain" under a header, one of them (past row 60,000) with
    a quoted cell of many lines that starts before the end of the reader's
    first block and ends after it: the place where a line break inside quotes
    was once refused. The text, and that row's number."""
    rows = [f"{i},{i % 7},plain" for i in range(n_rows)]
    size, row = len("x,y,label\n"), 0
    while size < reading.CSV_BLOCK_BYTES - 10_000:
        size += len(rows[row]) + 1
        row += 1
    rows[row] = f'{row},1,"' + "a line\n" * 4_000 + '"'
    return "x,y,label\n" + "\n".join(rows) + "\n", row


def test_a_quoted_line_break_late_in_a_large_file_is_read(tmp_path, monkeypatch):
    monkeypatch.setattr(reading, "CSV_BLOCK_BYTES", 1 << 20)
    path = tmp_path / "large.csv"
    text, row = rows_with_a_long_quoted_cell_across_the_first_block(100_000)
    path.write_text(text)
    assert path.stat().st_size > reading.CSV_BLOCK_BYTES
    source = read_source(path)
    assert source.n_rows == 100_000
    assert source.data["label"][row].as_py() == "a line\n" * 4_000
    assert source.data["x"].type == pa.int64()
    # The next record starts 4,000 lines further down than its row number says.
    assert source.where(row + 1) == f"line {row + 3 + 4_000}"


LATIN_1_TEXT = "name,v\ncafé,1\nthé,2\nx,3\noops,4\n1,5\n2,6\n3,7\n"


@pytest.mark.parametrize(
    "ending, data, encoding",
    [
        (".csv", LATIN_1_TEXT.encode("latin-1"), "latin-1"),
        (".csv.gz", gzip.compress(LATIN_1_TEXT.encode("latin-1")), "latin-1"),
        (".csv", LATIN_1_TEXT.encode("cp1252"), "cp1252"),
        (".csv", LATIN_1_TEXT.encode("utf-8"), "utf-8"),
        # The byte-order mark is still passed over when UTF-8 is named.
        (".csv", b"\xef\xbb\xbf" + LATIN_1_TEXT.encode("utf-8"), "utf8"),
    ],
)
def test_text_in_the_encoding_given_is_read(tmp_path, ending, data, encoding):
    path = tmp_path / f"in{ending}"
    path.write_bytes(data)
    source = read_source(path, encoding=encoding)
    assert source.names == ["name", "v"]
    assert source.data["name"].to_pylist()[:2] == ["café", "thé"]
    # Records are found on their lines in the same encoding.
    assert source.where(4) == "line 6"


@pytest.mark.parametrize(
    "data, message",
    [
        (LATIN_1_TEXT.encode("latin-1"), "in.csv is not UTF-8 (line 2); --encoding names the encoding it is in"),
        ("café,v\n1,2\n3,4\n".encode("latin-1"), "in.csv is not UTF-8 (line 1); --encoding"),
        # Past the reader's first block.
        (("v,w\n" + "1,2\n" * 300_000 + "é,3\n").encode("latin-1"), "in.csv is not UTF-8 (line 300002)"),
    ],
)
def test_text_not_in_utf_8_is_refused_with_the_way_out(tmp_path, data, message):
    check_refused(tmp_path, data, message)


def test_an_unknown_encoding_is_refused(tmp_path):
    path = tmp_path / "in.csv"
    path.write_text("a,b\n1,2\n3,4\n")
    with pytest.raises(TableError, match="unknown encoding 'klingon'"):
        read_source(path, encoding="klingon")


@pytest.mark.parametrize(
    "text, delimiter, notes",
    [
        ("a,b,c\n1,2,3\n4,5,6\n", ";",
         ["""with ';' as the delimiter the header is one column, "a,b,c"; ',' would split it into 3 columns: """
          "--delimiter ','"]),
        ("a\tb\n1\t2\n4\t5\n", "|",
         ["""with '|' as the delimiter the header is one column, "a\tb"; tabs would split it into 2 columns: """
          "--delimiter tab"]),
        # A comma inside quotes splits nothing; nor is a file of one column a mistake.
        ('"a,b"\n1\n2\n', None, []),
        ("a\n1\n2\n", ";", []),
        ("a;b\n1;2\n3;4\n", ";", []),
    ],
)
def test_a_delimiter_that_leaves_one_column_where_another_splits_it_is_noted(tmp_path, text, delimiter, notes):
    path = tmp_path / "in.csv"
    path.write_text(text)
    assert read_source(path, delimiter=delimiter).notes == notes


# A child that reads a table with read_source and prints what it found, or the
# error: reading a pipe may block, so it never runs in the test's own process.
# argv: path, format ("" for none), bytes per look for the header.
READER = """
import json, sys
from glem import reading, tables
reading.HEADER_CHUNK_BYTES = int(sys.argv[3])
try:
    source = reading.read_source(tables.Path(sys.argv[1]), fmt=sys.argv[2] or None)
except tables.TableError as error:
    print(json.dumps({"error": str(error)}))
else:
    data = source.data if isinstance(source.data, tables.np.ndarray) else tables.np.column_stack(
        [column.to_numpy(zero_copy_only=False) for column in source.data.columns])
    print(json.dumps({"names": source.names, "values": data.tolist(), "size": source.size_bytes}))
"""
STREAM_TIMEOUT_SECONDS = 60


def read_in_child(path, fmt="", stdin=None, chunk_bytes=reading.HEADER_CHUNK_BYTES):
    done = subprocess.run([sys.executable, "-c", READER, str(path), fmt, str(chunk_bytes)], input=stdin,
                          capture_output=True, timeout=STREAM_TIMEOUT_SECONDS)
    assert done.returncode == 0, done.stderr.decode()
    return json.loads(done.stdout)


def read_through_fifo(path, data: bytes, chunk_bytes=reading.HEADER_CHUNK_BYTES):
    """What the child reads from a named pipe at ``path`` fed ``data`` by
    another child, which is stopped should the reader never finish."""
    os.mkfifo(path)
    feed = "import sys; open(sys.argv[1], 'wb').write(sys.stdin.buffer.read())"
    with subprocess.Popen([sys.executable, "-c", feed, str(path)], stdin=subprocess.PIPE) as writer:
        try:
            writer.stdin.write(data)
            writer.stdin.close()
            return read_in_child(path, chunk_bytes=chunk_bytes)
        finally:
            writer.kill()


def table_bytes(tmp_path, ending):
    """A small table in the format of ``ending``, as bytes, and its values."""
    values = np.arange(12, dtype=np.float64).reshape(4, 3) * [1.0, 0.5, -2.0]
    path = tmp_path / f"made{ending}"
    write_table(path, ["a", "b", "c"], values)
    data = path.read_bytes()
    path.unlink()
    return data, values


@pytest.mark.parametrize("chunk_bytes", [3, reading.HEADER_CHUNK_BYTES])
@pytest.mark.parametrize("ending", [".csv", ".csv.gz", ".tsv", ".tsv.gz", ".parquet", ".npy"])
@pytest.mark.parametrize("through", ["named pipe", "standard input"])
def test_a_stream_reads_as_the_file_would(tmp_path, ending, through, chunk_bytes):
    # The header is looked for a few bytes at a time too, so that the bytes
    # handed on to the reader span several looks, gzip's included.
    data, values = table_bytes(tmp_path, ending)
    if through == "named pipe":
        found = read_through_fifo(tmp_path / f"in{ending}", data, chunk_bytes)
    else:
        found = read_in_child("-", ending, stdin=data, chunk_bytes=chunk_bytes)
    names = ["a", "b", "c"] if ending != ".npy" else ["x0", "x1", "x2"]
    assert found.get("error") is None and found["names"] == names
    assert found["values"] == values.tolist()
    assert found["size"] == len(data)  # counted as read, where no file says its size


@pytest.mark.parametrize(
    "data, fmt",
    [
        # Standard input is CSV unless told otherwise.
        (b"a;b\n1;2\n3;4\n", ""),
        # A file of several gzip members, as appending to one makes.
        (gzip.compress(b"a;b\n1;") + gzip.compress(b"2\n3;4\n"), ".csv.gz"),
        # Windows line ends, and a byte-order mark before the header.
        (b"\xef\xbb\xbfa;b\r\n1;2\r\n3;4\r\n", ".csv"),
    ],
)
def test_standard_input_finds_its_delimiter_and_header(data, fmt):
    found = read_in_child("-", fmt, stdin=data, chunk_bytes=2)
    assert found.get("error") is None and found["names"] == ["a", "b"]
    assert found["values"] == [[1, 2], [3, 4]]


@pytest.mark.parametrize(
    "text, in_a_file, in_a_stream",
    [
        # A record is found on its line in a file, and numbered (from 0) in a
        # stream, which cannot be read again.
        ('a,b\n"two\nlines",1\n3,inf\n5,6\n', 'column "b" has an infinite value (line 4)',
         'column "b" has an infinite value (row 1)'),
        # The reader's own wording; it names the row in some of its modes only.
        ("a,b\n1,2\n3\n5,6\n", "line 3 has 1 field, the header has 2",
         "Expected 2 columns, got 1"),
        ("a,b\n1,2\ncafé,4\n5,6\n", "in.csv is not UTF-8 (line 3); --encoding",
         "standard input is not UTF-8; --encoding"),
        ("", "in.csv is empty", "standard input is empty"),
    ],
)
def test_messages_point_at_lines_of_a_file_and_rows_of_a_stream(tmp_path, text, in_a_file, in_a_stream):
    data = text.encode("latin-1")
    (tmp_path / "in.csv").write_bytes(data)
    assert in_a_file in read_in_child(tmp_path / "in.csv")["error"]
    assert in_a_stream in read_in_child("-", stdin=data)["error"]


def test_where_numbers_rows_of_a_stream_without_reading_it_again(tmp_path):
    path = tmp_path / "in.csv"
    path.write_text("a,b\n1,2\n\n3,4\n5,6\n")
    read = read_source(path)
    assert read.rereadable and read.where_all([0, 2]) == {0: "line 2", 2: "line 5"}
    path.unlink()  # gone, as a pipe's bytes are once read: reading it again would fail
    assert dataclasses.replace(read, rereadable=False).where_all([0, 2]) == {0: "row 0", 2: "row 2"}


@pytest.mark.parametrize("ending", [".csv", ".tsv.gz", ".parquet", ".npy"])
def test_writing_to_standard_output_leaves_no_file(tmp_path, ending, capfdbinary, monkeypatch):
    monkeypatch.chdir(tmp_path)
    data, values = table_bytes(tmp_path, ending)
    writing.write_table(tables.Path("-"), ["a", "b", "c"], values, fmt=ending)
    out = capfdbinary.readouterr().out
    assert list(tmp_path.iterdir()) == []
    (tmp_path / f"out{ending}").write_bytes(out)
    source = read_source(tmp_path / f"out{ending}")
    written = source.data if isinstance(source.data, np.ndarray) else np.column_stack(
        [column.to_numpy(zero_copy_only=False) for column in source.data.columns])
    assert np.array_equal(written, values)


def read_within_memory(path, monkeypatch, limit, refused, n_rows, refusal):
    """Reads ``path`` with memory for ``limit`` bytes: refused with a message
    matching ``refusal``, or read whole."""
    monkeypatch.setenv(reading.MEMORY_LIMIT_VARIABLE, limit)
    if refused:
        with pytest.raises(TableError, match=refusal):
            read_source(path)
    else:
        assert read_source(path).n_rows == n_rows


@pytest.mark.parametrize("limit, refused", [("4e6", True), ("1e9", False)])
def test_a_compressed_table_larger_than_memory_allows_is_refused_while_read(tmp_path, monkeypatch, limit, refused):
    # About 20 kB on disk, 8 MB of text, 32 MB typed: a small gzip bomb.
    path = tmp_path / "bomb.csv.gz"
    with gzip.open(path, "wb") as file:
        file.write(b"a,b\n" + b"1,2\n" * 2_000_000)
    read_within_memory(path, monkeypatch, limit, refused, 2_000_000,
                       r"not enough memory for .*bomb.csv.gz: its first [\d,]+ rows already take .* MB once typed"
                       r".*--columns")


@pytest.mark.parametrize("limit, refused", [("4e6", True), ("1e9", False)])
def test_a_parquet_table_larger_than_memory_allows_is_refused_before_it_is_read(tmp_path, monkeypatch, limit,
                                                                               refused):
    # 200,000 rows of two float64 columns: 3.2 MB typed, a few kB on disk.
    path = tmp_path / "zeros.parquet"
    pq.write_table(pa.table({"a": np.zeros(200_000), "b": np.ones(200_000)}), path)
    read_within_memory(path, monkeypatch, limit, refused, 200_000,
                       r"not enough memory for .*zeros.parquet: its 200,000 rows take 3 MB once typed.*glem.dask")


def cgroup_tree(root, version: int, levels: dict) -> None:
    """Files of memory cgroups under ``root``: per folder (relative to the
    controller's mount), its limit, use and droppable cache."""
    limit_file, usage_file, cache_key = reading.CGROUP_FILES[version]
    mount = root if version == 2 else root / "memory"
    for folder, (limit, usage, cache) in levels.items():
        where = mount / folder
        where.mkdir(parents=True, exist_ok=True)
        (where / limit_file).write_text(f"{limit}\n")
        (where / usage_file).write_text(f"{usage}\n")
        (where / "memory.stat").write_text(f"active_file 5\n{cache_key} {cache}\nother 7\n")


@pytest.mark.parametrize("version, listed, levels, room", [
    # The process's own cgroup sets the limit: 8 GB less 5 in use, 1 of it droppable cache.
    (2, "0::/jobs/a\n", {"": ("max", 1, 0), "jobs": ("max", 1, 0), "jobs/a": (8e9, 5e9, 1e9)}, 4e9),
    # A parent's limit is the tighter one.
    (2, "0::/jobs/a\n", {"": ("max", 1, 0), "jobs": (3e9, 2e9, 0), "jobs/a": (8e9, 5e9, 0)}, 1e9),
    (2, "0::/jobs/a\n", {"": ("max", 1, 0), "jobs": ("max", 1, 0), "jobs/a": ("max", 5e9, 0)}, None),
    # Version 1, inside a container that shows its own cgroup at the mount.
    (1, "5:cpu:/\n4:memory:/docker/x\n", {"": (6e9, 2e9, 5e8)}, 4.5e9),
    (1, "4:memory,cpu:/docker/x\n", {"": (2**63 - 4096, 2e9, 0)}, None),
    (1, "5:cpu:/docker/x\n", {"": (6e9, 2e9, 0)}, None),  # no memory controller
], ids=["v2 own limit", "v2 parent's limit", "v2 no limit", "v1 container", "v1 no limit", "v1 no controller"])
def test_the_memory_a_cgroup_leaves_bounds_the_budget(tmp_path, version, listed, levels, room):
    cgroup_tree(tmp_path / "sys", version, {folder: tuple(int(v) if not isinstance(v, str) else v for v in level)
                                            for folder, level in levels.items()})
    (tmp_path / "cgroup").write_text(listed)
    assert reading.cgroup_room(str(tmp_path / "cgroup"), str(tmp_path / "sys")) == (None if room is None else int(room))


# Files cut into ranges of a few bytes, each parsed by a reader of its own:
# the table, its cells as read and its errors are those of one reader.
RANGED_FILES = [
    "a,b\n" + "".join(f"{i},{i / 4}\n" for i in range(40)),  # the same types in every range
    "a,b\n" + "".join(f"{i},{i}\n" for i in range(30)) + "1,2.5\n3,x\n",  # later ranges widen the types
    "a,b\n1,x\n2.5,y\n" + "".join(f"{i},{i}\n" for i in range(30)),  # earlier ranges widen them
    "a,b\n" + "".join(f"{i:03d},TRUE\n" for i in range(30)) + "7,NA\n",  # kept cells, markers
    'a,b\n1,"one\n\n\ntwo"\n' + "".join(f'{i},"q{i}"\n' for i in range(30)),  # a quoted cell with line breaks
    "\ufeffa,b\r\n" + "".join(f"{i},{-i}\r\n" for i in range(30)),  # a byte-order mark, CRLF endings
    "a,b\n" + "".join(f"{i},{i}\n\n" for i in range(30)),  # blank lines
]


@pytest.mark.parametrize("text", RANGED_FILES)
def test_a_file_read_in_ranges_reads_as_one_reader_reads_it(tmp_path, monkeypatch, text):
    path = tmp_path / "in.csv"
    path.write_bytes(text.encode())
    whole = read_source(path)
    monkeypatch.setattr(reading, "CSV_RANGE_BYTES", 7)
    ranged = read_source(path)
    assert ranged.data.equals(whole.data)
    assert ranged.forms.keys() == whole.forms.keys() and ranged.marks == whole.marks
    for source, name in ((whole, "whole.csv"), (ranged, "ranged.csv")):
        write_table(tmp_path / name, source.names, rows_as_read(source, np.arange(source.n_rows)))
    assert (tmp_path / "ranged.csv").read_bytes() == (tmp_path / "whole.csv").read_bytes()


@pytest.mark.parametrize(
    "text, message",
    [
        ("a,b\n" + "1,2\n" * 20 + "3\n" + "4,5\n" * 5 + "6,7,8\n", "line 22 has 1 field, the header has 2"),
        ("a,b\n" + "1,2\n" * 20 + "6,7,8\n" + "4,5\n" * 5 + "3\n", "line 22 has 3 fields, the header has 2"),
        ("a,b\n" + "2,3\n" * 20 + '4,"y\n' + "5,6\n" * 5, "line 22: a quote opens a field that is never closed"),
    ],
)
def test_a_file_read_in_ranges_is_refused_at_its_first_fault(tmp_path, monkeypatch, text, message):
    monkeypatch.setattr(reading, "CSV_RANGE_BYTES", 7)
    check_refused(tmp_path, text.encode(), message)

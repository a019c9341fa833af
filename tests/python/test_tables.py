import numpy as np
import pyarrow as pa
import pytest

from glem import tables
from glem.tables import TableError, read_source, write_table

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
        # Dates stay the text they were, as labels.
        ("d,v\n2013-01-01,1.5\n2013-01-02T05:00,2\n", ["string", "double"], {"d": ["2013-01-01", "2013-01-02T05:00"]}),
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
    path = tmp_path / "in.csv"
    path.write_text(text)
    with pytest.raises(TableError, match=message.replace("(", r"\(").replace(")", r"\)")):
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

"""Encoding large tables: columns read on threads, checked a block at a time,
and text coded from Arrow's dictionary give what the plain ways give."""

import numpy as np
import pytest

from glem import encoding, kinds

pa = pytest.importorskip("pyarrow")
pytest.importorskip("pandas")


@pytest.mark.parametrize(
    "chunks",
    [
        [["b", "a", None, "c"], ["d", "a", "b"]],
        [["Ärger", "zebra", "Zebra", "", "apple"]],
        [[None, None], [None]],
        [["only"] * 5],
        [],
    ],
    ids=["chunks and a missing cell", "case, accents and an empty cell", "all missing", "one label", "no chunks"],
)
def test_text_is_coded_from_arrow_as_from_its_python_strings(chunks):
    column = pa.chunked_array([pa.array(chunk, pa.string()) for chunk in chunks], pa.string())
    from_arrow = kinds._arrow_labels("t", column)
    from_strings = kinds._factorised("t", column.to_numpy(zero_copy_only=False))
    np.testing.assert_array_equal(from_arrow.values, from_strings.values)
    assert list(from_arrow.labels) == list(from_strings.labels)
    assert from_arrow.labels.dtype == object


def mixed_table(n_rows: int):
    """Labels to order by score, missing cells, a key, numbers on a grid
    with a few off it, and a column whole for a while and then not."""
    rng = np.random.default_rng(3)
    label = np.array(["north", "south", "east", "west"])[rng.integers(0, 4, n_rows)]
    east = np.where(label == "east", 5.0, 0.0)
    x = np.round((east + rng.normal(size=n_rows)) * 10, 2)
    x[::97] += 1e-7  # a few values off the grid of 2 decimals
    late_fraction = np.arange(n_rows, dtype=np.float64)
    late_fraction[-1] = 0.5
    y = east + rng.normal(size=n_rows)
    y[rng.random(n_rows) < 0.05] = np.nan
    return pa.table({"x": x, "y": y, "late_fraction": late_fraction, "label": label,
                     "id": np.arange(n_rows), "count": rng.integers(0, 30, n_rows)})


def encoded_parts(table):
    encoded = encoding.encode(table, missing="drop", random_state=0)
    codecs = [(codec.kind, codec.decimals, None if codec.labels is None else list(codec.labels),
               None if codec.grid_points is None else codec.grid_points.tolist()) for codec in encoded.codecs]
    return encoded.kinds, codecs, encoded.values, encoded.row_numbers(np.arange(len(encoded.values)))


@pytest.mark.parametrize(
    "setting, value",
    [("PARALLEL_MIN_CELLS", 0), ("CHECK_BLOCK_VALUES", 7)],
    ids=["every table on threads", "blocks of 7 values"],
)
def test_threads_and_blocks_change_nothing_of_the_encoding(monkeypatch, setting, value):
    table = mixed_table(3_000)
    expected = encoded_parts(table)
    monkeypatch.setattr(kinds, setting, value)
    if setting == "CHECK_BLOCK_VALUES":
        monkeypatch.setattr(encoding, setting, value)
    found = encoded_parts(table)
    assert found[0] == expected[0]
    assert found[1] == expected[1]
    np.testing.assert_array_equal(found[2], expected[2])
    np.testing.assert_array_equal(found[3], expected[3])


def test_the_fixture_reaches_the_paths_it_is_for():
    kinds_found, codecs, values, _ = encoded_parts(mixed_table(3_000))
    assert kinds_found == ["continuous", "continuous", "continuous", "categorical", "identifier", "integer"]
    x, _, late, label = codecs[:4]
    assert x[1] == 2 and x[3] is not None  # rounded to 2 decimals, the few values off the grid held apart
    assert late[0] == "continuous"
    assert "east" in (label[2][0], label[2][-1])  # the label whose rows score apart comes at one end
    assert label[2] != sorted(label[2])


def test_the_first_error_in_column_order_is_the_one_raised(monkeypatch):
    monkeypatch.setattr(kinds, "PARALLEL_MIN_CELLS", 0)
    table = pa.table({"a": [1.0, 2.0, 3.0], "b": [1.0, np.inf, 2.0], "c": [np.inf, 1.0, 2.0]})
    with pytest.raises(ValueError, match="column 'b' has an infinite value"):
        encoding.encode(table)

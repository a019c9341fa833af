"""The conditional-tree strategy through the user-facing layer: a target drawn
last from its own tree, a condition's columns first, missing cells drawn as a
category before their column."""

import numpy as np
import pandas as pd
import pytest

import glem
from glem import frontend

TREES = "conditional_trees"


@pytest.fixture(scope="module")
def spiky():
    """A target that is zero for a third of the rows and whole numbers from
    0 up otherwise, a rating in half steps, and a noisy copy of its driver."""
    rng = np.random.default_rng(0)
    n = 600
    x = rng.normal(size=n)
    return pd.DataFrame({
        "x": x + rng.normal(scale=0.3, size=n),
        "rating": np.clip(np.round(2 * (3 + x)) / 2, 1, 5),
        "y": np.where(x < -0.5, 0.0, np.round(500 * (x + 0.5))),
    })


# The copula draws a named target from a booster: predicted values plus
# residuals of all rows put a third of zeros at 0.13, until each row took a
# residual, or at a point mass a value, of its own neighbourhood.
@pytest.mark.parametrize("strategy", [TREES, "copula"])
@pytest.mark.parametrize("target", [None, "y", "rating"])
def test_a_target_keeps_its_zeros_grid_and_range(spiky, strategy, target):
    synthetic = glem.expand(spiky, 2000, strategy=strategy, target=target, random_state=1)
    assert abs((synthetic.y == 0).mean() - (spiky.y == 0).mean()) < 0.04
    assert synthetic.y.between(spiky.y.min(), spiky.y.max()).all()
    assert (synthetic.y.min(), (synthetic.y == synthetic.y.min()).mean() < 0.5) == (0.0, True)
    assert np.isin(synthetic.rating, spiky.rating.unique()).all()


def test_the_draw_order_puts_a_condition_first_the_target_last_and_each_missing_flag_before_its_column():
    table = pd.DataFrame({"a": [1.0, 2, np.nan, 4], "b": [1.0, 2, 3, 5], "c": [0, 1, 0, 1],
                          "d": [np.nan, 2.0, 3, 4]})
    encoded = frontend.encode(table, missing="keep")
    order = frontend.draw_order(encoded, first=["c"], last=["a"]).columns
    # Features a, b, c, d; then the flags of a (4) and d (5).
    assert order.tolist() == [2, 1, 5, 3, 4, 0]
    rows = np.arange(24.0).reshape(4, 6)
    assert np.array_equal(frontend.ColumnOrder(order).to_encoded(frontend.ColumnOrder(order).to_model(rows)), rows)
    # No condition, no target, no missing cells: the encoded order, which fits on the encoded values themselves.
    assert frontend.draw_order(frontend.encode(table.drop(columns=["a", "d"]))).columns is None


def test_a_target_depends_on_two_columns_together():
    """An exclusive or of two signs as the target: drawn last, from a tree
    over both, it survives."""
    rng = np.random.default_rng(2)
    n = 1000
    table = pd.DataFrame(rng.uniform(-1, 1, (n, 4)), columns=["u", "v", "w", "s"])
    table["label"] = np.where(table.u * table.v > 0, "same", "differ")
    synthetic = glem.expand(table, 2000, strategy=TREES, target="label", random_state=0)
    kept = (synthetic.label == np.where(synthetic.u * synthetic.v > 0, "same", "differ")).mean()
    assert kept > 0.9


def test_a_condition_holds_in_every_row(spiky):
    synthetic = glem.expand(spiky, 500, strategy=TREES, given={"rating": [4.0, 4.5]}, target="y", random_state=0)
    assert synthetic.rating.isin([4.0, 4.5]).all()
    assert len(synthetic) == 500


def test_missing_cells_follow_the_column_they_depend_on():
    """Wages missing for most of one group only: the missing share per group
    and the group's share stay the data's."""
    rng = np.random.default_rng(4)
    n = 2000
    group = rng.choice(["english", "other"], n, p=[0.78, 0.22])
    wage = rng.lognormal(3, 0.5, n).round(2)
    wage[(group == "other") & (rng.random(n) < 0.8)] = np.nan
    wage[(group == "english") & (rng.random(n) < 0.3)] = np.nan
    table = pd.DataFrame({"wage": wage, "language": group, "age": rng.integers(18, 65, n)})
    synthetic = glem.expand(table, 4000, strategy=TREES, missing="keep", random_state=0)
    assert abs((synthetic.language == "english").mean() - (table.language == "english").mean()) < 0.03
    for language in ("english", "other"):
        real = table.wage[table.language == language].isna().mean()
        drawn = synthetic.wage[synthetic.language == language].isna().mean()
        assert abs(drawn - real) < 0.06, language


def test_the_strategy_is_one_of_the_names_every_entry_point_takes():
    assert TREES in glem.GENERATION_STRATEGIES
    model = glem.GLEM(glem.GLEMConfig(generation_strategy="ConditionalTrees", n_threads=1))
    assert model.config_.generation_strategy == TREES


def test_every_entry_point_takes_it(spiky, tmp_path, capsys):
    from glem.cli import main
    from glem.sklearn import GLEMAugmenter

    spiky.to_csv(tmp_path / "table.csv", index=False)
    output = tmp_path / "synthetic.csv"
    assert main(["expand", str(tmp_path / "table.csv"), "-o", str(output), "--n", "40", "--strategy", TREES,
                 "--target", "y", "-q"]) == 0
    written = pd.read_csv(output)
    assert len(written) == 40 and np.isin(written.rating, spiky.rating.unique()).all()
    X_res, _ = GLEMAugmenter(n=30, strategy=TREES, n_jobs=1).fit_resample(spiky.to_numpy())
    assert X_res.shape == (len(spiky) + 30, 3)

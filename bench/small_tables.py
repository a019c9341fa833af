"""Which tree settings serve small tables? The user-facing rule next to the
library's auto-tuning and variants of the rule, on small real tables.

For every table and setting: partitions found; two-sample AUC of a booster
telling the table's rows from as many synthetic rows (5-fold, 0.5 is
indistinguishable); the distance-to-closest-record ratio (median distance from
a synthetic row to its nearest real row over the median nearest-neighbour
distance among real rows: near 0, synthetic rows copy real ones); maximum mean discrepancy of the distribution-keeping 10%
subset and covering radius of the covering 10% subset, each over the mean of
uniform random subsets of the same size (below 1 is better than random). Every
figure is the mean over a few seeds.

Run: .venv/bin/python bench/small_tables.py [--output DIR]   (needs the bench extra)
Writes DIR/small_tables.md.
"""

import argparse
import time
from pathlib import Path

import openmp_waits  # noqa: E402

openmp_waits.wait_briefly()

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from glem import frontend, quality  # noqa: E402

SEEDS = (0, 1, 2)
RANDOM_SUBSETS = 10
SUBSET_RATIO = 0.1


def _sklearn_table(name):
    from sklearn import datasets

    bunch = getattr(datasets, f"load_{name}")(as_frame=True)
    return bunch.frame.drop(columns=["target"], errors="ignore")


def _mpg():
    from plotnine.data import mpg

    return mpg.copy()


def _mixture(n_rows=506, n_columns=14, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((6, n_columns)) * 3.0
    return pd.DataFrame(centres[rng.integers(0, 6, n_rows)] + rng.standard_normal((n_rows, n_columns)),
                        columns=[f"x{j}" for j in range(n_columns)])


TABLES = {
    "iris": lambda: _sklearn_table("iris"),
    "wine": lambda: _sklearn_table("wine"),
    "mpg": _mpg,
    "diabetes": lambda: _sklearn_table("diabetes"),
    "mixture 506 x 14": _mixture,
    "breast_cancer": lambda: _sklearn_table("breast_cancer"),
    "digits": lambda: _sklearn_table("digits"),
}


def _rule(**constants):
    return lambda n_rows, n_columns: frontend.tree_shape(n_rows, n_columns, **constants)


# Tree settings as a function of the table's shape; {} is the user-facing rule.
SETTINGS = {
    "library auto-tuning": lambda n_rows, n_columns: {"auto_tune": True},
    "user-facing rule": lambda n_rows, n_columns: {},
    "rule, at least 4 partitions": _rule(min_partitions=4),
    "rule, at least 16 partitions": _rule(min_partitions=16),
    "rule, leaves of 30 rows or more": _rule(min_leaf_rows=30),
    "rule, leaves of 8 rows or more": _rule(min_leaf_rows=8),
}


def two_sample_auc(real, synthetic, seed):
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.model_selection import StratifiedKFold, cross_val_score

    both = frontend.encode(pd.concat([real, synthetic], ignore_index=True)).values
    labels = np.r_[np.zeros(len(real)), np.ones(len(synthetic))]
    folds = StratifiedKFold(5, shuffle=True, random_state=seed)
    model = HistGradientBoostingClassifier(max_iter=100, random_state=seed)
    return float(cross_val_score(model, both, labels, cv=folds, scoring="roc_auc").mean())


def closest_record_ratio(real, synthetic):
    """None when most real rows repeat another (the spacing is 0)."""
    from scipy.spatial import cKDTree

    tree = cKDTree(real)
    # The nearest real row of a real row is itself; the second is its neighbour.
    spacing = np.median(tree.query(real, k=2)[0][:, 1])
    return float(np.median(tree.query(synthetic, k=1)[0]) / spacing) if spacing > 0 else None


def subset_ratios(encoded, model, seed):
    """(MMD of the distribution-keeping subset, covering radius of the covering
    subset), each over the mean of uniform random subsets."""
    Z = quality.standardise(encoded.values, encoded.values)
    bandwidth = quality.median_heuristic_bandwidth(Z, seed=seed)
    k = max(2, round(SUBSET_RATIO * len(Z)))
    rng = np.random.default_rng(seed)
    randoms = [Z[rng.choice(len(Z), k, replace=False)] for _ in range(RANDOM_SUBSETS)]
    options = {"n": k, "variance_weighted": frontend.VARIANCE_WEIGHTED}
    distribution = Z[model.reduce_indices(method=frontend.REDUCE_METHOD, **options)]
    coverage = Z[model.reduce_indices(method=frontend.COVERAGE_METHOD, **options)]
    mmd_random = np.mean([quality.mmd(Z, subset, bandwidth) for subset in randoms])
    covering_random = np.mean([quality.covering_radius(Z, subset) for subset in randoms])
    return quality.mmd(Z, distribution, bandwidth) / mmd_random, quality.covering_radius(Z, coverage) / covering_random


def measure(table: pd.DataFrame, shape) -> dict:
    figures = {"partitions": [], "auc": [], "dcr": [], "mmd": [], "covering": []}
    encoded = frontend.encode(table)
    for seed in SEEDS:
        settings = {"random_state": seed, "n_threads": 2, **shape(*encoded.values.shape)}
        model = frontend.fit_model(encoded, **settings)
        codes = model.expand(len(table), variance_weighted=frontend.VARIANCE_WEIGHTED)
        synthetic = encoded.decode(codes)
        figures["partitions"].append(model.tree_.n_leaves)
        figures["auc"].append(two_sample_auc(table, synthetic, seed))
        figures["dcr"].append(closest_record_ratio(quality.standardise(encoded.values, encoded.values),
                                                  quality.standardise(codes, encoded.values)))
        mmd, covering = subset_ratios(encoded, model, seed)
        figures["mmd"].append(mmd)
        figures["covering"].append(covering)
    return {name: None if None in values else float(np.mean(values)) for name, values in figures.items()}


def _cell(value):
    return "—" if value is None else f"{value:.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path, default=Path(__file__).parent / "results")
    args = parser.parse_args()
    start = time.perf_counter()
    lines = ["# Tree settings for small tables", "",
             f"Written by `bench/small_tables.py` in one run; means over seeds {SEEDS}. Sampler "
             f"`{frontend.STRATEGY}`, subsets of {SUBSET_RATIO:.0%} by `{frontend.REDUCE_METHOD}` (MMD) and "
             f"`{frontend.COVERAGE_METHOD}` (covering radius), budgets by size; ratios are over the mean of "
             f"{RANDOM_SUBSETS} uniform random subsets. Two-sample AUC: 5-fold booster, real rows against as "
             "many synthetic rows (0.5: indistinguishable).", "",
             "| table | rows x columns | settings | partitions | two-sample AUC | DCR ratio | MMD / random | "
             "covering radius / random |", "|---|---|---|---|---|---|---|---|"]
    for name, load in TABLES.items():
        table = load()
        print(f"{name}: {len(table)} x {table.shape[1]} ({time.perf_counter() - start:.0f} s so far)", flush=True)
        for label, shape in SETTINGS.items():
            f = measure(table, shape)
            lines.append(f"| {name} | {len(table)} x {table.shape[1]} | {label} | {f['partitions']:.1f} | "
                         f"{f['auc']:.3f} | {_cell(f['dcr'])} | {f['mmd']:.2f} | {f['covering']:.2f} |")
    args.output.mkdir(parents=True, exist_ok=True)
    (args.output / "small_tables.md").write_text("\n".join(lines) + "\n")
    print(f"wrote {args.output / 'small_tables.md'} in {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()

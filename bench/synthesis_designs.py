"""Scores glem's generation strategies on compare.py's data sets with compare.py's own
measures (two-sample AUC, TSTR/TRTR, DCR share, copies), one data set at a time and
without the peers: the quick loop for trying a design of the column trees. Each call
is ``glem.expand(table, n, strategy=..., target=...)`` as compare.py makes it, with
any further settings given on the command line (``--setting key=value``).

    OMP_NUM_THREADS=2 .venv/bin/python bench/synthesis_designs.py --datasets wage shuttle
"""

from __future__ import annotations

import argparse
import ast
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "2")
sys.path.insert(0, str(Path(__file__).parent))

import compare  # noqa: E402
import glem  # noqa: E402


def ordered(table, target, order: str, last=()):
    """The table with its columns in a draw order (the conditional-tree strategy draws a
    table's columns in their order): "table", "reverse", "random:<seed>", or
    "determined" (ascending share of a column's variance the others explain linearly,
    the most determined last); the target, then the columns in ``last``, stay last."""
    import numpy as np
    import pandas as pd

    names = [name for name in table if name != target and name not in last]
    if order == "reverse":
        names = names[::-1]
    elif order.startswith("random:"):
        names = list(np.random.default_rng(int(order[7:])).permutation(names))
    elif order == "determined":
        numbers = pd.DataFrame({name: table[name].cat.codes if isinstance(table[name].dtype, pd.CategoricalDtype)
                                else pd.to_numeric(table[name], errors="coerce") for name in names})
        numbers = numbers.fillna(numbers.median()).to_numpy(float)
        correlation = np.nan_to_num(np.corrcoef(numbers.T)) + 1e-6 * np.eye(len(names))
        explained = 1 - 1 / np.diag(np.linalg.pinv(correlation))
        names = [names[k] for k in np.argsort(explained, kind="stable")]
    return table[[*names, *last, target]]


def expanded(data, n, strategy, options, settings, order="table", orders=1, seed=0, last=()):
    """``n`` rows of ``glem.expand``; with ``orders`` above 1, as many parts, each
    drawn in a random column order of its own."""
    import pandas as pd

    if orders <= 1:
        return glem.expand(ordered(data.table, data.target_name, order, last), n, strategy=strategy,
                           n_threads=compare.N_THREADS, random_state=seed, **options, **settings)
    parts = [glem.expand(ordered(data.table, data.target_name, f"random:{k}", last), n // orders + (k < n % orders),
                         strategy=strategy, n_threads=compare.N_THREADS, random_state=seed * orders + k,
                         **options, **settings)
             for k in range(orders)]
    return pd.concat(parts, ignore_index=True)[list(data.table)]


def blamed_columns(data, table, count):
    """The table columns whose removal lowers a real-against-synthetic classifier's AUC
    most (training rows only)."""
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.model_selection import cross_val_score
    import numpy as np
    import pandas as pd

    both = pd.concat([data.table, table], ignore_index=True)
    labels = np.r_[np.zeros(len(data.table)), np.ones(len(table))]
    frame = both.copy()
    for name in frame:
        if not pd.api.types.is_numeric_dtype(frame[name]):
            frame[name] = frame[name].astype("category").cat.codes
    frame = frame.astype(float)

    def auc(columns):
        model = HistGradientBoostingClassifier(max_iter=40)
        return cross_val_score(model, frame[columns].to_numpy(), labels, cv=3, scoring="roc_auc").mean()

    # Identifiers tell even real halves apart; they are not blamed.
    columns = [c for c in frame if c != data.target_name and c not in data.dataset.unmeasured]
    drops = sorted((auc([c for c in columns if c != name]), name) for name in columns)
    return [name for _, name in drops[:count]]


def scored(data, scorer, joint, strategy: str, with_target: bool, settings: dict, order="table", orders=1, refit=0,
           seed=0) -> dict:
    options = {"target": data.target_name} if with_target else {}
    if data.table.isna().to_numpy().any():
        options["missing"] = "keep"
    start = time.perf_counter()
    table = expanded(data, len(data.Z), strategy, options, settings, order, orders, seed)
    if refit:
        # Redrawn with the columns a classifier blames drawn last, given the others.
        last = blamed_columns(data, table, refit)
        print("blamed", ", ".join(last), flush=True)
        table = expanded(data, len(data.Z), strategy, options, settings, order, orders, seed, last)
    seconds = time.perf_counter() - start
    synthetic, target = compare.synthetic_rows(compare.Synthetic(table=table[list(data.table)]), data, joint)
    return {"seconds": seconds, **scorer.score(synthetic, target)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--datasets", nargs="+", choices=sorted(compare.LOADERS), required=True)
    parser.add_argument("--strategies", nargs="+", default=["conditional_trees"])
    parser.add_argument("--no-target", action="store_true", help="also without target=")
    parser.add_argument("--setting", action="append", default=[], metavar="KEY=VALUE")
    parser.add_argument("--label", default="")
    parser.add_argument("--seeds", type=int, default=1, help="mean over this many seeds")
    parser.add_argument("--order", default="table", help="table, reverse, determined or random:<seed>")
    parser.add_argument("--orders", type=int, default=1, help="rows drawn in this many random column orders")
    parser.add_argument("--refit", type=int, default=0, help="redraw with this many blamed columns drawn last")
    args = parser.parse_args()
    settings = {key: ast.literal_eval(value) for key, value in (s.split("=", 1) for s in args.setting)}
    for name in args.datasets:
        data = compare.split(compare.LOADERS[name]())
        scorer = compare.SyntheticScorer(data, compare.FULL)
        joint = compare.Joint.of(data)
        held_out = scorer.closeness(scorer.held_out_joint)
        fresh = scorer.dcr_share(scorer.fresh_rows)
        for strategy in args.strategies:
            for with_target in (True, False) if args.no_target else (True,):
                runs = [scored(data, scorer, joint, strategy, with_target, settings, args.order, args.orders, args.refit, seed)
                        for seed in range(args.seeds)]
                s = {key: sum(run[key] for run in runs) / len(runs) for key in ("auc", "tstr_trtr", "dcr_share", "copies", "seconds")}
                s["auc_max"] = max(run["auc"] for run in runs)
                s["tstr_min"] = min(run["tstr_trtr"] for run in runs)
                print(f"{args.label}\t{name}\t{strategy}{'' if with_target else ' no target'}\tAUC {s['auc']:.3f}"
                      f" (max {s['auc_max']:.3f})\tTSTR/TRTR {s['tstr_trtr']:.3f} (min {s['tstr_min']:.3f})\tDCR share {s['dcr_share']:.3f} (fresh {fresh:.3f})"
                      f"\tcopies {s['copies']} (held-out {held_out['copies']}/{len(scorer.held_out_joint)})"
                      f"\t{s['seconds']:.2f} s", flush=True)


if __name__ == "__main__":
    main()

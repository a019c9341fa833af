"""Where the time of one `glem.expand` call goes on compare.py's tables, beside
sequential CART synthesis (synthpop-py) fitting and drawing as many rows in the
same run.

For each table (80% of its rows, drawn with a fixed seed, the target a column
of it), every call is timed as the median of a few rounds, each round running
every call once in turn:
    glem.expand(table, n, strategy=S)               S = conditional_trees, copula
    glem.expand(table, n, strategy=S, target=T)
    glem.relations.find_relations(encoded)          what relation search costs of it
    synthpop Synthesiser().fit(table).generate(n)   (categories as pandas categories)
Ratios are glem over CART.

With --large ROWS, the table of bench/large_tables.py (8 numbers of 4 decimals, a
4-label text column, an integer column) of ROWS rows, as an Arrow table, instead:
    GLEM(config(purpose="expand")).fit + expand(ROWS)   the library on the encoded matrix
    glem.expand(table, ROWS)                            the one-call function
    GLEM(config()).fit, then reduce_indices(ratio=0.01, method="kernel_herding",
    variance_weighted=False)                            the selection glem reduce makes
each the median of --rounds rounds.

Run: .venv/bin/python bench/one_call_costs.py [--datasets orange_juice wage ...] [--rounds 3]
     .venv/bin/python bench/one_call_costs.py --large 5000000 [--rounds 3]
(needs the ``bench`` extra). Writes bench/results/one_call_costs.md (with --large,
one_call_large.md) and prints it.
"""

import argparse
import platform
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np

import openmp_waits  # noqa: E402

openmp_waits.wait_briefly()

import compare  # noqa: E402

import glem  # noqa: E402
from glem import frontend  # noqa: E402
from glem.relation_search import find_relations  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results"
N_THREADS = 2
TRAINING_SHARE = 0.8
DATASETS = ("orange_juice", "wage", "gaussian_mixture_1e4", "shuttle", "mlb_teams", "ames")
STRATEGIES = ("conditional_trees", "copula")
TARGET = "target__"


def training_table(name: str):
    """80% of the table's rows in a seeded order, its target a column named TARGET,
    and whether it has missing cells."""
    data = compare.LOADERS[name]()
    table = data.features.copy()
    table[TARGET] = np.asarray(data.target)
    order = np.random.default_rng(0).permutation(len(table))[:int(TRAINING_SHARE * len(table))]
    table = table.iloc[np.sort(order)].reset_index(drop=True)
    return table, bool(table.isna().to_numpy().any())


def calls(table, missing: str) -> dict:
    n = len(table)
    settings = {"n_threads": N_THREADS, "missing": missing}
    encoded = frontend.encode(table, missing=missing)
    timed = {}
    for strategy in STRATEGIES:
        timed[f"{strategy}"] = lambda s=strategy: glem.expand(table, n, strategy=s, **settings)
        timed[f"{strategy}, target="] = lambda s=strategy: glem.expand(table, n, strategy=s, target=TARGET,
                                                                        **settings)
    timed["relation search"] = lambda: find_relations(encoded)

    def cart():
        from synthpop import Synthesiser

        return Synthesiser(random_seed=0).fit(compare.plain_table(table)).generate(n)

    timed["sequential CART"] = cart
    return timed


def measure(name: str, rounds: int) -> dict:
    table, has_missing = training_table(name)
    timed = calls(table, "keep" if has_missing else "error")
    seconds = {label: [] for label in timed}
    for _ in range(rounds):
        for label, call in timed.items():
            start = time.perf_counter()
            call()
            seconds[label].append(time.perf_counter() - start)
    return {"rows": len(table), "columns": table.shape[1],
            "seconds": {label: statistics.median(values) for label, values in seconds.items()}}


def report(results: dict, rounds: int, total: float) -> str:
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    lines = ["# One glem.expand call beside sequential CART synthesis", "",
             f"glem at {commit}; Python {platform.python_version()}, glem n_threads={N_THREADS}; "
             f"`bench/one_call_costs.py`, median of {rounds} rounds (each runs every call once in turn), "
             f"{total:.0f} s in all. The machine is shared: ratios, from the same rounds, not absolute times.", "",
             "| table (training rows x columns) | call | glem s | CART fit + sample s | glem / CART |",
             "|---|---|---|---|---|"]
    for name, result in results.items():
        cart = result["seconds"]["sequential CART"]
        for label, seconds in result["seconds"].items():
            if label == "sequential CART":
                continue
            lines.append(f"| {name} ({result['rows']:,} x {result['columns']}) | {label} | {seconds:.4f} | "
                         f"{cart:.4f} | {seconds / cart:.3f} |")
    return "\n".join(lines) + "\n"


def large_table(rows: int):
    import pyarrow as pa

    from large_tables import BLOCK_ROWS, table_block

    return pa.concat_tables([table_block(index, min(BLOCK_ROWS, rows - start))
                             for index, start in enumerate(range(0, rows, BLOCK_ROWS))])


def measure_large(rows: int, rounds: int) -> dict:
    table = large_table(rows)
    encoded = frontend.encode(table)
    values, kinds = encoded.values, encoded.feature_kinds
    seconds = {name: [] for name in ("library fit (expand)", "library expand", "one-call expand", "library fit",
                                     "kernel_herding 1%")}

    def timed(name, call):
        start = time.perf_counter()
        result = call()
        seconds[name].append(time.perf_counter() - start)
        return result

    for _ in range(rounds):
        model = timed("library fit (expand)", lambda: glem.GLEM(frontend.config(rows, values.shape[1],
                                                                                purpose="expand"))
                      .fit(values, feature_types=kinds))
        timed("library expand", lambda: model.expand(rows))
        timed("one-call expand", lambda: glem.expand(table, rows))
        model = timed("library fit", lambda: glem.GLEM(frontend.config(rows, values.shape[1]))
                      .fit(values, feature_types=kinds))
        timed("kernel_herding 1%", lambda: model.reduce_indices(ratio=0.01, method="kernel_herding",
                                                                 variance_weighted=False))
    return {name: statistics.median(values) for name, values in seconds.items()}


def report_large(rows: int, result: dict, rounds: int, total: float) -> str:
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    library = result["library fit (expand)"] + result["library expand"]
    lines = ["# One-call expand and kernel herding on a large table, beside the library", "",
             f"glem at {commit}; Python {platform.python_version()}, the library's default threads "
             f"({frontend.default_threads()}); `bench/one_call_costs.py --large {rows}`, median of {rounds} rounds, "
             f"{total:.0f} s in all; bench/large_tables.py's table of {rows:,} x 10 as an Arrow table. "
             "The machine is shared: ratios, from the same rounds.", "",
             "| work | seconds | reference | seconds | ratio |", "|---|---|---|---|---|",
             f"| glem.expand(table, {rows:,}) | {result['one-call expand']:.2f} | library fit + expand | "
             f"{library:.2f} | {result['one-call expand'] / library:.2f}x |",
             f"| kernel_herding at 1% (size budgets) | {result['kernel_herding 1%']:.2f} | library fit | "
             f"{result['library fit']:.2f} | {result['kernel_herding 1%'] / result['library fit']:.2f}x |"]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--datasets", nargs="+", default=list(DATASETS))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--large", type=int, help="rows of bench/large_tables.py's table instead")
    parser.add_argument("--output", type=Path)
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    start = time.perf_counter()
    if args.large:
        result = measure_large(args.large, args.rounds)
        text = report_large(args.large, result, args.rounds, time.perf_counter() - start)
        args.output = args.output or RESULTS / "one_call_large.md"
    else:
        results = {name: measure(name, args.rounds) for name in args.datasets}
        text = report(results, args.rounds, time.perf_counter() - start)
        args.output = args.output or RESULTS / "one_call_costs.md"
    args.output.write_text(text)
    print(text)


if __name__ == "__main__":
    sys.exit(main())

"""How long finding a table's exact relations takes on a wide table
(20,000 x 128) and a long one (10^6 x 16) of mixed kinds, and whether two
runs find the same relations.

Run: .venv/bin/python bench/relation_search.py [--repeats 3] [--before FILE]
--before names a copy of an older glem/relation_search.py (its relative imports made
absolute: ``from glem.encoding import ...``) to time beside this one in the
same run, so that a busy machine slows both alike. Prints the best time of
each and their ratio.
"""

import argparse
import importlib.util
import sys
import time

import numpy as np
import pandas as pd

from glem import encoding, relations

SHAPES = ((20_000, 128), (1_000_000, 16))


def table(n_rows: int, n_columns: int, seed: int = 0) -> pd.DataFrame:
    """Normal decimals, whole numbers, labels and gamma amounts in turn, one
    sum, one ordering of a sum of three parts (reaching its bound in a third
    of the rows) and two labels joined."""
    rng = np.random.default_rng(seed)
    columns = {}
    for j in range(n_columns):
        kind = j % 4
        if kind == 0:
            columns[f"c{j}"] = rng.normal(size=n_rows).round(3)
        elif kind == 1:
            columns[f"i{j}"] = rng.integers(0, 1000, n_rows)
        elif kind == 2:
            columns[f"k{j}"] = np.array(list("abcdefgh"))[rng.integers(0, 8, n_rows)]
        else:
            columns[f"g{j}"] = rng.gamma(2, 3, n_rows).round(2)
    columns["i1"] = rng.integers(0, 50, n_rows)
    columns["sum"] = columns["i1"] + columns["i5"]
    columns["part"] = rng.integers(0, 100, n_rows)
    columns["bound"] = columns["i9"] + columns["i13"] + columns["part"] + rng.integers(0, 3, n_rows)
    columns["joined"] = np.strings.add(np.strings.add(columns["k2"], "-"), columns["k6"])
    return pd.DataFrame(columns)


def best_time(find, encoded, repeats: int) -> tuple[float, list[str]]:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        found = [str(relation) for relation in find(encoded)]
        times.append(time.perf_counter() - start)
    assert found == [str(relation) for relation in find(encoded)], "two runs found different relations"
    return min(times), found


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--before", help="an older relations.py to time beside this one")
    args = parser.parse_args()
    finders = {"now": relations.find_relations}
    if args.before:
        spec = importlib.util.spec_from_file_location("relations_before", args.before)
        before = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = before  # a dataclass looks its module up as it is made
        spec.loader.exec_module(before)
        finders = {"before": before.find_relations, **finders}
    for n_rows, n_columns in SHAPES:
        encoded = encoding.encode(table(n_rows, n_columns), missing="keep")
        times = {}
        for name, find in finders.items():
            times[name], found = best_time(find, encoded, args.repeats)
            print(f"{n_rows:,} x {n_columns} {name}: {times[name]:.3f} s, {len(found)} found: {', '.join(found)}")
        if "before" in times:
            print(f"  now / before: {times['now'] / times['before']:.2f}")


if __name__ == "__main__":
    main()

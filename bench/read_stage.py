"""How long does glem's read stage take beside pyarrow's own read of the same
file? The stage is what `glem reduce` and `glem expand` do before the fit:
read the file (types, and the cells kept to write back as read) and encode
it (kinds, codecs, the matrix).

The table is large_tables.py's (8 numbers to 4 decimals, a 4-label text
column, an integer column), as CSV and Parquet. Each figure is the median of
R runs, each in a fresh process, glem's and pyarrow's taking turns, so that a
busy machine slows both alike rather than one of them.

Run: .venv/bin/python bench/read_stage.py [--rows 1e6,5e6] [--runs R] [--out PATH]
Writes bench/results/read_stage.md and prints it.
"""

import argparse
import datetime
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from command_runs import commit_description, command_used, cpu_model, markdown_table, memory_description
from large_tables import write_files

RESULTS = Path(__file__).resolve().parent / "results"

GLEM_SCRIPT = """
import json, sys, time
from pathlib import Path
from glem import frontend
from glem.reading import read_source
start = time.perf_counter()
source = read_source(Path(sys.argv[1]))
read = time.perf_counter() - start
frontend.encode(source.data, missing=frontend.MISSING, random_state=0)
print(json.dumps({"read": read, "stage": time.perf_counter() - start}))
"""

PYARROW_SCRIPT = """
import json, sys, time
import pyarrow.csv as pc, pyarrow.parquet as pq
start = time.perf_counter()
table = pc.read_csv(sys.argv[1]) if sys.argv[1].endswith(".csv") else pq.read_table(sys.argv[1])
print(json.dumps({"stage": time.perf_counter() - start}))
"""


def timed(script: str, path: Path) -> dict:
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def measure(rows: int, runs: int, folder: Path) -> list[tuple]:
    lines = []
    for fmt, path in write_files(folder, rows).items():
        glem, pyarrow = [], []
        for _ in range(runs):
            glem.append(timed(GLEM_SCRIPT, path))
            pyarrow.append(timed(PYARROW_SCRIPT, path))
        stage = statistics.median(run["stage"] for run in glem)
        read = statistics.median(run["read"] for run in glem)
        reference = statistics.median(run["stage"] for run in pyarrow)
        lines.append((f"{rows:,} rows, {fmt}", f"{read:.2f}", f"{stage:.2f}", f"{reference:.2f}",
                      f"{stage / reference:.2f}x"))
        path.unlink()
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="1e6,5e6", help="table sizes, comma-separated (default 1e6,5e6)")
    parser.add_argument("--runs", type=int, default=5, help="runs of each, the median kept (default 5)")
    parser.add_argument("--out", type=Path, default=RESULTS / "read_stage.md")
    args = parser.parse_args()
    start = time.perf_counter()
    with tempfile.TemporaryDirectory() as scratch:
        lines = []
        for rows in (int(float(text)) for text in args.rows.split(",")):
            lines += measure(rows, args.runs, Path(scratch))
    text = "\n".join([
        "# glem's read stage beside pyarrow's read", "",
        f"{datetime.date.today().isoformat()}; machine: {cpu_model()}{memory_description()}; "
        f"glem commit {commit_description()}; command: `{command_used('read_stage.py')}`; "
        f"{(time.perf_counter() - start) / 60:.1f} min in all.", "",
        f"Medians of {args.runs} runs, each in a fresh process, glem's and pyarrow's taking turns. "
        "glem's stage is the file read (read_source: types and the cells kept to write back) and its encoding; "
        "the ratio is the stage over pyarrow's read.", "",
        *markdown_table(("table", "glem read s", "glem read + encode s", "pyarrow read s", "ratio"), lines), ""])
    args.out.write_text(text)
    print(text)


if __name__ == "__main__":
    main()

"""Large tables on one machine: each stage of `glem reduce` and `glem expand`
timed beside pyarrow's own read and write and the library's own calls on the
same matrix, with each command's peak memory against the typed table.

The table is 8 numbers recorded to 4 decimals, a 4-label text column and an
integer column (about 80 bytes a row once typed), written block by block as a
CSV and as a Parquet file, so the script never holds more than a block of it.
For every size and file:

    glem reduce FILE -o R.csv --ratio 0.01 --seed 0
    glem expand FILE -o S.csv --n N --seed 0        (N from --expand-rows, default the table's rows)
    glem expand FILE -o S.csv --n N/5 --seed 0      (its peak only: drawn and written in blocks, the
                                                     peak should not follow --n)

run in a process of their own under GNU time; the stage times come from the
command's own stage lines (expand's says how long its rows took to make and
to write). The references run in processes of their own too: pyarrow reading
the file (its peak is the typed table's cost in memory), pyarrow writing N
rows as CSV, and the library's `GLEM().fit` + `reduce_indices` (kernel_herding
and centroid_fps) + `expand` on the encoded matrix.

Run: .venv/bin/python bench/large_tables.py [--rows 1e6,5e6,5e7] [--expand-rows 1e6,5e6,1e6]
[--tables DIR] [--out PATH]. --rows 5e7 wants a 24 GB machine mostly to itself; its
3.4 GB CSV takes minutes to write, so --tables keeps the tables in DIR and reuses
them on the next run (the same seed, the same rows). Writes
bench/results/large_tables.md and prints it.
"""

import argparse
import datetime
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.csv as pc
import pyarrow.parquet as pq
from command_runs import (TIME, CommandRun, commit_description, command_used, cpu_model, markdown_table,
                          memory_description, run_glem)

RESULTS = Path(__file__).resolve().parent / "results"
BLOCK_ROWS = 500_000
LABELS = np.array(["alpha", "beta", "gamma", "delta"])
REDUCE_RATIO = 0.01
TIMEOUT_SECONDS = 3_600.0
STAGE_LINE = re.compile(r"^(read|fit|reduce|expand|write)\s+([\d.,]+) s\b", re.MULTILINE)
# GNU time's words for a process the kernel killed, as its out-of-memory killer does.
KILLED = "Command terminated by signal 9"
# expand draws and writes its rows in blocks, in one stage that says how long each took.
MADE_AND_WRITTEN = re.compile(r"\(made in ([\d.,]+) s, written in ([\d.,]+) s\)")


def table_block(index: int, rows: int) -> pa.Table:
    """Block ``index`` of the table: the same rows whatever the block size around it."""
    rng = np.random.default_rng([0, index])
    columns = {f"x{j}": np.round(rng.normal(size=rows) * (j + 1) + j, 4) for j in range(8)}
    columns["label"] = LABELS[rng.integers(0, len(LABELS), rows)]
    columns["count"] = rng.integers(0, 1_000, rows)
    return pa.table(columns)


def write_files(folder: Path, rows: int) -> dict[str, Path]:
    """The table of ``rows`` rows as CSV and Parquet in ``folder``, written
    unless both files are there from an earlier run."""
    paths = {"CSV": folder / f"table_{rows}.csv", "Parquet": folder / f"table_{rows}.parquet"}
    if all(path.exists() for path in paths.values()):
        return paths
    schema = table_block(0, 1).schema
    with pc.CSVWriter(paths["CSV"], schema) as csv, pq.ParquetWriter(paths["Parquet"], schema) as parquet:
        for index, start in enumerate(range(0, rows, BLOCK_ROWS)):
            block = table_block(index, min(BLOCK_ROWS, rows - start))
            csv.write_table(block)
            parquet.write_table(block)
    return paths


# Each reference runs as a script of its own under GNU time and prints its
# figures as one JSON line.
READ_SCRIPT = """
import json, sys, time
import pyarrow.csv as pc, pyarrow.parquet as pq
start = time.perf_counter()
table = pc.read_csv(sys.argv[1]) if sys.argv[1].endswith(".csv") else pq.read_table(sys.argv[1])
print(json.dumps({"read": time.perf_counter() - start, "typed_bytes": table.nbytes}))
"""

WRITE_SCRIPT = """
import json, sys, time
import numpy as np, pyarrow as pa, pyarrow.csv as pc, pyarrow.parquet as pq
table = pq.read_table(sys.argv[1])
n = int(sys.argv[3])
table = table.take(np.arange(n) % table.num_rows) if n != table.num_rows else table
start = time.perf_counter()
pc.write_csv(table, sys.argv[2])
print(json.dumps({"write": time.perf_counter() - start}))
"""

# The encoded matrix alone is kept (read-only and column-major, so the
# model reads it in place), and one model at a time: at 5*10^7 rows the
# table, a copy of the matrix and two models would not fit in 24 GB.
LIBRARY_SCRIPT = """
import json, sys, time
import numpy as np, pyarrow.parquet as pq
import glem
from glem import frontend
encoded = frontend.encode(pq.read_table(sys.argv[1]))
values, kinds = encoded.values, encoded.feature_kinds
values.flags.writeable = False
del encoded
n_rows, n_columns = values.shape
times = {}
start = time.perf_counter()
model = glem.GLEM(frontend.config(n_rows, n_columns)).fit(values, feature_types=kinds)
times["fit"] = time.perf_counter() - start
for method in ("kernel_herding", "centroid_fps"):
    start = time.perf_counter()
    model.reduce_indices(ratio=float(sys.argv[2]), method=method)
    times[method] = time.perf_counter() - start
del model
start = time.perf_counter()
model = glem.GLEM(frontend.config(n_rows, n_columns, purpose="expand")).fit(values, feature_types=kinds)
times["fit expand"] = time.perf_counter() - start
start = time.perf_counter()
model.expand(int(sys.argv[3]))
times["expand"] = time.perf_counter() - start
print(json.dumps(times))
"""


@dataclass
class Measured:
    run: CommandRun
    figures: dict = field(default_factory=dict)


def run_script(script: str, arguments: list[str], folder: Path) -> Measured:
    """One reference script in a process of its own under `time -v`."""
    report = folder / "time.txt"
    command = [TIME, "-v", "--output", str(report), sys.executable, "-c", textwrap.dedent(script), *arguments]
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT_SECONDS)
    run = CommandRun(seconds=time.perf_counter() - start)
    peak = re.search(r"Maximum resident set size[^:]*:\s*(\d+)", report.read_text() if report.exists() else "")
    run.peak_mb = int(peak.group(1)) / 1024 if peak else None
    if done.returncode != 0:
        run.error = (done.stderr.strip().splitlines() or [f"exit status {done.returncode}"])[-1]
        return Measured(run)
    return Measured(run, json.loads(done.stdout.strip().splitlines()[-1]))


def run_command(arguments: list[str], folder: Path) -> Measured:
    """A glem command, with the times of its stages from its own stage lines."""
    run = run_glem(arguments, TIMEOUT_SECONDS, folder)
    stderr = (folder / "stderr.txt").read_text()
    report = folder / "time.txt"
    if run.error and not run.timed_out and report.exists() and KILLED in report.read_text():
        # The system's out-of-memory killer, not glem: the stage lines stop mid-way.
        run.error = "stopped by the system (signal 9, out of memory) in the stage after the last one timed"
    stages = {stage: float(seconds.replace(",", "")) for stage, seconds in STAGE_LINE.findall(stderr)}
    made = MADE_AND_WRITTEN.search(stderr)
    if made and "expand" in stages:
        stages["expand"], stages["write"] = (float(text.replace(",", "")) for text in made.groups())
    return Measured(run, stages)


def number(value, digits=2) -> str:
    return "-" if value is None else f"{value:,.{digits}f}"


def ratio(value, reference) -> str:
    return "-" if value is None or not reference else f"{value / reference:.2f}x"


def measure(rows: int, expand_rows: int, tables: Path, folder: Path) -> list[tuple]:
    """The report's lines for one table size: stage, glem, reference, ratio."""
    paths = write_files(tables, rows)
    lines = []
    library = run_script(LIBRARY_SCRIPT, [str(paths["Parquet"]), str(REDUCE_RATIO), str(expand_rows)], folder)
    writing = run_script(WRITE_SCRIPT, [str(paths["Parquet"]), str(folder / "written.csv"), str(expand_rows)], folder)
    for fmt, path in paths.items():
        read = run_script(READ_SCRIPT, [str(path)], folder)
        typed_mb = read.figures.get("typed_bytes", 0) / 2**20 or None
        reduce = run_command(["reduce", str(path), "-o", str(folder / "reduced.csv"), "--ratio", str(REDUCE_RATIO),
                              "--seed", "0"], folder)
        expand = run_command(["expand", str(path), "-o", str(folder / "expanded.csv"), "--n", str(expand_rows),
                              "--seed", "0"], folder)
        fewer = run_command(["expand", str(path), "-o", str(folder / "expanded.csv"), "--n",
                             str(expand_rows // 5), "--seed", "0"], folder)
        size = f"{rows:,} rows, {fmt}"
        lines += [
            (size, "read (reduce)", number(reduce.figures.get("read")), "pyarrow read", number(read.figures.get("read")),
             ratio(reduce.figures.get("read"), read.figures.get("read"))),
            (size, "fit (reduce)", number(reduce.figures.get("fit")), "library fit", number(library.figures.get("fit")),
             ratio(reduce.figures.get("fit"), library.figures.get("fit"))),
            (size, "reduce, kernel_herding", number(reduce.figures.get("reduce")), "library fit",
             number(library.figures.get("fit")), ratio(reduce.figures.get("reduce"), library.figures.get("fit"))),
            (size, "", "", "library kernel_herding", number(library.figures.get("kernel_herding")), ""),
            (size, "", "", "library centroid_fps", number(library.figures.get("centroid_fps")), ""),
            (size, f"fit + expand {expand_rows:,}", number(_sum(expand.figures, "fit", "expand")),
             "library fit + expand", number(_sum(library.figures, "fit expand", "expand")),
             ratio(_sum(expand.figures, "fit", "expand"), _sum(library.figures, "fit expand", "expand"))),
            (size, f"write {expand_rows:,} rows", number(expand.figures.get("write")), "pyarrow write_csv",
             number(writing.figures.get("write")), ratio(expand.figures.get("write"), writing.figures.get("write"))),
            (size, "whole reduce", number(reduce.run.seconds), "", "", reduce.run.error or ""),
            (size, "whole expand", number(expand.run.seconds), "", "", expand.run.error or ""),
            (size, "peak MB, reduce", number(reduce.run.peak_mb, 0), "typed table MB", number(typed_mb, 0),
             ratio(reduce.run.peak_mb, typed_mb)),
            (size, "peak MB, expand", number(expand.run.peak_mb, 0), "pyarrow read peak MB",
             number(read.run.peak_mb, 0), ratio(expand.run.peak_mb, typed_mb)),
            (size, f"peak MB, expand --n {expand_rows // 5:,}", number(fewer.run.peak_mb, 0), "typed table MB",
             number(typed_mb, 0), ratio(fewer.run.peak_mb, typed_mb)),
            (size, "peak MB, library fit, reduce, fit, expand", number(library.run.peak_mb, 0), "typed table MB",
             number(typed_mb, 0), ratio(library.run.peak_mb, typed_mb)),
        ]
    return lines


def _sum(figures: dict, *names) -> float | None:
    return sum(figures[name] for name in names) if all(name in figures for name in names) else None


def report(lines: list[tuple], total_seconds: float) -> str:
    return "\n".join([
        "# Large tables: glem's stages beside pyarrow and the library", "",
        f"{datetime.date.today().isoformat()}; machine: {cpu_model()}{memory_description()}; "
        f"glem commit {commit_description()}; command: `{command_used('large_tables.py')}`; "
        f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}; {total_seconds / 60:.1f} min in all.", "",
        "Ratios are glem's figure over the reference's, from processes run one after another in this run; "
        "peaks are over the typed table (pyarrow's `nbytes` of the whole table).", "",
        *markdown_table(("table", "glem stage", "glem s", "reference", "reference s", "ratio"), lines), ""])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="1e6,5e6", help="table sizes, comma-separated (default 1e6,5e6)")
    parser.add_argument("--expand-rows", help="synthetic rows to draw for each size, comma-separated (default: "
                        "each table's rows)")
    parser.add_argument("--tables", type=Path, help="where the tables are kept and found again (default: a "
                        "temporary folder, emptied after each size)")
    parser.add_argument("--out", type=Path, default=RESULTS / "large_tables.md")
    args = parser.parse_args()
    sizes = [int(float(text)) for text in args.rows.split(",")]
    drawn = [int(float(text)) for text in args.expand_rows.split(",")] if args.expand_rows else sizes
    if len(drawn) != len(sizes):
        parser.error("--expand-rows needs one count for each of --rows")
    start = time.perf_counter()
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        lines = []
        for rows, expand_rows in zip(sizes, drawn):
            lines += measure(rows, expand_rows, args.tables or folder, folder)
            for path in [] if args.tables else folder.glob("table_*"):
                path.unlink()
    text = report(lines, time.perf_counter() - start)
    args.out.write_text(text)
    print(text)


if __name__ == "__main__":
    main()

"""Does a CSV file cost much more than the same numbers in .npy?

Writes an n x d table of numbers (five decimals, as measurements usually come)
both as CSV and as .npy, then runs the same command on each, each in its own
process:

    glem reduce big.csv -o out.csv --ratio 0.01
    glem reduce big.npy -o out.npy --ratio 0.01

and reports wall time, the read and write stages (from the command's stage
lines) and peak resident memory, as ratios of the CSV run to the .npy run.

Run: .venv/bin/python bench/bench_tables.py [--rows N] [--columns D] [--runs R] [--output FILE]
(needs the tables extra). The figures are the best of R runs of each.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.csv as pc


@dataclass
class Run:
    seconds: float
    stages: dict[str, float]
    peak_rss_mb: float


def make_files(folder: Path, n_rows: int, n_columns: int) -> tuple[Path, Path]:
    rng = np.random.default_rng(0)
    centres = rng.standard_normal((8, n_columns)) * 3.0
    values = np.round(centres[rng.integers(0, 8, n_rows)] + rng.standard_normal((n_rows, n_columns)), 5)
    csv_path, npy_path = folder / "big.csv", folder / "big.npy"
    table = pa.table([values[:, j] for j in range(n_columns)], names=[f"x{j}" for j in range(n_columns)])
    pc.write_csv(table, csv_path)
    np.save(npy_path, values)
    return csv_path, npy_path


def run_command(source: Path, output: Path, ratio: float) -> Run:
    """One run of ``glem reduce`` in a process of its own: its wall time, stage
    times and peak resident memory."""
    command = [sys.executable, "-m", "glem", "reduce", str(source), "-o", str(output), "--ratio", str(ratio)]
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    stderr = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{stderr}")
    stages = {match[1]: float(match[2]) for match in re.finditer(r"^(\w+)\s+([\d.]+) s ", stderr, re.MULTILINE)}
    return Run(seconds, stages, usage.ru_maxrss / 1024)


def best_of(runs: int, source: Path, output: Path, ratio: float) -> Run:
    measured = [run_command(source, output, ratio) for _ in range(runs)]
    return Run(min(r.seconds for r in measured),
               {name: min(r.stages[name] for r in measured) for name in measured[0].stages},
               min(r.peak_rss_mb for r in measured))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--columns", type=int, default=10)
    parser.add_argument("--ratio", type=float, default=0.01)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--output", type=Path, help="also write the table, as Markdown, to this file")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        csv_path, npy_path = make_files(Path(folder), args.rows, args.columns)
        csv_mb, npy_mb = csv_path.stat().st_size / 1e6, npy_path.stat().st_size / 1e6
        print(f"{args.rows:,} rows x {args.columns} columns: CSV {csv_mb:.1f} MB, "
              f".npy {npy_mb:.1f} MB; best of {args.runs} runs, {os.cpu_count()} cores")
        csv_run = best_of(args.runs, csv_path, Path(folder) / "out.csv", args.ratio)
        npy_run = best_of(args.runs, npy_path, Path(folder) / "out.npy", args.ratio)
    csv_io = csv_run.stages["read"] + csv_run.stages["write"]
    npy_io = npy_run.stages["read"] + npy_run.stages["write"]
    lines = ["| | CSV | .npy | CSV/.npy |", "|---|---|---|---|"]
    for label, a, b in (("whole command (s)", csv_run.seconds, npy_run.seconds),
                        ("read + write (s)", csv_io, npy_io),
                        ("fit (s)", csv_run.stages["fit"], npy_run.stages["fit"]),
                        ("peak RSS (MB)", csv_run.peak_rss_mb, npy_run.peak_rss_mb)):
        lines.append(f"| {label} | {a:.2f} | {b:.2f} | {a / b:.2f} |")
    print("\n".join(lines))
    if args.output:
        load = os.getloadavg()[0]
        args.output.write_text(
            f"# A CSV file against the same numbers in .npy\n\nWritten by `bench/bench_tables.py`: "
            f"`glem reduce FILE -o OUT --ratio {args.ratio}` on {args.rows:,} rows x {args.columns} columns "
            f"(CSV {csv_mb:.1f} MB, .npy {npy_mb:.1f} MB), each run in a process of its own, best of "
            f"{args.runs}; {os.cpu_count()} cores, load average {load:.1f} at the end.\n\n" + "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

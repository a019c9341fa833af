"""Peak memory and time of `glem reduce` on one large table written three ways:
a plain CSV, the same CSV gzipped, and a .npy array of the same values.

The table is 16 float columns (a mixture of correlated Gaussian clusters,
rounded to 6 decimals), about 1 GB as CSV at the default 7,000,000 rows. It is
generated and written block by block, so this script never holds more than
about 100 MB of it; the gzipped copy is compressed as the blocks are written and
the .npy copy is filled through a memory map. The CSV writes each value in its
shortest exact form, so all three files hold the same doubles and the three
runs should choose the same rows.

Each file then goes through

    glem reduce FILE -o out.npy --indices --ratio 0.001 -q --seed 0

in a process of its own under GNU time (`/usr/bin/time -v`), which gives the
command's peak resident memory. Not getrusage(RUSAGE_CHILDREN) here: Linux folds
the parent's own high-water mark into its children's, and the parent has just
written the table.

Run: .venv/bin/python bench/csv_memory.py [--quick | --rows N] [--out PATH] [--timeout S] [--dir DIR]
Writes bench/results/csv_memory.md (csv_memory_quick.md with --quick) and prints
it. The files go in a temporary folder (under --dir, default the system's), deleted at the end.
"""

import argparse
import datetime
import gzip
import io
import os
import platform
import shutil
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.csv as pc
from command_runs import (CommandRun, commit_description, command_used, cpu_model, markdown_table, memory_description,
                          run_glem, TIME)

RESULTS = Path(__file__).resolve().parent / "results"
COLUMNS = 16
ROWS = 7_000_000  # about 1 GB of CSV at ~9.5 bytes a cell
QUICK_ROWS = 700_000  # about 100 MB
# 250,000 x 16 doubles is 32 MB; with its CSV text (~38 MB) and Arrow's copy
# the generator stays near 100 MB.
BLOCK_ROWS = 250_000
CLUSTERS = 8
SEED = 0
RATIO = 0.001
COMMAND_TIMEOUT_SECONDS = 900.0
# gzip's own default: what a user's `gzip big.csv` would produce.
GZIP_LEVEL = 6
FORMATS = (("CSV", "table.csv"), ("CSV gzipped", "table.csv.gz"), (".npy", "table.npy"))


# --- The table ----------------------------------------------------------------------------


@dataclass
class Mixture:
    centres: np.ndarray  # clusters x columns
    mixing: np.ndarray  # columns x columns, correlates the columns within a cluster

    @classmethod
    def make(cls, seed: int) -> "Mixture":
        rng = np.random.default_rng(seed)
        return cls(rng.uniform(-3, 3, (CLUSTERS, COLUMNS)), rng.normal(0, 0.5, (COLUMNS, COLUMNS)))

    def block(self, index: int, rows: int) -> np.ndarray:
        # A generator per block, so a block's values do not depend on the blocks before it.
        rng = np.random.default_rng([SEED, index])
        values = rng.standard_normal((rows, COLUMNS)) @ self.mixing
        values += self.centres[rng.integers(0, CLUSTERS, rows)]
        return np.round(values, 6, out=values)


def write_table(folder: Path, rows: int) -> dict[str, Path]:
    paths = {label: folder / name for label, name in FORMATS}
    mixture = Mixture.make(SEED)
    names = [f"x{j}" for j in range(COLUMNS)]  # the names glem gives a .npy file's columns
    array = np.lib.format.open_memmap(paths[".npy"], mode="w+", dtype=np.float64, shape=(rows, COLUMNS))
    with open(paths["CSV"], "wb") as plain, gzip.open(paths["CSV gzipped"], "wb", GZIP_LEVEL) as packed:
        for index, start in enumerate(range(0, rows, BLOCK_ROWS)):
            values = mixture.block(index, min(BLOCK_ROWS, rows - start))
            array[start:start + len(values)] = values
            text = io.BytesIO()
            block = pa.table([pa.array(values[:, j]) for j in range(COLUMNS)], names=names)
            pc.write_csv(block, text, pc.WriteOptions(include_header=index == 0, quoting_style="none"))
            plain.write(text.getbuffer())
            packed.write(text.getbuffer())
    array.flush()
    del array
    return paths


# --- Running glem -------------------------------------------------------------------------


def reduce(source: Path, timeout: float, folder: Path) -> tuple[CommandRun, np.ndarray | None]:
    """The run, and the row numbers it chose, ascending."""
    output = folder / "out.npy"
    output.unlink(missing_ok=True)
    run = run_glem(["reduce", str(source), "-o", str(output), "--indices", "--ratio", str(RATIO), "-q",
                    "--seed", str(SEED)], timeout, folder)
    chosen = np.sort(np.load(output).ravel()) if run.ok and output.exists() else None
    return run, chosen


# --- Report -------------------------------------------------------------------------------


def machine_description() -> str:
    return f"{os.cpu_count()} logical cores, {cpu_model()}{memory_description()}, Python {platform.python_version()}"


def number(value, digits=1) -> str:
    return "—" if value is None else f"{value:,.{digits}f}"


def report(rows: int, sizes: dict[str, int], runs: dict[str, CommandRun], chosen: dict[str, np.ndarray | None],
           start_up: CommandRun, generation_seconds: float, timeout: float) -> str:
    parsed_mb = rows * COLUMNS * 8 / 2**20
    base = runs.get(".npy")
    base_peak = base.peak_mb if base is not None else None
    reference = chosen.get(".npy")
    lines = []
    for label, _ in FORMATS:
        run = runs.get(label)
        if run is None:
            continue
        ratio = run.peak_mb / base_peak if run.peak_mb and base_peak else None
        rows_chosen = chosen.get(label)
        same = ("—" if rows_chosen is None or reference is None
                else "yes" if np.array_equal(rows_chosen, reference) else "no")
        lines.append((label, number(sizes[label] / 2**20), number(run.seconds), number(run.cpu_seconds),
                      number(run.peak_mb, 0), number(ratio, 2), number(run.peak_mb / parsed_mb, 2)
                      if run.peak_mb else "—", same, "ok" if run.error is None else run.error))
    text = [
        "# glem reduce: peak memory on a large CSV, gzipped CSV and .npy",
        "",
        f"{datetime.date.today().isoformat()}; machine: {machine_description()}; "
        f"glem commit {commit_description()}; command: `{command_used("csv_memory.py")}`.",
        "",
        f"Table: {rows:,} rows x {COLUMNS} float columns (Gaussian cluster mixture, 6 decimals). "
        f"Parsed size (rows x columns x 8 bytes): {parsed_mb:,.0f} MB. "
        f"Each run: `glem reduce FILE -o out.npy --indices --ratio {RATIO} -q --seed {SEED}` in its own process "
        f"under `/usr/bin/time -v` (timeout {timeout:.0f} s); MB are MiB; generating the three files took "
        f"{generation_seconds:.0f} s.",
        "",
        *markdown_table(("format", "file MB", "wall s", "CPU s", "peak MB", "peak / .npy peak",
                         "peak / parsed size", "same rows as .npy", "status"), lines),
        "",
        f"Start-up alone (`python -m glem --help`): peak {number(start_up.peak_mb, 0)} MB, "
        f"{number(start_up.seconds, 2)} s.",
        "",
    ]
    return "\n".join(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    size = parser.add_mutually_exclusive_group()
    size.add_argument("--rows", type=int, default=None, metavar="N", help=f"rows of the table (default {ROWS:,})")
    size.add_argument("--quick", action="store_true", help=f"{QUICK_ROWS:,} rows, about 100 MB of CSV")
    parser.add_argument("--out", type=Path, help="the markdown file to write (default: bench/results/"
                                                  "csv_memory.md, csv_memory_quick.md with --quick)")
    parser.add_argument("--timeout", type=float, default=COMMAND_TIMEOUT_SECONDS, metavar="S",
                        help=f"stop any one glem command after S seconds (default {COMMAND_TIMEOUT_SECONDS:.0f})")
    parser.add_argument("--dir", type=Path, default=None, help="where to make the temporary folder for the files")
    args = parser.parse_args()
    if TIME is None:
        raise SystemExit("needs GNU time (/usr/bin/time) to measure each command's peak memory")
    rows = QUICK_ROWS if args.quick else args.rows or ROWS
    out = args.out or RESULTS / ("csv_memory_quick.md" if args.quick else "csv_memory.md")
    out.parent.mkdir(parents=True, exist_ok=True)
    # The CSV, its gzipped copy and the .npy: about 1 + 0.45 + 0.85 GB at the default size.
    needed = rows * COLUMNS * 20
    free = shutil.disk_usage(args.dir or tempfile.gettempdir()).free
    if free < 2 * needed:
        raise SystemExit(f"needs about {needed / 2**30:.1f} GiB free for the files, has {free / 2**30:.1f}")
    with tempfile.TemporaryDirectory(prefix="glem-csv-memory-", dir=args.dir) as name:
        folder = Path(name)
        start = time.perf_counter()
        print(f"writing {rows:,} x {COLUMNS} to {folder}", flush=True)
        paths = write_table(folder, rows)
        generation_seconds = time.perf_counter() - start
        sizes = {label: path.stat().st_size for label, path in paths.items()}
        print(", ".join(f"{label} {size / 2**20:,.0f} MB" for label, size in sizes.items())
              + f" in {generation_seconds:.0f} s", flush=True)
        start_up = run_glem(["--help"], args.timeout, folder)
        runs: dict[str, CommandRun] = {}
        chosen: dict[str, np.ndarray | None] = {}
        # The .npy first: the others are compared with it.
        for label in (".npy", "CSV", "CSV gzipped"):
            run, chosen[label] = reduce(paths[label], args.timeout, folder)
            runs[label] = run
            print(f"{label}: {number(run.seconds)} s, peak {number(run.peak_mb, 0)} MB"
                  + (f" ({run.error})" if run.error else ""), flush=True)
            # After every run, so a run stopped early still leaves what it measured.
            out.write_text(report(rows, sizes, runs, chosen, start_up, generation_seconds, args.timeout))
    text = report(rows, sizes, runs, chosen, start_up, generation_seconds, args.timeout)
    out.write_text(text)
    print(text)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()

"""How does glem.dask reduce and expand a Parquet data set larger than one
worker's memory, and how does that compare with the one-call functions on a
tenth of it in one process?

Run: .venv/bin/python bench/dask_parquet.py [--directory DIR] [--rows N]
     (needs glem[dask], pyarrow and psutil)

1. Writes N x 16 float64 rows (default 10^8, about 12.8 GB) as Parquet files of
   --rows-per-file rows in row groups of 250,000, file by file, each from a
   NumPy generator of its own seed, never holding more than one file in memory.
   The rows follow bench/bench_dask.py's mixture: eight clusters of unequal
   weight and spread. A directory that already holds a complete data set of
   that shape is read as it is.
2. On a LocalCluster of two single-threaded workers limited to 4 GB each, reads
   the directory with dask.dataframe.read_parquet and runs
   glem.dask.reduce(frame, ratio=0.001) and glem.dask.expand(frame, 1,000,000),
   each computed to pandas: wall time and every worker's peak resident memory.
3. Runs glem.reduce and glem.expand with the same sizes on the first
   --single-rows rows (default 10^7) as one NumPy array in this process.

Quality is the MMD of 5,000 rows of each result against a common reference of
10,000 rows drawn uniformly from the whole data set, beside the MMD of a uniform
random sample of the same size as the result, all standardised by the reference.
Writes --output (default bench/results/dask_parquet.md) and prints it.
"""

import argparse
import json
import os
import platform
import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import openmp_waits  # noqa: E402
from command_runs import commit_description, command_used, cpu_model, markdown_table, memory_description  # noqa: E402

N_COLUMNS = 16
ROW_GROUP_ROWS = 250_000
REFERENCE_ROWS = 10_000
# The kernel discrepancy is quadratic in the rows: equal-sized subsamples of both sides.
MMD_ROWS = 5_000
MMD_DRAWS = 5
REDUCE_RATIO = 0.001
EXPAND_ROWS = 1_000_000
WORKER_MEMORY = "4GB"
POLL_SECONDS = 0.5
COMPLETE_MARKER = "_complete.json"  # pyarrow and Dask skip names starting with "_"

# bench/bench_dask.py's mixture, drawn with NumPy a file at a time instead of with Dask.
MIXTURE_SEED = 0
MIXTURE_WEIGHTS = np.array([0.3, 0.2, 0.15, 0.12, 0.1, 0.07, 0.04, 0.02])


def mixture_block(n_rows, file_number, seed=MIXTURE_SEED):
    """``n_rows`` rows of the mixture, drawn by a generator seeded by the file's number."""
    centres = np.random.default_rng(seed).normal(scale=4.0, size=(8, N_COLUMNS))
    rng = np.random.default_rng([seed, file_number])
    labels = (rng.random(n_rows)[:, None] > np.cumsum(MIXTURE_WEIGHTS)[:-1]).sum(axis=1)
    noise = rng.standard_normal((n_rows, N_COLUMNS))
    return centres[labels] + noise * (0.4 + 0.25 * labels)[:, None]


COLUMNS = [f"x{j}" for j in range(N_COLUMNS)]


def file_path(directory, file_number):
    return directory / f"part-{file_number:05d}.parquet"


def layout(n_rows, rows_per_file):
    """Rows of every file."""
    full, rest = divmod(n_rows, rows_per_file)
    return [rows_per_file] * full + ([rest] if rest else [])


def is_complete(directory, sizes):
    marker = directory / COMPLETE_MARKER
    return marker.exists() and json.loads(marker.read_text()) == {"file_rows": sizes, "columns": COLUMNS}


def write_data_set(directory, sizes):
    """The data set as Parquet files, one generated block at a time; a file is
    renamed into place once whole, and the marker written after the last."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    directory.mkdir(parents=True, exist_ok=True)
    for file_number, size in enumerate(sizes):
        path = file_path(directory, file_number)
        if path.exists() and pq.ParquetFile(path).metadata.num_rows == size:
            continue
        block = mixture_block(size, file_number)
        table = pa.table({name: block[:, j] for j, name in enumerate(COLUMNS)})
        partial = path.with_name("_" + path.name)
        pq.write_table(table, partial, row_group_size=ROW_GROUP_ROWS)
        partial.rename(path)
        print(f"wrote {path.name} ({file_number + 1}/{len(sizes)})", file=sys.stderr, flush=True)
    (directory / COMPLETE_MARKER).write_text(json.dumps({"file_rows": sizes, "columns": COLUMNS}))


def rows_at(directory, sizes, *row_number_sets):
    """The rows at each set of global row numbers (ascending), every file read once."""
    import pyarrow.parquet as pq

    starts = np.concatenate(([0], np.cumsum(sizes)))
    parts = [[] for _ in row_number_sets]
    wanted = np.unique(np.concatenate([np.searchsorted(starts, numbers, side="right") - 1
                                       for numbers in row_number_sets]))
    for file_number in wanted:
        table = pq.read_table(file_path(directory, file_number), columns=COLUMNS)
        block = np.column_stack([table.column(name).to_numpy() for name in COLUMNS])
        for numbers, found in zip(row_number_sets, parts):
            inside = numbers[(numbers >= starts[file_number]) & (numbers < starts[file_number + 1])]
            found.append(block[inside - starts[file_number]])
    return [np.concatenate(found) for found in parts]


def uniform_rows(count, n_rows, seed):
    return np.sort(np.random.default_rng(seed).choice(n_rows, count, replace=False))


# --- Memory -------------------------------------------------------------------


def resident_bytes():
    import psutil

    return psutil.Process().memory_info().rss


def reset_peak():
    """Starts this process's peak resident memory (VmHWM) afresh from now."""
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def peak_resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


class WorkerMemory:
    """The largest resident memory of every worker, polled every POLL_SECONDS
    while the block runs, beside the kernel's own peak (VmHWM) reset at its start."""

    def __init__(self, client):
        self.client = client
        self.polled = {}

    def __enter__(self):
        self.client.run(reset_peak)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()
        return self

    def _poll(self):
        while not self.stop.wait(POLL_SECONDS):
            for worker, rss in self.client.run(resident_bytes).items():
                self.polled[worker] = max(self.polled.get(worker, 0), rss)

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.peaks = self.client.run(peak_resident_bytes)

    def summary(self):
        return ", ".join(f"{gib(self.peaks[worker])} ({gib(self.polled.get(worker, 0))} polled)"
                         for worker in sorted(self.peaks))


def gib(n_bytes):
    return f"{n_bytes / 2**30:.2f} GiB"


def timed(compute):
    start = time.perf_counter()
    result = compute()
    return time.perf_counter() - start, result


# --- Quality -----------------------------------------------------------------


class Quality:
    """MMD against the common reference, in units standardised by it."""

    def __init__(self, reference):
        from glem.quality import median_heuristic_bandwidth, standardise

        self.reference = reference
        self.standard_reference = standardise(reference, reference)
        self.bandwidth = median_heuristic_bandwidth(self.standard_reference)

    def mmd(self, rows):
        """The mean over MMD_DRAWS subsamples of ``rows``: one subsample's
        figure moves by about as much as the gap between a good subset and a
        uniform sample."""
        from glem.quality import mmd, standardise

        rng = np.random.default_rng(1)
        return float(np.mean([
            mmd(self.standard_reference[:MMD_ROWS],
                standardise(rows[rng.choice(len(rows), min(MMD_ROWS, len(rows)), replace=False)], self.reference),
                self.bandwidth)
            for _ in range(MMD_DRAWS)]))


# --- The runs -----------------------------------------------------------------


def start_cluster():
    from distributed import Client, LocalCluster

    cluster = LocalCluster(
        n_workers=2, threads_per_worker=1, memory_limit=WORKER_MEMORY, processes=True, host="127.0.0.1",
        dashboard_address=None,
        # Without a dashboard the scheduler still serves health checks, by
        # default on port 8787; a free port keeps two clusters apart.
        scheduler_kwargs={"dashboard_address": ":0"},
    )
    return cluster, Client(cluster)


def as_array(frame):
    return frame[COLUMNS].to_numpy(np.float64)


def distributed_runs(directory, results, write):
    import dask.dataframe as dd

    from glem import dask as glem_dask
    from glem.frontend import infer_kinds

    cluster, client = start_cluster()
    try:
        frame = dd.read_parquet(str(directory))
        first = frame.partitions[0].compute()
        results["partitions"] = frame.npartitions
        results["kinds"] = sorted(set(infer_kinds(first)))
        del first
        with WorkerMemory(client) as memory:
            seconds, kept = timed(lambda: glem_dask.reduce(frame, ratio=REDUCE_RATIO, random_state=0)[0].compute())
        results["reduce"] = {"seconds": seconds, "rows": as_array(kept), "memory": memory.summary()}
        write()
        with WorkerMemory(client) as memory:
            seconds, synthetic = timed(lambda: glem_dask.expand(frame, EXPAND_ROWS, random_state=0).compute())
        results["expand"] = {"seconds": seconds, "rows": as_array(synthetic), "memory": memory.summary()}
        write()
    finally:
        client.close()
        cluster.close()


def single_process_runs(directory, sizes, n_rows, results, write):
    import glem

    files = np.searchsorted(np.cumsum(sizes), n_rows) + 1
    X, = rows_at(directory, sizes[:files], np.arange(n_rows))
    results["input"] = X.nbytes
    results["uniform"] = {"reduce": X[uniform_rows(round(n_rows * REDUCE_RATIO), n_rows, 4)],
                          "expand": X[uniform_rows(min(EXPAND_ROWS, n_rows), n_rows, 5)]}
    for name, call in [("reduce", lambda: glem.reduce(X, ratio=REDUCE_RATIO, random_state=0)),
                       ("expand", lambda: glem.expand(X, EXPAND_ROWS, random_state=0))]:
        before = resident_bytes()
        reset_peak()
        seconds, rows = timed(call)
        results[name] = {"seconds": seconds, "rows": np.asarray(rows, dtype=np.float64),
                         "memory": f"{gib(peak_resident_bytes())} ({gib(before)} before the call)"}
        write()


# --- Report -------------------------------------------------------------------


def result_lines(label, runs, uniform, quality):
    lines = []
    for name, work in [("reduce", f"reduce(ratio={REDUCE_RATIO})"), ("expand", f"expand({EXPAND_ROWS:,})")]:
        run = runs.get(name)
        if run is None:
            lines.append([label, work, "not measured", "", "", ""])
            continue
        glem_mmd, uniform_mmd = quality.mmd(run["rows"]), quality.mmd(uniform[name])
        lines.append([label, f"{work}: {len(run['rows']):,} rows", f"{run['seconds']:.1f} s", run["memory"],
                      f"{glem_mmd:.4f}", f"{uniform_mmd:.4f} ({glem_mmd / uniform_mmd:.2f}x)"])
    return lines


def report(args, sizes, distributed, single, uniform, quality, loads, started, library):
    import dask
    import distributed as distributed_module
    import pandas
    import pyarrow

    header = ["run", "work", "wall time", "peak resident memory", "MMD", "MMD of a uniform sample (ratio)"]
    lines = []
    if distributed.get("partitions"):
        lines += result_lines(f"glem.dask, {args.rows:,} rows, 2 workers x 1 thread, {WORKER_MEMORY} each",
                              distributed, uniform, quality)
    if single.get("input"):
        lines += result_lines(f"one process, first {args.single_rows:,} rows as a NumPy array",
                              single, single["uniform"], quality)
    notes = [
        "# glem.dask on a Parquet data set beyond one worker's memory",
        "",
        f"{cpu_model()}, {os.cpu_count()} cores{memory_description()}; Python {platform.python_version()}, "
        f"NumPy {np.__version__}, pandas {pandas.__version__}, pyarrow {pyarrow.__version__}, "
        f"Dask {dask.__version__}, distributed {distributed_module.__version__}; glem at {library}. "
        f"Produced by `{command_used('dask_parquet.py')}`, started {started} UTC; one run. The machine is shared: "
        f"its load (1-minute average) ranged from {min(loads):.1f} to {max(loads):.1f}, sampled after each figure.",
        "",
        f"Data: {args.rows:,} x {N_COLUMNS} float64 rows of bench/bench_dask.py's mixture (8 clusters of unequal "
        f"weight and spread) in {len(sizes)} Parquet files of {args.rows_per_file:,} rows, row groups of "
        f"{ROW_GROUP_ROWS:,}; {sum(p.stat().st_size for p in Path(args.directory).glob('part-*.parquet')) / 1e9:.1f} "
        f"GB on disk. `dask.dataframe.read_parquet` gives {distributed.get('partitions', '?')} partitions; the "
        f"columns are inferred as {', '.join(distributed.get('kinds', ['?']))}. Results are computed to pandas "
        "(the wall time includes reading the files: a pass to count every partition's rows, then the work).",
        "",
        "Peak resident memory: per worker, the kernel's high-water mark (VmHWM, reset before each call) with the "
        f"largest resident size polled every {POLL_SECONDS} s beside it; for the single process, its high-water "
        "mark during the call, the input array "
        f"({gib(single['input']) if single.get('input') else '?'}) included. The single process runs with "
        "glem's default threads.",
        "",
        f"MMD: Gaussian kernel at the median-heuristic bandwidth, the mean over {MMD_DRAWS} uniform draws of "
        f"{MMD_ROWS:,} rows of the result against "
        f"{MMD_ROWS:,} of a common {REFERENCE_ROWS:,}-row reference drawn uniformly from all {args.rows:,} rows, "
        "everything standardised by the reference; beside it, the same for a uniform random sample of the "
        "result's size (drawn from the same rows the run saw). Lower is better; a uniform sample's MMD is the "
        "noise floor of this estimate.",
        "",
        *markdown_table(header, lines),
        "",
    ]
    return "\n".join(notes)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--directory", type=Path, default=Path("/work/scratch/parquet_1e8"))
    parser.add_argument("--rows", type=int, default=100_000_000)
    parser.add_argument("--rows-per-file", type=int, default=1_000_000)
    parser.add_argument("--single-rows", type=int, default=10_000_000)
    parser.add_argument("--skip-distributed", action="store_true")
    parser.add_argument("--skip-single", action="store_true")
    parser.add_argument("--output", type=Path, default=Path(__file__).parent / "results" / "dask_parquet.md")
    args = parser.parse_args()
    openmp_waits.wait_briefly()
    started = time.strftime("%Y-%m-%d %H:%M", time.gmtime())
    # The commit the run starts from: the workers load the library then.
    library = commit_description()

    sizes = layout(args.rows, args.rows_per_file)
    if not is_complete(args.directory, sizes):
        seconds, _ = timed(lambda: write_data_set(args.directory, sizes))
        print(f"wrote {args.rows:,} rows in {seconds:.0f} s", file=sys.stderr, flush=True)

    reference, uniform_reduce, uniform_expand = rows_at(
        args.directory, sizes, uniform_rows(REFERENCE_ROWS, args.rows, 2),
        uniform_rows(round(args.rows * REDUCE_RATIO), args.rows, 3),
        uniform_rows(min(EXPAND_ROWS, args.rows), args.rows, 5))
    uniform = {"reduce": uniform_reduce, "expand": uniform_expand}
    quality = Quality(reference)
    loads = [os.getloadavg()[0]]
    distributed, single = {}, {}

    def write():
        loads.append(os.getloadavg()[0])
        text = report(args, sizes, distributed, single, uniform, quality, loads, started, library)
        args.output.parent.mkdir(parents=True, exist_ok=True)
        args.output.write_text(text)
        return text

    if not args.skip_distributed:
        distributed_runs(args.directory, distributed, write)
    if not args.skip_single:
        single_process_runs(args.directory, sizes, args.single_rows, single, write)
    print(write())


if __name__ == "__main__":
    main()

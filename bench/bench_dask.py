"""How long does glem.dask take to reduce n x 16 rows to 1% on a local
two-worker cluster, how much memory does a worker need, and how faithful is the
subset compared with a uniform random 1% sample of the same rows?

Run: .venv/bin/python bench/bench_dask.py [n_rows [method [weighting]]]
     (default 10,000,000 rows, centroid_fps, weighting "variance" or "size";
     needs glem[dask])
The rows are generated chunk by chunk on the workers and never held in one
process. Every figure is given beside the random sample's, measured in the same
run on the same rows; quality measures are computed against a uniform reference
sample of the full data, in units standardised by that sample.
"""

import resource
import sys
import time

import dask
import dask.array as da
import numpy as np
from distributed import Client, LocalCluster

from glem import dask as glem_dask
from glem.quality import (
    correlation_difference,
    covering_radius,
    ks_statistics,
    median_heuristic_bandwidth,
    mmd,
    nearest_distances,
    standardise,
)

N_COLUMNS = 16
CHUNK_ROWS = 250_000
REFERENCE_ROWS = 10_000
# The kernel discrepancy is quadratic in the rows: it compares equal-sized
# uniform subsamples of both subsets.
MMD_ROWS = 5_000


def mixture(n_rows, seed=0):
    """Eight clusters of unequal weight and spread, generated on the workers."""
    rng = da.random.default_rng(seed)
    centres = np.random.default_rng(seed).normal(scale=4.0, size=(8, N_COLUMNS))
    weights = np.array([0.3, 0.2, 0.15, 0.12, 0.1, 0.07, 0.04, 0.02])
    chunks = (CHUNK_ROWS,)
    # Labels from uniform draws: Dask's seeded choice draws anew at every compute.
    labels = (rng.random(n_rows, chunks=chunks)[:, None] > np.cumsum(weights)[:-1]).sum(axis=1)
    noise = rng.standard_normal((n_rows, N_COLUMNS), chunks=chunks + (N_COLUMNS,))
    return da.asarray(centres)[labels] + noise * (0.4 + 0.25 * labels)[:, None]


def peak_memory_mib():
    """Largest resident size this process has reached, in MiB (Linux counts KiB)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def timed(compute):
    start = time.perf_counter()
    result = compute()
    return time.perf_counter() - start, result


def quality(subset, reference, bandwidth, seed=1):
    """Lower is better for every figure."""
    few = subset[np.random.default_rng(seed).choice(len(subset), MMD_ROWS, replace=False)]
    return {
        "MMD (5,000-row subsamples)": mmd(reference[:MMD_ROWS], few, bandwidth),
        "covering radius": covering_radius(reference, subset),
        "mean distance to nearest kept row": float(nearest_distances(reference, subset).mean()),
        "largest KS statistic": float(ks_statistics(reference, subset).max()),
        "correlation difference": correlation_difference(reference, subset),
    }


def main():
    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    method = sys.argv[2] if len(sys.argv) > 2 else "centroid_fps"
    weighting = sys.argv[3] if len(sys.argv) > 3 else "variance"
    target = n_rows // 100
    data = mixture(n_rows)
    rng = np.random.default_rng(2)
    random_rows = np.sort(rng.choice(n_rows, target, replace=False))
    reference_rows = np.sort(rng.choice(n_rows, REFERENCE_ROWS, replace=False))

    with LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        # Without a dashboard the scheduler still serves health checks, by
        # default on port 8787; a free port keeps two clusters apart.
        scheduler_kwargs={"dashboard_address": ":0"},
    ) as cluster, Client(cluster) as client:
        # glem first: a process's peak only grows, and the random sample's
        # scattered indexing would hide glem's.
        at_start = client.run(peak_memory_mib)
        kept, row_numbers = glem_dask.reduce(
            data, n=target, method=method, variance_weighted=weighting == "variance", random_state=0
        )
        t_glem, (glem_subset, row_numbers) = timed(lambda: dask.compute(kept, row_numbers))
        after_glem = client.run(peak_memory_mib)
        t_random, (random_subset, reference) = timed(
            lambda: dask.compute(data[random_rows], data[reference_rows])
        )
        after_random = client.run(peak_memory_mib)

    assert len(np.unique(row_numbers)) == target
    print(f"{n_rows:,} x {N_COLUMNS} rows in {n_rows // CHUNK_ROWS} chunks of {CHUNK_ROWS:,}, kept {target:,} (1%) by {method}, {weighting}-weighted")
    print(f"wall time        glem {t_glem:8.1f} s   random {t_random:8.1f} s   ratio {t_glem / t_random:6.2f}")
    for worker in sorted(at_start):
        print(
            f"peak MiB {worker}: at start {at_start[worker]:7.0f}   after glem {after_glem[worker]:7.0f}"
            f"   after random {after_random[worker]:7.0f}"
        )

    standard_reference = standardise(reference, reference)
    bandwidth = median_heuristic_bandwidth(standard_reference)
    glem_quality = quality(standardise(glem_subset, reference), standard_reference, bandwidth)
    random_quality = quality(standardise(random_subset, reference), standard_reference, bandwidth)
    for name, value in glem_quality.items():
        print(f"{name:34s} glem {value:9.4f}   random {random_quality[name]:9.4f}   ratio {value / random_quality[name]:6.3f}")


if __name__ == "__main__":
    main()

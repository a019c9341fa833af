"""How fast are glem's fit, reduction, expansion and novelty against the tools users
would otherwise reach for, and how do they grow with the number of rows?

Every glem figure sits beside a peer measured in the same run on the same rows:
  fit                          HistGradientBoostingRegressor(max_iter=1), one tree on the
                               pairwise target (it bins a 200,000-row subsample)
  fit + reduce_indices(10%)    MiniBatchKMeans prototypes (the rows nearest the centres)
  fit + expand(n)              KernelDensity fit + sample of n rows
  fit + expand(n), 10^5 rows   SMOTE making n rows
  compute_novelty(10^4 rows)   NearestNeighbors(algorithm="kd_tree") fit + query
on an n x 16 Gaussian mixture at each size, and on a skewed data set: 50 far-apart
blobs of 20,000 rows, fitted into 50 partitions, where preparing the expander and
separating the synthetic rows (both nearest-row searches in every partition) dominate.
Peak resident memory of a fit is measured in a process of its own.

The figures above use the library's default settings. The one-call functions
glem.reduce(X, ratio=0.1) and glem.expand(X, n), which the command line, glem.sklearn
and glem.dask share, are timed too, beside the same peers: they pick their own tree
shape, reduction method and sampler (python/glem/frontend.py), and each call fits.

With --one-call, only the one-call functions run (default sizes 10^6 and 10^7), each
beside the library's own fit + reduce_indices / fit + expand with the settings the
one-call function fits with (glem.frontend.config, its reduction method and weighting):
what the user-facing layer costs on top, and how both grow.

Run: .venv/bin/python bench/speed.py [--sizes 100000 1000000 10000000] [--one-call] [--output FILE]
(needs the ``bench`` extra). Writes a markdown table to FILE (default
bench/results/speed.md, or bench/results/speed_one_call.md with --one-call) and prints it.
"""

import argparse
import json
import math
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

import openmp_waits  # noqa: E402

openmp_waits.wait_briefly()

import numpy as np  # noqa: E402

import glem  # noqa: E402
from glem import frontend  # noqa: E402

N_THREADS = 2
N_FEATURES = 16
NOVELTY_ROWS = 10_000
REDUCE_RATIO = 0.1
SMOTE_ROWS = 100_000
# Peers slower than this much per call at one size are not run at the next.
PEER_SECONDS_LIMIT = 300.0
SKEWED_BLOBS = 50
SKEWED_BLOB_ROWS = 20_000


def gaussian_mixture(n, d=N_FEATURES, k=8, seed=0, draw=0):
    """n rows around k centres (fixed by seed; draw picks other rows of the same
    mixture), built column by column so that no temporary is larger than one column
    (the memory measurement's process builds its rows this way too)."""
    centres = np.random.default_rng(seed).standard_normal((k, d)) * 3.0
    rng = np.random.default_rng([seed, draw])
    labels = rng.integers(0, k, n)
    X = np.empty((n, d), order="F")
    for j in range(d):
        X[:, j] = centres[labels, j] + rng.standard_normal(n)
    return X


def skewed_blobs(seed=1):
    """SKEWED_BLOBS blobs of SKEWED_BLOB_ROWS standard-normal rows, centred far apart
    along the first column."""
    rng = np.random.default_rng(seed)
    n = SKEWED_BLOBS * SKEWED_BLOB_ROWS
    X = np.asfortranarray(rng.standard_normal((n, N_FEATURES)))
    X[:, 0] += np.repeat(np.arange(SKEWED_BLOBS) * 100.0, SKEWED_BLOB_ROWS)
    return X


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


class Stages:
    """glem's stages on one fitted model, each timed when asked for, so that a size's
    cheap stages and its peers are measured before the stages that grow fastest."""

    def __init__(self, X, **settings):
        self.X = X
        self.model = glem.GLEM(n_threads=N_THREADS, **settings)

    def fit(self):
        return timed(lambda: self.model.fit(self.X))[0]

    def reduce(self):
        return timed(lambda: self.model.reduce_indices(ratio=REDUCE_RATIO))[0]

    def novelty(self, Q):
        return timed(lambda: self.model.compute_novelty(Q))[0]

    def prepare(self):
        return timed(self.model.prepare_expander)[0]

    def expand(self):
        return timed(lambda: self.model.expand(len(self.X)))[0]

    def partition_sizes(self):
        return np.bincount(self.model.partition_ids_)


def small_expansion(X, repeats=3):
    """fit + expand of as many rows on a fresh model (the preparation included), the
    median of a few calls: one call lasts a fraction of a second, so on a shared machine
    a single moment of load would otherwise decide its ratio to SMOTE's tens of seconds."""
    def run():
        model = glem.GLEM(n_threads=N_THREADS).fit(X)
        return model.expand(len(X))

    return float(np.median([timed(run)[0] for _ in range(repeats)]))


def one_call_reduce(X):
    return timed(lambda: glem.reduce(X, ratio=REDUCE_RATIO, n_threads=N_THREADS))[0]


def one_call_expand(X):
    return timed(lambda: glem.expand(X, len(X), n_threads=N_THREADS))[0]


def library_reduce(X):
    """fit + reduce_indices with the settings glem.reduce fits and selects with;
    the seconds and the model's partitions."""
    model = glem.GLEM(frontend.config(*X.shape, n_threads=N_THREADS))
    seconds = timed(lambda: model.fit(X).reduce_indices(ratio=REDUCE_RATIO, method=frontend.REDUCE_METHOD,
                                                        variance_weighted=frontend.VARIANCE_WEIGHTED))[0]
    return seconds, len(np.unique(model.partition_ids_))


def library_expand(X):
    """fit + expand with the settings glem.expand fits and draws with."""
    model = glem.GLEM(frontend.config(*X.shape, purpose="expand", n_threads=N_THREADS))
    seconds = timed(lambda: model.fit(X).expand(len(X), variance_weighted=frontend.VARIANCE_WEIGHTED))[0]
    return seconds, len(np.unique(model.partition_ids_))


# Calls of a few seconds are repeated and their median kept: on a shared machine
# one moment of load would otherwise decide the overhead.
ONE_CALL_REPEATS_BELOW = 5_000_000
ONE_CALL_REPEATS = 5


def measure_one_call(n, r, progress):
    """Fills r[work] with (seconds, partitions) of the library's own calls and
    the one-call functions'. Each round runs every call once, the library's
    beside the one-call function's, so that a change of the machine's load
    falls on both rather than on whichever ran in its while."""
    X = gaussian_mixture(n)
    repeats = ONE_CALL_REPEATS if n < ONE_CALL_REPEATS_BELOW else 1
    runs = [("library reduce", library_reduce), ("one-call reduce", lambda X: (one_call_reduce(X), None)),
            ("library expand", library_expand), ("one-call expand", lambda X: (one_call_expand(X), None))]
    measured = {work: [] for work, _ in runs}
    for _ in range(repeats):
        for work, run in runs:
            measured[work].append(run(X))
            r[work] = (float(np.median([seconds for seconds, _ in measured[work]])), measured[work][0][1])
            progress()


def one_call_report(results, loads, library):
    sizes = sorted(results)
    lines = [
        "# glem's one-call functions against the library's own calls",
        "",
        f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores, glem n_threads={N_THREADS}, "
        f"Python {platform.python_version()}, NumPy {np.__version__}; glem at {library}; n x {N_FEATURES} "
        "Gaussian mixture (8 centres). Produced by `bench/speed.py --one-call`; one run. "
        "`glem.reduce(X, ratio=0.1)` and `glem.expand(X, n)` beside `GLEM(frontend.config(n, 16)).fit(X).reduce_indices(ratio=0.1, "
        f"method=\"{frontend.REDUCE_METHOD}\", variance_weighted={frontend.VARIANCE_WEIGHTED})` and "
        "`GLEM(frontend.config(n, 16, purpose=\"expand\")).fit(X).expand(n, "
        f"variance_weighted={frontend.VARIANCE_WEIGHTED})`: the same tree, method and sampler, so the "
        "difference is what the one-call functions add (encoding the table, relations looked for, rounding, "
        "copies of training rows replaced, the rows put back in order or shuffled). Below "
        f"{ONE_CALL_REPEATS_BELOW:,} rows every figure is the median of {ONE_CALL_REPEATS} rounds, each running "
        "the four calls in turn; larger sizes run one round. The machine "
        f"is shared: its load (1-minute average) ranged from {min(loads):.1f} to {max(loads):.1f} during the "
        "run, sampled after each figure.",
        "",
        "| rows | work | library | one-call | overhead (one-call - library) / library | partitions |",
        "|---|---|---|---|---|---|",
    ]
    for n in sizes:
        r = results[n]
        for work in ["reduce", "expand"]:
            library, partitions = r.get(f"library {work}", (NOT_MEASURED, None))
            one_call = r.get(f"one-call {work}", (NOT_MEASURED, None))[0]
            overhead = f"{(one_call - library) / library:+.0%}" if isinstance(one_call, float) \
                and isinstance(library, float) else ""
            lines.append(f"| {n:,} | {work} | {fmt(library)} | {fmt(one_call)} | {overhead} | "
                         f"{partitions if partitions is not None else ''} |")
    lines.append("")
    for a, b in zip(sizes, sizes[1:]):
        bound = (b / a) * math.log(b) / math.log(a)
        lines += [f"Growth from {a:,} to {b:,} rows (n log n: {bound:.2f}x):", "",
                  "| work | library | one-call |", "|---|---|---|"]
        for work in ["reduce", "expand"]:
            cells = []
            for kind in ["library", "one-call"]:
                ta, tb = (results[size].get(f"{kind} {work}", (None,))[0] for size in (a, b))
                cells.append(f"{tb / ta:.2f}x" if isinstance(ta, float) and isinstance(tb, float) else NOT_MEASURED)
            lines.append(f"| {work} | " + " | ".join(cells) + " |")
        lines.append("")
    return "\n".join(lines)


def booster(X):
    from sklearn.ensemble import HistGradientBoostingRegressor

    y = glem.compute_pairwise_target(X)
    return timed(lambda: HistGradientBoostingRegressor(max_iter=1, early_stopping=False).fit(X, y))[0]


def kmeans_prototypes(X):
    from sklearn.cluster import MiniBatchKMeans
    from sklearn.neighbors import NearestNeighbors

    def run():
        k = min(max(len(X) // 1000, 1), 1000)
        km = MiniBatchKMeans(n_clusters=k, n_init=1, random_state=0).fit(X)
        return NearestNeighbors(n_neighbors=1).fit(X).kneighbors(km.cluster_centers_)[1]

    return timed(run)[0]


def kernel_density(X):
    from sklearn.neighbors import KernelDensity

    return timed(lambda: KernelDensity(kernel="gaussian").fit(X).sample(len(X), random_state=0))[0]


def smote(X):
    from imblearn.over_sampling import SMOTE

    # SMOTE needs two classes: the real rows are class 1, asked to double, beside one
    # dummy row of class 0; neighbours are searched within a class.
    rows = np.vstack([X, np.zeros((1, X.shape[1]))])
    labels = np.r_[np.ones(len(X), dtype=int), 0]
    sampler = SMOTE(sampling_strategy={1: 2 * len(X)}, random_state=0)
    return timed(lambda: sampler.fit_resample(rows, labels))[0]


def kd_tree_novelty(X, Q):
    from sklearn.neighbors import NearestNeighbors

    return timed(lambda: NearestNeighbors(n_neighbors=1, algorithm="kd_tree").fit(X).kneighbors(Q))[0]


MEMORY_CHILD = """
import json, sys
sys.path[:0] = {path!r}
import glem
from speed import gaussian_mixture, peak_resident_bytes
X = gaussian_mixture({n})
before = peak_resident_bytes()
glem.GLEM(n_threads={threads}).fit(X)
print(json.dumps({{"input": X.nbytes, "before": before, "peak": peak_resident_bytes()}}))
"""


def peak_resident_bytes():
    """This process's peak resident memory (VmHWM): unlike getrusage's maxrss, which
    a child inherits from the parent it was forked from, it starts afresh at exec."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def fit_memory(n):
    """Peak resident memory added by one fit, in a fresh process whose peak so far is
    the input matrix (built a column at a time) and the interpreter."""
    code = MEMORY_CHILD.format(path=[str(Path(__file__).parent)] + sys.path, n=n, threads=N_THREADS)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    m = json.loads(out)
    return (m["peak"] - m["before"]) / m["input"], m["peak"] / m["input"]


def measure_size(n, slow_peers, r, progress):
    """Fills r with the figures of n rows, calling progress() after each one."""
    X = gaussian_mixture(n)
    Q = gaussian_mixture(NOVELTY_ROWS, draw=1)
    stages = Stages(X)
    r["glem"] = {}
    r["peers"] = {}
    for name, run in [("fit", stages.fit), ("reduce", stages.reduce), ("novelty", lambda: stages.novelty(Q))]:
        r["glem"][name] = run()
        if name == "fit":
            sizes = stages.partition_sizes()
            r.update(partitions=len(sizes), largest=int(sizes.max()),
                     sum_sq=float((sizes.astype(np.float64) ** 2).sum()))
        progress()
    peers = {"booster": booster, "kmeans": kmeans_prototypes, "kde": kernel_density,
             "kd_tree": lambda X: kd_tree_novelty(X, Q)}
    for name, peer in peers.items():
        r["peers"][name] = None if name in slow_peers else peer(X)
        progress()
    if n == SMOTE_ROWS:
        r["small_expansion"] = small_expansion(X)
        r["peers"]["smote"] = smote(X)
        progress()
    r["memory"] = fit_memory(n)
    progress()
    r["one_call"] = {}
    for name, run in [("reduce", one_call_reduce), ("expand", one_call_expand)]:
        r["one_call"][name] = run(X)
        progress()
    for name, run in [("prepare", stages.prepare), ("expand", stages.expand)]:
        r["glem"][name] = run()
        progress()


def measure_skewed(r, progress):
    X = skewed_blobs()
    settings = dict(auto_tune=False, n_partitions=SKEWED_BLOBS, min_samples_leaf=SKEWED_BLOB_ROWS // 2,
                    n_bins=SKEWED_BLOBS)
    stages = Stages(X, **settings)
    r["glem"] = {}
    for name, run in [("fit", stages.fit), ("prepare", stages.prepare), ("expand", stages.expand)]:
        r["glem"][name] = run()
        if name == "fit":
            sizes = stages.partition_sizes()
            r.update(partitions=len(sizes), largest=int(sizes.max()), smallest=int(sizes.min()))
        progress()
    r["one_call_expand"] = one_call_expand(X)
    progress()


# A figure the run did not reach (it was stopped first); None is a peer skipped
# by the rule above.
NOT_MEASURED = "not measured"


def total(*parts):
    return NOT_MEASURED if NOT_MEASURED in parts else sum(parts)


def fmt(seconds):
    if seconds is None:
        return "skipped"
    return seconds if isinstance(seconds, str) else f"{seconds:.3f} s"


def ratio(a, b):
    measured = all(isinstance(t, float) for t in (a, b))
    return f"{a / b:.2f}x" if measured else ""


def size_rows(n, r):
    g = {stage: r["glem"].get(stage, NOT_MEASURED) for stage in STAGES}
    p = {name: r["peers"].get(name, NOT_MEASURED) for name in ["booster", "kmeans", "kde", "kd_tree", "smote"]}
    rows = [
        ("`fit`", g["fit"], "HistGradientBoostingRegressor(max_iter=1)", p["booster"]),
        ("`reduce_indices(ratio=0.1)`, centroid_fps", g["reduce"], "target 0.5 s at 10^6", ""),
        ("`fit` + `reduce_indices(ratio=0.1)`", total(g["fit"], g["reduce"]), "MiniBatchKMeans prototypes",
         p["kmeans"]),
        ("expander preparation (`prepare_expander`)", g["prepare"], "", None),
        (f"`expand({n})` (prepared)", g["expand"], "", None),
        (f"`fit` + `expand({n})`", total(g["fit"], g["prepare"], g["expand"]), "KernelDensity fit + sample",
         p["kde"]),
        (f"`compute_novelty` of {NOVELTY_ROWS} rows", g["novelty"], "NearestNeighbors(kd_tree) fit + query",
         p["kd_tree"]),
    ]
    if n == SMOTE_ROWS:
        rows.append((f"`fit` + `expand({n})` on a fresh model, median of 3 calls",
                     r.get("small_expansion", NOT_MEASURED), "SMOTE, same rows", p["smote"]))
    return rows


def one_call_rows(n, r):
    u = {stage: r.get("one_call", {}).get(stage, NOT_MEASURED) for stage in ONE_CALL_STAGES}
    p = {name: r["peers"].get(name, NOT_MEASURED) for name in ["kmeans", "kde", "smote"]}
    rows = [
        ("`glem.reduce(X, ratio=0.1)`", u["reduce"], "MiniBatchKMeans prototypes", p["kmeans"]),
        (f"`glem.expand(X, {n})`", u["expand"], "KernelDensity fit + sample", p["kde"]),
    ]
    if n == SMOTE_ROWS:
        rows.append((f"`glem.expand(X, {n})`", u["expand"], "SMOTE, same rows", p["smote"]))
    return rows


STAGES = ["fit", "reduce", "prepare", "expand", "novelty"]
ONE_CALL_STAGES = ["reduce", "expand"]


def growth_lines(results, group, stages):
    sizes = sorted(results)
    lines = ["| stage | " + " | ".join(f"{a:.0e} -> {b:.0e}" for a, b in zip(sizes, sizes[1:])) + " |",
             "|---|" + "---|" * (len(sizes) - 1)]
    for stage in stages:
        cells = []
        for a, b in zip(sizes, sizes[1:]):
            ta, tb = results[a].get(group, {}).get(stage), results[b].get(group, {}).get(stage)
            bound = (b / a) * math.log(b) / math.log(a)
            cells.append(f"{tb / ta:.1f}x (n log n: {bound:.1f}x)" if ta and tb else NOT_MEASURED)
        lines.append(f"| {stage} | " + " | ".join(cells) + " |")
    return lines


def work_table(rows):
    """A markdown table of (work, glem's time, peer, peer's time) rows with their ratio."""
    lines = ["| work | glem | peer in the same run | peer | ratio |", "|---|---|---|---|---|"]
    for work, t, peer_name, peer_t in rows:
        lines.append(f"| {work} | {fmt(t)} | {peer_name} | {fmt(peer_t) if peer_name else ''} | {ratio(t, peer_t)} |")
    return lines


def report(results, skewed, loads):
    lines = [
        "# glem speed against its peers",
        "",
        f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores, glem n_threads={N_THREADS}, "
        f"Python {platform.python_version()}, NumPy {np.__version__}; n x {N_FEATURES} Gaussian mixture "
        "(8 centres), default settings. Produced by `bench/speed.py`; one run, every ratio against a peer "
        "measured in the same run on the same rows. A ratio below 1 means glem is faster. The machine's "
        f"load (1-minute average) ranged from {min(loads):.1f} to {max(loads):.1f} during the run, sampled "
        "after each figure; absolute times grow with it, same-run ratios much less.",
        "",
    ]
    for n in sorted(results):
        r = results[n]
        if "partitions" not in r:
            continue
        lines += [
            f"## {n:,} rows",
            "",
            f"{r['partitions']} partitions, the largest of {r['largest']:,} rows "
            f"(sum of squared sizes {r['sum_sq']:.2e}).",
            "",
            *work_table(size_rows(n, r)),
            "",
            "The one-call functions, with the user-facing settings:",
            "",
            *work_table(one_call_rows(n, r)),
        ]
        if "memory" in r:
            extra, whole = r["memory"]
            lines += ["", f"Peak resident memory of `fit` in a process of its own: {extra:.2f}x the input "
                          f"matrix beyond what the process held before the fit ({whole:.2f}x in all, input "
                          "included).", ""]
        else:
            lines += ["", f"Peak resident memory of `fit`: {NOT_MEASURED}.", ""]
    if len(results) > 1:
        lines += ["## Growth of glem's stages from each size to the next", "",
                  *growth_lines(results, "glem", STAGES), "",
                  "The one-call functions, with the user-facing settings:", "",
                  *growth_lines(results, "one_call", ONE_CALL_STAGES), ""]
    if "partitions" in skewed:
        g = {stage: skewed["glem"].get(stage, NOT_MEASURED) for stage in ["fit", "prepare", "expand"]}
        lines += [
            "## Skewed: 50 blobs of 20,000 rows",
            "",
            f"{skewed['partitions']} partitions of {skewed['smallest']:,} to {skewed['largest']:,} rows.",
            "",
            "| work | glem |",
            "|---|---|",
            f"| `fit` | {fmt(g['fit'])} |",
            f"| expander preparation | {fmt(g['prepare'])} |",
            f"| `expand({SKEWED_BLOBS * SKEWED_BLOB_ROWS})` | {fmt(g['expand'])} |",
            f"| preparation + expansion (target 3 s) | {fmt(total(g['prepare'], g['expand']))} |",
            f"| `glem.expand(X, {SKEWED_BLOBS * SKEWED_BLOB_ROWS})`, user-facing settings, fit included | "
            f"{fmt(skewed.get('one_call_expand', NOT_MEASURED))} |",
            "",
        ]
    return "\n".join(lines)


def one_call_main(sizes, output):
    from command_runs import commit_description

    library = commit_description()
    loads = [os.getloadavg()[0]]
    results = {}

    def write():
        # Rewritten after every figure, so a run stopped early still leaves what it measured.
        loads.append(os.getloadavg()[0])
        text = one_call_report(results, loads, library)
        output.parent.mkdir(parents=True, exist_ok=True)
        output.write_text(text)
        return text

    # A first call pays for loading and starting the thread pool: not the first size's.
    measure_one_call(10_000, {}, lambda: None)
    for n in sorted(sizes):
        print(f"measuring {n} rows ...", file=sys.stderr, flush=True)
        results[n] = {}
        measure_one_call(n, results[n], write)
    print(write())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+")
    parser.add_argument("--no-skewed", action="store_true", help="leave out the skewed data set")
    parser.add_argument("--one-call", action="store_true",
                        help="only the one-call functions beside the library's own calls")
    parser.add_argument("--output", type=Path)
    args = parser.parse_args()
    results_folder = Path(__file__).parent / "results"
    if args.one_call:
        one_call_main(args.sizes or [1_000_000, 10_000_000], args.output or results_folder / "speed_one_call.md")
        return
    args.sizes = args.sizes or [100_000, 1_000_000, 10_000_000]
    args.output = args.output or results_folder / "speed.md"

    # The report is rewritten after every figure, so a run stopped early still
    # leaves what it measured.
    loads = [os.getloadavg()[0]]

    def write():
        loads.append(os.getloadavg()[0])
        text = report(results, skewed, loads)
        args.output.parent.mkdir(parents=True, exist_ok=True)
        args.output.write_text(text + "\n")
        return text

    results = {}
    skewed = {}
    slow_peers = set()

    def measure(n):
        print(f"measuring {n} rows ...", file=sys.stderr, flush=True)
        results[n] = {}
        measure_size(n, slow_peers, results[n], write)
        slow_peers.update(name for name, t in results[n]["peers"].items()
                          if t is not None and t * 10 > PEER_SECONDS_LIMIT)

    def measure_skewed_set():
        print("measuring the skewed data set ...", file=sys.stderr, flush=True)
        measure_skewed(skewed, write)

    # The skewed set after the sizes up to a million rows and before larger ones:
    # the headline figures first, the longest size last.
    sizes = sorted(args.sizes)
    jobs = [lambda n=n: measure(n) for n in sizes if n <= 1_000_000]
    if not args.no_skewed:
        jobs.append(measure_skewed_set)
    jobs += [lambda n=n: measure(n) for n in sizes if n > 1_000_000]
    for job in jobs:
        job()
    print(write())


if __name__ == "__main__":
    main()

"""``glem demo``: the whole job on a real data set, with no file of the user's.

The Statlog Shuttle sensor readings (49,097 rows x 9 columns) ship inside the
river package, so the demo needs no network. It fits, reduces to 10%, expands by
the data set's size and reports how faithful both results are, the reduced subset
next to a uniform random subset of the same size, then draws the three on the
first two principal components.
"""

import gzip
import importlib.util
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import GLEMConfig, quality
from .cli import Stages, count, fit_model
from .tables import Table, TableError, write_atomically

DATASET = "Statlog Shuttle sensor readings (river.datasets.Shuttle)"
LABEL_COLUMN = "anomaly"  # the data set's class label, not a reading
REDUCE_RATIO = 0.1
# The discrepancy compares kernel means over all pairs of rows; a uniform sample
# of the real rows keeps that quadratic cost to a few seconds.
MMD_REFERENCE_ROWS = 5_000
LABEL_WIDTH = 48  # of the report's figure names


@dataclass
class Faithfulness:
    """Figures of the demo's report, all in the standardised space of the data."""

    mmd_reduced: float
    mmd_random: float
    covering_reduced: float
    covering_random: float
    mean_ks_synthetic: float
    correlation_difference_synthetic: float
    smallest_distance_synthetic: float


def load_shuttle() -> Table:
    try:
        from river.datasets import Shuttle
    except ImportError:
        raise TableError("the demo's data set ships with the river package, which is not installed: "
                         "run make demo, or pip install 'glem[demo]'") from None
    path = Shuttle().path
    with gzip.open(path, "rt") as file:
        header = file.readline().strip().split(",")
    values = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)
    readings = [j for j, name in enumerate(header) if name != LABEL_COLUMN]
    return Table([header[j] for j in readings], values[:, readings])


def _sample_rows(table: Table, rows: int | None, seed: int) -> Table:
    if rows is None or rows >= len(table.values):
        return table
    chosen = np.sort(np.random.default_rng(seed).choice(len(table.values), rows, replace=False))
    return Table(table.names, table.values[chosen])


def measure(X: np.ndarray, reduced_rows, synthetic: np.ndarray, seed: int) -> Faithfulness:
    """The report's figures; the random subset and the discrepancy's reference
    sample are drawn with ``seed``."""
    Z = quality.standardise(X, X)
    Z_synthetic = quality.standardise(synthetic, X)
    rng = np.random.default_rng(seed)
    Z_reduced = Z[np.asarray(reduced_rows)]
    Z_random = Z[rng.choice(len(Z), len(Z_reduced), replace=False)]
    reference = Z[rng.choice(len(Z), min(len(Z), MMD_REFERENCE_ROWS), replace=False)]
    bandwidth = quality.median_heuristic_bandwidth(reference, seed=seed)
    return Faithfulness(
        mmd_reduced=quality.mmd(reference, Z_reduced, bandwidth),
        mmd_random=quality.mmd(reference, Z_random, bandwidth),
        covering_reduced=quality.covering_radius(Z, Z_reduced),
        covering_random=quality.covering_radius(Z, Z_random),
        mean_ks_synthetic=float(quality.ks_statistics(Z, Z_synthetic).mean()),
        correlation_difference_synthetic=quality.correlation_difference(Z, Z_synthetic),
        smallest_distance_synthetic=quality.smallest_distance(Z_synthetic, Z),
    )


def draw(path: Path, X: np.ndarray, reduced_rows, synthetic: np.ndarray) -> None:
    """Data, reduced subset and synthetic rows side by side on the data's first two
    principal components, the data greyed behind the other two."""
    from matplotlib.figure import Figure  # no pyplot: no window, no global state

    Z = quality.standardise(X, X)
    plane = quality.principal_directions(Z, 2)
    data = Z @ plane
    panels = [
        (f"data ({count(len(X), 'row')})", data, "tab:blue"),
        (f"reduced subset ({count(len(reduced_rows), 'row')})", data[np.asarray(reduced_rows)], "tab:red"),
        (f"synthetic ({count(len(synthetic), 'row')})", quality.standardise(synthetic, X) @ plane, "tab:green"),
    ]
    figure = Figure(figsize=(15, 5.2), layout="constrained")
    axes = figure.subplots(1, 3, sharex=True, sharey=True)
    for ax, (title, points, colour) in zip(axes, panels):
        if points is not data:
            ax.scatter(data[:, 0], data[:, 1], s=1, color="0.85", rasterized=True)
        ax.scatter(points[:, 0], points[:, 1], s=2, color=colour, alpha=0.6, rasterized=True)
        ax.set_title(title)
        ax.set_xlabel("first principal component")
    axes[0].set_ylabel("second principal component")
    figure.suptitle(f"glem on the {DATASET}, standardised")
    write_atomically(path, "wb", lambda file: figure.savefig(file, format="png", dpi=100))


def _matplotlib_installed() -> bool:
    return importlib.util.find_spec("matplotlib") is not None


def report(table: Table, n_partitions: int, n_reduced: int, stages: Stages, figures: Faithfulness,
           picture_note: str) -> str:
    n_rows = len(table.values)
    return "\n".join([
        f"glem demo on the {DATASET}: {count(n_rows, 'row')} x {count(len(table.names), 'column')}",
        f"{count(n_partitions, 'partition')}; "
        + ", ".join(f"{stage} {seconds:.2f} s" for stage, seconds in stages.seconds.items()),
        "",
        f"Reduced to {REDUCE_RATIO:.0%} ({count(n_reduced, 'row')}), next to a uniform random subset of the same size",
        "(standardised space; lower is better):",
        f"  {'':<{LABEL_WIDTH}}{'glem':>10}{'random':>10}{'glem/random':>13}",
        _comparison("maximum mean discrepancy (Gaussian kernel)", figures.mmd_reduced, figures.mmd_random),
        _comparison("covering radius", figures.covering_reduced, figures.covering_random),
        "",
        f"Expanded by {count(n_rows, 'synthetic row')}, next to the real rows (standardised space):",
        _figure("mean Kolmogorov-Smirnov statistic per column", figures.mean_ks_synthetic),
        _figure("mean absolute difference of the correlations", figures.correlation_difference_synthetic),
        _figure("smallest distance to a real row", figures.smallest_distance_synthetic),
        "",
        picture_note,
    ])


def _comparison(label: str, reduced: float, random: float) -> str:
    ratio = f"{reduced / random:.3g}" if random > 0 else "-"
    return f"  {label:<{LABEL_WIDTH}}{reduced:>10.4f}{random:>10.4f}{ratio:>13}"


def _figure(label: str, value: float) -> str:
    return f"  {label:<{LABEL_WIDTH}}{value:>10.4f}"


def run_demo(config: GLEMConfig, stages: Stages, rows: int | None, plot_path: Path) -> None:
    if plot_path.suffix.lower() != ".png" or not plot_path.parent.is_dir():
        raise TableError(f"cannot draw {plot_path}: it must be a .png file in an existing folder")
    table = stages.run("read", lambda: _sample_rows(load_shuttle(), rows, config.random_state),
                       lambda t: f"{count(len(t.values), 'row')} x {count(len(t.names), 'column')}")
    X = table.values
    model = fit_model(config, X, stages)
    reduced_rows = stages.run("reduce", lambda: model.reduce_indices(ratio=REDUCE_RATIO),
                              lambda chosen: f"{count(len(chosen), 'row')} chosen by centroid_fps")
    synthetic = stages.run("expand", lambda: model.expand(len(X)), lambda S: count(len(S), "synthetic row"))
    figures = stages.run("measure", lambda: measure(X, reduced_rows, synthetic, config.random_state),
                         lambda _: "discrepancy, covering radius, Kolmogorov-Smirnov, correlations, distances")
    if _matplotlib_installed():
        stages.run("draw", lambda: draw(plot_path, X, reduced_rows, synthetic), lambda _: str(plot_path))
        picture_note = f"Data, reduced subset and synthetic rows drawn in {plot_path.resolve()}"
    else:
        picture_note = "No picture: matplotlib is not installed (make demo installs it)."
    print(report(table, model.tree_.n_leaves, len(reduced_rows), stages, figures, picture_note))

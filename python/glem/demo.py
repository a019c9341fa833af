"""``glem demo``: the whole job on a real data set, with no file of the user's.

The Statlog Shuttle sensor readings (49,097 rows x 9 columns) ship inside the
river package, so the demo needs no network. With glem's user-facing defaults it
fits, reduces to 10% twice (rows that keep the distribution, and rows that cover
the extremes), expands by the data set's size and reports how faithful the
results are, both subsets next to a uniform random subset of the same size,
then draws data, subset and synthetic rows on the first two principal components.
"""

import gzip
import importlib.util
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import frontend, quality
from .progress import Stages, count
from .tables import Table, TableError
from .writing import write_atomically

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

    mmd_distribution: float  # the subset of frontend.REDUCE_METHOD
    mmd_coverage: float  # the subset of frontend.COVERAGE_METHOD
    mmd_random: float
    covering_distribution: float
    covering_coverage: float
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


@dataclass
class Subsets:
    """Row numbers of the two kinds of subset the demo reports."""

    distribution: list[int]
    coverage: list[int]


def measure(X: np.ndarray, subsets: Subsets, synthetic: np.ndarray, seed: int) -> Faithfulness:
    """The report's figures; the random subset and the discrepancy's reference
    sample are drawn with ``seed``."""
    Z = quality.standardise(X, X)
    Z_synthetic = quality.standardise(synthetic, X)
    rng = np.random.default_rng(seed)
    Z_distribution, Z_coverage = Z[np.asarray(subsets.distribution)], Z[np.asarray(subsets.coverage)]
    Z_random = Z[rng.choice(len(Z), len(Z_distribution), replace=False)]
    reference = Z[rng.choice(len(Z), min(len(Z), MMD_REFERENCE_ROWS), replace=False)]
    bandwidth = quality.median_heuristic_bandwidth(reference, seed=seed)
    return Faithfulness(
        mmd_distribution=quality.mmd(reference, Z_distribution, bandwidth),
        mmd_coverage=quality.mmd(reference, Z_coverage, bandwidth),
        mmd_random=quality.mmd(reference, Z_random, bandwidth),
        covering_distribution=quality.covering_radius(Z, Z_distribution),
        covering_coverage=quality.covering_radius(Z, Z_coverage),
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
    distribution, coverage = frontend.REDUCE_METHOD, frontend.COVERAGE_METHOD
    return "\n".join([
        f"glem demo on the {DATASET}: {count(n_rows, 'row')} x {count(len(table.names), 'column')}",
        f"{count(n_partitions, 'partition')}; "
        + ", ".join(f"{stage} {seconds:.2f} s" for stage, seconds in stages.seconds.items()),
        "",
        f"Reduced to {REDUCE_RATIO:.0%} ({count(n_reduced, 'row')}) by {distribution} (the default: keeps the "
        f"distribution) and by {coverage} (covers the extremes),",
        "next to a uniform random subset of the same size (standardised space; lower is better):",
        f"  {'':<{LABEL_WIDTH}}{distribution:>16}{coverage:>14}{'random':>10}"
        f"{'default/random':>16}{'coverage/random':>17}",
        _comparison("maximum mean discrepancy (Gaussian kernel)", figures.mmd_distribution, figures.mmd_coverage,
                    figures.mmd_random),
        _comparison("covering radius", figures.covering_distribution, figures.covering_coverage,
                    figures.covering_random),
        "",
        f"Expanded by {count(n_rows, 'synthetic row')}, next to the real rows (standardised space):",
        _figure("mean Kolmogorov-Smirnov statistic per column", figures.mean_ks_synthetic),
        _figure("mean absolute difference of the correlations", figures.correlation_difference_synthetic),
        _figure("smallest distance to a real row", figures.smallest_distance_synthetic),
        "",
        picture_note,
    ])


def _comparison(label: str, distribution: float, coverage: float, random: float) -> str:
    def ratio(value):
        return f"{value / random:.3g}" if random > 0 else "-"

    return (f"  {label:<{LABEL_WIDTH}}{distribution:>16.4f}{coverage:>14.4f}{random:>10.4f}"
            f"{ratio(distribution):>16}{ratio(coverage):>17}")


def _figure(label: str, value: float) -> str:
    return f"  {label:<{LABEL_WIDTH}}{value:>10.4f}"


def _reduce_both_ways(model) -> Subsets:
    def chosen(method):
        return frontend.select_rows(model, ratio=REDUCE_RATIO, method=method)

    return Subsets(chosen(frontend.REDUCE_METHOD), chosen(frontend.COVERAGE_METHOD))


def run_demo(settings: dict, stages: Stages, rows: int | None, plot_path: Path) -> None:
    """Runs the demo with glem's user-facing defaults, overridden by the model
    ``settings`` the user gave (names of ``glem.GLEMConfig``)."""
    if plot_path.suffix.lower() != ".png" or not plot_path.parent.is_dir():
        raise TableError(f"cannot draw {plot_path}: it must be a .png file in an existing folder")
    seed = settings.get("random_state", frontend.config(1, 1).random_state)
    table = stages.run("read", lambda: _sample_rows(load_shuttle(), rows, seed),
                       lambda t: f"{count(len(t.values), 'row')} x {count(len(t.names), 'column')}")
    X = table.values
    encoded = frontend.encode(X)
    model = stages.run("fit", lambda: frontend.fit_model(encoded, **settings),
                       lambda fitted: count(fitted.tree_.n_leaves, "partition"))
    subsets = stages.run("reduce", lambda: _reduce_both_ways(model),
                         lambda chosen: f"{count(len(chosen.distribution), 'row')} chosen by {frontend.REDUCE_METHOD}, "
                         f"{count(len(chosen.coverage), 'row')} by {frontend.COVERAGE_METHOD}")
    synthetic = stages.run("expand", lambda: encoded.decode(frontend.synthetic_values(
                               encoded, len(X), frontend.STRATEGY, frontend.VARIANCE_WEIGHTED, settings)),
                           lambda S: f"{count(len(S), 'synthetic row')} by {model.config_.generation_strategy}")
    figures = stages.run("measure", lambda: measure(X, subsets, synthetic, seed),
                         lambda _: "discrepancy, covering radius, Kolmogorov-Smirnov, correlations, distances")
    if _matplotlib_installed():
        stages.run("draw", lambda: draw(plot_path, X, subsets.distribution, synthetic), lambda _: str(plot_path))
        picture_note = f"Data, reduced subset ({frontend.REDUCE_METHOD}) and synthetic rows drawn in {plot_path.resolve()}"
    else:
        picture_note = "No picture: matplotlib is not installed (make demo installs it)."
    print(report(table, model.tree_.n_leaves, len(subsets.distribution), stages, figures, picture_note))

"""How faithful a reduced subset or a set of synthetic rows is to the data it came from.

NumPy only, so the command line demo and the benchmarks can share these measures
without pulling in a statistics package. Every distance is Euclidean; callers
standardise first (``standardise``) so that no column dominates by its units.

Every measure takes the tables ``glem.expand`` takes: a NumPy array of numbers
is measured as it is; any other table (text, categories, booleans, dates,
missing cells; a DataFrame or an Arrow table) is encoded as the library reads
it, both operands alike, against one of them, the reference (see
``glem.measures``). ``report`` puts the measures and their plots on one HTML
page (``glem.report``).
"""

from .measures import (
    correlation_difference,
    covering_radius,
    energy_distance,
    ks_statistics,
    median_heuristic_bandwidth,
    mmd,
    nearest_distances,
    nearest_rows,
    principal_directions,
    smallest_distance,
    standardise,
    total_variation,
)

__all__ = [
    "correlation_difference",
    "covering_radius",
    "energy_distance",
    "ks_statistics",
    "median_heuristic_bandwidth",
    "mmd",
    "nearest_distances",
    "nearest_rows",
    "principal_directions",
    "report",
    "smallest_distance",
    "standardise",
    "total_variation",
]


def report(real, synthetic, target=None, path=None, *, holdout=None, random_state=0, datetime_format=None) -> str:
    """A report on how faithful ``synthetic`` rows are to ``real`` ones, as one
    self-contained HTML page (written to ``path`` too when given); see
    ``glem.report.report`` (``datetime_format`` as there). Needs matplotlib and scikit-learn:
    ``pip install 'glem[report]'``."""
    # Imported here: the measures need NumPy only, the page matplotlib and scikit-learn.
    from .report import report as html_report

    return html_report(real, synthetic, target, path, holdout=holdout, random_state=random_state,
                       datetime_format=datetime_format)

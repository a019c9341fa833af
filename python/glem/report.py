"""glem's quality report: one HTML page, readable offline, on how faithful
synthetic rows are to the real rows they imitate.

``report`` (also ``glem.quality.report``) measures and draws; ``measure``
gives the figures alone. Both tables are encoded alike against the real one,
as ``glem.quality`` encodes mixed tables (labels as codes, dates as steps,
a 0/1 column per column with missing cells), and every figure is taken on
those encoded rows. The per-column figures, the exact copies and the pair
trends use every row; the classifiers, the distances to the closest real row
and the plots a uniform random sample of at most ``MAX_ROWS`` rows of each
table, which keeps a report of a large table to seconds.

Needs matplotlib and scikit-learn (``pip install 'glem[report]'``), imported
when a report is made. ``add_report_command`` and ``run_report`` make the
``glem report`` command.
"""

import argparse
import base64
import dataclasses
import html
import io
import os
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .datetimes import _NS_PER_TICK
from .kinds import _as_table
from .frontend import (_CopyFinder, DATETIME_FORMAT, DATETIME_FORMAT_HELP, checked_datetime_format,
                       datetime_format_argument)
from .progress import Stages, count
from .measures import _Column, _column_statistics, _correlation_matrix, _Encoded, _encoded_pair, _present, _stacked
from .measures import near_unique_labels, nearest_distances, standardise
from .reading import read_source, with_dates_read
from .tables import TableError, is_standard_stream, shown_input, shown_output
from .writing import write_atomically

MISSING_EXTRA = "glem's quality report needs matplotlib and scikit-learn: pip install 'glem[report]'"

# Rows of each table the classifiers, the closest-row distances and the plots take.
MAX_ROWS = 5_000
# Columns drawn, and in the pair-trend map: beyond that a page stops being read.
MAX_PLOTTED_COLUMNS = 40
# Categories drawn per column, the most frequent in either table.
MAX_CATEGORIES = 20
MAX_HISTOGRAM_BINS = 40
FOLDS = 5
# Share of a model's rows held aside to tell when to stop adding trees.
VALIDATION_SHARE = 0.1
# Cells of the pair-trend map get their value written in up to this many columns.
MAX_ANNOTATED_COLUMNS = 12
MAX_LABEL_CHARACTERS = 24

REAL_COLOUR, SYNTHETIC_COLOUR = "#1f77b4", "#ff7f0e"
PLOT_SIZE_INCHES = (4.0, 2.8)
DPI = 80


@dataclass(frozen=True)
class ColumnFigures:
    """How one column of the synthetic rows compares with the real one:
    ``statistic`` is the Kolmogorov-Smirnov statistic ("KS") of a column of
    numbers or dates, the total-variation distance ("TV") of a categorical one."""

    name: object
    kind: str
    statistic_name: str
    statistic: float
    missing_real: float
    missing_synthetic: float


@dataclass(frozen=True)
class Utility:
    """A model fitted to synthetic rows (``tstr``) and to as many real rows
    (``trtr``), both scored on the same held-out real rows: by accuracy for a
    categorical target, by R^2 otherwise."""

    target: object
    metric: str
    tstr: float
    trtr: float
    n_training: int
    n_test: int

    @property
    def ratio(self) -> float | None:
        """TSTR over TRTR; None when TRTR is not above 0, where a ratio means nothing."""
        return self.tstr / self.trtr if self.trtr > 0 else None


@dataclass(frozen=True)
class Figures:
    """Everything a report states. ``auc``: cross-validated area under the ROC
    curve of a classifier told to separate real rows from synthetic ones (0.5:
    it cannot). ``dcr_share``: share of synthetic rows nearer to a real
    training row than to any holdout row (ties count half; 0.5: as near as
    fresh data). ``copy_share``: share of synthetic rows equal to a real row.
    ``correlation_gaps``: absolute differences of the correlations of every
    pair of ``columns``; ``correlation_gap`` their mean over distinct pairs.
    None where the tables are too small for the figure. ``unclassified``:
    the compared columns the classifier leaves out, labels distinct on most
    real rows (``glem.measures.near_unique_labels``)."""

    real_rows: int
    synthetic_rows: int
    holdout_rows: int | None
    n_columns: int
    auc: float | None
    dcr_share: float | None
    copy_share: float
    correlation_gaps: np.ndarray
    correlation_gap: float | None
    utility: Utility | None
    columns: list[ColumnFigures]
    identifiers: tuple
    unclassified: tuple
    notes: list[str]


# --- Measuring ------------------------------------------------------------------------


class _Comparison:
    """The real, synthetic and holdout rows encoded alike against the real ones,
    with the samples and the split of real rows the costlier figures take.

    Without holdout rows, a random half of the real sample is held out; the
    other half trains. With them, the real sample trains and a sample of the
    holdout rows is held out."""

    def __init__(self, real, synthetic, holdout, random_state, datetime_format=None):
        synthetic = _as_table(synthetic)
        table = synthetic if holdout is None else _stacked(synthetic, holdout)
        encoded, self.real = _encoded_pair(table, real, datetime_format=datetime_format)
        n_synthetic = len(synthetic)
        self.synthetic = _rows(encoded, slice(0, n_synthetic))
        self.holdout = None if holdout is None else _rows(encoded, slice(n_synthetic, None))
        rng = np.random.default_rng(random_state)
        self.real_sample = _rows(self.real, _sample(len(self.real.values), rng))
        self.synthetic_sample = _rows(self.synthetic, _sample(n_synthetic, rng))
        if self.holdout is None:
            half = len(self.real_sample.values) // 2
            self.training = _rows(self.real_sample, slice(half, 2 * half))
            self.held_out = _rows(self.real_sample, slice(0, half))
        else:
            self.training = self.real_sample
            self.held_out = _rows(self.holdout, _sample(len(self.holdout.values), rng))

    def target_index(self, name) -> int:
        """The position among the feature columns of the one named ``name``."""
        names = [column.name for column in self.real.columns]
        if name not in names:
            left_out = " (an identifier, left out)" if name in self.real.identifiers else ""
            raise ValueError(f"target {name!r} is not a compared column{left_out}; the compared columns are "
                             f"{', '.join(map(repr, names))}")
        return names.index(name)


def _rows(encoded: _Encoded, rows) -> _Encoded:
    return dataclasses.replace(encoded, values=encoded.values[rows],
                               present=None if encoded.present is None else encoded.present[rows])


def _sample(n_rows: int, rng: np.random.Generator) -> np.ndarray:
    """At most ``MAX_ROWS`` row numbers drawn uniformly, in random order."""
    return rng.permutation(n_rows)[:MAX_ROWS]


def _model(class_counts: np.ndarray | None, random_state):
    """The gradient-boosting classifier of classes of ``class_counts`` rows each
    or, for None, the regressor, that every figure fits.

    It stops once a share of its rows held aside no longer improves: a target
    the other columns do not predict (or tables it cannot tell apart) then
    costs a few rounds instead of a hundred, times the classes of a
    categorical one. A classifier holds them aside by class, which takes
    every class twice and at least as many rows aside as classes."""
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    if class_counts is None:
        return HistGradientBoostingRegressor(early_stopping=True, validation_fraction=VALIDATION_SHARE,
                                             random_state=random_state)
    n_rows = int(class_counts.sum())
    n_aside = int(np.ceil(VALIDATION_SHARE * n_rows))
    stops = class_counts.min() >= 2 and min(n_aside, n_rows - n_aside) >= len(class_counts)
    return HistGradientBoostingClassifier(early_stopping=bool(stops), validation_fraction=VALIDATION_SHARE,
                                          random_state=random_state)


def _two_sample_auc(real: np.ndarray, synthetic: np.ndarray, random_state) -> float | None:
    from sklearn.metrics import roc_auc_score
    from sklearn.model_selection import StratifiedKFold, cross_val_predict

    folds = min(FOLDS, len(real), len(synthetic))
    if folds < 2 or real.shape[1] == 0:
        return None
    rows = np.vstack([real, synthetic])
    is_synthetic = np.r_[np.zeros(len(real)), np.ones(len(synthetic))]
    # Each fold's model learns from the other folds' rows.
    model = _model(np.array([len(real), len(synthetic)]) * (folds - 1) // folds, random_state)
    scores = cross_val_predict(model, rows, is_synthetic,
                               cv=StratifiedKFold(folds, shuffle=True, random_state=random_state),
                               method="predict_proba")[:, 1]
    return float(roc_auc_score(is_synthetic, scores))


def _dcr_share(synthetic: np.ndarray, training: np.ndarray, held_out: np.ndarray) -> float | None:
    """Share of synthetic rows whose nearest training row is nearer than their
    nearest held-out row, ties counted half, on as many rows of each, all
    standardised by the training rows."""
    n = min(len(training), len(held_out))
    if n == 0 or len(synthetic) == 0:
        return None
    training, held_out = training[:n], held_out[:n]
    synthetic = standardise(synthetic, training)
    to_training = nearest_distances(synthetic, standardise(training, training))
    to_held_out = nearest_distances(synthetic, standardise(held_out, training))
    return float(np.mean(to_training < to_held_out) + 0.5 * np.mean(to_training == to_held_out))


def _copy_share(real: np.ndarray, synthetic: np.ndarray) -> float:
    return len(_CopyFinder(real)(synthetic)) / len(synthetic) if len(synthetic) else 0.0


def _utility(comparison: _Comparison, target, random_state) -> Utility:
    k = comparison.target_index(target)
    column, categorical = comparison.real.columns[k], bool(comparison.real.categorical[k])
    predictors = [j for j in range(comparison.real.values.shape[1]) if j not in (k, column.missing_at)]
    if not predictors:
        raise ValueError(f"target {target!r} is the only compared column: there is nothing to predict it from")
    training, synthetic, test = (_with_target(rows, k) for rows in
                                 (comparison.training, comparison.synthetic_sample, comparison.held_out))
    synthetic = synthetic[:len(training)]  # as many rows as the real model learns from
    if min(len(training), len(synthetic), len(test)) < 2:
        raise ValueError(f"too few rows with a value of target {target!r} to train and test a model")

    def score(rows: np.ndarray) -> float:
        return _fitted_score(rows[:, predictors], rows[:, k], test[:, predictors], test[:, k], categorical,
                             random_state)

    return Utility(target, "accuracy" if categorical else "R²", score(synthetic), score(training), len(training),
                   len(test))


def _with_target(encoded: _Encoded, k: int) -> np.ndarray:
    """The rows whose target cell is present."""
    return encoded.values if encoded.present is None else encoded.values[encoded.present[:, k]]


def _fitted_score(X, y, X_test, y_test, categorical: bool, random_state) -> float:
    from sklearn.dummy import DummyClassifier
    from sklearn.metrics import accuracy_score, r2_score

    class_counts = np.unique(y, return_counts=True)[1] if categorical else None
    # A classifier needs two classes to learn from; with one, it predicts it.
    model = (DummyClassifier(strategy="most_frequent") if categorical and len(class_counts) < 2
             else _model(class_counts, random_state))
    predicted = model.fit(X, y).predict(X_test)
    return float(accuracy_score(y_test, predicted) if categorical else r2_score(y_test, predicted))


def _column_figures(comparison: _Comparison) -> list[ColumnFigures]:
    real, synthetic = comparison.real, comparison.synthetic
    statistics = _column_statistics(real, synthetic)
    return [ColumnFigures(column.name, column.kind, "TV" if real.categorical[k] else "KS", float(statistics[k]),
                          _missing_share(real, k), _missing_share(synthetic, k))
            for k, column in enumerate(real.columns)]


def _missing_share(encoded: _Encoded, k: int) -> float:
    if encoded.present is None or len(encoded.present) == 0:
        return 0.0
    return 1.0 - float(encoded.present[:, k].mean())


def _correlation_gaps(comparison: _Comparison) -> np.ndarray:
    """|correlation in the real rows - in the synthetic rows| of every pair of feature columns."""
    features = slice(0, len(comparison.real.columns))
    real = _correlation_matrix(comparison.real.values[:, features])
    synthetic = _correlation_matrix(comparison.synthetic.values[:, features])
    return np.abs(real - synthetic)


def _mean_off_diagonal(gaps: np.ndarray) -> float | None:
    pairs = np.triu_indices(len(gaps), k=1)
    return float(gaps[pairs].mean()) if len(pairs[0]) else None


def _require_extra() -> None:
    try:
        import matplotlib  # noqa: F401
        import sklearn  # noqa: F401
    except ImportError:
        raise ImportError(MISSING_EXTRA) from None


def _measured(real, synthetic, target, holdout, random_state, datetime_format=None) -> tuple[_Comparison, Figures]:
    _require_extra()
    from threadpoolctl import threadpool_limits

    comparison = _Comparison(real, synthetic, holdout, random_state, datetime_format)
    # One OpenMP thread for the models: on a sample this small, threads that
    # spin while waiting for busy cores cost ten times the work itself.
    with threadpool_limits(1, user_api="openmp"):
        return comparison, _figures(comparison, holdout is not None, target, random_state)


def _figures(comparison: _Comparison, with_holdout: bool, target, random_state) -> Figures:
    gaps = _correlation_gaps(comparison)
    unclassified = near_unique_labels(comparison.real)
    classified = [j for j in range(comparison.real.values.shape[1]) if j not in unclassified]
    return Figures(
        real_rows=len(comparison.real.values), synthetic_rows=len(comparison.synthetic.values),
        holdout_rows=len(comparison.holdout.values) if with_holdout else None,
        n_columns=len(comparison.real.columns) + len(comparison.real.identifiers),
        auc=_two_sample_auc(comparison.real_sample.values[:, classified],
                            comparison.synthetic_sample.values[:, classified], random_state),
        dcr_share=_dcr_share(comparison.synthetic_sample.values, comparison.training.values,
                             comparison.held_out.values),
        copy_share=_copy_share(comparison.real.values, comparison.synthetic.values),
        correlation_gaps=gaps, correlation_gap=_mean_off_diagonal(gaps),
        utility=None if target is None else _utility(comparison, target, random_state),
        columns=_column_figures(comparison), identifiers=comparison.real.identifiers,
        unclassified=tuple(comparison.real.columns[k].name for k in unclassified),
        notes=_notes(comparison, with_holdout, target is not None, unclassified))


def _notes(comparison: _Comparison, with_holdout: bool, with_target: bool, unclassified: list[int]) -> list[str]:
    """How the figures were measured, in the words the page shows."""
    n_real, n_synthetic = len(comparison.real.values), len(comparison.synthetic.values)
    notes = []
    if unclassified:
        names = ", ".join(str(comparison.real.columns[k].name) for k in unclassified)
        notes.append(f"The classifier leaves out {names}: labels distinct on most real rows, by which it would tell "
                     "even two halves of the real rows apart.")
    if n_real > MAX_ROWS or n_synthetic > MAX_ROWS:
        notes.append(f"The classifier, the distances to the closest rows and the plots use a uniform random sample "
                     f"of {len(comparison.real_sample.values):,} of the {n_real:,} real rows and "
                     f"{len(comparison.synthetic_sample.values):,} of the {n_synthetic:,} synthetic rows; the "
                     "per-column figures, the copies and the pair trends use every row.")
    used = ("the TSTR/TRTR models and " if with_target else "")
    if with_holdout:
        notes.append(f"For {used}the distances to the closest rows, the real rows are the training rows and "
                     f"{count(len(comparison.held_out.values), 'row')} of the holdout table are held out.")
    else:
        notes.append(f"For {used}the distances to the closest rows, a random half of the real rows "
                     f"({len(comparison.held_out.values):,}) is held out and the other half trains. If the "
                     "synthetic rows were made from all the real rows, both halves were seen and the DCR share "
                     "stays near 0.5 even for copied rows: give the rows kept out of the fit as holdout "
                     "(--holdout) to test memorisation.")
    return notes


def measure(real, synthetic, target=None, *, holdout=None, random_state=0) -> Figures:
    """The figures of ``report`` without the page."""
    return _measured(real, synthetic, target, holdout, random_state)[1]


# --- Drawing --------------------------------------------------------------------------


def _png(figure) -> str:
    """The figure as a data URI of a PNG image."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    FigureCanvasAgg(figure)
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=DPI, metadata={"Software": None})
    return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


def _distribution_plot(column: _Column, categorical: bool, real: np.ndarray, synthetic: np.ndarray) -> str:
    from matplotlib.figure import Figure

    figure = Figure(figsize=PLOT_SIZE_INCHES, layout="constrained")
    axes = figure.add_subplot()
    title = _short(column.name)
    if len(real) == 0 and len(synthetic) == 0:
        axes.text(0.5, 0.5, "no values", ha="center", va="center", transform=axes.transAxes)
    elif categorical:
        n_categories = len(np.union1d(real, synthetic))
        _category_bars(axes, column, real, synthetic)
        if n_categories > MAX_CATEGORIES:
            title += f" (top {MAX_CATEGORIES} of {n_categories:,})"
    else:
        _histograms(axes, column, real, synthetic)
    axes.set_title(title, fontsize=10)
    axes.tick_params(labelsize=7)
    return _png(figure)


def _histograms(axes, column: _Column, real: np.ndarray, synthetic: np.ndarray) -> None:
    """Overlaid density histograms on shared bins; dates on a date axis."""
    edges = np.histogram_bin_edges(np.concatenate([real, synthetic]), bins="auto")
    if len(edges) > MAX_HISTOGRAM_BINS + 1:
        edges = np.linspace(edges[0], edges[-1], MAX_HISTOGRAM_BINS + 1)
    position = _date_numbers(column.clock) if column.clock is not None else (lambda values: values)
    for values, colour in ((real, REAL_COLOUR), (synthetic, SYNTHETIC_COLOUR)):
        if len(values):
            axes.hist(position(values), bins=position(edges), density=True, color=colour, alpha=0.45,
                      histtype="stepfilled", edgecolor=colour)
    if column.clock is not None:
        import matplotlib.dates as dates

        locator = dates.AutoDateLocator()
        axes.xaxis.set_major_locator(locator)
        axes.xaxis.set_major_formatter(dates.ConciseDateFormatter(locator))
    axes.set_yticks([])


def _date_numbers(clock):
    """Steps of a datetime column as matplotlib's date numbers (days since its epoch)."""
    import matplotlib.dates as dates

    epoch = float(dates.date2num(np.datetime64(0, "ns")))
    ns_per_tick = _NS_PER_TICK[clock.unit]
    return lambda steps: epoch + (clock.origin + steps * clock.step) * (ns_per_tick / 86_400e9)


def _category_bars(axes, column: _Column, real: np.ndarray, synthetic: np.ndarray) -> None:
    """Side-by-side bars of each table's shares of its most frequent categories."""
    codes = np.union1d(real, synthetic)
    real_shares, synthetic_shares = _shares(real, codes), _shares(synthetic, codes)
    shown = np.sort(np.argsort(-np.maximum(real_shares, synthetic_shares), kind="stable")[:MAX_CATEGORIES])
    positions = np.arange(len(shown))
    axes.bar(positions - 0.2, real_shares[shown], width=0.4, color=REAL_COLOUR)
    axes.bar(positions + 0.2, synthetic_shares[shown], width=0.4, color=SYNTHETIC_COLOUR)
    axes.set_xticks(positions, [_category_label(column, code) for code in codes[shown]],
                    rotation=45 if len(shown) > 4 else 0, ha="right" if len(shown) > 4 else "center")
    axes.set_ylabel("share of rows", fontsize=7)


def _shares(values: np.ndarray, codes: np.ndarray) -> np.ndarray:
    if len(values) == 0:
        return np.zeros(len(codes))
    return np.bincount(np.searchsorted(codes, values), minlength=len(codes)) / len(values)


def _category_label(column: _Column, code: float) -> str:
    if column.labels is not None:
        return _short(column.labels[int(code)])
    if column.clock is not None:
        return str(np.datetime64(int(column.clock.ticks(np.array([code]))[0]), column.clock.unit))
    return f"{code:g}"


def _pair_trend_map(names: list, gaps: np.ndarray) -> str:
    from matplotlib.figure import Figure

    side = 2.5 + 0.28 * len(names)
    figure = Figure(figsize=(side + 1.2, side), layout="constrained")
    axes = figure.add_subplot()
    image = axes.imshow(gaps, vmin=0.0, vmax=1.0, cmap="Reds")
    labels = [_short(name) for name in names]
    axes.set_xticks(range(len(names)), labels, rotation=90, fontsize=8)
    axes.set_yticks(range(len(names)), labels, fontsize=8)
    if len(names) <= MAX_ANNOTATED_COLUMNS:
        for (i, j), gap in np.ndenumerate(gaps):
            axes.text(j, i, f"{gap:.2f}", ha="center", va="center", fontsize=7,
                      color="white" if gap > 0.6 else "black")
    figure.colorbar(image, ax=axes, label="|correlation difference|", extend="max")
    return _png(figure)


def _short(label) -> str:
    text = str(label)
    return text if len(text) <= MAX_LABEL_CHARACTERS else text[:MAX_LABEL_CHARACTERS - 1] + "…"


def _plotted_columns(figures: Figures) -> list[int]:
    """The columns to draw, in table order: all of them, or the
    ``MAX_PLOTTED_COLUMNS`` that differ most."""
    statistics = np.array([column.statistic for column in figures.columns])
    return sorted(np.argsort(-statistics, kind="stable")[:MAX_PLOTTED_COLUMNS].tolist())


# --- The page --------------------------------------------------------------------------

_STYLE = """
body { font-family: system-ui, -apple-system, "Segoe UI", sans-serif; margin: 2em auto; max-width: 72em;
       padding: 0 1em; color: #222; line-height: 1.4; }
h1 { font-size: 1.6em; } h2 { font-size: 1.25em; margin-top: 1.8em; border-bottom: 1px solid #ddd; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { padding: 0.3em 0.8em; border-bottom: 1px solid #eee; text-align: left; vertical-align: top; }
td.number { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
.note { color: #555; font-size: 0.92em; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(320px, 1fr)); gap: 0.8em; }
figure { margin: 0; } figure img { width: 100%; height: auto; }
.legend span { display: inline-block; width: 0.9em; height: 0.9em; margin: 0 0.3em 0 1em;
               vertical-align: middle; }
"""


def _render(figures: Figures, plots: list[tuple[str, str]], pair_map: str | None) -> str:
    escape = html.escape
    shape = (f"Real: {count(figures.real_rows, 'row')} × {count(figures.n_columns, 'column')}. "
             f"Synthetic: {count(figures.synthetic_rows, 'row')} × {count(figures.n_columns, 'column')}.")
    if figures.holdout_rows is not None:
        shape += f" Holdout: {count(figures.holdout_rows, 'row')}."
    parts = [
        "<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
        "<title>glem quality report</title>", f"<style>{_STYLE}</style>", "</head>", "<body>",
        "<h1>How faithful are the synthetic rows?</h1>", f"<p>{escape(shape)}</p>",
        *(f'<p class="note">{escape(note)}</p>' for note in figures.notes),
        "<h2>Summary</h2>", _summary_table(figures),
        "<h2>Columns</h2>",
        "<p>Each column alone: the Kolmogorov-Smirnov statistic (KS, numbers and dates: the largest gap between "
        "the two tables' cumulative distributions) or the total-variation distance (TV, categories: half the summed "
        "gaps between the shares of each category), both 0 for the same distribution and 1 for disjoint ones, "
        "over present cells; and the share of missing cells in each table.</p>",
        _column_table(figures),
        "<h2>Distributions</h2>",
        "<p>Each column's values in the real rows beside the synthetic ones: overlaid density histograms for numbers "
        "and dates, side-by-side shares for categories.</p>",
        f'<p class="legend"><span style="background:{REAL_COLOUR}"></span>real'
        f'<span style="background:{SYNTHETIC_COLOUR}"></span>synthetic</p>',
    ]
    if len(plots) < len(figures.columns):
        parts.append(f'<p class="note">{len(plots)} of the {len(figures.columns):,} columns are drawn, here and in '
                     "the pair trends: those whose KS or TV is largest.</p>")
    parts.append('<div class="grid">')
    parts += [f'<figure><img src="{uri}" alt="{escape(str(name))}"></figure>' for name, uri in plots]
    parts += ["</div>", "<h2>Pair trends</h2>"]
    if pair_map is None:
        parts.append("<p>Fewer than two compared columns: no pairs to compare.</p>")
    else:
        parts += ["<p>How much each pair of columns moves together differs between the tables: the absolute "
                  "difference of their Pearson correlations on the encoded columns (categories by their codes, "
                  "dates by their steps), 0 where the synthetic rows keep the pair's trend.</p>",
                  f'<img src="{pair_map}" alt="pair-trend differences">']
    parts += ["</body>", "</html>", ""]
    return "\n".join(parts)


def _summary_table(figures: Figures) -> str:
    rows = [
        ("Two-sample AUC", _number(figures.auc),
         f"A classifier told to separate real from synthetic rows ({FOLDS}-fold cross-validated gradient boosting): "
         "0.5 when it cannot tell them apart, 1 when it always can; well below 0.5 when synthetic rows sit next "
         "to particular real rows (near-copies), each held-out row then taken for its twin's kind."),
        ("DCR share", _number(figures.dcr_share),
         "Share of synthetic rows whose closest real training row is closer than their closest held-out real row "
         "(Euclidean, standardised; ties count half): 0.5 as for fresh data from the same source, higher when "
         "the synthetic rows hug the rows they were made from."),
        ("Exact copies", f"{figures.copy_share:.1%}",
         "Share of synthetic rows equal to a real row in every compared column."),
        ("Pair trends", _number(figures.correlation_gap),
         "Mean absolute difference of the correlations of every pair of columns, 0 when kept (map below)."),
    ]
    utility = figures.utility
    if utility is not None:
        ratio = "" if utility.ratio is None else f" = {utility.ratio:.2f}"
        rows.append(("TSTR / TRTR", f"{utility.tstr:.3f} / {utility.trtr:.3f}{ratio}",
                     f"Predicting {_short(utility.target)} ({utility.metric}) on {utility.n_test:,} held-out real "
                     f"rows: a model trained on {utility.n_training:,} synthetic rows over the same model trained "
                     f"on {utility.n_training:,} real rows; near 1 when the synthetic rows teach as much."))
    body = "".join(f"<tr><th>{html.escape(name)}</th><td class=\"number\">{html.escape(value)}</td>"
                   f"<td>{html.escape(meaning)}</td></tr>" for name, value, meaning in rows)
    return f"<table>{body}</table>"


def _column_table(figures: Figures) -> str:
    head = ("<tr><th>column</th><th>kind</th><th>statistic</th><th>value</th><th>missing, real</th>"
            "<th>missing, synthetic</th></tr>")
    rows = [f"<tr><td>{html.escape(str(column.name))}</td><td>{column.kind}</td><td>{column.statistic_name}</td>"
            f'<td class="number">{column.statistic:.3f}</td><td class="number">{column.missing_real:.1%}</td>'
            f'<td class="number">{column.missing_synthetic:.1%}</td></tr>' for column in figures.columns]
    rows += [f"<tr><td>{html.escape(str(name))}</td><td>identifier</td>"
             '<td colspan="4">not compared: it names single rows, not a distribution</td></tr>'
             for name in figures.identifiers]
    return f"<table>{head}{''.join(rows)}</table>"


def _number(value: float | None) -> str:
    return "n/a" if value is None else f"{value:.3f}"


def report(real, synthetic, target=None, path=None, *, holdout=None, random_state=0,
           datetime_format: str | None = DATETIME_FORMAT) -> str:
    """A report on how faithful ``synthetic`` rows are to ``real`` ones, as the
    text of one HTML page that needs nothing else to be read (its plots are
    embedded PNG images); written to ``path`` too when given.

    The tables are NumPy arrays, pandas DataFrames or pyarrow Tables of the
    same columns, of any kinds ``glem.expand`` takes. ``target`` names a
    column to predict: the page then compares a model trained on synthetic
    rows with one trained on real rows (TSTR/TRTR). ``holdout``: real rows
    the synthetic rows were made without, held out for the DCR share and
    TSTR/TRTR (default: a random half of ``real``). ``random_state`` seeds
    the samples, the split and the models. ``datetime_format`` reads text
    dates written day or month first in every table alike, as ``glem.expand``
    reads them."""
    comparison, figures = _measured(real, synthetic, target, holdout, random_state,
                                    checked_datetime_format(datetime_format))
    plotted = _plotted_columns(figures)
    real_rows, synthetic_rows = comparison.real_sample, comparison.synthetic_sample
    plots = [(figures.columns[k].name,
              _distribution_plot(comparison.real.columns[k], bool(comparison.real.categorical[k]),
                                 _present(real_rows, k), _present(synthetic_rows, k)))
             for k in plotted]
    pair_map = (_pair_trend_map([figures.columns[k].name for k in plotted],
                                figures.correlation_gaps[np.ix_(plotted, plotted)])
                if len(plotted) > 1 else None)
    text = _render(figures, plots, pair_map)
    if path is not None:
        Path(path).write_text(text, encoding="utf-8")
    return text


# --- Command line --------------------------------------------------------------------


def add_report_command(commands, parents) -> argparse.ArgumentParser:
    """Adds ``glem report REAL SYNTHETIC -o report.html [--target COLUMN]`` to
    ``commands`` (a parser's subparsers), with the options of ``parents``
    besides its own (it has its own -q/--quiet, so none of them may)."""
    command = commands.add_parser(
        "report", parents=list(parents), help="write an HTML page on how faithful synthetic rows are",
        description="Write one self-contained HTML page comparing synthetic rows with the real ones: a classifier's "
        "two-sample AUC, distances to the closest real rows, exact copies, per-column statistics and plots, pair "
        "trends, and with --target how well a model trained on synthetic rows predicts real ones. Needs "
        "matplotlib and scikit-learn (pip install 'glem[report]').")
    command.add_argument("real", type=Path, metavar="REAL",
                         help="the real table: CSV with a header (.csv, .csv.gz, .tsv), Parquet (.parquet) or .npy")
    command.add_argument("synthetic", type=Path, metavar="SYNTHETIC",
                         help="the synthetic rows, a table of the same columns and format")
    command.add_argument("-o", "--output", type=Path, required=True, metavar="HTML",
                         help="the page to write, or - for standard output")
    command.add_argument("--target", metavar="COLUMN",
                         help="a column to predict: compare a model trained on synthetic rows with one trained on "
                         "real rows, both tested on held-out real rows")
    command.add_argument("--holdout", type=Path, metavar="TABLE",
                         help="real rows kept out of the synthetic rows' making: held out for the closest-row "
                         "distances and --target (default: a random half of REAL, which tests memorisation only "
                         "when the synthetic rows were made from that half)")
    command.add_argument("--datetime-format", metavar="FORMAT", type=datetime_format_argument,
                         help=DATETIME_FORMAT_HELP)
    command.add_argument("--seed", type=int, default=0, metavar="N",
                         help="seed of the samples, the split and the models (default %(default)s)")
    command.add_argument("-q", "--quiet", action="store_true", help="print no progress lines on stderr")
    command.set_defaults(run=run_report)
    return command


def run_report(args: argparse.Namespace, stages: Stages | None = None) -> None:
    """Runs ``glem report`` as ``add_report_command`` parsed it."""
    stages = Stages(args.quiet) if stages is None else stages
    try:
        _require_extra()
    except ImportError as error:
        raise TableError(str(error)) from None
    inputs = [path for path in (args.real, args.synthetic, args.holdout) if path is not None]
    _check_output(args.output, inputs)
    real, synthetic, holdout = (None if path is None else _read(stages, path, args.datetime_format)
                                for path in (args.real, args.synthetic, args.holdout))
    text = stages.run("report", lambda: report(real, synthetic, args.target, holdout=holdout,
                                               random_state=args.seed),
                      lambda page: f"{len(page.encode()) / 1e3:,.0f} kB of HTML")
    stages.run("write", lambda: _write_page(args.output, text), lambda _: str(shown_output(args.output)))


def _read(stages: Stages, path: Path, datetime_format: str | None = None):
    source = stages.run("read", lambda: read_source(path),
                        lambda source: f"{count(source.n_rows, 'row')} x {count(len(source.names), 'column')} "
                        f"from {source.path}", announce=str(shown_input(path)))
    for note in source.notes:
        stages.note(note)
    # Dates written day or month first are dates of both tables alike.
    return source.data if datetime_format is None else with_dates_read(source, datetime_format).data


def _check_output(output: Path, inputs: list[Path]) -> None:
    if is_standard_stream(output) or not output.exists():
        return
    for path in inputs:
        if not is_standard_stream(path) and path.exists() and os.path.samefile(output, path):
            raise TableError(f"-o names the input file {path}; write the page to another file")


def _write_page(output: Path, text: str) -> None:
    if is_standard_stream(output):
        sys.stdout.write(text)
        sys.stdout.flush()
    else:
        write_atomically(output, "wb", lambda file: file.write(text.encode("utf-8")))

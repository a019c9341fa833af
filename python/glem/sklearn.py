"""scikit-learn and imbalanced-learn resamplers built on :class:`glem.GLEM`.

``GLEMReducer`` keeps a representative subset of the rows; ``GLEMAugmenter``
adds synthetic rows, class by class when there are labels. Both follow
scikit-learn's estimator conventions (``get_params``/``set_params``,
``clone``, pickling) and imbalanced-learn's ``fit_resample``, so they drop
into an ``imblearn.pipeline.Pipeline`` before a classifier. They take NumPy
arrays, lists, pandas DataFrames/Series and pyarrow Tables and give back the
same kind; a table may hold text, categories, booleans, dates and times,
identifier columns and missing cells.

Needs the ``sklearn`` extra: ``pip install 'glem[sklearn]'`` (scikit-learn,
imbalanced-learn and pandas).
"""

from collections.abc import Mapping
from numbers import Integral, Real

try:
    from imblearn.base import BaseSampler
    from imblearn.over_sampling.base import BaseOverSampler
    from imblearn.utils import check_sampling_strategy, check_target_type
    from imblearn.utils._validation import ArraysTransformer
    from joblib import effective_n_jobs
    from sklearn.preprocessing import label_binarize
    from sklearn.utils import _safe_indexing, check_random_state
    from sklearn.utils._param_validation import Interval, StrOptions
    from sklearn.utils.multiclass import check_classification_targets, type_of_target
    from sklearn.utils.validation import validate_data
except ImportError as error:  # pragma: no cover - exercised in a subprocess
    raise ImportError(
        "glem.sklearn needs scikit-learn and imbalanced-learn (and pandas for DataFrames); "
        "install them with: pip install 'glem[sklearn]'"
    ) from error

import numpy as np

from . import frontend
from .conditional import ConditionalColumn
from .kinds import _table_kind
from ._glem_cpp import GENERATION_STRATEGIES, REDUCTION_METHODS, SPLIT_STRATEGIES, TARGET_MODES
from .relations import find_relations

__all__ = ["GLEMAugmenter", "GLEMReducer"]

# Tree settings both resamplers pass through to the model, with their
# constraints; None leaves a setting to the user-facing default.
_TREE_CONSTRAINTS = {
    "n_partitions": [Interval(Integral, 1, None, closed="left"), None],
    "min_samples_leaf": [Interval(Integral, 1, None, closed="left"), None],
    "max_depth": [Interval(Integral, 1, None, closed="left"), None],
    "n_bins": [Interval(Integral, 2, 256, closed="both"), None],
    "auto_tune": ["boolean", None],
    "split_strategy": [StrOptions(set(SPLIT_STRATEGIES)), None],
    "l2_regularization": [Interval(Real, 0, None, closed="left"), None],
    "l1_regularization": [Interval(Real, 0, None, closed="left"), None],
    "target_mode": [StrOptions(set(TARGET_MODES)), None],
    "feature_fraction": [Interval(Real, 0, 1, closed="right"), None],
    "min_split_gain": [Interval(Real, 0, None, closed="left"), None],
}

# Column kinds the caller names, by column name or position.
_KIND_CONSTRAINTS = {kind: ["array-like", str, Integral, None] for kind in frontend.KINDS}

_COMMON_CONSTRAINTS = {
    "random_state": ["random_state"],
    "n_jobs": [Integral, None],
    "missing": [StrOptions(set(frontend.MISSING_POLICIES))],
    "datetime_format": [str, None],
    **_KIND_CONSTRAINTS,
    **_TREE_CONSTRAINTS,
}

_COMMON_PARAMETERS_DOC = ("""
    missing : {{"error", "drop", "keep"}}, default "{missing}"
        Rows with missing cells (NaN, None, NaT, pandas NA): refused
        ("error"; an array by scikit-learn's finiteness check, a table with a
        count per column), left out ("drop": the fit, the rows returned and
        their labels are those of the complete rows), or kept ("keep": every
        row takes part, each missing cell filled from its row's partition,
        and which cells are missing is modelled with the rest, so synthetic
        cells go missing at the data's rate).
    categorical, continuous, integer, datetime, identifier : list of column \
names or positions, optional
        Column kinds that win over the inferred ones
        (``glem.frontend.infer_kinds``). Without them, text, category and
        bool columns are categorical, dates and times datetime, and numbers
        go by their values (integral with few distinct values: categorical;
        other integral: integer; the rest continuous); a column that names
        its rows one by one (a key, row numbers, people's names, free text)
        is an identifier, which takes no part in the fit.
    """ + frontend.DATETIME_FORMAT_DOC + """
    n_partitions, min_samples_leaf, max_depth, n_bins, auto_tune, \
split_strategy, l2_regularization, l1_regularization, target_mode, \
feature_fraction, min_split_gain : optional
        Settings of the partition tree, as in :class:`glem.GLEMConfig`. None
        (the default) leaves them to glem's user-facing defaults, which give
        small tables several partitions; setting any of ``auto_tune``,
        ``n_partitions`` and ``min_samples_leaf`` sets the tree's shape whole.""").format(missing=frontend.MISSING)


def _is_table(X) -> bool:
    """Whether X is a table glem reads column by column (a pandas or polars
    DataFrame or a pyarrow Table) rather than an array."""
    return _table_kind(X) != "array"


def _rows_of(X, rows):
    """The rows of X at these row numbers, in X's own kind (a DataFrame keeps
    its index labels)."""
    kind = _table_kind(X)
    if kind == "arrow":
        return X.take(rows)
    return X[rows] if kind == "polars" else _safe_indexing(X, rows)


def _resampled(X, y, X_resampled, labels):
    """The resampled rows and their labels in the kinds of X and y.
    imbalanced-learn gives back pandas and NumPy kinds; it would make a
    pandas frame of a polars one, which already comes back in its kind."""
    if _table_kind(X) != "polars":
        return ArraysTransformer(X, y).transform(X_resampled, labels)
    if type(y).__module__.split(".")[0] == "polars":
        import polars as pl

        return X_resampled, pl.Series(y.name, labels).cast(y.dtype)
    return X_resampled, ArraysTransformer(np.empty(0), y).transform(np.empty(0), labels)[1]


def _labels_drawn(encoded, codes: np.ndarray, synthetic: np.ndarray, seed: int) -> np.ndarray:
    """A label code for every synthetic row, drawn given its columns by a
    model of ``codes`` (one per training row) fitted on the training rows."""
    n_columns = encoded.values.shape[1]
    categorical = np.array([kind == "categorical" for kind in encoded.feature_kinds] + [True])
    labels = ConditionalColumn(np.column_stack([encoded.values, codes]), n_columns, categorical, seed)
    rows = np.column_stack([synthetic, np.zeros(len(synthetic))])
    return labels.draw(rows, np.random.default_rng(seed & 0xFFFFFFFF)).astype(np.intp)


class _GLEMResampler(BaseSampler):
    """What both resamplers share: settings, input checks and tags."""

    _sampling_type = "bypass"

    def _seed(self):
        """One seed per fit, for the tree, the draws and the cells filled for
        the fit."""
        rng = self.random_state
        return int(rng) if isinstance(rng, Integral) else int(check_random_state(rng).randint(np.iinfo(np.int32).max))

    def _settings(self, seed, **settings):
        """The model settings of these parameters plus ``settings``."""
        tree = {name: getattr(self, name) for name in _TREE_CONSTRAINTS if getattr(self, name) is not None}
        return {"random_state": seed, "n_threads": int(effective_n_jobs(self.n_jobs)), **tree, **settings}

    def _encode(self, X, seed):
        """X checked as scikit-learn checks it (row count, feature names), then
        encoded with its column kinds and missing-cell policy; returns the
        encoded table and the number of input rows.

        A table's columns are read by glem itself: scikit-learn's array checks
        would make one array of it, which dates beside numbers cannot share,
        and would refuse its missing cells before ``missing`` has its say."""
        if _is_table(X):
            validate_data(self, X=X, reset=True, skip_check_array=True)
            if X.shape[0] < 2:
                raise ValueError(f"Found array with {X.shape[0]} sample(s) (shape={X.shape}) while a minimum of 2 "
                                 "is required.")
            data = X
        else:
            finite = True if self.missing == "error" else "allow-nan"
            data = validate_data(self, X=X, reset=True, dtype=None, ensure_min_samples=2, ensure_all_finite=finite)
        overrides = {kind: () if getattr(self, kind) is None else getattr(self, kind) for kind in _KIND_CONSTRAINTS}
        encoded = frontend.encode(data, missing=self.missing, random_state=seed,
                                  datetime_format=frontend.checked_datetime_format(self.datetime_format), **overrides)
        if encoded.values.shape[0] < 2:
            raise ValueError(f"{encoded.values.shape[0]:,} of the {data.shape[0]:,} rows are complete (have no "
                             "missing cells); missing=\"drop\" needs at least 2")
        if encoded.values.shape[1] == 0:
            raise ValueError("every column is an identifier; glem needs at least one column to model")
        return encoded, data.shape[0]

    @staticmethod
    def _labels_of_used_rows(encoded, n_rows, labels):
        """The labels of the rows of ``encoded.values`` (under missing="drop",
        of the complete rows only), once they are one per input row."""
        if len(labels) != n_rows:
            raise ValueError(f"y has {len(labels)} values for {n_rows} rows")
        return labels[encoded.row_numbers(np.arange(encoded.values.shape[0]))]

    def fit(self, X, y=None):
        """Fits the models as ``fit_resample`` does and returns the estimator.

        Parameters
        ----------
        X : array_like or DataFrame of shape (n_samples, n_features)
        y : array_like or Series of shape (n_samples,), optional

        Returns
        -------
        self
        """
        self.fit_resample(X, y)
        return self

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        tags.input_tags.allow_nan = self.missing != "error"
        tags.target_tags.required = False
        return tags


class GLEMReducer(_GLEMResampler):
    # Assembled, so the shared parameters are described once for both.
    __doc__ = """Keeps a representative subset of the rows, chosen partition by partition.

    With ``per_class`` and a classification target each class is reduced on
    its own by the same ratio, so the class proportions are kept; a class
    with fewer than 2 rows is kept whole. Without a target, or with a
    continuous one (carried along with its rows), the rows are reduced
    together. Every column but the identifiers takes part in the fit, text,
    category and bool columns as categories, dates and times as whole steps
    (days, hours...); the kept rows come back whole and unchanged,
    identifiers and missing cells included.

    Parameters
    ----------
    n : int, optional
        Number of rows to keep; wins over ``ratio``. With ``per_class`` it is
        turned into the ratio ``n / n_samples`` for every class.
    ratio : float in (0, 1], default 0.1
        Fraction of the rows to keep. With neither ``n`` nor ``ratio``, half.
    method : str, default "{method}"
        Selection inside each partition, one of ``glem.REDUCTION_METHODS``:
        "{method}" keeps the rows' distribution, "{coverage}" their extremes
        (farthest-point methods pick across partitions, ``covering=True``, up
        to ``glem.frontend.COVERING_MAX_ROW_PICKS`` rows times kept rows).
    variance_weighted : bool, default {variance_weighted}
        Spread the count over partitions by size times spread, not by size.
    per_class : bool, default True
        Reduce each class of a classification target on its own.
    for_target : bool, default False
        Given y, keep rows for a model of it instead: y steers the partition,
        and the rows are chosen class by class (for a continuous y, band by
        band of its values) from one model, rare classes getting more than
        their share and each at least ``glem.frontend.TARGET_CLASS_FLOOR``
        rows (all it has when fewer); ``per_class`` and
        ``variance_weighted`` play no part then.
    random_state : int, RandomState or None, default 42
        Seed of the seeded selection methods and the tree's random splits.
    n_jobs : int, optional
        Threads for the reduction; None means 1, -1 all processors.
    """.format(method=frontend.REDUCE_METHOD, coverage=frontend.COVERAGE_METHOD,
               variance_weighted=frontend.VARIANCE_WEIGHTED) + _COMMON_PARAMETERS_DOC + """

    Attributes
    ----------
    sample_indices_ : ndarray of int64
        Input rows kept (their positions in X), ascending.
    sample_weight_ : ndarray of float64
        For every kept row, the number of rows it stands for: its partition's
        size over the rows kept from that partition (1 in a class kept whole).
        Weighted statistics of the subset estimate those of all rows (with
        ``missing="drop"``, of the complete rows); pass them as
        ``sample_weight`` to an estimator fitted on the subset.
    sampling_strategy_ : dict
        Rows kept per class (the key None when the rows were reduced together).
    models_ : dict
        The fitted :class:`glem.GLEM` per class (key None when together); a
        class kept whole has none.
    n_features_in_ : int
        Number of features seen by ``fit_resample``.
    feature_names_in_ : ndarray of str
        Column names, when X was a DataFrame with string column names.
    """

    _parameter_constraints = {
        "n": [Interval(Integral, 1, None, closed="left"), None],
        "ratio": [Interval(Real, 0, 1, closed="right"), None],
        "method": [StrOptions(set(REDUCTION_METHODS))],
        "variance_weighted": ["boolean"],
        "per_class": ["boolean"],
        "for_target": ["boolean"],
        **_COMMON_CONSTRAINTS,
    }

    def __init__(
        self,
        n=None,
        ratio=0.1,
        method=frontend.REDUCE_METHOD,
        variance_weighted=frontend.VARIANCE_WEIGHTED,
        per_class=True,
        for_target=False,
        random_state=frontend.SEED,
        n_jobs=None,
        missing=frontend.MISSING,
        datetime_format=frontend.DATETIME_FORMAT,
        categorical=None,
        continuous=None,
        integer=None,
        datetime=None,
        identifier=None,
        n_partitions=None,
        min_samples_leaf=None,
        max_depth=None,
        n_bins=None,
        auto_tune=None,
        split_strategy=None,
        l2_regularization=None,
        l1_regularization=None,
        target_mode=None,
        feature_fraction=None,
        min_split_gain=None,
    ):
        self.n = n
        self.ratio = ratio
        self.method = method
        self.variance_weighted = variance_weighted
        self.per_class = per_class
        self.for_target = for_target
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.missing = missing
        self.datetime_format = datetime_format
        self.categorical = categorical
        self.continuous = continuous
        self.integer = integer
        self.datetime = datetime
        self.identifier = identifier
        self.n_partitions = n_partitions
        self.min_samples_leaf = min_samples_leaf
        self.max_depth = max_depth
        self.n_bins = n_bins
        self.auto_tune = auto_tune
        self.split_strategy = split_strategy
        self.l2_regularization = l2_regularization
        self.l1_regularization = l1_regularization
        self.target_mode = target_mode
        self.feature_fraction = feature_fraction
        self.min_split_gain = min_split_gain

    def fit_resample(self, X, y=None):
        """The representative subset of X and the labels of its rows.

        Parameters
        ----------
        X : array_like, list, DataFrame or pyarrow Table of shape (n_samples, n_features)
            Rows of numbers, text, categories, booleans, dates and times.
        y : array_like, list, Series or DataFrame, optional
            Labels (or a continuous target) of the rows.

        Returns
        -------
        X_resampled : same kind as X, shape (n_kept, n_features)
            The kept rows, unchanged, in their original order.
        y_resampled : same kind as y, or None
            Their labels.

        Raises
        ------
        ValueError
            For bad parameters, columns glem cannot use, fewer than 2 rows
            (complete rows, with ``missing="drop"``), missing cells under
            ``missing="error"``, or a multilabel target.
        """
        self._validate_params()
        seed = self._seed()
        encoded, n_rows = self._encode(X, seed)
        kept = self._fit_resample(encoded, n_rows, y, seed)
        # The kept rows are training rows: taken from the input itself, they
        # keep its kind, dtypes and index labels exactly.
        return _rows_of(X, kept), (None if y is None else _safe_indexing(y, kept))

    def _fit_resample(self, encoded, n_rows, y, seed):
        """Fits the models and chooses the rows; returns their input row
        numbers, ascending."""
        if self.for_target and y is not None:
            return self._fit_resample_for_target(encoded, n_rows, y, seed)
        n_samples = encoded.values.shape[0]
        groups = self._groups(encoded, n_rows, y)
        ratio = self.n / n_samples if self.n is not None and len(groups) > 1 else self.ratio
        count = self.n if len(groups) == 1 else None
        settings = self._settings(seed)
        self.models_, self.sampling_strategy_, kept, weights = {}, {}, [], []
        for label, rows in groups.items():
            chosen, chosen_weights = self._reduce_group(encoded, rows, label, count, ratio, settings)
            kept.append(rows[chosen])
            weights.append(chosen_weights)
            self.sampling_strategy_[label] = int(len(chosen))
        kept, weights = np.concatenate(kept), np.concatenate(weights)
        order = np.argsort(kept, kind="stable")
        # Positions in the encoded rows, which under missing="drop" are the
        # complete rows only: the caller indexes X and y by input rows.
        self.sample_indices_ = encoded.row_numbers(kept[order]).astype(np.int64)
        self.sample_weight_ = weights[order]
        return self.sample_indices_

    def _fit_resample_for_target(self, encoded, n_rows, y, seed):
        """One model fitted with y, and the rows kept for a model of y."""
        labels, _ = check_target_type(y, indicate_one_vs_all=True)
        labels = self._labels_of_used_rows(encoded, n_rows, labels)
        if type_of_target(labels) not in ("binary", "multiclass", "continuous"):
            raise ValueError(f"for_target needs a class or number per row, got a {type_of_target(labels)} target")
        classify = type_of_target(labels) != "continuous"
        values = np.unique(labels, return_inverse=True)[1] if classify else labels
        values = np.asarray(values, dtype=np.float64)
        model = frontend.fit_model(encoded, values, **{"y_weight": frontend.TARGET_Y_WEIGHT, **self._settings(seed)})
        chosen, weights = frontend.select_for_target(model, values, classify, self.n,
                                                     None if self.n is not None else self.ratio, method=self.method)
        order = np.argsort(chosen, kind="stable")
        self.models_ = {None: model}
        kept_labels = labels[chosen]
        self.sampling_strategy_ = ({label: int(np.sum(kept_labels == label)) for label in np.unique(labels)}
                                   if classify else {None: int(len(chosen))})
        self.sample_indices_ = encoded.row_numbers(chosen[order]).astype(np.int64)
        self.sample_weight_ = weights[order]
        return self.sample_indices_

    def _groups(self, encoded, n_rows, y):
        """Positions in ``encoded.values`` of the rows of every class, or of
        all its rows under the key None."""
        every_row = {None: np.arange(encoded.values.shape[0])}
        if y is None:
            return every_row
        labels, _ = check_target_type(y, indicate_one_vs_all=True)
        labels = self._labels_of_used_rows(encoded, n_rows, labels)
        if not self.per_class or type_of_target(labels) not in ("binary", "multiclass"):
            return every_row
        return {label: np.flatnonzero(labels == label) for label in np.unique(labels)}

    def _reduce_group(self, encoded, rows, label, count, ratio, settings):
        """Local row numbers kept of one group and their weights; a group too
        small to model is kept whole."""
        if len(rows) < 2:
            return np.arange(len(rows)), np.ones(len(rows))
        model = frontend.fit_model(encoded, rows=rows, **settings)
        self.models_[label] = model
        chosen, weights = frontend.select_rows(
            model, count, ratio, method=self.method, variance_weighted=self.variance_weighted, with_weights=True
        )
        return np.asarray(chosen, dtype=np.int64), np.asarray(weights, dtype=np.float64)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.sampler_tags.sample_indices = True
        return tags


class GLEMAugmenter(_GLEMResampler, BaseOverSampler):
    # Assembled, so the shared parameters are described once for both.
    __doc__ = """Adds synthetic rows drawn partition by partition from GLEM models.

    With a classification target, each class that needs rows under
    ``sampling_strategy`` gets them from a model fitted on that class alone.
    Without a target, or with ``n``, ``n`` rows (without either, as many as
    there are rows) come from one model fitted on all rows; with a target
    they take the most common label of the training rows in their partition.
    The result is the original rows followed by the synthetic ones.

    Synthetic rows keep the columns' kinds and types: text, category and bool
    columns hold observed labels, integer columns whole numbers within their
    observed range, datetime columns dates and times of the column's own step
    and time zone within its observed range, and identifier columns fresh
    values that equal no real one; a DataFrame (or Table) comes back with its
    column names and dtypes. With ``missing="keep"`` synthetic cells go
    missing at the data's rate; with ``missing="drop"`` the result starts
    with the complete rows only, and ``y`` is cut to match.

    Parameters
    ----------
    sampling_strategy : float, str, dict or callable, default "auto"
        As in imbalanced-learn's over-samplers: "auto" (= "not majority"),
        "minority", "not minority", "all", a float ratio of minority to
        majority size (binary targets), a dict of target counts per class, or
        a callable returning such a dict.
    n : int, optional
        Number of synthetic rows from one model on all rows, instead of
        balancing classes.
    strategy : str, default "{strategy}"
        Generative model of each partition, one of
        ``glem.GENERATION_STRATEGIES``.
    variance_weighted : bool, default {variance_weighted}
        Spread the synthetic rows over partitions by size times spread, not by
        size.
    detect_relations : bool, default {detect_relations}
        Keep in synthetic rows the exact relations the rows hold (a column
        another determines, a sum, product or ratio, a calendar part: see
        ``glem.relations``), in every class grown.
    random_state : int, RandomState or None, default 42
        Seed of the synthetic rows and the tree's random splits.
    n_jobs : int, optional
        Threads for fitting the generative models; None means 1, -1 all
        processors.
    """.format(strategy=frontend.STRATEGY, variance_weighted=frontend.VARIANCE_WEIGHTED,
               detect_relations=frontend.DETECT_RELATIONS) \
        + _COMMON_PARAMETERS_DOC + """

    Attributes
    ----------
    sampling_strategy_ : dict
        Synthetic rows drawn per class (the key None for the ``n`` path
        without a target).
    models_ : dict
        The fitted :class:`glem.GLEM` per class that drew rows (key None for
        the one model of the ``n`` path).
    n_features_in_ : int
        Number of features seen by ``fit_resample``.
    feature_names_in_ : ndarray of str
        Column names, when X was a DataFrame with string column names.
    """

    # An over-sampler to imbalanced-learn, whose checks then hold it to the
    # class counts its sampling strategies promise.
    _sampling_type = "over-sampling"

    _parameter_constraints = {
        "sampling_strategy": [
            Interval(Real, 0, 1, closed="right"),
            StrOptions({"auto", "minority", "not minority", "not majority", "all"}),
            Mapping,
            callable,
        ],
        "n": [Interval(Integral, 0, None, closed="left"), None],
        "strategy": [StrOptions(set(GENERATION_STRATEGIES))],
        "variance_weighted": ["boolean"],
        "detect_relations": ["boolean"],
        **_COMMON_CONSTRAINTS,
    }

    def __init__(
        self,
        sampling_strategy="auto",
        n=None,
        strategy=frontend.STRATEGY,
        variance_weighted=frontend.VARIANCE_WEIGHTED,
        detect_relations=frontend.DETECT_RELATIONS,
        random_state=frontend.SEED,
        n_jobs=None,
        missing=frontend.MISSING,
        datetime_format=frontend.DATETIME_FORMAT,
        categorical=None,
        continuous=None,
        integer=None,
        datetime=None,
        identifier=None,
        n_partitions=None,
        min_samples_leaf=None,
        max_depth=None,
        n_bins=None,
        auto_tune=None,
        split_strategy=None,
        l2_regularization=None,
        l1_regularization=None,
        target_mode=None,
        feature_fraction=None,
        min_split_gain=None,
    ):
        self.sampling_strategy = sampling_strategy
        self.n = n
        self.strategy = strategy
        self.variance_weighted = variance_weighted
        self.detect_relations = detect_relations
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.missing = missing
        self.datetime_format = datetime_format
        self.categorical = categorical
        self.continuous = continuous
        self.integer = integer
        self.datetime = datetime
        self.identifier = identifier
        self.n_partitions = n_partitions
        self.min_samples_leaf = min_samples_leaf
        self.max_depth = max_depth
        self.n_bins = n_bins
        self.auto_tune = auto_tune
        self.split_strategy = split_strategy
        self.l2_regularization = l2_regularization
        self.l1_regularization = l1_regularization
        self.target_mode = target_mode
        self.feature_fraction = feature_fraction
        self.min_split_gain = min_split_gain

    def fit_resample(self, X, y=None):
        """The rows of X followed by synthetic rows, and their labels.

        Parameters
        ----------
        X : array_like, list, DataFrame or pyarrow Table of shape (n_samples, n_features)
            Rows of numbers, text, categories, booleans, dates and times.
        y : array_like, list, Series or DataFrame, optional
            Class labels of the rows.

        Returns
        -------
        X_resampled : same kind and dtypes as X, shape (n_used + n_new, n_features)
            The rows of X (with ``missing="drop"``, its complete rows), then
            the synthetic rows.
        y_resampled : same kind as y, or None
            Their labels.

        Raises
        ------
        ValueError
            For bad parameters, columns glem cannot use, missing cells under
            ``missing="error"``, a target that is not a classification target
            or has one class only, or a class that needs rows but has fewer
            than 2.
        """
        self._validate_params()
        seed = self._seed()
        encoded, n_rows = self._encode(X, seed)
        labels, one_vs_all = (None, False)
        if y is not None:
            check_classification_targets(y)
            labels, one_vs_all = check_target_type(y, indicate_one_vs_all=True)
            labels = self._labels_of_used_rows(encoded, n_rows, labels)
        synthetic, new_labels = self._fit_resample(encoded, labels, seed)
        X_resampled = encoded.append(synthetic)
        if y is None:
            return _resampled(X, np.empty(0), X_resampled, np.empty(0))[0], None
        labels = np.concatenate([labels, new_labels])
        if one_vs_all:
            labels = label_binarize(labels, classes=np.unique(labels))
        return _resampled(X, y, X_resampled, labels)

    def _fit_resample(self, encoded, labels, seed):
        """Fits the models and draws; returns the synthetic rows (codes) and
        their labels (None without labels)."""
        settings = self._settings(seed, generation_strategy=self.strategy)
        # Found once: what holds in every row holds in every class's.
        relations = tuple(find_relations(encoded)) if self.detect_relations else ()
        if labels is None or self.n is not None:
            return self._draw_from_all_rows(encoded, labels, settings, relations)
        return self._draw_per_class(encoded, labels, settings, relations)

    def _draw_from_all_rows(self, encoded, labels, settings, relations):
        """``n`` synthetic rows from one model; with labels, each row's label
        is drawn given its columns by a boosted model of the labels."""
        model = frontend.fit_model(encoded, purpose="expand", **settings)
        self.models_ = {None: model}
        count = self.n if self.n is not None else encoded.values.shape[0]
        synthetic = frontend.draw(model, encoded, count, self.variance_weighted, finishing=_finishing(encoded, relations))
        if labels is None:
            self.sampling_strategy_ = {None: synthetic.shape[0]}
            return synthetic, None
        classes, codes = np.unique(labels, return_inverse=True)
        new_labels = classes[_labels_drawn(encoded, codes, synthetic, model.config_.random_state)]
        self.sampling_strategy_ = {c: int(np.sum(new_labels == c)) for c in classes}
        return synthetic, new_labels

    def _draw_per_class(self, encoded, labels, settings, relations):
        """The rows each class needs under ``sampling_strategy``, each class's
        from a model fitted on that class alone."""
        target = check_sampling_strategy(self.sampling_strategy, labels, self._sampling_type)
        self.sampling_strategy_ = {label: int(count) for label, count in target.items()}
        self.models_ = {}
        blocks, new_labels = [np.empty((0, encoded.values.shape[1]))], [labels[:0]]
        for label, count in self.sampling_strategy_.items():
            if count == 0:
                continue
            rows = np.flatnonzero(labels == label)
            if len(rows) < 2:
                raise ValueError(f"class {label} has {len(rows)} row; GLEMAugmenter needs at least 2 to grow it")
            model = frontend.fit_model(encoded, rows=rows, purpose="expand", **settings)
            self.models_[label] = model
            # A row equal to a training row of its own class gives that row away.
            drawn = frontend.draw(model, encoded, count, self.variance_weighted, rows=rows,
                                  finishing=_finishing(encoded, relations, rows))
            blocks.append(drawn)
            new_labels.append(np.full(len(drawn), label, dtype=labels.dtype))
        return np.vstack(blocks), np.concatenate(new_labels)


def _finishing(encoded, relations: tuple, rows=None) -> frontend.Finishing:
    """What synthetic rows drawn like ``rows`` (default all) go through: the
    table's exact ``relations``, fitted to those rows."""
    return frontend.Finishing(relations=frontend.kept_relations(encoded, frontend.Asked(), rows, found=list(relations)))

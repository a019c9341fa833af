"""scikit-learn and imbalanced-learn resamplers built on :class:`glem.GLEM`.

``GLEMReducer`` keeps a representative subset of the rows; ``GLEMAugmenter``
adds synthetic rows, class by class when there are labels. Both follow
scikit-learn's estimator conventions (``get_params``/``set_params``,
``clone``, pickling) and imbalanced-learn's ``fit_resample``, so they drop
into an ``imblearn.pipeline.Pipeline`` before a classifier. They take NumPy
arrays, lists and pandas DataFrames/Series and give back the same kind.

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
from ._glem_cpp import GENERATION_STRATEGIES, REDUCTION_METHODS, SPLIT_STRATEGIES, TARGET_MODES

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
_KIND_CONSTRAINTS = {kind: ["array-like", str, Integral, None] for kind in ("categorical", "continuous", "integer")}

_COMMON_CONSTRAINTS = {
    "random_state": ["random_state"],
    "n_jobs": [Integral, None],
    **_KIND_CONSTRAINTS,
    **_TREE_CONSTRAINTS,
}

_COMMON_PARAMETERS_DOC = """
    categorical, continuous, integer : list of column names or positions, optional
        Column kinds that win over the inferred ones. Without them, text,
        category and bool columns are categorical, integer columns integer,
        and float columns go by their values (integral with few distinct
        values: categorical; other integral: integer; the rest continuous).
    n_partitions, min_samples_leaf, max_depth, n_bins, auto_tune, \
split_strategy, l2_regularization, l1_regularization, target_mode, \
feature_fraction, min_split_gain : optional
        Settings of the partition tree, as in :class:`glem.GLEMConfig`. None
        (the default) leaves them to glem's user-facing defaults, which give
        small tables several partitions; setting any of ``auto_tune``,
        ``n_partitions`` and ``min_samples_leaf`` sets the tree's shape whole."""


def _without_sparse_columns(X):
    """X with a DataFrame's sparse columns made dense: scikit-learn's checks
    refuse sparse data, which glem reads as dense anyway."""
    if not hasattr(X, "dtypes") or not hasattr(X, "columns"):
        return X
    import pandas as pd

    sparse = {name: dtype.subtype for name, dtype in X.dtypes.items() if isinstance(dtype, pd.SparseDtype)}
    return X.astype(sparse) if sparse else X


class _GLEMResampler(BaseSampler):
    """What both resamplers share: settings, input checks and tags."""

    _sampling_type = "bypass"

    def _settings(self, **settings):
        """The model settings of these parameters plus ``settings``."""
        rng = self.random_state
        seed = int(rng) if isinstance(rng, Integral) else int(check_random_state(rng).randint(np.iinfo(np.int32).max))
        tree = {name: getattr(self, name) for name in _TREE_CONSTRAINTS if getattr(self, name) is not None}
        return {"random_state": seed, "n_threads": int(effective_n_jobs(self.n_jobs)), **tree, **settings}

    def _encode(self, X):
        """X checked as scikit-learn checks it (row count, NaN, feature names),
        then encoded with its column kinds."""
        X_checked = validate_data(self, X=_without_sparse_columns(X), reset=True, dtype=None, ensure_min_samples=2)
        overrides = {kind: () if getattr(self, kind) is None else getattr(self, kind) for kind in _KIND_CONSTRAINTS}
        return frontend.encode(X if hasattr(X, "columns") else X_checked, **overrides)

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
        tags.target_tags.required = False
        return tags


class GLEMReducer(_GLEMResampler):
    # Assembled, so the shared parameters are described once for both.
    __doc__ = """Keeps a representative subset of the rows, chosen partition by partition.

    With ``per_class`` and a classification target each class is reduced on
    its own by the same ratio, so the class proportions are kept; a class
    with fewer than 2 rows is kept whole. Without a target, or with a
    continuous one (carried along with its rows), the rows are reduced
    together. Every column takes part in the fit, text, category and bool
    columns as categories; the kept rows come back whole and unchanged.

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
    random_state : int, RandomState or None, default 42
        Seed of the seeded selection methods and the tree's random splits.
    n_jobs : int, optional
        Threads for the reduction; None means 1, -1 all processors.
    """.format(method=frontend.REDUCE_METHOD, coverage=frontend.COVERAGE_METHOD,
               variance_weighted=frontend.VARIANCE_WEIGHTED) + _COMMON_PARAMETERS_DOC + """

    Attributes
    ----------
    sample_indices_ : ndarray of int64
        Rows kept, ascending.
    sample_weight_ : ndarray of float64
        For every kept row, the number of rows it stands for: its partition's
        size over the rows kept from that partition (1 in a class kept whole).
        Weighted statistics of the subset estimate those of all rows; pass
        them as ``sample_weight`` to an estimator fitted on the subset.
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
        **_COMMON_CONSTRAINTS,
    }

    def __init__(
        self,
        n=None,
        ratio=0.1,
        method=frontend.REDUCE_METHOD,
        variance_weighted=frontend.VARIANCE_WEIGHTED,
        per_class=True,
        random_state=42,
        n_jobs=None,
        categorical=None,
        continuous=None,
        integer=None,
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
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.categorical = categorical
        self.continuous = continuous
        self.integer = integer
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
        X : array_like, list or DataFrame of shape (n_samples, n_features)
            Rows of numbers, text, categories or booleans.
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
            For bad parameters, columns glem cannot use, fewer than 2 rows, or
            a multilabel target.
        """
        self._validate_params()
        kept = self._fit_resample(self._encode(X), y)
        # The kept rows are training rows: taken from the input itself, they
        # keep its kind, dtypes and index labels exactly.
        return _safe_indexing(X, kept), (None if y is None else _safe_indexing(y, kept))

    def _fit_resample(self, encoded, y):
        """Fits the models and chooses the rows; returns their numbers, ascending."""
        n_samples = encoded.values.shape[0]
        groups = self._groups(n_samples, y)
        ratio = self.n / n_samples if self.n is not None and len(groups) > 1 else self.ratio
        count = self.n if len(groups) == 1 else None
        settings = self._settings()
        self.models_, self.sampling_strategy_, kept, weights = {}, {}, [], []
        for label, rows in groups.items():
            chosen, chosen_weights = self._reduce_group(encoded, rows, label, count, ratio, settings)
            kept.append(rows[chosen])
            weights.append(chosen_weights)
            self.sampling_strategy_[label] = int(len(chosen))
        kept, weights = np.concatenate(kept), np.concatenate(weights)
        order = np.argsort(kept, kind="stable")
        self.sample_indices_ = kept[order].astype(np.int64)
        self.sample_weight_ = weights[order]
        return self.sample_indices_

    def _groups(self, n_samples, y):
        """Row numbers of every class, or of all rows under the key None."""
        every_row = {None: np.arange(n_samples)}
        if y is None:
            return every_row
        labels, _ = check_target_type(y, indicate_one_vs_all=True)
        if len(labels) != n_samples:
            raise ValueError(f"y has {len(labels)} values for {n_samples} rows")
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
    observed range, and a DataFrame comes back with its column names and
    dtypes.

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
    random_state : int, RandomState or None, default 42
        Seed of the synthetic rows and the tree's random splits.
    n_jobs : int, optional
        Threads for fitting the generative models; None means 1, -1 all
        processors.
    """.format(strategy=frontend.STRATEGY, variance_weighted=frontend.VARIANCE_WEIGHTED) \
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
        **_COMMON_CONSTRAINTS,
    }

    def __init__(
        self,
        sampling_strategy="auto",
        n=None,
        strategy=frontend.STRATEGY,
        variance_weighted=frontend.VARIANCE_WEIGHTED,
        random_state=42,
        n_jobs=None,
        categorical=None,
        continuous=None,
        integer=None,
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
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.categorical = categorical
        self.continuous = continuous
        self.integer = integer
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
        X : array_like, list or DataFrame of shape (n_samples, n_features)
            Rows of numbers, text, categories or booleans.
        y : array_like, list, Series or DataFrame, optional
            Class labels of the rows.

        Returns
        -------
        X_resampled : same kind and dtypes as X, shape (n_samples + n_new, n_features)
        y_resampled : same kind as y, or None

        Raises
        ------
        ValueError
            For bad parameters, columns glem cannot use, a target that is not
            a classification target or has one class only, or a class that
            needs rows but has fewer than 2.
        """
        self._validate_params()
        encoded = self._encode(X)
        labels, one_vs_all = (None, False)
        if y is not None:
            check_classification_targets(y)
            labels, one_vs_all = check_target_type(y, indicate_one_vs_all=True)
        synthetic, new_labels = self._fit_resample(encoded, labels)
        X_resampled = encoded.append(synthetic)
        if y is None:
            X_out, _ = ArraysTransformer(X, np.empty(0)).transform(X_resampled, np.empty(0))
            return X_out, None
        labels = np.concatenate([labels, new_labels])
        if one_vs_all:
            labels = label_binarize(labels, classes=np.unique(labels))
        return ArraysTransformer(X, y).transform(X_resampled, labels)

    def _fit_resample(self, encoded, labels):
        """Fits the models and draws; returns the synthetic rows (codes) and
        their labels (None without labels)."""
        settings = self._settings(generation_strategy=self.strategy)
        if labels is None or self.n is not None:
            return self._draw_from_all_rows(encoded, labels, settings)
        return self._draw_per_class(encoded, labels, settings)

    def _draw_from_all_rows(self, encoded, labels, settings):
        """``n`` synthetic rows from one model; with labels, each row takes the
        most common label of its partition's training rows."""
        model = frontend.fit_model(encoded, purpose="expand", **settings)
        self.models_ = {None: model}
        count = self.n if self.n is not None else encoded.values.shape[0]
        synthetic = frontend.draw(model, encoded.values, count, self.variance_weighted)
        if labels is None:
            self.sampling_strategy_ = {None: synthetic.shape[0]}
            return synthetic, None
        classes, codes = np.unique(labels, return_inverse=True)
        ids = model.partition_ids_
        votes = np.zeros((ids.max() + 1, len(classes)), dtype=np.int64)
        np.add.at(votes, (ids, codes), 1)
        new_labels = classes[votes.argmax(axis=1)[model.apply(synthetic)]]
        self.sampling_strategy_ = {c: int(np.sum(new_labels == c)) for c in classes}
        return synthetic, new_labels

    def _draw_per_class(self, encoded, labels, settings):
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
            drawn = frontend.draw(model, encoded.values[rows], count, self.variance_weighted)
            blocks.append(drawn)
            new_labels.append(np.full(len(drawn), label, dtype=labels.dtype))
        return np.vstack(blocks), np.concatenate(new_labels)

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

from ._glem_cpp import GENERATION_STRATEGIES, GLEM, REDUCTION_METHODS, SPLIT_STRATEGIES, TARGET_MODES, GLEMConfig

__all__ = ["GLEMAugmenter", "GLEMReducer"]

# Tree settings both resamplers pass through to the model, with their
# constraints; the defaults are GLEMConfig's.
_TREE_CONSTRAINTS = {
    "n_partitions": [Interval(Integral, 1, None, closed="left")],
    "min_samples_leaf": [Interval(Integral, 1, None, closed="left")],
    "max_depth": [Interval(Integral, 1, None, closed="left")],
    "n_bins": [Interval(Integral, 2, 256, closed="both")],
    "auto_tune": ["boolean"],
    "split_strategy": [StrOptions(set(SPLIT_STRATEGIES))],
    "l2_regularization": [Interval(Real, 0, None, closed="left")],
    "l1_regularization": [Interval(Real, 0, None, closed="left")],
    "target_mode": [StrOptions(set(TARGET_MODES))],
    "feature_fraction": [Interval(Real, 0, 1, closed="right")],
    "min_split_gain": [Interval(Real, 0, None, closed="left")],
}

_COMMON_CONSTRAINTS = {
    "random_state": ["random_state"],
    "n_jobs": [Integral, None],
    **_TREE_CONSTRAINTS,
}

_TREE_PARAMETERS_DOC = """
    n_partitions, min_samples_leaf, max_depth, n_bins, auto_tune, \
split_strategy, l2_regularization, l1_regularization, target_mode, \
feature_fraction, min_split_gain
        Settings of the partition tree, as in :class:`glem.GLEMConfig`
        (defaults 50, 20, 10, 32, True, "best", 0.0, 0.0, "pairwise", 1.0,
        0.0). With ``auto_tune`` the first two follow the data's shape."""


def _dense_numeric_frame(X):
    """For a DataFrame: X with its sparse columns made dense, and its column
    dtypes to restore; non-numeric columns are refused by name. Anything
    else: X itself and None."""
    if not hasattr(X, "columns") or not hasattr(X, "dtypes"):
        return X, None
    import pandas as pd
    from pandas.api.types import is_numeric_dtype

    refused = [str(name) for name, dtype in X.dtypes.items() if not is_numeric_dtype(dtype)]
    if refused:
        raise ValueError(f"glem works on numeric columns only; these are not numeric: {', '.join(refused)}")
    sparse = {name: dtype.subtype for name, dtype in X.dtypes.items() if isinstance(dtype, pd.SparseDtype)}
    return (X.astype(sparse) if sparse else X), list(X.dtypes)


def _integer_limits(dtype):
    """(low, high) of an integer or bool column dtype, None for a float one."""
    base = np.dtype(getattr(dtype, "numpy_dtype", getattr(dtype, "subtype", dtype)))
    if base.kind == "b":
        return 0, 1
    if base.kind in "iu":
        info = np.iinfo(base)
        return info.min, info.max
    return None


def _round_integer_columns(values, dtypes):
    """Rounds (and clips to the dtype's range) the columns of integer dtype, so
    that casting synthetic rows back to the input's dtypes is exact."""
    for j, dtype in enumerate(dtypes):
        limits = _integer_limits(dtype)
        if limits is not None:
            values[:, j] = np.clip(np.rint(values[:, j]), *limits)
    return values


class _GLEMResampler(BaseSampler):
    """What both resamplers share: settings, input checks and tags."""

    _sampling_type = "bypass"

    def _config(self, **settings):
        """The model settings of these parameters plus ``settings``."""
        rng = self.random_state
        seed = int(rng) if isinstance(rng, Integral) else int(check_random_state(rng).randint(np.iinfo(np.int32).max))
        tree = {name: getattr(self, name) for name in _TREE_CONSTRAINTS}
        return GLEMConfig(random_state=seed, n_threads=int(effective_n_jobs(self.n_jobs)), **tree, **settings)

    def _fit_model(self, X, config):
        return GLEM(config).fit(np.asarray(X, dtype=np.float64))

    def _check_X(self, X):
        """X as a validated float64 matrix, its column dtypes (for casting
        synthetic rows back) and the feature names it had."""
        X, column_dtypes = _dense_numeric_frame(X)
        X_checked = validate_data(self, X=X, reset=True, dtype="numeric", ensure_min_samples=2)
        dtypes = column_dtypes if column_dtypes is not None else [X_checked.dtype] * X_checked.shape[1]
        return X_checked, dtypes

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
    # Assembled, so the tree settings are described once for both.
    __doc__ = """Keeps a representative subset of the rows, chosen partition by partition.

    With ``per_class`` and a classification target each class is reduced on
    its own by the same ratio, so the class proportions are kept; a class
    with fewer than 2 rows is kept whole. Without a target, or with a
    continuous one (carried along with its rows), the rows are reduced
    together.

    Parameters
    ----------
    n : int, optional
        Number of rows to keep; wins over ``ratio``. With ``per_class`` it is
        turned into the ratio ``n / n_samples`` for every class.
    ratio : float in (0, 1], default 0.1
        Fraction of the rows to keep. With neither ``n`` nor ``ratio``, half.
    method : str, default "centroid_fps"
        Selection inside each partition, one of ``glem.REDUCTION_METHODS``.
    variance_weighted : bool, default True
        Spread the count over partitions by size times spread, not by size.
    per_class : bool, default True
        Reduce each class of a classification target on its own.
    random_state : int, RandomState or None, default 42
        Seed of the seeded selection methods and the tree's random splits.
    n_jobs : int, optional
        Threads for the reduction; None means 1, -1 all processors.
    """ + _TREE_PARAMETERS_DOC + """

    Attributes
    ----------
    sample_indices_ : ndarray of int64
        Rows kept, ascending.
    sampling_strategy_ : dict
        Rows kept per class (the key None when the rows were reduced together).
    models_ : dict
        The fitted :class:`glem.GLEM` per class (key None when together),
        fitted without generative models; a class kept whole has none.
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
        method="centroid_fps",
        variance_weighted=True,
        per_class=True,
        random_state=42,
        n_jobs=None,
        n_partitions=50,
        min_samples_leaf=20,
        max_depth=10,
        n_bins=32,
        auto_tune=True,
        split_strategy="best",
        l2_regularization=0.0,
        l1_regularization=0.0,
        target_mode="pairwise",
        feature_fraction=1.0,
        min_split_gain=0.0,
    ):
        self.n = n
        self.ratio = ratio
        self.method = method
        self.variance_weighted = variance_weighted
        self.per_class = per_class
        self.random_state = random_state
        self.n_jobs = n_jobs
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
            Numeric rows; a DataFrame with non-numeric columns is refused.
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
            For bad parameters, non-numeric columns, fewer than 2 rows, or a
            multilabel target.
        """
        self._validate_params()
        X_checked, _ = self._check_X(X)
        kept = self._fit_resample(X_checked, y)
        # The kept rows are training rows: taken from the input itself, they
        # keep its kind, dtypes and index labels exactly.
        return _safe_indexing(X, kept), (None if y is None else _safe_indexing(y, kept))

    def _fit_resample(self, X, y):
        """Fits the models and chooses the rows; returns their numbers, ascending."""
        groups = self._groups(X.shape[0], y)
        ratio = self.n / X.shape[0] if self.n is not None and len(groups) > 1 else self.ratio
        count = self.n if len(groups) == 1 else None
        config = self._config(skip_expander=True)
        self.models_, self.sampling_strategy_, kept = {}, {}, []
        for label, rows in groups.items():
            chosen = self._reduce_group(X[rows], label, count, ratio, config)
            kept.append(rows[chosen])
            self.sampling_strategy_[label] = int(len(chosen))
        self.sample_indices_ = np.sort(np.concatenate(kept)).astype(np.int64)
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

    def _reduce_group(self, X_group, label, count, ratio, config):
        """Local row numbers kept of one group; a group too small to model is kept whole."""
        if X_group.shape[0] < 2:
            return np.arange(X_group.shape[0])
        model = self._fit_model(X_group, config)
        self.models_[label] = model
        return np.asarray(
            model.reduce_indices(
                n=count, ratio=ratio, method=self.method, variance_weighted=self.variance_weighted
            ),
            dtype=np.int64,
        )

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.sampler_tags.sample_indices = True
        return tags


class GLEMAugmenter(_GLEMResampler, BaseOverSampler):
    # Assembled, so the tree settings are described once for both.
    __doc__ = """Adds synthetic rows drawn partition by partition from GLEM models.

    With a classification target, each class that needs rows under
    ``sampling_strategy`` gets them from a model fitted on that class alone.
    Without a target, or with ``n``, ``n`` rows (without either, as many as
    there are rows) come from one model fitted on all rows; with a target
    they take the most common label of the training rows in their partition. The result is the original rows followed by the
    synthetic ones, as :meth:`glem.GLEM.augment` returns them.

    Synthetic values of integer (and bool) columns are rounded to the nearest
    integer and clipped to the column dtype's range, so that they are cast
    back to the input's dtypes exactly.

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
    strategy : str, default "epanechnikov"
        Generative model of each partition, one of
        ``glem.GENERATION_STRATEGIES``.
    random_state : int, RandomState or None, default 42
        Seed of the tree's random splits.
    n_jobs : int, optional
        Threads for fitting the generative models; None means 1, -1 all
        processors.
    """ + _TREE_PARAMETERS_DOC + """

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
        **_COMMON_CONSTRAINTS,
    }

    def __init__(
        self,
        sampling_strategy="auto",
        n=None,
        strategy="epanechnikov",
        random_state=42,
        n_jobs=None,
        n_partitions=50,
        min_samples_leaf=20,
        max_depth=10,
        n_bins=32,
        auto_tune=True,
        split_strategy="best",
        l2_regularization=0.0,
        l1_regularization=0.0,
        target_mode="pairwise",
        feature_fraction=1.0,
        min_split_gain=0.0,
    ):
        self.sampling_strategy = sampling_strategy
        self.n = n
        self.strategy = strategy
        self.random_state = random_state
        self.n_jobs = n_jobs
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
            Numeric rows; a DataFrame with non-numeric columns is refused.
        y : array_like, list, Series or DataFrame, optional
            Class labels of the rows.

        Returns
        -------
        X_resampled : same kind and dtypes as X, shape (n_samples + n_new, n_features)
        y_resampled : same kind as y, or None

        Raises
        ------
        ValueError
            For bad parameters, non-numeric columns, a target that is not a
            classification target or has one class only, or a class that
            needs rows but has fewer than 2.
        """
        self._validate_params()
        X_checked, dtypes = self._check_X(X)
        labels, one_vs_all = (None, False)
        if y is not None:
            check_classification_targets(y)
            labels, one_vs_all = check_target_type(y, indicate_one_vs_all=True)
        synthetic, new_labels = self._fit_resample(X_checked, labels)
        if y is not None:
            labels = np.concatenate([labels, new_labels])
            if one_vs_all:
                labels = label_binarize(labels, classes=np.unique(labels))
        values = _round_integer_columns(np.vstack([np.asarray(X_checked, dtype=np.float64), synthetic]), dtypes)
        if isinstance(X_checked, np.ndarray) and not hasattr(X, "columns"):
            values = values.astype(X_checked.dtype, copy=False)
        if y is None:
            X_out, _ = ArraysTransformer(X, np.empty(0)).transform(values, np.empty(0))
            return X_out, None
        return ArraysTransformer(X, y).transform(values, labels)

    def _fit_resample(self, X, labels):
        """Fits the models and draws; returns the synthetic rows and their labels (None without labels)."""
        config = self._config(generation_strategy=self.strategy)
        if labels is None or self.n is not None:
            return self._draw_from_all_rows(X, labels, config)
        return self._draw_per_class(X, labels, config)

    def _draw_from_all_rows(self, X, labels, config):
        """``n`` synthetic rows from one model; with labels, each row takes the
        most common label of its partition's training rows."""
        model = self._fit_model(X, config)
        self.models_ = {None: model}
        synthetic = model.expand(self.n if self.n is not None else X.shape[0])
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

    def _draw_per_class(self, X, labels, config):
        """The rows each class needs under ``sampling_strategy``, each class's
        from a model fitted on that class alone."""
        target = check_sampling_strategy(self.sampling_strategy, labels, self._sampling_type)
        self.sampling_strategy_ = {label: int(count) for label, count in target.items()}
        self.models_ = {}
        blocks, new_labels = [np.empty((0, X.shape[1]))], [labels[:0]]
        for label, count in self.sampling_strategy_.items():
            if count == 0:
                continue
            rows = X[labels == label]
            if rows.shape[0] < 2:
                raise ValueError(f"class {label} has {rows.shape[0]} row; GLEMAugmenter needs at least 2 to grow it")
            model = self._fit_model(rows, config)
            self.models_[label] = model
            blocks.append(model.expand(count))
            new_labels.append(np.full(count, label, dtype=labels.dtype))
        return np.vstack(blocks), np.concatenate(new_labels)

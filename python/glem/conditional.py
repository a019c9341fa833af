"""A column drawn given the others, by a gradient-boosting model of it.

A partition's copula keeps its columns' marginals and linear correlations; a
target a model will predict often depends on the other columns in ways it does
not hold (classes apart in a corner, an exclusive or, a threshold). Synthetic
rows therefore take their target from a model of it fitted on the training
rows: a class drawn from the predicted probabilities, or a number predicted
plus the residual of a training row the model did not see, from the row's
own neighbourhood (a point mass there is drawn as it is). Nearest training
rows in all columns would miss an exclusive or among noise columns; a
boosted model finds it (two-sample TSTR 0.89 -> 0.99 of real rows' on such a
table). Needs scikit-learn.
"""

from __future__ import annotations

import contextlib

import numpy as np

__all__ = ["ConditionalColumn"]

# Boosting rounds at most (a regression's early stopping ends most sooner):
# against 200, half the time for TSTR/TRTR within 0.015 on four small tables.
MAX_ITERATIONS = 100
MIN_EARLY_STOPPING_ROWS = 100
# The model learns from at most this many training rows, drawn at random: a
# booster of 8 classes on 800,000 rows took most of a 57 s draw, and more
# rows sharpen a model of the target little once it has this many.
MAX_MODEL_ROWS = 100_000
# Fewest rows of each half a regression target's two models are fitted on.
MIN_HALF_ROWS = 10
# scikit-learn's histogram boosting takes categories with codes below its bin count.
MAX_CATEGORY_CODES = 255
# Below this many rows the booster fits and predicts on one thread. Its many
# short parallel regions gain nothing there on an idle machine (digits' 10
# classes: 2.0 s either way; 50,000 rows: 0.30 s against 0.31 s), and under
# any other load they wait on each other (digits: 3.4 s on one thread against
# 18-24 s on two while a build ran). From 100,000 rows two threads gain 1.5x.
SERIAL_BOOSTING_ROWS = 60_000


def _threads_for(n_rows: int):
    """The booster's thread limit for work on ``n_rows`` rows."""
    if n_rows >= SERIAL_BOOSTING_ROWS:
        return contextlib.nullcontext()
    # A limit reaches only the OpenMP runtimes loaded when it is entered, and
    # scikit-learn's own copy loads with its booster: limited before that, the
    # first fit in a process ran on every core (198 s under load, 0.28 s the
    # second time).
    _boosters()
    from threadpoolctl import threadpool_limits

    return threadpool_limits(limits=1, user_api="openmp")


def _boosters():
    """scikit-learn's histogram boosting classifier and regressor."""
    try:
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    except ImportError:
        raise ImportError("drawing a target given the other columns needs scikit-learn: "
                          "pip install 'glem[sklearn]'") from None
    return HistGradientBoostingClassifier, HistGradientBoostingRegressor


def _boosting(classify: bool, categorical: np.ndarray, seed: int, n_rows: int):
    classifier, regressor = _boosters()
    model = classifier if classify else regressor
    # A regression that stops when held-out rows stop improving learns no
    # noise, which would widen a numeric target's draws (a column of noise:
    # spread 1.18 -> 1.02 times the real one). A classifier runs its course:
    # sharper classes keep more of the signal (orange-juice table, TSTR/TRTR
    # 0.92 stopped early, 0.99 not).
    stop_early = not classify and n_rows >= MIN_EARLY_STOPPING_ROWS
    return model(max_iter=MAX_ITERATIONS, categorical_features=categorical if categorical.any() else None,
                 early_stopping=stop_early, random_state=seed)


class ConditionalColumn:
    """A model of column ``target`` of ``values`` (rows x encoded columns)
    given the others; ``categorical`` flags the columns that are labels, the
    target's included (a class to draw, not a number to predict)."""

    def __init__(self, values: np.ndarray, target: int, categorical: np.ndarray, seed: int):
        # The model's seed may be negative; NumPy and scikit-learn take 32 unsigned bits.
        seed &= 0xFFFFFFFF
        self.target = target
        self.others = np.delete(np.arange(values.shape[1]), target)
        if len(values) > MAX_MODEL_ROWS:
            values = values[np.sort(np.random.default_rng(seed).choice(len(values), MAX_MODEL_ROWS, replace=False))]
        X, y = values[:, self.others], values[:, target]
        labels = categorical[self.others] & (values[:, self.others].max(axis=0, initial=0) < MAX_CATEGORY_CODES)
        self.classify = bool(categorical[target])
        with _threads_for(len(y)):
            self._fit(X, y, labels, seed)

    def _fit(self, X: np.ndarray, y: np.ndarray, labels: np.ndarray, seed: int) -> None:
        if self.classify:
            self.model = _boosting(True, labels, seed, len(y)).fit(X, y)
            return
        # Residuals of rows a model did not see: in-sample ones would be too
        # small for a model that fits its rows closely. A table too small to
        # halve keeps its in-sample ones.
        if len(y) < 2 * MIN_HALF_ROWS:
            self.models = [_boosting(False, labels, seed, len(y)).fit(X, y)]
            self.residuals = y - self.models[0].predict(X)
            self.neighbourhoods = None
            return
        halves = np.random.default_rng(seed).permutation(len(y)) % 2 == 0
        self.models = [_boosting(False, labels, seed, int(np.sum(halves == h))).fit(X[halves == h], y[halves == h])
                       for h in (True, False)]
        residuals = np.empty(len(y))
        for h, model in zip((True, False), self.models):
            residuals[halves != h] = y[halves != h] - model.predict(X[halves != h])
        self.residuals = residuals
        self.neighbourhoods = _Neighbourhoods(X, y, seed)

    def draw(self, rows: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        """The target of every row of ``rows`` (encoded), drawn given its other columns."""
        with _threads_for(len(rows)):
            return self._drawn(rows[:, self.others], rng)

    def _drawn(self, X: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        if self.classify:
            probabilities = self.model.predict_proba(X)
            u = rng.random(len(X))[:, None]
            chosen = np.minimum((np.cumsum(probabilities, axis=1) < u).sum(axis=1), probabilities.shape[1] - 1)
            return self.model.classes_[chosen]
        predicted = sum(model.predict(X) for model in self.models) / len(self.models)
        if self.neighbourhoods is None:
            return predicted + self.residuals[rng.integers(len(self.residuals), size=len(X))]
        rows, as_observed = self.neighbourhoods.rows_like(X, rng)
        return np.where(as_observed, self.neighbourhoods.y[rows], predicted + self.residuals[rows])


# Fewest training rows of a leaf a drawn row takes its residual or value
# from. On compare.py's wage, ames and mlb_teams tables (mean of three
# seeds), 20 rows gave TSTR/TRTR 0.948, 0.957 and 0.976, the residuals of
# all rows 0.972, 0.951 and 0.979; 5 rows gave 0.68 on wage's first seed.
NEIGHBOURHOOD_ROWS = 20


class _Neighbourhoods:
    """The leaves of a regression tree of the target over the other columns.
    A drawn row takes the residual of a training row of its own leaf, so the
    noise around the model's prediction is the noise where the row lies; a
    leaf at most half of whose targets are distinct (a point mass, a grid)
    gives a training row's target as it is. Residuals of all rows put a
    cloud where the target is exactly zero: a third of the rows zero in the
    data, 0.13 in synthetic rows."""

    def __init__(self, X: np.ndarray, y: np.ndarray, seed: int):
        from sklearn.tree import DecisionTreeRegressor

        self.tree = DecisionTreeRegressor(min_samples_leaf=min(NEIGHBOURHOOD_ROWS, len(y)), random_state=seed)
        leaves = self.tree.fit(X, y).apply(X)
        self.rows = np.argsort(leaves, kind="stable")
        self.leaves, self.start, self.count = np.unique(leaves[self.rows], return_index=True, return_counts=True)
        self.y = y
        ends = self.start + self.count
        self.observed = np.array([2 * len(np.unique(y[self.rows[a:b]])) <= b - a for a, b in zip(self.start, ends)])

    def rows_like(self, X: np.ndarray, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
        """Per row of ``X``, a training row of its leaf, at random, and
        whether that leaf gives its targets as they are."""
        at = np.searchsorted(self.leaves, self.tree.apply(X))
        return self.rows[self.start[at] + (rng.random(len(X)) * self.count[at]).astype(np.intp)], self.observed[at]

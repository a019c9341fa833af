"""Draws the pictures of docs/guide.md from a small two-dimensional data set.

    python docs/make_figures.py        # writes docs/reduction.png and docs/expansion.png

Needs the ``docs`` extra (matplotlib). The data are made here, so the pictures
change only when glem's results do.
"""

from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt
import numpy as np

import glem

HERE = Path(__file__).resolve().parent
REDUCTION_METHODS = ("centroid_fps", "variance", "stratified")
GENERATION_STRATEGIES = ("epanechnikov", "multivariate_kde", "bootstrap", "copula", "simplex_mixup", "laplace")


def toy_data(n=1500, seed=0):
    """A curved band, a dense blob and a sparse cloud: shapes where the methods differ."""
    rng = np.random.default_rng(seed)
    t = rng.uniform(0, np.pi, n // 2)
    band = np.c_[np.cos(t) * 3, np.sin(t) * 2] + rng.normal(0, 0.18, (n // 2, 2))
    blob = rng.normal([0.5, -1.0], 0.35, (n // 3, 2))
    cloud = rng.normal([3.0, -1.5], 0.9, (n - n // 2 - n // 3, 2))
    return np.vstack([band, blob, cloud])


def draw_background(ax, X, title):
    ax.scatter(X[:, 0], X[:, 1], s=2, c="0.8")
    ax.set_title(title, fontsize=10)
    ax.set_xticks([])
    ax.set_yticks([])


def reduction_figure(X):
    model = glem.GLEM(n_threads=1).fit(X)
    fig, axes = plt.subplots(1, 1 + len(REDUCTION_METHODS), figsize=(16, 4))
    axes[0].scatter(X[:, 0], X[:, 1], s=3, c=model.partition_ids_, cmap="tab20")
    axes[0].set_title(f"{model.tree_.n_leaves} partitions", fontsize=10)
    axes[0].set_xticks([])
    axes[0].set_yticks([])
    for ax, method in zip(axes[1:], REDUCTION_METHODS):
        subset = model.reduce(ratio=0.05, method=method)
        draw_background(ax, X, f'reduce(ratio=0.05, method="{method}")')
        ax.scatter(subset[:, 0], subset[:, 1], s=12, c="tab:red")
    fig.tight_layout()
    fig.savefig(HERE / "reduction.png", dpi=80)


def expansion_figure(X):
    fig, axes = plt.subplots(2, 3, figsize=(12, 7))
    for ax, strategy in zip(axes.ravel(), GENERATION_STRATEGIES):
        synthetic = glem.GLEM(n_threads=1, generation_strategy=strategy).fit(X).expand(1500)
        draw_background(ax, X, f'generation_strategy="{strategy}"')
        ax.scatter(synthetic[:, 0], synthetic[:, 1], s=2, c="tab:blue")
    fig.tight_layout()
    fig.savefig(HERE / "expansion.png", dpi=80)


if __name__ == "__main__":
    data = toy_data()
    reduction_figure(data)
    expansion_figure(data)

"""How long do fit, reduce and expand take on n x 16 Gaussian-mixture rows,
against the scikit-learn tools users would otherwise reach for?

Run: .venv/bin/python bench/bench_model.py [n_rows]   (needs scikit-learn)
Every figure is a ratio against a peer measured in the same run on the same data.
"""

import sys
import time

import numpy as np

import glem


def gaussian_mixture(n, d=16, k=8, seed=0):
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((k, d)) * 3.0
    return np.asfortranarray(centers[rng.integers(0, k, n)] + rng.standard_normal((n, d)))


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    from sklearn.cluster import MiniBatchKMeans
    from sklearn.ensemble import HistGradientBoostingRegressor
    from sklearn.neighbors import KernelDensity, NearestNeighbors

    X = gaussian_mixture(n)
    model = glem.GLEM()
    t_fit, _ = timed(lambda: model.fit(X))
    y = glem.compute_pairwise_target(X)
    t_hgb, _ = timed(lambda: HistGradientBoostingRegressor(max_iter=1, early_stopping=False).fit(X, y))
    print(f"fit        glem {t_fit:7.3f} s   HistGradientBoostingRegressor(max_iter=1) {t_hgb:7.3f} s   ratio {t_fit / t_hgb:5.2f}")

    t_red, idx = timed(lambda: model.reduce_indices(ratio=0.1))

    def kmeans_prototypes():
        km = MiniBatchKMeans(n_clusters=max(n // 1000, 1), n_init=1, random_state=0).fit(X)
        return NearestNeighbors(n_neighbors=1).fit(X).kneighbors(km.cluster_centers_)[1]

    t_km, _ = timed(kmeans_prototypes)
    print(f"reduce 10% glem {t_red:7.3f} s   MiniBatchKMeans(n/1000) + nearest rows     {t_km:7.3f} s   speed-up {t_km / t_red:5.1f}x")

    t_exp, _ = timed(lambda: model.expand(n))

    def kde_sample():
        return KernelDensity(kernel="gaussian").fit(X).sample(n, random_state=0)

    t_kde, _ = timed(kde_sample)
    print(f"expand n   glem {t_exp:7.3f} s   KernelDensity fit + sample               {t_kde:7.3f} s   ratio {t_exp / t_kde:5.2f}")
    print(f"({n} rows, {model.tree_.n_leaves} partitions, {len(idx)} rows kept)")


if __name__ == "__main__":
    main()

import numpy as np
import pytest

import glem
from glem import GLEMConfig, compute_pairwise_target


def test_config_defaults_are_the_librarys():
    c = GLEMConfig()
    assert (c.n_partitions, c.min_samples_leaf, c.max_depth, c.n_bins) == (50, 20, 10, 32)
    assert (c.n_threads, c.random_state, c.y_weight, c.auto_tune, c.bandwidth) == (4, 42, 0.0, True, "auto")


def test_config_properties_are_writable():
    c = GLEMConfig()
    c.n_partitions, c.y_weight, c.auto_tune, c.bandwidth = 7, 0.5, False, "scott"
    assert (c.n_partitions, c.y_weight, c.auto_tune, c.bandwidth) == (7, 0.5, False, "scott")
    with pytest.raises(TypeError):
        c.n_bins = "many"


def test_pairwise_target_is_zscored_and_owns_its_memory():
    rng = np.random.default_rng(0)
    X = rng.standard_normal((500, 4))
    t = compute_pairwise_target(X)
    assert t.shape == (500,) and t.dtype == np.float64
    assert abs(t.mean()) < 1e-12 and abs(t.std() - 1.0) < 1e-12
    expected = np.zeros(500)
    for j in range(4):
        for k in range(j + 1, 4):
            p = X[:, j] * X[:, k]
            expected += (p - p.mean()) / p.std()
    np.testing.assert_allclose(t, (expected - expected.mean()) / expected.std(), atol=1e-12)
    assert t.base is not None and not np.shares_memory(t, X)


def test_pairwise_target_docstring_and_version():
    assert "Pairwise interaction target. O(n\u00b7d\u00b2). Returns z-scored n-vector." in compute_pairwise_target.__doc__
    assert glem.__version__ == "0.1.0"


def _fitted_model():
    return glem.GLEM(GLEMConfig(n_partitions=4, auto_tune=False)).fit(np.random.default_rng(1).normal(size=(400, 3)))


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: GLEMConfig(n_bins=16), ["GLEMConfig(", "n_bins=16", "bandwidth='auto'", "auto_tune=True"]),
        (lambda: glem.GLEM(), ["GLEM(not fitted; ", "n_partitions=50"]),
        (_fitted_model, ["GLEM(fitted to 400 rows x 3 columns, ", "partitions; ", "n_partitions=4"]),
        (lambda: _fitted_model().get_partitions()[0], ["PartitionInfo(id=", ", size=", ", mean_abs_z=", "variance="]),
        (lambda: glem.GLEM.recommend_params(np.zeros((1000, 3))), ["ParamRecommendation(n_partitions=",
                                                                   ", min_samples_leaf="]),
    ],
)
def test_objects_print_their_settings_or_figures(make, expected):
    text = repr(make())
    assert " object at 0x" not in text
    for part in expected:
        assert part in text

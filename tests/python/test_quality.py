import numpy as np
import pytest

from glem import quality


@pytest.fixture(scope="module")
def rng():
    return np.random.default_rng(11)


def plain_distances(X, Y):
    return np.sqrt(((X[:, None, :] - Y[None, :, :]) ** 2).sum(axis=2))


def plain_mmd(X, Y, bandwidth):
    def kernel_mean(A, B):
        return np.exp(-plain_distances(A, B) ** 2 / (2 * bandwidth**2)).mean()

    return np.sqrt(max(kernel_mean(X, X) + kernel_mean(Y, Y) - 2 * kernel_mean(X, Y), 0.0))


def plain_ks(x, y):
    grid = np.concatenate([x, y])
    return max(abs((x <= v).mean() - (y <= v).mean()) for v in grid)


@pytest.fixture(autouse=True)
def small_blocks(monkeypatch):
    # Several blocks even on test-sized inputs, so block edges are exercised.
    monkeypatch.setattr(quality, "_BLOCK_ENTRIES", 1000)


@pytest.mark.parametrize("shape_x, shape_y", [((37, 3), (53, 3)), ((5, 1), (400, 1)), ((200, 6), (2, 6))])
def test_distances_agree_with_a_plain_computation(rng, shape_x, shape_y):
    X, Y = rng.standard_normal(shape_x), rng.standard_normal(shape_y) + 0.5
    plain = plain_distances(X, Y)
    np.testing.assert_allclose(quality.nearest_distances(X, Y), plain.min(axis=1), rtol=1e-12)
    assert quality.covering_radius(X, Y) == pytest.approx(plain.min(axis=1).max(), rel=1e-12)
    assert quality.smallest_distance(X, Y) == pytest.approx(plain.min(), rel=1e-12)


def test_a_copied_row_is_at_distance_zero_even_far_from_the_origin(rng):
    X = rng.standard_normal((50, 4)) * 1e-3 + 1e4
    assert quality.smallest_distance(X, np.vstack([X[17] + 0.0, X[3] + 1.0])) == 0.0


def test_mmd_agrees_with_a_plain_computation_and_vanishes_on_equal_samples(rng):
    X, Y = rng.standard_normal((60, 3)), rng.standard_normal((45, 3)) * 1.5
    assert quality.mmd(X, Y, 1.3) == pytest.approx(plain_mmd(X, Y, 1.3), rel=1e-10)
    assert quality.mmd(X, X, 1.3) == pytest.approx(0.0, abs=1e-7)
    assert quality.mmd(X, X + 3.0, 1.3) > quality.mmd(X, X + 0.3, 1.3)


def test_energy_distance_agrees_with_scipy_on_one_column_and_vanishes_on_equal_samples(rng):
    from scipy.stats import energy_distance as scipy_energy_distance  # defined on one column only

    x, y = rng.standard_normal(70), rng.standard_normal(40) * 2.0 + 0.4
    assert quality.energy_distance(x[:, None], y[:, None]) == pytest.approx(scipy_energy_distance(x, y), rel=1e-9)
    X = rng.standard_normal((30, 3))
    assert quality.energy_distance(X, X) == pytest.approx(0.0, abs=1e-6)


def test_median_heuristic_takes_the_median_distance_between_distinct_rows():
    # Pairwise distances 1, 3, 4: the median is 3, the zero self-distances do not count.
    assert quality.median_heuristic_bandwidth(np.array([[0.0], [1.0], [4.0]])) == pytest.approx(3.0)
    assert quality.median_heuristic_bandwidth(np.ones((5, 2))) == 1.0


def test_ks_statistics_per_column(rng):
    X = np.column_stack([rng.standard_normal(80), rng.integers(0, 3, 80)])
    Y = np.column_stack([rng.standard_normal(50) + 0.7, rng.integers(0, 3, 50)])
    expected = [plain_ks(X[:, j], Y[:, j]) for j in range(2)]
    np.testing.assert_allclose(quality.ks_statistics(X, Y), expected, rtol=1e-12)
    np.testing.assert_array_equal(quality.ks_statistics(X, X), [0.0, 0.0])
    assert quality.ks_statistics(X, X + 100.0)[0] == 1.0


def test_correlation_difference_leaves_out_the_diagonal_and_tolerates_constant_columns(rng):
    X = rng.standard_normal((100, 3))
    Y = X @ np.array([[1.0, 0.5, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
    expected = np.abs(np.corrcoef(X.T) - np.corrcoef(Y.T))[np.triu_indices(3, k=1)].mean()
    assert quality.correlation_difference(X, Y) == pytest.approx(expected, rel=1e-10)
    constant = X.copy()
    constant[:, 1] = 2.0
    # A constant column correlates with nothing: its two pairs differ by |r| in X.
    r = np.corrcoef(X.T)
    assert quality.correlation_difference(X, constant) == pytest.approx((abs(r[0, 1]) + abs(r[1, 2])) / 3)


def test_principal_directions_are_orthonormal_and_ordered(rng):
    X = rng.standard_normal((500, 3)) * [0.5, 3.0, 1.0]
    directions = quality.principal_directions(X, 2)
    np.testing.assert_allclose(directions.T @ directions, np.eye(2), atol=1e-12)
    np.testing.assert_allclose(np.abs(directions[:, 0]), [0, 1, 0], atol=0.05)
    np.testing.assert_allclose(np.abs(directions[:, 1]), [0, 0, 1], atol=0.05)

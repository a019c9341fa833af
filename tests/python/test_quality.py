import numpy as np
import pytest

from glem import measures, quality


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
    monkeypatch.setattr(measures, "_BLOCK_ENTRIES", 1000)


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


# --- Tables of mixed columns -------------------------------------------------------

N_ROWS = 24  # enough rows for a distinct text column named like a key to read as an identifier


@pytest.fixture
def mixed_real():
    pd = pytest.importorskip("pandas")
    return pd.DataFrame({
        "id": [f"r{i:03d}" for i in range(N_ROWS)],
        "colour": ["a", "b", "c", "c"] * (N_ROWS // 4),
        "x": np.linspace(-1.0, 2.0, N_ROWS) ** 2,
        "day": pd.to_datetime("2021-03-01") + pd.to_timedelta(np.arange(N_ROWS) * 2, unit="D"),
    })


def as_table(frame, kind):
    if kind == "arrow":
        pa = pytest.importorskip("pyarrow")
        return pa.Table.from_pandas(frame, preserve_index=False)
    return frame.reset_index(drop=True)


def shares_gap(x, y):
    values = set(x) | set(y)
    return 0.5 * sum(abs(list(x).count(v) / len(x) - list(y).count(v) / len(y)) for v in values)


@pytest.mark.parametrize("kind", ["pandas", "arrow"])
def test_per_column_statistics_of_a_mixed_table(mixed_real, kind):
    synthetic = mixed_real.iloc[[2, 3, 6, 7, 9, 11, 12]].copy()
    synthetic.loc[synthetic.index[0], "colour"] = "unseen"
    statistics = quality.ks_statistics(as_table(mixed_real, kind), as_table(synthetic, kind))
    day = lambda frame: (frame["day"] - mixed_real["day"].min()).dt.days.to_numpy(float)  # noqa: E731
    # The identifier says nothing about a distribution and is left out.
    np.testing.assert_allclose(statistics, [
        shares_gap(mixed_real["colour"], synthetic["colour"]),
        plain_ks(mixed_real["x"].to_numpy(), synthetic["x"].to_numpy()),
        plain_ks(day(mixed_real), day(synthetic)),
    ], rtol=1e-12)


@pytest.mark.parametrize("kind", ["pandas", "arrow"])
@pytest.mark.parametrize("rows", [[2, 3, 6], [3], [0, 23]])
def test_copied_rows_of_a_mixed_table_are_found_whatever_labels_and_dates_they_hold(mixed_real, kind, rows):
    # Encoded alone, the copies would code their labels and count their dates
    # from their own first ones, and sit away from the rows they copy.
    real, copies = as_table(mixed_real, kind), as_table(mixed_real.iloc[rows], kind)
    np.testing.assert_array_equal(quality.nearest_rows(copies, real), rows)
    assert quality.smallest_distance(copies, real) == 0.0
    np.testing.assert_array_equal(quality.nearest_distances(copies, real), 0.0)
    assert quality.covering_radius(copies, real) == 0.0
    z_real, z_copies = quality.standardise(real, real), quality.standardise(copies, real)
    np.testing.assert_allclose(z_copies, z_real[rows])


def test_equal_mixed_tables_are_at_no_distance(mixed_real):
    bandwidth = quality.median_heuristic_bandwidth(mixed_real)
    assert quality.mmd(mixed_real, mixed_real, bandwidth) == pytest.approx(0.0, abs=1e-7)
    assert quality.energy_distance(mixed_real, mixed_real) == pytest.approx(0.0, abs=1e-6)
    assert quality.correlation_difference(mixed_real, mixed_real.iloc[::-1]) == pytest.approx(0.0, abs=1e-12)
    assert quality.principal_directions(mixed_real, 2).shape == (3, 2)
    shifted = mixed_real.assign(colour="a")
    assert quality.mmd(mixed_real, shifted, bandwidth) > 0.0
    assert quality.energy_distance(mixed_real, shifted) > 0.0


def test_missing_cells_are_compared_by_their_share_and_left_out_of_their_column(mixed_real):
    real = mixed_real.copy()
    real.loc[:5, "x"] = np.nan
    real.loc[[0, 1], "colour"] = None
    synthetic = real.iloc[4:16]
    statistics = quality.ks_statistics(real, synthetic)
    x_real, x_synthetic = real["x"].dropna().to_numpy(), synthetic["x"].dropna().to_numpy()
    assert statistics[1] == pytest.approx(plain_ks(x_real, x_synthetic), rel=1e-12)
    assert statistics[0] == pytest.approx(shares_gap(real["colour"].dropna(), synthetic["colour"].dropna()))
    # Then one 0/1 column per column with missing cells: colour (2 of 24 vs none), x (6 of 24 vs 2 of 12).
    np.testing.assert_allclose(statistics[3:], [2 / 24, 6 / 24 - 2 / 12], rtol=1e-12)
    # Rows with missing cells copied are still at no distance from their originals.
    assert quality.smallest_distance(real.iloc[[0, 5]], real) == 0.0


def test_a_table_missing_cells_the_reference_has_not_standardises_to_the_reference_columns(mixed_real):
    synthetic = mixed_real.iloc[:6].copy()
    synthetic.loc[0, "x"] = np.nan
    assert quality.standardise(synthetic, mixed_real).shape == quality.standardise(mixed_real, mixed_real)[:6].shape


@pytest.mark.parametrize("measure", [
    quality.nearest_distances, quality.smallest_distance, quality.covering_radius, quality.energy_distance,
    quality.ks_statistics, quality.correlation_difference, quality.standardise,
    lambda X, Y: quality.mmd(X, Y, 1.5),
])
def test_a_frame_of_numbers_measures_as_its_array(rng, measure):
    pd = pytest.importorskip("pandas")
    X, Y = rng.standard_normal((30, 3)), rng.standard_normal((20, 3)) + 0.3
    np.testing.assert_allclose(measure(pd.DataFrame(X), pd.DataFrame(Y)), measure(X, Y), rtol=1e-12)

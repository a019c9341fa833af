#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../../src/expansion/distance_screen.hpp"
#include "../../src/expansion/samplers.hpp"
#include "glem/expander.hpp"

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using glem::Expander;
using glem::GenerationStrategy;
using glem::PointSet;
using glem::PartitionKDEParams;
using glem::RowMatrixXd;

Eigen::MatrixXd gaussian_rows(Index n, Index d, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal;
    MatrixXd X(n, d);
    for (Index i = 0; i < n; ++i) {
        for (Index j = 0; j < d; ++j) X(i, j) = normal(engine);
    }
    return X;
}

std::vector<int32_t> all_columns(Index d) {
    std::vector<int32_t> cols(d);
    for (Index j = 0; j < d; ++j) cols[j] = static_cast<int32_t>(j);
    return cols;
}

Expander prepared(const MatrixXd& X, const Eigen::VectorXi& ids, GenerationStrategy strategy,
                  int n_threads = 1) {
    Expander expander;
    expander.prepare(X, ids, all_columns(X.cols()), {}, strategy, "auto", n_threads);
    return expander;
}

Eigen::VectorXi one_partition(Index n) { return Eigen::VectorXi::Zero(n); }

// The point set generation uses for partition p of a prepared expander.
PointSet points_of(const PartitionKDEParams& rec, Index n_draws, int seed, int p = 0) {
    return PointSet(n_draws, glem::detail::point_dims(rec), glem::partition_seed(seed, p));
}

// Counts of the rows of `rows` (two columns) in the cells of a bins x bins
// grid whose edges are the quantiles of `reference`'s columns.
std::vector<int> grid_counts(const MatrixXd& rows, const MatrixXd& reference, int bins) {
    std::vector<std::vector<double>> edges(2);
    for (Index j = 0; j < 2; ++j) {
        std::vector<double> sorted(reference.col(j).data(), reference.col(j).data() + reference.rows());
        std::sort(sorted.begin(), sorted.end());
        for (int b = 1; b < bins; ++b) edges[j].push_back(sorted[sorted.size() * b / bins]);
    }
    std::vector<int> counts(static_cast<std::size_t>(bins * bins), 0);
    for (Index i = 0; i < rows.rows(); ++i) {
        int cell[2];
        for (Index j = 0; j < 2; ++j) {
            cell[j] = static_cast<int>(std::upper_bound(edges[j].begin(), edges[j].end(), rows(i, j)) -
                                       edges[j].begin());
        }
        ++counts[cell[0] * bins + cell[1]];
    }
    return counts;
}

double correlation(const MatrixXd& rows) {
    const MatrixXd centred = rows.rowwise() - rows.colwise().mean();
    const MatrixXd S = centred.transpose() * centred;
    return S(0, 1) / std::sqrt(S(0, 0) * S(1, 1));
}

Eigen::VectorXi budgets_of(std::initializer_list<int> values) {
    Eigen::VectorXi b(static_cast<Index>(values.size()));
    Index p = 0;
    for (int v : values) b(p++) = v;
    return b;
}

void expect_same_record(const PartitionKDEParams& a, const PartitionKDEParams& b) {
    EXPECT_EQ(a.partition_id, b.partition_id);
    EXPECT_EQ(a.n_samples, b.n_samples);
    EXPECT_EQ(a.feature_std, b.feature_std);
    EXPECT_EQ(a.laplace_scale, b.laplace_scale);
    EXPECT_EQ(a.feature_mean, b.feature_mean);
    EXPECT_EQ(a.kde_cholesky, b.kde_cholesky);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.quantile_values, b.quantile_values);
    EXPECT_EQ(a.copula_cholesky, b.copula_cholesky);
    EXPECT_EQ(a.copula_factor, b.copula_factor);
    EXPECT_EQ(a.category_probs, b.category_probs);
    EXPECT_EQ(a.discrete, b.discrete);
    EXPECT_EQ(a.joint_columns, b.joint_columns);
    EXPECT_EQ(a.joint_levels, b.joint_levels);
    EXPECT_EQ(a.joint_values, b.joint_values);
    EXPECT_EQ(a.bandwidth_factor, b.bandwidth_factor);
    EXPECT_EQ(a.strategy, b.strategy);
    EXPECT_EQ(a.mean_nn_distance, b.mean_nn_distance);
}

// Plain references for the nearest-row search, which the library answers
// through a k-d tree: a scan over the rows in order, distances summed over
// the features in order, the first row winning ties.
struct Nearest {
    Index row = -1;
    double distance2 = std::numeric_limits<double>::infinity();
};

Nearest scan_nearest(const double* point, const MatrixXd& data, Index exclude = -1) {
    Nearest best;
    for (Index b = 0; b < data.rows(); ++b) {
        if (b == exclude) continue;
        double distance2 = 0.0;
        for (Index j = 0; j < data.cols(); ++j) {
            const double diff = point[j] - data(b, j);
            distance2 += diff * diff;
        }
        if (distance2 < best.distance2) best = Nearest{b, distance2};
    }
    return best;
}

double scan_mean_nn_distance(const MatrixXd& data) {
    if (data.rows() < 2) return 0.0;
    const RowMatrixXd rows = data;
    double sum = 0.0;
    for (Index a = 0; a < data.rows(); ++a) {
        sum += std::sqrt(scan_nearest(rows.row(a).data(), data, a).distance2);
    }
    return sum / static_cast<double>(data.rows());
}

void scan_separate(RowMatrixXd& synthetic, const MatrixXd& data, double radius) {
    if (data.rows() < 2 || radius < 1e-12) return;
    const Index d = synthetic.cols();
    const Index n_rows = synthetic.rows();
    for (Index g = 0; g < n_rows; ++g) {
        double* point = synthetic.row(g).data();
        const Nearest nearest = scan_nearest(point, data);
        if (!(nearest.distance2 < radius * radius)) continue;
        const double distance = std::sqrt(nearest.distance2);
        bool zero_direction = true;
        for (Index j = 0; j < d; ++j) {
            const double x = data(nearest.row, j);
            if (distance < 1e-15) {
                const double t = std::fmod(j * glem::kGoldenConjugate + (g + 0.5) / n_rows, 1.0);
                const double w = t < 1e-12             ? -0.999999999998
                                 : t > 0.999999999999 ? 0.999999999998
                                                      : 2.0 * (t - 0.5);
                zero_direction = zero_direction && w == 0.0;
                point[j] = x + w * radius / std::sqrt(static_cast<double>(d));
            } else {
                point[j] = x + (point[j] - x) * (radius / distance);
            }
        }
        if (distance < 1e-15 && zero_direction && d > 0) {
            point[0] = data(nearest.row, 0) + 0.999999999998 * radius / std::sqrt(static_cast<double>(d));
        }
    }
}

// ---------------------------------------------------------------------------
// Quantile functions and the lattice

TEST(NormalQuantile, MatchesTheApproximationAndClampsItsEnds) {
    struct Case {
        double p;
        double expected;
        double tolerance;
    };
    const double kEnd = 7.04077624132566;
    for (const Case& c : {Case{0.5, 0.0, 0.0}, Case{0.975, 1.95905, 1e-5},
                          Case{0.025, -1.95905, 1e-5}, Case{1e-12, -kEnd, 1e-12},
                          Case{0.0, -kEnd, 1e-12}, Case{-3.0, -kEnd, 1e-12},
                          Case{0.999999999999, kEnd, 1e-12}, Case{1.0, kEnd, 1e-12},
                          Case{2.0, kEnd, 1e-12}}) {
        EXPECT_NEAR(glem::normal_quantile(c.p), c.expected, c.tolerance) << "p = " << c.p;
    }
}

// Coordinate 0 puts one point in each of the n strata, whatever the seed.
// Every other coordinate spreads over the whole interval even for a few
// points in many dimensions, as a partition of 30 rows and 64 quantities
// asks: a Kronecker sequence there advanced by about 0.99 per point, so its
// 30 points covered a third of [0, 1) and shifted that column's marginal.
TEST(PointSet, StratifiedFirstCoordinateAndEverySmallSetSpread) {
    struct Case {
        int64_t n;
        int64_t n_dims;
    };
    for (const Case& c : {Case{101, 2}, Case{30, 64}, Case{7, 3}}) {
        for (uint64_t seed : {uint64_t{0}, uint64_t{7}, glem::partition_seed(42, 3)}) {
            const PointSet points(c.n, c.n_dims, seed);
            std::vector<int> per_stratum(static_cast<std::size_t>(c.n), 0);
            for (int64_t i = 0; i < c.n; ++i) {
                const double u = points.fraction(i, 0);
                ASSERT_GE(u, 0.0);
                ASSERT_LT(u, 1.0);
                ++per_stratum[static_cast<std::size_t>(u * static_cast<double>(c.n))];
            }
            EXPECT_EQ(*std::min_element(per_stratum.begin(), per_stratum.end()), 1) << seed;
            if (c.n < 30) continue;
            for (int64_t j = 1; j < c.n_dims; ++j) {
                int lower_half = 0;
                for (int64_t i = 0; i < c.n; ++i) lower_half += points.fraction(i, j) < 0.5;
                EXPECT_GE(lower_half, c.n / 5) << c.n << " points, dimension " << j << ", seed " << seed;
                EXPECT_LE(lower_half, c.n - c.n / 5) << c.n << " points, dimension " << j << ", seed " << seed;
            }
        }
    }
}

// The fault this point set mends: with one shared fraction per point, every
// pair of coordinates lay on a few lines. Each pair must now fill the square
// evenly: on an 8 x 8 grid, 8192 points leave no cell far from its 128.
TEST(PointSet, EveryPairOfCoordinatesFillsTheSquare) {
    const int64_t n = 8192;
    for (int64_t n_dims : {2, 3, 40}) {
        const PointSet points(n, n_dims, glem::partition_seed(5, 0));
        for (int64_t a = 0; a < std::min<int64_t>(n_dims, 4); ++a) {
            for (int64_t b = a + 1; b < n_dims; ++b) {
                std::vector<int> cells(64, 0);
                for (int64_t i = 0; i < n; ++i) {
                    ++cells[static_cast<int>(points.fraction(i, a) * 8) * 8 + static_cast<int>(points.fraction(i, b) * 8)];
                }
                const auto [low, high] = std::minmax_element(cells.begin(), cells.end());
                EXPECT_GE(*low, 80) << n_dims << ": " << a << ", " << b;
                EXPECT_LE(*high, 176) << n_dims << ": " << a << ", " << b;
            }
        }
    }
}

// The same seed gives the same points; another seed, or another partition
// under the same seed, moves every coordinate.
TEST(PointSet, SeedsMoveThePoints) {
    const PointSet first(50, 4, glem::partition_seed(1, 0));
    const PointSet again(50, 4, glem::partition_seed(1, 0));
    const PointSet other_seed(50, 4, glem::partition_seed(2, 0));
    const PointSet other_partition(50, 4, glem::partition_seed(1, 1));
    for (int64_t j = 0; j < 4; ++j) {
        EXPECT_EQ(first.fraction(17, j), again.fraction(17, j));
        EXPECT_NE(first.fraction(17, j), other_seed.fraction(17, j));
        EXPECT_NE(first.fraction(17, j), other_partition.fraction(17, j));
        EXPECT_GE(first.uniform(17, j), 1e-12);
        EXPECT_LE(first.uniform(17, j), 0.999999999999);
    }
}

// The fractional part is taken by truncation for speed; it must equal fmod
// bit for bit, or every draw of the library shifts.
TEST(Lattice, FractionEqualsFmodExactly) {
    for (int64_t n_draws : {1, 2, 7, 1000, 1000003}) {
        for (int64_t i : {int64_t{0}, int64_t{1}, n_draws / 2, n_draws - 1}) {
            for (int64_t j : {0, 1, 2, 15, 16, 999}) {
                const double reference =
                    std::fmod(static_cast<double>(j) * glem::kGoldenConjugate +
                                  (static_cast<double>(i) + 0.5) / static_cast<double>(n_draws),
                              1.0);
                EXPECT_EQ(glem::lattice_fraction(i, j, n_draws), reference)
                    << i << " " << j << " " << n_draws;
            }
        }
    }
}

// The library runs the Newton steps of many values interleaved; each value
// must end exactly where its own loop, stopping at a flat slope or a clamp,
// would end.
TEST(EpanechnikovQuantile, EqualsTheStepwiseNewtonLoop) {
    const auto cdf = [](double x) { return 0.5 + 0.75 * x * (1.0 - x * x / 3.0); };
    const auto reference = [&](double u) {
        double x = 2.0 * u - 1.0;
        for (int step = 0; step < 5; ++step) {
            const double slope = 0.75 * (1.0 - x * x);
            if (slope < 1e-12) break;
            x = x - (cdf(x) - u) / slope;
            if (x < -1.0) return -1.0;
            if (x > 1.0) return 1.0;
        }
        return x;
    };
    for (int k = 0; k <= 20000; ++k) {
        const double u = (k + 0.5) / 20001.0;
        EXPECT_EQ(glem::epanechnikov_quantile(u), reference(u)) << u;
    }
    for (double u : {1e-12, 1e-9, 1e-6, 0.999999, 0.999999999, 0.999999999999}) {
        EXPECT_EQ(glem::epanechnikov_quantile(u), reference(u)) << u;
    }
}

TEST(EpanechnikovQuantile, InvertsTheKernelDistribution) {
    const auto cdf = [](double x) { return 0.5 + 0.75 * x * (1.0 - x * x / 3.0); };
    EXPECT_EQ(glem::epanechnikov_quantile(0.5), 0.0);
    for (double u : {0.1, 0.3, 0.7, 0.9}) {
        const double x = glem::epanechnikov_quantile(u);
        EXPECT_NEAR(cdf(x), u, 1e-12) << u;
        EXPECT_NEAR(glem::epanechnikov_quantile(1.0 - u), -x, 1e-12) << u;
    }
    // Five Newton steps leave the tails slightly short of convergence, but
    // never outside the kernel's support.
    EXPECT_NEAR(cdf(glem::epanechnikov_quantile(0.01)), 0.01, 1e-6);
    EXPECT_GT(glem::epanechnikov_quantile(1e-12), -1.0);
    EXPECT_LT(glem::epanechnikov_quantile(1e-12), -0.98);
    EXPECT_LT(glem::epanechnikov_quantile(0.999999999999), 1.0);
}

// ---------------------------------------------------------------------------
// Per-partition models

TEST(AutoSelectStrategy, NeedsTwoRowsPerFeatureAndAtLeastFifteen) {
    struct Case {
        int n;
        int d;
        GenerationStrategy expected;
    };
    const auto KDE = GenerationStrategy::MultivariateKDE;
    const auto Epa = GenerationStrategy::Epanechnikov;
    for (const Case& c : {Case{15, 7, KDE}, Case{14, 7, Epa}, Case{29, 15, Epa}, Case{30, 15, KDE},
                          Case{14, 1, Epa}, Case{15, 0, KDE}, Case{0, 0, Epa}, Case{20, 3, KDE},
                          Case{10, 3, Epa}, Case{20, 12, Epa}}) {
        EXPECT_EQ(Expander::auto_select_strategy(c.n, c.d), c.expected) << c.n << " x " << c.d;
    }
}

TEST(FitPartition, AutoIsResolvedAndNeverStored) {
    const Expander expander;
    const MatrixXd none(20, 0);
    EXPECT_EQ(expander.fit_partition(gaussian_rows(20, 3, 1), none, 0, GenerationStrategy::Auto).strategy,
              GenerationStrategy::MultivariateKDE);
    EXPECT_EQ(expander.fit_partition(gaussian_rows(10, 3, 1), none.topRows(10), 0,
                                     GenerationStrategy::Auto).strategy,
              GenerationStrategy::Epanechnikov);
}

TEST(FitPartition, OneRowGetsTheFloorSpreadAndNoModel) {
    const Expander expander;
    MatrixXd X(1, 3);
    X << 1.0, -2.0, 5.0;
    for (GenerationStrategy s : {GenerationStrategy::Epanechnikov, GenerationStrategy::MultivariateKDE,
                                 GenerationStrategy::UnivariateCopula}) {
        const PartitionKDEParams rec = expander.fit_partition(X, MatrixXd(1, 0), 7, s);
        EXPECT_EQ(rec.partition_id, 7);
        EXPECT_EQ(rec.n_samples, 1);
        EXPECT_EQ(rec.bandwidth_factor, 1.0);
        for (double sd : rec.feature_std) EXPECT_DOUBLE_EQ(sd, 1e-4);
        EXPECT_EQ(rec.kde_cholesky.rows(), 0);
        EXPECT_TRUE(rec.quantile_values.empty());
        EXPECT_EQ(rec.data, X);
        EXPECT_EQ(rec.mean_nn_distance, 0.0);
    }
}

TEST(FitPartition, BandwidthFactorIsScottsRule) {
    const Expander expander;
    EXPECT_DOUBLE_EQ(
        expander.fit_partition(MatrixXd(16, 0), MatrixXd(16, 0), 0, GenerationStrategy::Epanechnikov)
            .bandwidth_factor,
        0.5);
    EXPECT_DOUBLE_EQ(expander.fit_partition(gaussian_rows(32, 1, 2), MatrixXd(32, 0), 0,
                                            GenerationStrategy::Epanechnikov)
                         .bandwidth_factor,
                     std::pow(32.0, -0.2));
}

// Two rows x0 < x1: the median and MAD picks are the upper middle elements.
TEST(FitPartition, LaplaceLocationAndScale) {
    const Expander expander;
    MatrixXd X(2, 2);
    X << 1.0, 4.0,   //
        3.0, 4.0;    // second column constant
    const PartitionKDEParams rec =
        expander.fit_partition(X, MatrixXd(2, 0), 0, GenerationStrategy::Laplace);
    EXPECT_DOUBLE_EQ(rec.feature_mean(0), 2.0);
    EXPECT_DOUBLE_EQ(rec.laplace_scale[0], 1.4826 * 2.0);
    EXPECT_EQ(rec.laplace_scale[1], 1e-8);
    EXPECT_DOUBLE_EQ(rec.feature_std[1], 1e-4);

    MatrixXd odd(5, 1);
    odd << 9.0, 1.0, 2.0, 4.0, 3.0;  // median 3, deviations 6 2 1 1 0 -> MAD 1
    EXPECT_DOUBLE_EQ(expander.fit_partition(odd, MatrixXd(5, 0), 0, GenerationStrategy::Laplace)
                         .laplace_scale[0],
                     1.4826);
}

TEST(FitPartition, SingularCovarianceStillFactorises) {
    const Expander expander;
    MatrixXd X = gaussian_rows(30, 3, 3);
    X.col(2) = X.col(0);
    const PartitionKDEParams rec =
        expander.fit_partition(X, MatrixXd(30, 0), 0, GenerationStrategy::MultivariateKDE);
    ASSERT_EQ(rec.kde_cholesky.rows(), 3);
    EXPECT_TRUE(rec.kde_cholesky.allFinite());
    EXPECT_TRUE(rec.kde_cholesky.triangularView<Eigen::StrictlyUpper>().toDenseMatrix().isZero(0.0));
    // L L^T reproduces the scaled covariance up to the eigenvalue floor.
    const MatrixXd centred = X.rowwise() - X.colwise().mean();
    const MatrixXd H = std::pow(rec.bandwidth_factor, 2) * centred.transpose() * centred / 29.0;
    const MatrixXd LLt = rec.kde_cholesky * rec.kde_cholesky.transpose();
    EXPECT_LT((LLt - H).cwiseAbs().maxCoeff(), 2e-6);
    EXPECT_GE(LLt.determinant(), 0.0);
}

TEST(FitPartition, CopulaTablesInterpolateOrderStatistics) {
    const Expander expander;
    MatrixXd X(3, 1);
    X << 4.0, 1.0, 2.0;
    const PartitionKDEParams rec =
        expander.fit_partition(X, MatrixXd(3, 0), 0, GenerationStrategy::UnivariateCopula);
    ASSERT_EQ(rec.quantile_values.size(), 1u);
    ASSERT_EQ(rec.quantile_values[0].size(), 2000u);
    EXPECT_EQ(rec.quantile_values[0][0], 1.0);
    EXPECT_EQ(rec.quantile_values[0][1999], 4.0);
    EXPECT_NEAR(rec.quantile_values[0][1000], 2.0010005002501251, 1e-14);
    // The table's ends sit exactly at levels 0 and 1.
    EXPECT_EQ(glem::quantile_level(0, 2000), 0.0);
    EXPECT_EQ(glem::quantile_level(1999, 2000), 1.0);
    EXPECT_EQ(rec.copula_cholesky, MatrixXd::Identity(1, 1));
    // The fitted copula draws from its tables: the rows are not kept.
    EXPECT_EQ(rec.data.size(), 0);

    // Two rows are too few for a copula: no tables, the sampler falls back
    // and draws around the rows it keeps.
    const PartitionKDEParams small =
        expander.fit_partition(X.topRows(2), MatrixXd(2, 0), 0, GenerationStrategy::UnivariateCopula);
    EXPECT_TRUE(small.quantile_values.empty());
    EXPECT_EQ(small.copula_cholesky.rows(), 0);
    EXPECT_EQ(small.data, X.topRows(2));
}

// Columns with the same ranks have normal scores correlated exactly 1 (up to
// the 1e-8 guard); opposite ranks -1. The floor keeps both factorisable.
TEST(FitPartition, CopulaCorrelationFollowsRanks) {
    const Expander expander;
    MatrixXd X(4, 3);
    X << 1.0, 10.0, 8.0,  //
        2.0, 30.0, 6.0,   //
        3.0, 40.0, 4.0,   //
        4.0, 90.0, 2.0;
    const PartitionKDEParams rec =
        expander.fit_partition(X, MatrixXd(4, 0), 0, GenerationStrategy::UnivariateCopula);
    const MatrixXd R = rec.copula_cholesky * rec.copula_cholesky.transpose();
    EXPECT_NEAR(R(1, 0), 1.0, 1e-5);
    EXPECT_NEAR(R(2, 0), -1.0, 1e-5);
    EXPECT_NEAR(R(0, 0), 1.0, 1e-5);
}

// The correlation a copula record draws its scores with, from whichever
// factor it holds.
MatrixXd copula_correlation(const PartitionKDEParams& rec) {
    const MatrixXd& factor = rec.copula_factor.size() > 0 ? rec.copula_factor : rec.copula_cholesky;
    return factor * factor.transpose();
}

// Up to as many rows as copula columns (categorical ones count) the record
// keeps the columns x rows factor instead of the full one; one row more and
// the full factor is back. Either way a column's correlation with another
// cannot depend on which other columns are modelled beside them: the same
// rows with only n - 1 columns, which the full factor models, give the same
// correlations. Equal ranks correlate 1, opposite ranks -1.
TEST(FitPartition, CopulaFactorIsLowRankUpToAsManyRowsAsColumns) {
    MatrixXd rows(6, 6);
    rows << 1.0, 10.0, 8.0, 5.0, 0.0, 3.0,  //
        2.0, 30.0, 6.0, 1.0, 1.0, 3.0,      //
        3.0, 40.0, 4.0, 7.0, 0.0, 1.0,      //
        4.0, 90.0, 2.0, 3.0, 1.0, 2.0,      //
        5.0, 91.0, 1.0, 2.0, 1.0, 2.0,      //
        6.0, 200.0, 0.0, 9.0, 0.0, 1.0;
    struct Case {
        Index n;  // rows
        Index d;  // continuous columns, the first ones
        Index m;  // categorical columns, the next ones
        bool low_rank;
    };
    const Expander expander;
    for (const Case& c : {Case{3, 3, 0, true}, Case{4, 3, 0, false}, Case{4, 4, 0, true}, Case{5, 4, 0, false},
                          Case{4, 3, 1, true}, Case{5, 3, 1, false}, Case{5, 3, 2, true}, Case{6, 3, 2, false},
                          Case{3, 6, 0, true}}) {
        const Index width = c.d + c.m;
        const MatrixXd top = rows.topRows(c.n);
        const PartitionKDEParams rec = expander.fit_partition(top.leftCols(c.d), top.middleCols(c.d, c.m), 0,
                                                              GenerationStrategy::UnivariateCopula);
        SCOPED_TRACE(testing::Message() << c.n << " rows, " << c.d << " + " << c.m << " columns");
        if (c.low_rank) {
            EXPECT_EQ(rec.copula_cholesky.size(), 0);
            ASSERT_EQ(rec.copula_factor.rows(), width);
            ASSERT_EQ(rec.copula_factor.cols(), c.n);
        } else {
            EXPECT_EQ(rec.copula_factor.size(), 0);
            ASSERT_EQ(rec.copula_cholesky.rows(), width);
        }
        EXPECT_EQ(rec.mean_nn_distance, 0.0);
        const MatrixXd R = copula_correlation(rec);
        EXPECT_LT((R.diagonal().array() - 1.0).abs().maxCoeff(), 1e-5);
        EXPECT_NEAR(R(1, 0), 1.0, 1e-5);
        EXPECT_NEAR(R(2, 0), -1.0, 1e-5);

        const Index k = std::min(c.d, c.n - 1);
        const PartitionKDEParams full = expander.fit_partition(top.leftCols(c.n - 1), MatrixXd(c.n, 0), 0,
                                                               GenerationStrategy::UnivariateCopula);
        ASSERT_EQ(full.copula_factor.size(), 0);
        EXPECT_LT((R.topLeftCorner(k, k) - copula_correlation(full).topLeftCorner(k, k)).cwiseAbs().maxCoeff(),
                  1e-5);
    }
}

// Categories are the observed values themselves: codes that are not whole
// numbers (or standardised codes) stay apart and come back exactly.
TEST(FitPartition, CategoriesKeepTheirObservedValues) {
    const Expander expander;
    MatrixXd cats(4, 2);
    cats << 0.0, 1.5,  //
        0.0, 2.4,      //
        1.0, -0.5,     //
        3.0, 2.4;
    const PartitionKDEParams rec =
        expander.fit_partition(MatrixXd(4, 0), cats, 0, GenerationStrategy::Epanechnikov);
    using List = std::vector<std::pair<double, double>>;
    ASSERT_EQ(rec.category_probs.size(), 2u);
    EXPECT_EQ(rec.category_probs[0], (List{{0.0, 0.5}, {1.0, 0.25}, {3.0, 0.25}}));
    EXPECT_EQ(rec.category_probs[1], (List{{-0.5, 0.25}, {1.5, 0.25}, {2.4, 0.5}}));
}

// A discrete column's copula table holds observed values only (the inverted
// empirical distribution); tied values share one normal score.
TEST(FitPartition, DiscreteCopulaColumnsKeepToObservedValues) {
    const Expander expander;
    MatrixXd X(5, 2);
    X << 0.0, 0.1,  //
        0.0, 0.2,   //
        1.0, 0.3,   //
        1.0, 0.4,   //
        4.0, 0.5;
    const PartitionKDEParams rec = expander.fit_partition(X, MatrixXd(5, 0), 0,
                                                          GenerationStrategy::UnivariateCopula, {1, 0});
    for (double v : rec.quantile_values[0]) EXPECT_TRUE(v == 0.0 || v == 1.0 || v == 4.0) << v;
    EXPECT_EQ(rec.quantile_values[0].front(), 0.0);
    EXPECT_EQ(rec.quantile_values[0][799], 0.0);   // level 0.3997: 2 of 5 rows are 0
    EXPECT_EQ(rec.quantile_values[0][800], 1.0);   // level 0.4002
    EXPECT_EQ(rec.quantile_values[0].back(), 4.0);
    EXPECT_NEAR(rec.quantile_values[1][1000], 0.3002, 1e-3);  // interpolated
    // Mid-ranks: scores of the pairs of ties are equal, so the correlation
    // with the strictly increasing column stays below 1.
    const MatrixXd R = rec.copula_cholesky * rec.copula_cholesky.transpose();
    EXPECT_GT(R(1, 0), 0.8);
    EXPECT_LT(R(1, 0), 0.99);
    EXPECT_EQ(rec.discrete, (std::vector<uint8_t>{1, 0}));

    // Unflagged, a column whose values mostly repeat (2 distinct of 5) is
    // kept to them too; one with 3 distinct values of 5 is interpolated.
    MatrixXd repeated(5, 2);
    repeated << 0.0, 0.0,  //
        0.0, 0.0,          //
        0.0, 1.0,          //
        1.0, 1.0,          //
        1.0, 4.0;
    const PartitionKDEParams unflagged =
        expander.fit_partition(repeated, MatrixXd(5, 0), 0, GenerationStrategy::UnivariateCopula);
    EXPECT_EQ(unflagged.discrete, (std::vector<uint8_t>{1, 0}));
    for (double v : unflagged.quantile_values[0]) EXPECT_TRUE(v == 0.0 || v == 1.0) << v;
}

// ---------------------------------------------------------------------------
// Preparation

TEST(Prepare, LabelGapsGetDefaultRecords) {
    MatrixXd X = gaussian_rows(6, 2, 4);
    Eigen::VectorXi ids(6);
    ids << 2, 0, 2, 0, 2, 2;
    const Expander expander = prepared(X, ids, GenerationStrategy::Epanechnikov);
    ASSERT_EQ(expander.params().size(), 3u);
    EXPECT_TRUE(expander.is_fitted());
    EXPECT_EQ(expander.n_features(), 2);
    const PartitionKDEParams& empty = expander.params()[1];
    EXPECT_EQ(empty.partition_id, 1);
    EXPECT_EQ(empty.n_samples, 0);
    EXPECT_EQ(empty.strategy, GenerationStrategy::Auto);
    EXPECT_EQ(empty.data.size(), 0);
    EXPECT_EQ(expander.params()[0].n_samples, 2);
    EXPECT_EQ(expander.params()[2].n_samples, 4);
    // Rows in ascending training order.
    EXPECT_EQ(expander.params()[0].data.row(1), X.row(3));
    EXPECT_EQ(expander.params()[2].data.row(3), X.row(5));
}

TEST(Prepare, ColumnListsSelectAndOrderTheModelledColumns) {
    MatrixXd X = gaussian_rows(10, 3, 5);
    X.col(1) = (X.col(1).array() > 0).cast<double>();
    Expander expander;
    expander.prepare(X, one_partition(10), {2, 0}, {1}, GenerationStrategy::Epanechnikov, "auto", 1);
    const PartitionKDEParams& rec = expander.params()[0];
    ASSERT_EQ(rec.data.cols(), 2);
    EXPECT_EQ(rec.data.col(0), X.col(2));
    EXPECT_EQ(rec.data.col(1), X.col(0));
    ASSERT_EQ(rec.category_probs.size(), 1u);
}

// Every thread count and every bandwidth text gives the same records (the
// bandwidth scales widths at generation), and every thread count the same
// rows (partitions are drawn in parallel). The wide table's partitions have
// fewer rows than columns, so its copula keeps the low-rank factor.
TEST(Prepare, RecordsIndependentOfThreadsAndBandwidthText) {
    struct Table {
        Index n;
        Index d;        // continuous columns
        Index m;        // categorical columns after them
        bool low_rank;  // partitions of 44 or 45 rows; of 10 rows
    };
    for (const Table& table : {Table{400, 4, 0, false}, Table{90, 12, 2, true}}) {
        MatrixXd X = gaussian_rows(table.n, table.d + table.m, 6);
        for (Index j = table.d; j < X.cols(); ++j) X.col(j) = X.col(j).array().round();
        const std::vector<int32_t> continuous = all_columns(table.d);
        std::vector<int32_t> categorical;
        for (Index j = table.d; j < X.cols(); ++j) categorical.push_back(static_cast<int32_t>(j));
        Eigen::VectorXi ids(table.n);
        for (Index i = 0; i < table.n; ++i) ids(i) = static_cast<int>((i * 7) % 9);
        for (GenerationStrategy s : {GenerationStrategy::Auto, GenerationStrategy::Laplace,
                                     GenerationStrategy::UnivariateCopula}) {
            SCOPED_TRACE(testing::Message() << table.n << " x " << X.cols() << ", strategy " << static_cast<int>(s));
            Expander reference;
            reference.prepare(X, ids, continuous, categorical, s, "auto", 1);
            if (s == GenerationStrategy::UnivariateCopula) {
                for (const PartitionKDEParams& rec : reference.params()) {
                    EXPECT_EQ(rec.copula_factor.size() > 0, table.low_rank);
                    EXPECT_EQ(rec.copula_cholesky.size() > 0, !table.low_rank);
                }
            }
            struct Run {
                int n_threads;
                const char* bandwidth;
            };
            for (const Run& run : {Run{4, "auto"}, Run{2, "auto"}, Run{0, "2.5"}, Run{-3, ""}}) {
                Expander other;
                other.prepare(X, ids, continuous, categorical, s, run.bandwidth, run.n_threads);
                ASSERT_EQ(other.params().size(), reference.params().size());
                for (std::size_t p = 0; p < reference.params().size(); ++p) {
                    expect_same_record(other.params()[p], reference.params()[p]);
                }
                const Eigen::VectorXi budgets = budgets_of({40, 0, 7, 13, 1, 40, 2, 9, 30});
                EXPECT_EQ(other.generate(budgets, 3, 1.0), reference.generate(budgets, 3, 1.0)) << run.n_threads;
            }
        }
    }
}

TEST(Prepare, PoolIsReusedForTheSameCountAndReplacedOtherwise) {
    const MatrixXd X = gaussian_rows(50, 2, 7);
    Eigen::VectorXi ids(50);
    for (Index i = 0; i < 50; ++i) ids(i) = static_cast<int>(i % 5);
    Expander expander;
    expander.prepare(X, ids, all_columns(2), {}, GenerationStrategy::Epanechnikov, "auto", 1);
    EXPECT_EQ(expander.pool(), nullptr);
    expander.prepare(X, ids, all_columns(2), {}, GenerationStrategy::Epanechnikov, "auto", 4);
    const glem::ThreadPool* first = expander.pool();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->size(), 4u);
    expander.prepare(X, ids, all_columns(2), {}, GenerationStrategy::Epanechnikov, "auto", 4);
    EXPECT_EQ(expander.pool(), first);
    expander.prepare(X, ids, all_columns(2), {}, GenerationStrategy::Epanechnikov, "auto", 1);
    EXPECT_EQ(expander.pool(), first);  // inline runs leave the pool alone
    expander.prepare(X, ids, all_columns(2), {}, GenerationStrategy::Epanechnikov, "auto", 2);
    ASSERT_NE(expander.pool(), nullptr);
    EXPECT_EQ(expander.pool()->size(), 2u);
}

TEST(Prepare, RepreparingClearsPartitionsThatLostTheirRows) {
    const MatrixXd X = gaussian_rows(12, 2, 8);
    Eigen::VectorXi ids(12);
    ids << 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2;
    Expander expander = prepared(X, ids, GenerationStrategy::Laplace);
    ids = ids.unaryExpr([](int p) { return p == 1 ? 2 : p; });
    expander.prepare(X, ids, all_columns(2), {}, GenerationStrategy::Laplace, "auto", 1);
    ASSERT_EQ(expander.params().size(), 3u);
    EXPECT_EQ(expander.params()[1].partition_id, 1);
    EXPECT_EQ(expander.params()[1].n_samples, 0);
    EXPECT_TRUE(expander.params()[1].laplace_scale.empty());
    EXPECT_EQ(expander.params()[2].n_samples, 8);
}

// Bad arguments are refused before anything changes, so the previous
// preparation keeps working.
TEST(Prepare, RejectsInconsistentArgumentsAndKeepsThePreviousState) {
    const MatrixXd X = gaussian_rows(6, 2, 9);
    Expander expander = prepared(X, one_partition(6), GenerationStrategy::Epanechnikov);
    const MatrixXd before = expander.generate(budgets_of({5}), 0);
    struct Case {
        Eigen::VectorXi ids;
        std::vector<int32_t> continuous;
        std::vector<int32_t> categorical;
        std::string bandwidth;
        std::string message;
    };
    Eigen::VectorXi negative = one_partition(6);
    negative(3) = -1;
    const std::string bad_bandwidth =
        "bandwidth must be \"auto\" or a number >= 0 (a factor on each partition's smoothing width), got ";
    const std::vector<Case> cases = {
        {one_partition(5), {0, 1}, {}, "auto", "partition_ids size must match X_z rows"},
        {negative, {0, 1}, {}, "auto", "partition ids must be non-negative"},
        {one_partition(6), {0, 2}, {}, "auto", "continuous column index out of range"},
        {one_partition(6), {0}, {-1}, "auto", "categorical column index out of range"},
        {one_partition(6), {0, 1}, {}, "silverman", bad_bandwidth + "\"silverman\""},
        {one_partition(6), {0, 1}, {}, "-1", bad_bandwidth + "\"-1\""},
        {one_partition(6), {0, 1}, {}, "2x", bad_bandwidth + "\"2x\""},
        {one_partition(6), {0, 1}, {}, "nan", bad_bandwidth + "\"nan\""},
    };
    for (const Case& c : cases) {
        try {
            expander.prepare(X, c.ids, c.continuous, c.categorical, GenerationStrategy::Laplace,
                             c.bandwidth, 2);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_EQ(expander.params()[0].strategy, GenerationStrategy::Epanechnikov);
    EXPECT_EQ(expander.generate(budgets_of({5}), 0), before);
}

// ---------------------------------------------------------------------------
// Generation

TEST(Generate, RefusesBeforePreparation) {
    const Expander expander;
    try {
        expander.generate(budgets_of({1}), 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Expander not fitted");
    }
}

// Fixture: three partitions of different sizes, one gap, prepared with every
// strategy.
class GenerateAllStrategies : public ::testing::TestWithParam<GenerationStrategy> {
protected:
    void SetUp() override {
        X_ = gaussian_rows(300, 3, 10);
        ids_.resize(300);
        for (Index i = 0; i < 300; ++i) ids_(i) = i < 10 ? 0 : (i < 12 ? 3 : 2);
    }
    MatrixXd X_;
    Eigen::VectorXi ids_;
};

TEST_P(GenerateAllStrategies, SameSeedSameRowsOtherSeedOtherRows) {
    const Expander inline_run = prepared(X_, ids_, GetParam(), 1);
    const Expander pooled = prepared(X_, ids_, GetParam(), 4);
    const Eigen::VectorXi budgets = budgets_of({7, 4, 25, 5});
    const MatrixXd first = inline_run.generate(budgets, 42);
    ASSERT_EQ(first.rows(), 41);
    ASSERT_EQ(first.cols(), 3);
    EXPECT_TRUE(first.allFinite());
    EXPECT_EQ(inline_run.generate(budgets, 42), first);
    EXPECT_EQ(pooled.generate(budgets, 42), first);
    // Another seed moves a row of every partition that draws rows,
    // including the two-row one.
    const MatrixXd other = inline_run.generate(budgets, -7);
    for (Index r : {0, 11, 36}) EXPECT_NE(other.row(r), first.row(r)) << r;
    // Partition 1 has no rows: its four rows stay zero.
    EXPECT_TRUE(first.middleRows(7, 4).isZero(0.0));
    EXPECT_FALSE(first.middleRows(11, 25).isZero(0.0));
}

// Whatever the sampler, the separation step leaves no synthetic row on a
// real row of its partition (the two-row partition 3 puts many draws close
// to its rows).
TEST_P(GenerateAllStrategies, NoRowCoincidesWithARealRow) {
    const Expander expander = prepared(X_, ids_, GetParam());
    for (int p : {0, 2, 3}) {
        Eigen::VectorXi budgets = Eigen::VectorXi::Zero(4);
        budgets(p) = 301;
        const RowMatrixXd rows = expander.generate(budgets, 0);
        for (Index g = 0; g < rows.rows(); ++g) {
            EXPECT_GT(scan_nearest(rows.row(g).data(), expander.params()[p].data).distance2, 1e-12)
                << "partition " << p << ", row " << g;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Strategies, GenerateAllStrategies,
    ::testing::Values(GenerationStrategy::Epanechnikov, GenerationStrategy::MultivariateKDE,
                      GenerationStrategy::BootstrapNoise, GenerationStrategy::UnivariateCopula,
                      GenerationStrategy::Auto, GenerationStrategy::SimplexMixup,
                      GenerationStrategy::Laplace));

TEST(Generate, BudgetShapes) {
    const MatrixXd X = gaussian_rows(20, 2, 11);
    const Expander expander = prepared(X, one_partition(20), GenerationStrategy::Epanechnikov);
    EXPECT_EQ(expander.generate(budgets_of({0}), 0).rows(), 0);
    EXPECT_EQ(expander.generate(budgets_of({0}), 0).cols(), 2);
    EXPECT_EQ(expander.generate(Eigen::VectorXi(0), 0).rows(), 0);
    // Entries past the prepared partitions give zero rows.
    const MatrixXd longer = expander.generate(budgets_of({3, 2}), 0);
    ASSERT_EQ(longer.rows(), 5);
    EXPECT_EQ(longer.topRows(3), expander.generate(budgets_of({3}), 0));
    EXPECT_TRUE(longer.bottomRows(2).isZero(0.0));
}

// A negative entry draws nothing and must not shrink the output below the
// rows the positive entries write.
TEST(Generate, NegativeBudgetsDrawNothing) {
    const MatrixXd X = gaussian_rows(30, 2, 12);
    Eigen::VectorXi ids(30);
    for (Index i = 0; i < 30; ++i) ids(i) = static_cast<int>(i % 3);
    const Expander expander = prepared(X, ids, GenerationStrategy::Epanechnikov);
    EXPECT_EQ(expander.generate(budgets_of({2, -4, 3}), 0), expander.generate(budgets_of({2, 0, 3}), 0));
}

TEST(Generate, ColumnsOutsideTheListsStayZero) {
    const MatrixXd X = gaussian_rows(40, 3, 13);
    Expander expander;
    expander.prepare(X, one_partition(40), {2, 0}, {}, GenerationStrategy::BootstrapNoise, "auto", 1);
    const MatrixXd out = expander.generate(budgets_of({6}), 0);
    ASSERT_EQ(out.cols(), 3);
    EXPECT_TRUE(out.col(1).isZero(0.0));
    Expander reordered;
    MatrixXd swapped(40, 2);
    swapped << X.col(2), X.col(0);
    reordered.prepare(swapped, one_partition(40), {0, 1}, {}, GenerationStrategy::BootstrapNoise,
                      "auto", 1);
    const MatrixXd reference = reordered.generate(budgets_of({6}), 0);
    EXPECT_EQ(out.col(2), reference.col(0));
    EXPECT_EQ(out.col(0), reference.col(1));
}

// One real row: no separation (it needs two rows), the partner is the row
// itself, so every draw is the row plus kernel noise of width 1e-4.
TEST(Generate, EpanechnikovOnOneRow) {
    MatrixXd X(1, 2);
    X << 3.0, -1.0;
    const Expander expander = prepared(X, one_partition(1), GenerationStrategy::Epanechnikov);
    const int Q = 5;
    const PointSet points = points_of(expander.params()[0], Q, 3);
    // The bandwidth scale multiplies the kernel's width; 0 leaves the row.
    for (const std::optional<double> scale : {std::optional<double>(), std::optional<double>(2.5),
                                              std::optional<double>(0.0)}) {
        const MatrixXd out = expander.generate(budgets_of({Q}), 3, scale);
        for (Index i = 0; i < Q; ++i) {
            for (Index j = 0; j < 2; ++j) {
                const double noise = glem::epanechnikov_quantile(points.uniform(i, j));
                EXPECT_EQ(out(i, j), X(0, j) + noise * (scale.value_or(1.0) * 1e-4)) << i << ", " << j;
            }
        }
    }
}

// The bandwidth setting of the preparation is the default scale; a scale
// given to generate replaces it, and a negative one is refused.
TEST(Generate, BandwidthSettingScalesTheKernel) {
    const MatrixXd X = gaussian_rows(60, 3, 21);
    Expander doubled;
    doubled.prepare(X, one_partition(60), all_columns(3), {}, GenerationStrategy::MultivariateKDE, "2", 1);
    const Expander plain = prepared(X, one_partition(60), GenerationStrategy::MultivariateKDE);
    EXPECT_EQ(doubled.bandwidth_scale(), 2.0);
    EXPECT_EQ(doubled.generate(budgets_of({40}), 1), plain.generate(budgets_of({40}), 1, 2.0));
    EXPECT_NE(doubled.generate(budgets_of({40}), 1), plain.generate(budgets_of({40}), 1));
    EXPECT_THROW(plain.generate(budgets_of({4}), 1, -0.5), std::invalid_argument);
}

// Identical rows: the separation radius is zero and nothing moves.
TEST(Generate, BootstrapNoiseOnIdenticalRows) {
    MatrixXd X(4, 2);
    X.rowwise() = Eigen::RowVector2d(0.5, 2.0);
    const Expander expander = prepared(X, one_partition(4), GenerationStrategy::BootstrapNoise);
    EXPECT_EQ(expander.params()[0].mean_nn_distance, 0.0);
    const int Q = 6;
    const MatrixXd out = expander.generate(budgets_of({Q}), 0);
    const PointSet points = points_of(expander.params()[0], Q, 0);
    for (Index i = 0; i < Q; ++i) {
        for (Index j = 0; j < 2; ++j) {
            const double z = glem::normal_quantile(points.uniform(i, j));
            EXPECT_EQ(out(i, j), X(0, j) + 0.1 * 1e-4 * z);
        }
    }
}

// Whether `point` lies on the segment between rows a and b of `data`, at a
// position in [low, high] from a; the position, or -1 when it does not.
double position_on_segment(const double* point, const MatrixXd& data, Index a, Index b, double low,
                           double high) {
    const Eigen::VectorXd from = data.row(a).transpose();
    const Eigen::VectorXd step = data.row(b).transpose() - from;
    const Eigen::VectorXd offset = Eigen::Map<const Eigen::VectorXd>(point, data.cols()) - from;
    const double lambda = offset.dot(step) / step.squaredNorm();
    const bool on_line = (offset - lambda * step).norm() <= 1e-9 * (1.0 + step.norm());
    return on_line && lambda >= low - 1e-12 && lambda <= high + 1e-12 ? lambda : -1.0;
}

// Before separation, every mixup draw lies between two distinct real rows,
// away from both ends, and the draws spread over many pairs of rows.
TEST(Generate, MixupDrawsLieBetweenTwoDistinctRows) {
    const MatrixXd X = gaussian_rows(6, 3, 31);
    const Expander expander = prepared(X, one_partition(6), GenerationStrategy::SimplexMixup);
    const PartitionKDEParams& rec = expander.params()[0];
    const Index Q = 60;
    for (int seed : {0, 8}) {
        RowMatrixXd draws(Q, 3);
        RowMatrixXd categories(Q, 0);
        EXPECT_FALSE(glem::detail::draw_rows(rec, points_of(rec, Q, seed), 1.0, draws, categories));
        std::set<std::pair<Index, Index>> pairs;
        for (Index g = 0; g < Q; ++g) {
            bool found = false;
            for (Index a = 0; a < 6 && !found; ++a) {
                for (Index b = a + 1; b < 6 && !found; ++b) {
                    if (position_on_segment(draws.row(g).data(), X, a, b, 0.1, 0.9) >= 0.0) {
                        found = true;
                        pairs.insert({a, b});
                    }
                }
            }
            EXPECT_TRUE(found) << "draw " << g << ", seed " << seed;
        }
        EXPECT_GE(pairs.size(), 10u) << seed;
    }
}

// Two rows: every draw lies between them, and the separation step pushes it
// along the segment to at least the radius from either row.
TEST(Generate, MixupOnTwoRowsStaysOnTheSegmentAwayFromTheRows) {
    MatrixXd X(2, 3);
    X << 0.0, 0.0, 0.0,  //
        2.0, 1.0, -2.0;
    const Expander expander = prepared(X, one_partition(2), GenerationStrategy::SimplexMixup);
    const double radius = 0.3 * 3.0;  // both nearest-neighbour distances are 3
    EXPECT_DOUBLE_EQ(expander.params()[0].mean_nn_distance, 3.0);
    const MatrixXd out = expander.generate(budgets_of({20}), 4);
    const RowMatrixXd rows = out;
    for (Index g = 0; g < rows.rows(); ++g) {
        const double lambda = position_on_segment(rows.row(g).data(), X, 0, 1, 0.0, 1.0);
        EXPECT_GE(lambda, radius / 3.0 - 1e-12) << g;
        EXPECT_LE(lambda, 1.0 - radius / 3.0 + 1e-12) << g;
    }
}

// Strategies whose model could not be fitted draw exactly what the
// Epanechnikov sampler draws.
TEST(Generate, MissingModelsFallBackToEpanechnikov) {
    struct Case {
        GenerationStrategy strategy;
        Index n_rows;
    };
    for (const Case& c : {Case{GenerationStrategy::MultivariateKDE, 1},
                          Case{GenerationStrategy::UnivariateCopula, 1},
                          Case{GenerationStrategy::UnivariateCopula, 2},
                          Case{GenerationStrategy::SimplexMixup, 1}}) {
        const MatrixXd X = gaussian_rows(c.n_rows, 3, 14);
        const Eigen::VectorXi budgets = budgets_of({9});
        EXPECT_EQ(prepared(X, one_partition(c.n_rows), c.strategy).generate(budgets, 0),
                  prepared(X, one_partition(c.n_rows), GenerationStrategy::Epanechnikov)
                      .generate(budgets, 0))
            << static_cast<int>(c.strategy) << " with " << c.n_rows << " rows";
    }
}

// Each draw is the mean minus sign(u - 0.5) scales times ln(1 - 2|u - 0.5|),
// within the clamped extremes of 26.937... scales; the rows lie far apart,
// so the separation step moves none.
TEST(Generate, LaplaceDrawsAroundTheMean) {
    MatrixXd X(2, 1);
    X << -5.0, 5.0;
    const Expander expander = prepared(X, one_partition(2), GenerationStrategy::Laplace);
    const double scale = 1.4826 * 10.0;
    const MatrixXd few = expander.generate(budgets_of({5}), 0);
    const PointSet points = points_of(expander.params()[0], 5, 0);
    for (Index i = 0; i < 5; ++i) {
        const double u = points.uniform(i, 0);
        const double expected = -(u > 0.5 ? 1.0 : -1.0) * scale * std::log(1.0 - 2.0 * std::abs(u - 0.5) + 1e-15);
        if (std::abs(std::abs(expected) - 5.0) > 0.3 * 10.0) EXPECT_DOUBLE_EQ(few(i, 0), expected) << i;
    }
    const MatrixXd many = expander.generate(budgets_of({10001}), 0);
    EXPECT_LE(many.cwiseAbs().maxCoeff(), 26.937396171236184 * scale);
    EXPECT_GT(many.maxCoeff(), 8.0 * scale);
    EXPECT_LT(many.minCoeff(), -8.0 * scale);
}

// A copula draws from its marginal tables: without smoothing, the draws'
// median is the table's median, 4, and every draw lies in the table's
// range (widened by the separation radius, 0.3 x 1).
TEST(Generate, CopulaDrawsFromTheMarginalTables) {
    MatrixXd X(4, 1);
    X << 6.0, 1.0, 7.0, 2.0;
    const Expander expander = prepared(X, one_partition(4), GenerationStrategy::UnivariateCopula);
    MatrixXd many = expander.generate(budgets_of({201}), 0, 0.0);
    EXPECT_GE(many.minCoeff(), 1.0 - 0.3);
    EXPECT_LE(many.maxCoeff(), 7.0 + 0.3);
    std::sort(many.data(), many.data() + many.size());
    EXPECT_NEAR(many(100, 0), 4.0, 0.1);
}

// The copula over two independent columns: the synthetic rows must not lie
// on a curve. Their correlation stays near the data's (near 0) and they
// fill a 4 x 4 grid of the data's quantiles evenly, as the data does.
TEST(Generate, CopulaOfIndependentColumnsFillsThePlane) {
    const Index n = 2000;
    const MatrixXd X = gaussian_rows(n, 2, 31);
    const Expander expander = prepared(X, one_partition(n), GenerationStrategy::UnivariateCopula);
    for (int seed : {0, 9}) {
        const MatrixXd rows = expander.generate(budgets_of({static_cast<int>(n)}), seed);
        EXPECT_NEAR(correlation(rows), correlation(X), 0.05) << seed;
        const std::vector<int> synthetic = grid_counts(rows, X, 4);
        const std::vector<int> real = grid_counts(X, X, 4);
        for (std::size_t c = 0; c < synthetic.size(); ++c) {
            EXPECT_NEAR(synthetic[c], real[c], 45) << "cell " << c << ", seed " << seed;
        }
    }
}

// Largest gap between the empirical distribution functions of two samples.
double ks_distance(std::vector<double> a, std::vector<double> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    double largest = 0.0;
    for (const std::vector<double>* sample : {&a, &b}) {
        for (double x : *sample) {
            const double fa = static_cast<double>(std::upper_bound(a.begin(), a.end(), x) - a.begin()) / a.size();
            const double fb = static_cast<double>(std::upper_bound(b.begin(), b.end(), x) - b.begin()) / b.size();
            largest = std::max(largest, std::abs(fa - fb));
        }
    }
    return largest;
}

std::vector<double> column_values(const MatrixXd& X, Index j) {
    return std::vector<double>(X.col(j).data(), X.col(j).data() + X.rows());
}

// The copula's rows take one place in every stratum of each column's
// marginal: without smoothing, as many rows as the partition has put every
// continuous column within a few 1/n of the data's distribution and every
// category within one row of its count. Independent uniforms leave a column
// about 0.9 / sqrt(n) off (0.045 here) and a category a few rows off.
TEST(Generate, CopulaSpreadsEveryColumnOverItsMarginal) {
    const Index n = 400;
    MatrixXd X = gaussian_rows(n, 3, 33);
    X.col(1) = (0.8 * X.col(0) + 0.6 * X.col(1)).array().exp();
    for (Index i = 0; i < n; ++i) X(i, 2) = i < 80 ? 1.0 : (i < 200 ? 2.0 : 3.0);  // 20%, 30%, 50%
    Expander expander;
    expander.prepare(X, one_partition(n), {0, 1}, {2}, GenerationStrategy::UnivariateCopula, "auto", 1);
    for (int seed : {0, 9}) {
        const MatrixXd rows = expander.generate(budgets_of({static_cast<int>(n)}), seed, 0.0);
        for (Index j : {0, 1}) {
            EXPECT_LE(ks_distance(column_values(rows, j), column_values(X, j)), 3.0 / n)
                << "column " << j << ", seed " << seed;
        }
        for (const auto& [value, count] : {std::pair{1.0, 80}, std::pair{2.0, 120}, std::pair{3.0, 200}}) {
            EXPECT_NEAR((rows.col(2).array() == value).count(), count, 1) << value << ", seed " << seed;
        }
        EXPECT_NEAR(correlation(rows.leftCols(2)), correlation(X.leftCols(2)), 0.1) << seed;
    }
}

// Two rounded columns in fixed combinations (the second twice the first
// plus one of two offsets): every synthetic row takes one of the
// combinations the data holds, where separate marginals would pair a level
// of one with a band of the other, and the first column keeps its
// distribution. A smooth column and a repeated column flagged discrete keep
// their own draws.
TEST(Generate, CopulaDrawsRepeatedColumnsAsObservedCombinations) {
    const Index n = 600;
    MatrixXd X = gaussian_rows(n, 4, 34);
    std::set<std::pair<double, double>> combinations;
    for (Index i = 0; i < n; ++i) {
        X(i, 0) = std::round(3.0 * X(i, 0)) / 3.0;
        X(i, 1) = 2.0 * X(i, 0) + (i % 2 == 0 ? 0.5 : 0.0);
        X(i, 3) = std::round(2.0 * X(i, 3));
        combinations.emplace(X(i, 0), X(i, 1));
    }
    Expander expander;
    expander.prepare(X, one_partition(n), {0, 1, 2, 3}, {}, GenerationStrategy::UnivariateCopula, "auto", 1, {3});
    EXPECT_EQ(expander.params()[0].joint_columns, (std::vector<int32_t>{0, 1}));
    for (int seed : {0, 5}) {
        const MatrixXd rows = expander.generate(budgets_of({static_cast<int>(n)}), seed);
        for (Index i = 0; i < n; ++i) {
            ASSERT_TRUE(combinations.count({rows(i, 0), rows(i, 1)})) << rows(i, 0) << ", " << rows(i, 1);
        }
        EXPECT_LE(ks_distance(column_values(rows, 0), column_values(X, 0)), 0.05) << seed;
        Index unseen = 0;
        for (Index i = 0; i < n; ++i) unseen += (X.col(2).array() == rows(i, 2)).count() == 0;
        EXPECT_GT(unseen, n / 2) << seed;
    }
}

// Dependence kept: a copula of two correlated columns and a category that
// follows the sign of the first reproduces the correlation and mostly the
// agreement of the category with the sign; categories take observed values.
TEST(Generate, CopulaKeepsCorrelationAndCategoryDependence) {
    const Index n = 1500;
    MatrixXd X = gaussian_rows(n, 3, 32);
    X.col(1) = 0.8 * X.col(0) + 0.6 * X.col(1);
    X.col(2) = (X.col(0).array() > 0).cast<double>() * 3.0 - 1.0;  // categories -1 and 2
    Expander expander;
    expander.prepare(X, one_partition(n), {0, 1}, {2}, GenerationStrategy::UnivariateCopula, "auto", 1);
    const MatrixXd rows = expander.generate(budgets_of({static_cast<int>(n)}), 4);
    EXPECT_NEAR(correlation(rows.leftCols(2)), correlation(X.leftCols(2)), 0.05);
    Index agree = 0;
    for (Index i = 0; i < n; ++i) {
        ASSERT_TRUE(rows(i, 2) == -1.0 || rows(i, 2) == 2.0) << rows(i, 2);
        agree += (rows(i, 0) > 0) == (rows(i, 2) == 2.0);
    }
    EXPECT_GT(agree, n * 3 / 4);  // independent draws would agree half the time
}

// Mean ranks (0-based) of a column's values.
Eigen::VectorXd mean_ranks_of(const Eigen::VectorXd& column) {
    const Index n = column.size();
    std::vector<Index> order(static_cast<std::size_t>(n));
    for (Index i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&column](Index a, Index b) { return column(a) < column(b); });
    Eigen::VectorXd ranks(n);
    for (Index first = 0; first < n;) {
        Index last = first;
        while (last + 1 < n && column(order[last + 1]) == column(order[first])) ++last;
        for (Index r = first; r <= last; ++r) ranks(order[r]) = 0.5 * static_cast<double>(first + last);
        first = last + 1;
    }
    return ranks;
}

// Pairwise rank correlations of the columns of X.
MatrixXd rank_correlations(const MatrixXd& X) {
    MatrixXd ranks(X.rows(), X.cols());
    for (Index j = 0; j < X.cols(); ++j) ranks.col(j) = mean_ranks_of(X.col(j));
    const MatrixXd centred = ranks.rowwise() - ranks.colwise().mean();
    const MatrixXd S = centred.transpose() * centred;
    const Eigen::VectorXd sd = S.diagonal().cwiseSqrt();
    return S.array() / (sd * sd.transpose()).array();
}

// A partition of 16 rows and 41 columns, all following one latent value up
// or down plus a little noise, draws through the low-rank factor: every
// column keeps to its marginal (the observed range and the quantiles;
// observed values for the discrete columns and the category), the category
// keeps its share, and every pair of continuous columns keeps the data's
// rank correlation, strong and of either sign, which independent draws
// would put near 0.
TEST(Generate, LowRankCopulaKeepsMarginalsAndRankCorrelations) {
    const Index n = 16;
    const Index d = 40;
    const MatrixXd noise = gaussian_rows(n, d + 1, 35);
    MatrixXd X(n, d + 1);
    std::vector<int32_t> discrete;
    for (Index j = 0; j < d; ++j) {
        const double direction = j % 3 == 2 ? -1.0 : 1.0;
        X.col(j) = direction * noise.col(d) + 0.3 * noise.col(j);
        if (j % 4 == 3) {
            X.col(j) = (2.0 * X.col(j)).array().round();
            discrete.push_back(static_cast<int32_t>(j));
        }
    }
    X.col(d) = (noise.col(d).array() > 0).cast<double>() * 3.0 - 1.0;  // categories -1 and 2
    Expander expander;
    expander.prepare(X, one_partition(n), all_columns(d), {static_cast<int32_t>(d)},
                     GenerationStrategy::UnivariateCopula, "auto", 1, discrete);
    ASSERT_EQ(expander.params()[0].copula_factor.cols(), n);
    const MatrixXd data_correlations = rank_correlations(X.leftCols(d));
    const Index n_draws = 800;
    const double twos = static_cast<double>((X.col(d).array() == 2.0).count()) / n;
    for (int seed : {0, 7}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const MatrixXd rows = expander.generate(budgets_of({static_cast<int>(n_draws)}), seed, 0.0);
        for (Index j = 0; j <= d; ++j) {
            const std::vector<double> observed = column_values(X, j);
            const bool on_observed = j == d || std::count(discrete.begin(), discrete.end(), j) > 0;
            for (Index i = 0; i < n_draws; ++i) {
                const double v = rows(i, j);
                if (on_observed) {
                    ASSERT_NE(std::find(observed.begin(), observed.end(), v), observed.end()) << "column " << j;
                } else {
                    ASSERT_GE(v, X.col(j).minCoeff()) << "column " << j;
                    ASSERT_LE(v, X.col(j).maxCoeff()) << "column " << j;
                }
            }
            // The interpolated quantile function strays from the data's
            // steps by at most about a row's share.
            EXPECT_LE(ks_distance(column_values(rows, j), observed), 1.0 / (n - 1)) << "column " << j;
        }
        EXPECT_NEAR((rows.col(d).array() == 2.0).count(), twos * n_draws, 1.0);
        const MatrixXd drawn_correlations = rank_correlations(rows.leftCols(d));
        // The draws follow the correlations of the normal scores, which a
        // rank correlation of 16 rows (and of ties) only approximates; the
        // full factor comes no closer on 12 of these columns.
        const MatrixXd gaps = (drawn_correlations - data_correlations).cwiseAbs();
        EXPECT_LT(gaps.maxCoeff(), 0.2);
        EXPECT_LT(gaps.mean(), 0.07);
        // Two categories keep less of the latent order than a rank
        // correlation would show: the category follows the sign of the first
        // column instead, which independent draws would match half the time.
        Index agree = 0;
        for (Index i = 0; i < n_draws; ++i) agree += (rows(i, 0) > 0.0) == (rows(i, d) == 2.0);
        EXPECT_GT(agree, n_draws * 3 / 4);
    }
}

TEST(Generate, CategoriesFollowTheCumulativeFrequencies) {
    MatrixXd X(4, 2);
    X << 0.1, 2.0,  //
        0.7, 5.0,   //
        0.3, 5.0,   //
        0.9, 2.0;
    Expander expander;
    expander.prepare(X, one_partition(4), {0}, {1}, GenerationStrategy::Epanechnikov, "auto", 1);
    const int Q = 20;
    const MatrixXd out = expander.generate(budgets_of({Q}), 0);
    const PointSet points = points_of(expander.params()[0], Q, 0);
    for (Index i = 0; i < Q; ++i) {
        // The categorical column has its own dimension, apart from the
        // interpolation weight's.
        const double u = points.uniform(i, glem::detail::category_dimension(expander.params()[0], 0));
        EXPECT_EQ(out(i, 1), u <= 0.5 ? 2.0 : 5.0) << i;
    }
}

// ---------------------------------------------------------------------------
// Nearest-row search against the plain scans

// Rows drawn on a coarse grid so that duplicates and exact ties between
// rows are common.
MatrixXd grid_rows(Index n, Index d, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::uniform_int_distribution<int> cell(-2, 2);
    MatrixXd X(n, d);
    for (Index i = 0; i < n; ++i) {
        for (Index j = 0; j < d; ++j) X(i, j) = 0.5 * cell(engine);
    }
    return X;
}

// The mean distance screens pairs in single precision and sums only close
// calls exactly; rows far from the origin, an outlier that widens the
// screening window, and exact ties must not change the result.
TEST(NearestRows, MeanDistanceMatchesTheScan) {
    struct Case {
        Index n;
        Index d;
        bool grid;
        double offset;
        bool outlier;
    };
    for (const Case& c : {Case{2, 1, false, 0.0, false}, Case{13, 3, false, 0.0, false},
                          Case{300, 16, false, 0.0, false}, Case{1500, 4, false, 0.0, false},
                          Case{200, 2, true, 0.0, false}, Case{500, 5, true, 0.0, false},
                          Case{400, 8, false, 1e6, false}, Case{400, 8, false, 0.0, true},
                          Case{300, 3, true, -3e5, true}}) {
        MatrixXd X = c.grid ? grid_rows(c.n, c.d, 15) : gaussian_rows(c.n, c.d, 15);
        X.array() += c.offset;
        if (c.outlier) X.row(c.n / 2).array() += 1e5;
        EXPECT_EQ(glem::mean_nearest_neighbor_distance(X), scan_mean_nn_distance(X))
            << c.n << " x " << c.d << " offset " << c.offset << " outlier " << c.outlier;
    }
    EXPECT_EQ(glem::mean_nearest_neighbor_distance(gaussian_rows(1, 3, 1)), 0.0);
    EXPECT_EQ(glem::mean_nearest_neighbor_distance(MatrixXd(5, 0)), 0.0);
}

TEST(NearestRows, SeparationMatchesTheScanIncludingTiesAndCoincidences) {
    struct Case {
        Index n;
        Index q;
        Index d;
        bool grid;
        double radius;
    };
    for (const Case& c : {Case{2, 20, 1, false, 0.5}, Case{50, 300, 3, false, 0.4},
                          Case{700, 2000, 16, false, 1.5}, Case{400, 1000, 3, true, 0.7},
                          Case{300, 500, 2, true, 0.3},
                          // Large enough for the k-d tree; grid rows for ties.
                          Case{9000, 600, 4, true, 0.8}, Case{8200, 600, 16, false, 2.0}}) {
        const MatrixXd data = c.grid ? grid_rows(c.n, c.d, 16) : gaussian_rows(c.n, c.d, 16);
        // Queries: jittered copies of data rows, exact copies, and points
        // midway between two rows (equidistant ties).
        RowMatrixXd queries = gaussian_rows(c.q, c.d, 17) * (c.radius / 2.0);
        for (Index g = 0; g < c.q; ++g) {
            const Index a = (g * 7) % c.n;
            const Index b = (g * 13 + 1) % c.n;
            if (g % 3 == 0) queries.row(g) = data.row(a);
            else if (g % 3 == 1) queries.row(g) = 0.5 * (data.row(a) + data.row(b));
            else queries.row(g) += data.row(a);
        }
        RowMatrixXd expected = queries;
        scan_separate(expected, data, c.radius);
        glem::separate_from_data(queries, data, c.radius);
        for (Index g = 0; g < c.q; ++g) {
            ASSERT_EQ(queries.row(g), expected.row(g)) << "row " << g << " of case n = " << c.n;
        }
    }
}

// The exact searches rest on this bound: the screened value of every row,
// from either build of the screening loop, lies within error_bound of the
// exact squared distance. Rows far from the origin and a row count that
// leaves a partial chunk included.
TEST(ScreenedRows, ScreenedValuesStayWithinTheBoundOnEveryKernel) {
    using glem::detail::ScreenedRows;
    struct Case {
        Index n;
        Index d;
        double offset;
    };
    for (const Case& c : {Case{1, 1, 0.0}, Case{70, 16, 0.0}, Case{130, 3, 1e4}, Case{64, 40, -7.0}}) {
        MatrixXd data = gaussian_rows(c.n, c.d, 18);
        data.array() += c.offset;
        const RowMatrixXd points = gaussian_rows(ScreenedRows::kPoints, c.d, 19).array() * 3.0 + c.offset;
        for (ScreenedRows::Kernel kernel : {ScreenedRows::Kernel::Fastest, ScreenedRows::Kernel::Avx512,
                                            ScreenedRows::Kernel::Avx2, ScreenedRows::Kernel::Baseline}) {
            const ScreenedRows rows(data, kernel);
            std::vector<float> centred(ScreenedRows::kPoints * c.d);
            std::vector<double> norm2(ScreenedRows::kPoints);
            for (int p = 0; p < ScreenedRows::kPoints; ++p) {
                norm2[p] = rows.centre_point(points.row(p).data(), centred.data() + p * c.d);
            }
            std::vector<float> values(ScreenedRows::kPoints * ScreenedRows::kChunk);
            std::vector<float> chunk_min(ScreenedRows::kPoints);
            for (Index first = 0; first < c.n; first += ScreenedRows::kChunk) {
                rows.screen_chunk(first, centred.data(), values.data(), chunk_min.data());
                for (int p = 0; p < ScreenedRows::kPoints; ++p) {
                    const RowMatrixXd row_major = data;
                    for (Index t = 0; t < ScreenedRows::kChunk; ++t) {
                        const float screened = values[p * ScreenedRows::kChunk + t];
                        EXPECT_LE(chunk_min[p], screened);
                        if (first + t >= c.n) {
                            EXPECT_EQ(screened, std::numeric_limits<float>::infinity());
                            continue;
                        }
                        const double exact = glem::detail::row_distance2(
                            points.row(p).data(), row_major.row(first + t).data(), c.d);
                        EXPECT_LE(std::abs(norm2[p] + screened - exact),
                                  rows.error_bound(std::sqrt(norm2[p])))
                            << "n " << c.n << " d " << c.d << " row " << first + t;
                    }
                }
            }
        }
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../src/reduction/reduction_internal.hpp"
#include "glem/reduction.hpp"

namespace {

using Eigen::MatrixXd;

// Two Gaussian clusters of unequal size and spread.
MatrixXd mixture(Eigen::Index n, Eigen::Index d, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    MatrixXd X(n, d);
    for (Eigen::Index i = 0; i < n; ++i) {
        const bool minor = i % 4 == 0;
        for (Eigen::Index j = 0; j < d; ++j) X(i, j) = minor ? 3.0 + 0.5 * normal(gen) : normal(gen);
    }
    return X;
}

// Squared maximum mean discrepancy between the rows `picked` (weighted by
// `weights`, equally when empty) and all rows of X, for the kernel
// exp(-gamma |x - y|^2): the yardstick of herding.
double squared_mmd(const MatrixXd& X, const std::vector<int>& picked, double gamma,
                   const std::vector<double>& weights = {}) {
    const auto kernel = [&](Eigen::Index a, Eigen::Index b) {
        return std::exp(-gamma * (X.row(a) - X.row(b)).squaredNorm());
    };
    std::vector<double> share(picked.size(), 1.0 / static_cast<double>(picked.size()));
    if (!weights.empty()) {
        double total = 0.0;
        for (double w : weights) total += w;
        for (std::size_t s = 0; s < picked.size(); ++s) share[s] = weights[s] / total;
    }
    const double n = static_cast<double>(X.rows());
    double all = 0.0, cross = 0.0, within = 0.0;
    for (Eigen::Index a = 0; a < X.rows(); ++a) {
        for (Eigen::Index b = a + 1; b < X.rows(); ++b) all += 2.0 * kernel(a, b);
        all += 1.0;
        for (std::size_t s = 0; s < picked.size(); ++s) cross += share[s] * kernel(a, picked[s]);
    }
    for (std::size_t s = 0; s < picked.size(); ++s)
        for (std::size_t t = 0; t < picked.size(); ++t) within += share[s] * share[t] * kernel(picked[s], picked[t]);
    return all / (n * n) - 2.0 * cross / n + within;
}

void expect_distinct_rows_of(const std::vector<int>& picked, Eigen::Index n) {
    EXPECT_EQ(std::set<int>(picked.begin(), picked.end()).size(), picked.size());
    for (int row : picked) EXPECT_TRUE(row >= 0 && row < n) << row;
}

// On a matrix small enough to be a single cell, whose kernel means are then
// exact, the selector picks what plain herding picks, in the same order;
// 200 rows take several tiles, whose pairs of rows the kernel means count
// once for both rows.
TEST(KernelHerding, OneCellAgreesWithPlainHerding) {
    struct Case {
        Eigen::Index rows;
        std::vector<int> budgets;
    };
    for (const Case& c : {Case{60, {1, 2, 7, 20, 59}}, Case{200, {3, 25, 90}}}) {
        const MatrixXd X = mixture(c.rows, 3, 1);
        const double gamma = glem::detail::kernel_herding_gamma(X);
        for (int budget : c.budgets) {
            EXPECT_EQ(glem::kernel_herding(X, budget), glem::detail::kernel_herding_reference(X, budget, gamma))
                << c.rows << " rows, budget " << budget;
        }
    }
}

TEST(KernelHerding, BudgetLimits) {
    const MatrixXd X = mixture(50, 2, 2);
    std::vector<int> all(50);
    for (int i = 0; i < 50; ++i) all[i] = i;
    EXPECT_EQ(glem::kernel_herding(X, 50), all);
    EXPECT_EQ(glem::kernel_herding(X, 80), all);
    for (int budget : {0, -3}) EXPECT_EQ(glem::kernel_herding(X, budget).size(), 1u);
    EXPECT_TRUE(glem::kernel_herding(MatrixXd(0, 2), 3).empty());
}

// A large input is herded in many cells; the picks are still exactly the
// budget, distinct, also when every row coincides.
TEST(KernelHerding, ManyCellsGiveExactlyTheBudgetOfDistinctRows) {
    struct Case {
        MatrixXd X;
        int budget;
    };
    const Case cases[] = {
        {mixture(6000, 4, 3), 600}, {mixture(6000, 4, 3), 60}, {mixture(6000, 4, 3), 5999},
        {MatrixXd::Ones(3000, 3), 300}, {mixture(1000, 1, 4), 333},
    };
    for (const Case& c : cases) {
        const std::vector<int> picked = glem::kernel_herding(c.X, c.budget);
        ASSERT_EQ(picked.size(), static_cast<std::size_t>(c.budget)) << c.X.rows() << " rows";
        expect_distinct_rows_of(picked, c.X.rows());
    }
}

// A lone far row weighs little in the kernel mean, so plain herding leaves
// it without a pick; when evenly spread rows (a stand-in for random ones)
// include it, the herded picks must reach it too. Row 0 is one of them.
TEST(KernelHerding, ReachesAFarRowThatSpreadRowsReach) {
    MatrixXd X = mixture(1000, 3, 8);
    X.row(0).setConstant(12.0);
    for (int budget : {20, 50}) {
        const std::vector<int> picked = glem::kernel_herding(X, budget);
        EXPECT_NE(std::find(picked.begin(), picked.end(), 0), picked.end()) << "budget " << budget;
    }
}

// Five partition labels over the rows, as the driver takes them.
Eigen::VectorXi five_labels(Eigen::Index n) {
    Eigen::VectorXi labels(n);
    for (Eigen::Index i = 0; i < n; ++i) labels[i] = static_cast<int>(i % 5);
    return labels;
}

// Tables large enough to be cut into blocks, whose split and moves towards
// the table run in parallel (and, at 2,500 picks, whose farthest rows are
// picked outright), and a table herded whole: the picks do not depend on
// the thread count.
TEST(KernelHerding, DriverPicksTheSameRowsAndWeightsForAnyThreadCount) {
    struct Case {
        Eigen::Index rows;
        int budget;
    };
    for (const Case c : {Case{30000, 900}, Case{30000, 2500}, Case{6000, 120}}) {
        const MatrixXd X = mixture(c.rows, 3, 7);
        const Eigen::VectorXi labels = five_labels(X.rows());
        const int budget = c.budget;
        const auto picks = [&](int n_threads) {
            return glem::reduce_with_weights(X, labels, budget, glem::ReductionMethod::KernelHerding, false,
                                             std::nullopt, 0, n_threads);
        };
        const glem::WeightedSubset one = picks(1);
        ASSERT_EQ(one.indices.size(), static_cast<std::size_t>(budget));
        expect_distinct_rows_of(one.indices, X.rows());
        for (int n_threads : {2, 8}) {
            const glem::WeightedSubset many = picks(n_threads);
            EXPECT_EQ(many.indices, one.indices) << n_threads << " threads, budget " << budget;
            EXPECT_EQ(many.weights, one.weights) << n_threads << " threads, budget " << budget;
        }
    }
}

}

// In a table cut into blocks, a lone far row is its block's farthest from
// the block's spread rows too, so only a judgement across blocks finds it
// worse served than random rows would serve the rest of the table.
TEST(KernelHerding, ReachesALoneFarRowOfATableCutIntoBlocks) {
    MatrixXd X = mixture(30000, 3, 9);
    X.row(12345).setConstant(12.0);
    const std::vector<int> picked =
        glem::reduce(X, five_labels(X.rows()), 2500, glem::ReductionMethod::KernelHerding, false, std::nullopt, 0, 2);
    EXPECT_NE(std::find(picked.begin(), picked.end(), 12345), picked.end());
}

// 1 / (2 sigma^2) with sigma the median distance between two rows: the
// usual kernel for judging how well a subset stands for the data.
double median_distance_gamma(const MatrixXd& X) {
    std::vector<double> squared;
    for (Eigen::Index a = 0; a < X.rows(); ++a)
        for (Eigen::Index b = a + 1; b < X.rows(); ++b) squared.push_back((X.row(a) - X.row(b)).squaredNorm());
    std::nth_element(squared.begin(), squared.begin() + squared.size() / 2, squared.end());
    return 0.5 / squared[squared.size() / 2];
}

// Median over five seeds of the squared discrepancy of `budget` uniform
// random rows of X.
double random_rows_squared_mmd(const MatrixXd& X, int budget, double gamma) {
    std::vector<double> random_mmd;
    for (unsigned seed = 0; seed < 5; ++seed) {
        std::vector<int> rows(static_cast<std::size_t>(X.rows()));
        for (int i = 0; i < static_cast<int>(X.rows()); ++i) rows[i] = i;
        std::shuffle(rows.begin(), rows.end(), std::mt19937_64(seed));
        rows.resize(static_cast<std::size_t>(budget));
        random_mmd.push_back(squared_mmd(X, rows, gamma));
    }
    std::nth_element(random_mmd.begin(), random_mmd.begin() + 2, random_mmd.end());
    return random_mmd[2];
}

// Herded rows stand for the data's distribution far better than uniform
// random rows of the same count: the point of the method.
TEST(KernelHerding, DiscrepancyWellBelowRandomRows) {
    const MatrixXd X = mixture(1200, 3, 5);
    const double gamma = median_distance_gamma(X);
    for (int budget : {12, 120}) {
        const double herded = squared_mmd(X, glem::kernel_herding(X, budget), gamma);
        EXPECT_LT(std::sqrt(herded), 0.4 * std::sqrt(random_rows_squared_mmd(X, budget, gamma))) << "budget " << budget;
    }
}

// Through the reduction driver, also with fewer picks than partitions: the
// rows of all partitions are herded together, where herding each partition
// apart would keep little more than one central row of each.
TEST(KernelHerding, DriverStaysWellBelowRandomRowsWithManyPartitions) {
    const MatrixXd X = mixture(1200, 3, 6);
    const double gamma = median_distance_gamma(X);
    struct Case {
        int partitions;
        int budget;
    };
    for (const Case c : {Case{40, 12}, Case{40, 60}, Case{3, 120}}) {
        Eigen::VectorXi labels(X.rows());
        for (Eigen::Index i = 0; i < X.rows(); ++i) labels[i] = static_cast<int>(i % c.partitions);
        const std::vector<int> picked =
            glem::reduce(X, labels, c.budget, glem::ReductionMethod::KernelHerding, false, std::nullopt, 0, 2);
        ASSERT_EQ(picked.size(), static_cast<std::size_t>(c.budget));
        expect_distinct_rows_of(picked, X.rows());
        EXPECT_LT(std::sqrt(squared_mmd(X, picked, gamma)),
                  0.4 * std::sqrt(random_rows_squared_mmd(X, c.budget, gamma)))
            << c.partitions << " partitions, budget " << c.budget;
    }
}

// Discrepancies of many subsets of one large table: each row's kernel mean
// over the table is taken once, so a subset costs only its own pairs.
class TableDiscrepancy {
public:
    TableDiscrepancy(const MatrixXd& X, double gamma) : X_(X), gamma_(gamma), mean_(Eigen::VectorXd::Zero(X.rows())) {
        for (Eigen::Index a = 0; a < X.rows(); ++a)
            for (Eigen::Index b = 0; b < X.rows(); ++b) mean_[a] += kernel(a, b);
        mean_ /= static_cast<double>(X.rows());
    }

    double of(const std::vector<int>& picked) const {
        const double b = static_cast<double>(picked.size());
        double cross = 0.0, within = 0.0;
        for (int s : picked) {
            cross += mean_[s];
            for (int t : picked) within += kernel(s, t);
        }
        return std::sqrt(std::max(mean_.mean() - 2.0 * cross / b + within / (b * b), 0.0));
    }

    // Median over five seeds for `budget` uniform random rows.
    double of_random_rows(int budget) const {
        std::vector<double> found;
        for (unsigned seed = 0; seed < 5; ++seed) {
            std::vector<int> rows(static_cast<std::size_t>(X_.rows()));
            std::iota(rows.begin(), rows.end(), 0);
            std::shuffle(rows.begin(), rows.end(), std::mt19937_64(seed));
            rows.resize(static_cast<std::size_t>(budget));
            found.push_back(of(rows));
        }
        std::nth_element(found.begin(), found.begin() + 2, found.end());
        return found[2];
    }

private:
    double kernel(Eigen::Index a, Eigen::Index b) const { return std::exp(-gamma_ * (X_.row(a) - X_.row(b)).squaredNorm()); }

    const MatrixXd& X_;
    double gamma_;
    Eigen::VectorXd mean_;
};

// A table cut into blocks: each block follows its own rows, and the moves
// towards the whole table's kernel mean keep the blocks' small misses from
// adding up, at 1% and at 10% of the rows.
TEST(KernelHerding, TableCutIntoBlocksStaysAFifthOfRandomRows) {
    const MatrixXd X = mixture(16000, 3, 8);
    const TableDiscrepancy discrepancy(X, median_distance_gamma(X.topRows(2000)));
    for (int budget : {160, 1600}) {
        const std::vector<int> picked = glem::reduce(X, five_labels(X.rows()), budget,
                                                     glem::ReductionMethod::KernelHerding, false, std::nullopt, 0, 2);
        EXPECT_LT(discrepancy.of(picked), 0.2 * discrepancy.of_random_rows(budget)) << "budget " << budget;
    }
}

// Herding's weights say how many rows each pick stands for: at least its
// own, adding up to the rows herded together (every partition's with
// budgets by size, each partition's own with variance-weighted budgets),
// and bringing the picks' kernel mean no farther from the data's than
// equal weights do, also in a table cut into blocks.
TEST(KernelHerding, WeightsAddUpToTheRowsAndBringTheKernelMeanCloser) {
    struct Case {
        Eigen::Index rows;
        int budget;
        bool variance_weighted;
    };
    for (const Case c : {Case{1200, 24, false}, Case{1200, 120, false}, Case{1200, 120, true},
                         Case{12000, 240, false}}) {
        const MatrixXd X = mixture(c.rows, 3, 12);
        const Eigen::VectorXi labels = five_labels(X.rows());
        const glem::WeightedSubset subset = glem::reduce_with_weights(
            X, labels, c.budget, glem::ReductionMethod::KernelHerding, c.variance_weighted, std::nullopt, 0, 2);
        const std::string where = std::to_string(c.rows) + " rows, budget " + std::to_string(c.budget) +
                                  (c.variance_weighted ? ", variance-weighted" : "");
        ASSERT_EQ(subset.weights.size(), subset.indices.size()) << where;
        std::vector<double> by_partition(5, 0.0);
        for (std::size_t r = 0; r < subset.indices.size(); ++r) {
            EXPECT_GE(subset.weights[r], 1.0 - 1e-9) << where;
            by_partition[labels[subset.indices[r]]] += subset.weights[r];
        }
        double total = 0.0;
        for (double sum : by_partition) total += sum;
        EXPECT_NEAR(total, static_cast<double>(c.rows), 1e-6 * c.rows) << where;
        if (c.variance_weighted) {
            for (double sum : by_partition) EXPECT_NEAR(sum, static_cast<double>(c.rows) / 5.0, 1e-6 * c.rows) << where;
        }
        const double gamma = median_distance_gamma(c.rows > 2000 ? X.topRows(2000) : X);
        EXPECT_LE(squared_mmd(X, subset.indices, gamma, subset.weights), squared_mmd(X, subset.indices, gamma))
            << where;
    }

}  // namespace

// The sketch's features eight at a time are the baseline loop's bits, for
// angles inside a turn, whole turns (zeros of either sign), halves, and
// angles beyond the clamp, so the swaps pick the same rows on any processor.
TEST(KernelHerding, SketchFeaturesAreTheSameBitsAtAnyWidth) {
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<float> turns(-4.0f, 4.0f);
    std::vector<float> angles = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 0.25f, -0.25f,
                                 0.75f, -0.75f, 3e9f, -3e9f, 1e9f, -1e9f, 2.5f, -2.5f};
    while (angles.size() < 4096) angles.push_back(turns(gen));
    const int n = static_cast<int>(angles.size());
    std::vector<float> cos_base(n), sin_base(n), cos_wide(n), sin_wide(n);
    glem::detail::sketch_angle_features(angles.data(), n, cos_base.data(), sin_base.data(), false);
    glem::detail::sketch_angle_features(angles.data(), n, cos_wide.data(), sin_wide.data(), true);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(std::signbit(cos_base[i]), std::signbit(cos_wide[i])) << angles[i];
        EXPECT_EQ(std::signbit(sin_base[i]), std::signbit(sin_wide[i])) << angles[i];
        EXPECT_EQ(cos_base[i], cos_wide[i]) << angles[i];
        EXPECT_EQ(sin_base[i], sin_wide[i]) << angles[i];
    }
    // And they are the cosine and sine of the angle, over sqrt(256).
    for (int i = 16; i < 64; ++i) {
        EXPECT_NEAR(cos_base[i], std::cos(6.283185307179586 * angles[i]) / 16.0, 1e-6);
        EXPECT_NEAR(sin_base[i], std::sin(6.283185307179586 * angles[i]) / 16.0, 1e-6);
    }
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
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

// Squared maximum mean discrepancy between the rows `picked` and all rows of
// X, for the kernel exp(-gamma |x - y|^2): the yardstick of herding.
double squared_mmd(const MatrixXd& X, const std::vector<int>& picked, double gamma) {
    const auto kernel = [&](Eigen::Index a, Eigen::Index b) {
        return std::exp(-gamma * (X.row(a) - X.row(b)).squaredNorm());
    };
    const double n = static_cast<double>(X.rows()), k = static_cast<double>(picked.size());
    double all = 0.0, cross = 0.0, within = 0.0;
    for (Eigen::Index a = 0; a < X.rows(); ++a) {
        for (Eigen::Index b = 0; b < X.rows(); ++b) all += kernel(a, b);
        for (int s : picked) cross += kernel(a, s);
    }
    for (int s : picked)
        for (int t : picked) within += kernel(s, t);
    return all / (n * n) - 2.0 * cross / (n * k) + within / (k * k);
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

// A table large enough to be cut into blocks, whose split runs in parallel
// (and, at 2,500 picks, whose farthest rows are picked outright): the picks
// do not depend on the thread count.
TEST(KernelHerding, DriverPicksTheSameRowsForAnyThreadCount) {
    const MatrixXd X = mixture(30000, 3, 7);
    const Eigen::VectorXi labels = five_labels(X.rows());
    for (int budget : {900, 2500}) {
        const auto picks = [&](int n_threads) {
            return glem::reduce(X, labels, budget, glem::ReductionMethod::KernelHerding, false, std::nullopt, 0,
                                n_threads);
        };
        const std::vector<int> one = picks(1);
        ASSERT_EQ(one.size(), static_cast<std::size_t>(budget));
        expect_distinct_rows_of(one, X.rows());
        for (int n_threads : {2, 8}) EXPECT_EQ(picks(n_threads), one) << n_threads << " threads, budget " << budget;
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

}  // namespace

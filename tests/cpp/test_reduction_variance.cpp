#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "../../src/common/random_generators.hpp"
#include "glem/reduction.hpp"

namespace {

Eigen::MatrixXd gaussian_rows(int n, int d, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd X(n, d);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < d; ++j) X(i, j) = normal(engine);
    return X;
}

// Runs variance_ordered with the timing line on and hands back what it printed.
std::vector<int> run_timed(const Eigen::MatrixXd& X, int budget, std::string& printed) {
    glem::variance_ordered_enable_timing(true);
    ::testing::internal::CaptureStdout();
    std::vector<int> chosen = glem::variance_ordered(X, budget, 10);
    printed = ::testing::internal::GetCapturedStdout();
    glem::variance_ordered_enable_timing(false);
    return chosen;
}

bool is_timing_line(const std::string& text, int n, int budget) {
    const std::regex line("  VO n=" + std::to_string(n) + " budget=" + std::to_string(budget) +
                          ": gemm=[0-9]+\\.[0-9]{2}ms loop=[0-9]+\\.[0-9]{2}ms sort=[0-9]+\\.[0-9]{2}ms\n");
    return std::regex_match(text, line);
}

std::vector<int> shuffled_prefix(int n, int count, uint64_t seed) {
    glem::Mmix64 generator(seed);
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    for (int i = 0; i < count; ++i) std::swap(order[i], order[i + generator.next31() % (n - i)]);
    order.resize(count);
    return order;
}

// Variance of the distances from row i to its nearest distinct rows, as the
// scoring describes it: 8 nearest distances including the row itself, zeros
// skipped, at most k taken.
double reference_score(const Eigen::MatrixXd& X, int i, int k) {
    std::vector<double> distances;
    for (int j = 0; j < X.rows(); ++j) distances.push_back((X.row(i) - X.row(j)).squaredNorm());
    std::sort(distances.begin(), distances.end());
    distances.resize(std::min<std::size_t>(std::min(k + 1, 8), distances.size()));
    std::vector<double> taken;
    for (double v : distances)
        if (v > 1e-15 && static_cast<int>(taken.size()) < k) taken.push_back(std::sqrt(v));
    if (taken.size() < 2) return 0.0;
    double sum = 0.0, squares = 0.0;
    for (double t : taken) sum += t, squares += t * t;
    return squares / taken.size() - (sum / taken.size()) * (sum / taken.size());
}

TEST(VarianceOrdered, BudgetCoveringAllRowsReturnsThemAscending) {
    const Eigen::MatrixXd X = gaussian_rows(6, 2, 1);
    EXPECT_EQ(glem::variance_ordered(X, 6, 10), std::vector<int>({0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(glem::variance_ordered(X, 60, 10), std::vector<int>({0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(glem::variance_ordered(X, -2, 10).empty());
}

// Without neighbours every score is 0; the neighbour buffer must not be
// touched with a non-positive slot count.
TEST(VarianceOrdered, NoNeighboursScoresEveryRowZero) {
    const Eigen::MatrixXd X = gaussian_rows(20, 2, 6);
    for (int k : {0, -4}) {
        std::vector<int> chosen = glem::variance_ordered(X, 5, k);
        std::sort(chosen.begin(), chosen.end());
        EXPECT_EQ(std::unique(chosen.begin(), chosen.end()) - chosen.begin(), 5) << "k " << k;
    }
}

// 13 of 20 is exactly 0.65 and is scored; 14 of 20 is drawn at random from
// the seed (20 x 6364136223846793005 + 14) | 1.
TEST(VarianceOrdered, TwoThirdsBoundaryOnTwentyRows) {
    const Eigen::MatrixXd X = gaussian_rows(20, 3, 2);
    std::string printed;
    EXPECT_EQ(run_timed(X, 13, printed).size(), 13u);
    EXPECT_TRUE(is_timing_line(printed, 20, 13)) << printed;

    const std::vector<int> drawn = run_timed(X, 14, printed);
    EXPECT_TRUE(printed.empty()) << printed;
    EXPECT_EQ(drawn, std::vector<int>({3, 18, 1, 2, 7, 11, 13, 12, 15, 19, 8, 5, 4, 14}));
}

TEST(VarianceOrdered, LargeInputsAreDrawnOrSubsampledWithSeedNOr1) {
    const Eigen::MatrixXd X = gaussian_rows(1000, 3, 3);
    std::string printed;

    const std::vector<int> drawn = run_timed(X, 500, printed);
    EXPECT_TRUE(printed.empty()) << printed;
    ASSERT_EQ(drawn.size(), 500u);
    EXPECT_EQ(std::vector<int>(drawn.begin(), drawn.begin() + 6), std::vector<int>({863, 586, 305, 501, 955, 734}));
    EXPECT_EQ(drawn, shuffled_prefix(1000, 500, 1001));

    // 50 of 1000: the 400 rows of the same shuffle are scored as a matrix of
    // their own, and the picks are mapped back to rows of X.
    const std::vector<int> subsample = shuffled_prefix(1000, 400, 1001);
    Eigen::MatrixXd sub(400, 3);
    for (int r = 0; r < 400; ++r) sub.row(r) = X.row(subsample[r]);
    std::vector<int> expected = glem::variance_ordered(sub, 50, 10);
    for (int& row : expected) row = subsample[row];
    EXPECT_EQ(run_timed(X, 50, printed), expected);
    EXPECT_TRUE(is_timing_line(printed, 400, 50)) << printed;
}

// Sixteen features: enough terms that separately summed row norms would
// leave each row a few-ulp distance to itself, which must not count as a
// neighbour.
TEST(VarianceOrdered, ScoringRanksByNeighbourDistanceVariance) {
    Eigen::MatrixXd X = 3.0 * gaussian_rows(40, 16, 4);
    X.row(5) = X.row(4);  // row 4 has two exact copies: only positive distances count
    X.row(6) = X.row(4);
    const int budget = 20;
    std::vector<double> scores(40);
    for (int i = 0; i < 40; ++i) scores[i] = reference_score(X, i, 10);
    std::vector<int> expected(40);
    std::iota(expected.begin(), expected.end(), 0);
    std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) { return scores[a] > scores[b]; });
    expected.resize(budget);
    EXPECT_EQ(glem::variance_ordered(X, budget, 10), expected);
}

// Nine copies of one point fill every neighbour slot with 0 and score 0, so
// the eleven scattered rows (far from the copies) come first.
TEST(VarianceOrdered, RowsWithOnlyZeroDistancesScoreZero) {
    Eigen::MatrixXd X = gaussian_rows(20, 2, 5);
    for (int i = 11; i < 20; ++i) X.row(i) = Eigen::RowVector2d(50.0, 50.0);
    std::vector<int> chosen = glem::variance_ordered(X, 11, 10);
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(chosen, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

}  // namespace

/*
 * Checks how glem::Binner cuts columns into bins: fit learns a list of edges and a binary flag per
 * column, transform turns values into bin codes by those edges, and get_threshold returns a cut
 * inside one bin. Small hand-worked tables pin edges, codes and error texts, while seeded random
 * columns are compared with a slow reference that sorts and then selects ranks. The tests share no
 * Binner, and fit has to succeed before transform or get_threshold, which otherwise throw.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "glem/glem.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The Map only views the vector's buffer; returning a MatrixXd copies the values out, which
// matters because callers pass temporaries such as column({0, 1, 2}). The result has one row per
// value and one column.
Eigen::MatrixXd column(const std::vector<double>& values) {
    return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

std::vector<double> range_column(int n) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
}

// The edge rule written the plain way (comparison sort, then one selection per
// rank), to check the radix-sorted path against.
std::vector<double> reference_edges(std::vector<double> col, int n_bins) {
    // The column must be non-empty and free of NaN: NaN breaks the ordering std::sort relies on,
    // and front() needs an element.
    std::vector<double> sorted = col;
    std::sort(sorted.begin(), sorted.end());
    int distinct = 1;
    // Counts the steps between sorted neighbours. As -0.0 == 0.0, both zeros count as one value.
    // Starting from 1 keeps k at least 1 for a positive n_bins, so b / k never divides by zero.
    for (std::size_t i = 1; i < sorted.size(); ++i) distinct += sorted[i] != sorted[i - 1] ? 1 : 0;
    const int k = std::min(distinct, n_bins);
    const auto n = static_cast<double>(col.size());
    std::vector<double> edges;
    for (int b = 0; b <= k; ++b) {
        const auto rank = static_cast<std::ptrdiff_t>(std::round((static_cast<double>(b) / k) * (n - 1)));
        // Each selection may reorder col, but the values stay the same, so the next call still
        // puts the right order statistic at its rank.
        std::nth_element(col.begin(), col.begin() + rank, col.end());
        // Ranks never fall as b grows, so comparing with the last edge is enough to drop repeats.
        // A repeated infinity is dropped too, since inf > inf + 1e-15 is false.
        if (edges.empty() || col[rank] > edges.back() + 1e-15) edges.push_back(col[rank]);
    }
    // Reached when the smallest and largest values are within about 1e-15: 1, 1 + 2.2e-16 and 1 +
    // 4.4e-16 leave only the edge 1, so the two extremes are used to keep one bin.
    if (edges.size() < 2) edges = {sorted.front(), sorted.back()};
    return edges;
}

// Codes 0 to 255 fill one byte, so 256 is the largest count accepted and 257 the first one refused
// above the range.
TEST(Binner, BinCountMustFitInOneByte) {
    struct Case {
        int n_bins;
        const char* error;  // nullptr: accepted
    };
    for (const Case& c : {Case{1, "n_bins must be >= 2"}, Case{-3, "n_bins must be >= 2"}, Case{2, nullptr},
                          Case{256, nullptr}, Case{257, "n_bins must be <= 256"}}) {
        glem::Binner binner;
        // Gives the Binner a state that a rejected fit can be seen to keep.
        binner.fit(column({0, 1, 2}), 4);
        if (c.error == nullptr) {
            // With 300 distinct values the column itself does not limit the bins, even at 256.
            EXPECT_NO_THROW(binner.fit(column(range_column(300)), c.n_bins)) << c.n_bins;
            EXPECT_EQ(binner.n_bins(), c.n_bins);
            continue;
        }
        try {
            binner.fit(column(range_column(300)), c.n_bins);
            ADD_FAILURE() << "accepted n_bins " << c.n_bins;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // A rejected fit keeps the previous one.
        EXPECT_EQ(binner.n_bins(), 4);
        // Over three rows, the ranks 0, 0.67, 1.33 and 2 round to 0, 1, 1 and 2, and the repeated
        // 1 is dropped. That leaves two bins, although n_bins() still reports the requested 4.
        EXPECT_EQ(binner.edges()[0], (std::vector<double>{0, 1, 2}));
    }
}

// One or two distinct values make a column binary, with the edges low, midpoint, high: 3 and 5
// give 3, 4, 5. Columns with more distinct values take their edges from ranks.
TEST(Binner, LearnsEdgesAndBinaryFlags) {
    struct Case {
        const char* name;
        std::vector<double> values;
        int n_bins;
        bool binary;
        std::vector<double> edges;
    };
    const double one_ulp = std::nextafter(1.0, 2.0);
    const std::vector<Case> cases = {
        // ranks 0, 2, 5, 7, 9: 2.25 rounds to 2, 4.5 to 5, 6.75 to 7
        {"0..9 in 4 bins", range_column(10), 4, false, {0, 2, 5, 7, 9}},
        {"two values", {5, 3, 5, 3, 3}, 32, true, {3, 4, 5}},
        {"constant", {2, 2, 2}, 32, true, {2, 2, 2}},
        {"single row", {7}, 32, true, {7, 7, 7}},
        // three distinct values: k = 3, ranks 0, 2, 3, 5 of 1 1 2 2 3 3
        {"three values", {3, 1, 2, 1, 2, 3}, 32, false, {1, 2, 3}},
        // k = 3 over 0 0 0 0 1 2: ranks 0, 2, 3, 5 give 0 0 0 2
        {"quantiles merge", {0, 2, 0, 1, 0, 0}, 4, false, {0, 2}},
        {"within 1e-15", {1, one_ulp, std::nextafter(one_ulp, 2.0)}, 32, false,
         {1, std::nextafter(one_ulp, 2.0)}},
        {"NaN is never an edge", {0, 1, 2, kNaN}, 32, false, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        glem::Binner binner;
        const std::vector<bool> flags = binner.fit(column(c.values), c.n_bins);
        ASSERT_EQ(flags.size(), 1u) << c.name;
        EXPECT_EQ(flags[0], c.binary) << c.name;
        EXPECT_EQ(binner.is_binary(), flags) << c.name;
        EXPECT_EQ(binner.edges()[0], c.edges) << c.name;
        EXPECT_EQ(glem::Binner::detect_binary(column(c.values)), flags) << c.name;
    }
}

TEST(Binner, CodesFollowTheEdges) {
    struct Case {
        const char* name;
        std::vector<double> train;
        int n_bins;
        double x;
        int code;
    };
    // The edges of 0..9 are 0, 2, 5, 7, 9. A value on an inner edge goes to the bin above it, so 2
    // gets code 1, while the last bin also holds its top edge. A binary column goes the other way
    // at its cut: 3.5 stays in bin 0.
    const std::vector<Case> cases = {
        {"top edge", range_column(10), 4, 9, 3},
        {"above the range", range_column(10), 4, 10, 3},
        {"below the range", range_column(10), 4, -1, 0},
        {"on an inner edge", range_column(10), 4, 2, 1},
        {"just below an edge", range_column(10), 4, 4.999, 1},
        {"NaN goes to the top bin", range_column(10), 4, kNaN, 3},
        {"binary low value", {3, 5}, 32, 3.0, 0},
        {"binary high value", {3, 5}, 32, 5.0, 1},
        // the binary cut lies a quarter of the way from lo to hi
        {"binary below the cut", {3, 5}, 32, 3.4, 0},
        {"binary on the cut", {3, 5}, 32, 3.5, 0},
        {"binary above the cut", {3, 5}, 32, 3.6, 1},
        {"constant value", {2, 2, 2}, 32, 2.0, 0},
    };
    for (const Case& c : cases) {
        glem::Binner binner;
        binner.fit(column(c.train), c.n_bins);
        const glem::BinnedMatrix codes = binner.transform(column({c.x}));
        EXPECT_EQ(codes(0, 0), c.code) << c.name;
    }
}

// Many columns of mixed kinds on several threads: the flags of neighbouring
// features must not overwrite one another, and every edge vector must match
// the plain reference, including ties, infinities and signed zeros.
// Short columns select their edges directly, long ones through key-prefix
// buckets: both lengths are checked.
class BinnerRule : public testing::TestWithParam<int> {};

TEST_P(BinnerRule, MatchesThePlainEdgeRuleOnManyColumns) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    const int n = GetParam();
    const int d = 70;
    Eigen::MatrixXd X(n, d);
    // std::vector<bool> may pack neighbouring flags into one word, so unsynchronised writes for
    // different features could lose bits.
    std::vector<bool> expected_binary(d);
    for (int j = 0; j < d; ++j) {
        for (int i = 0; i < n; ++i) {
            switch (j % 5) {
                case 0: X(i, j) = normal(rng); break;
                case 1: X(i, j) = i % 2 == 0 ? -1.5 : 4.0; break;                  // binary
                case 2: X(i, j) = std::round(normal(rng) * 3) * 0.25; break;       // heavy ties
                case 3: X(i, j) = (i % 97 == 0) ? (i % 2 ? kInf : -kInf) : normal(rng); break;
                default: X(i, j) = (i % 3 == 0) ? -0.0 : (i % 3 == 1 ? 0.0 : -normal(rng) * 1e6); break;
            }
        }
        expected_binary[j] = j % 5 == 1;
    }
    glem::Binner binner;
    EXPECT_EQ(binner.fit(X, 32), expected_binary);
    for (int j = 0; j < d; ++j) {
        // Binary columns hold a midpoint edge that no rank selection would produce, so the
        // reference does not apply to them.
        if (expected_binary[j]) continue;
        const std::vector<double> col(X.col(j).data(), X.col(j).data() + n);
        // Vector equality compares doubles with ==, so an edge of -0.0 matches 0.0 and equal
        // infinities match.
        EXPECT_EQ(binner.edges()[j], reference_edges(col, 32)) << "column " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BinnerRule, testing::Values(3001, 9001));

// Codes never decrease as values grow, and every code names a real bin.
TEST(Binner, CodesAreMonotoneAndInRange) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd train(5000, 2);
    for (Eigen::Index i = 0; i < train.rows(); ++i) {
        train(i, 0) = normal(rng);
        train(i, 1) = std::floor(normal(rng) * 2);
    }
    glem::Binner binner;
    binner.fit(train, 16);
    Eigen::MatrixXd grid(801, 2);
    // Both columns run from -8.0 to 8.0 in steps of 0.02, wide enough for the first and last rows
    // to reach the lowest and highest bins.
    for (Eigen::Index i = 0; i < grid.rows(); ++i) grid.row(i).setConstant(-8.0 + 0.02 * static_cast<double>(i));
    const glem::BinnedMatrix codes = binner.transform(grid);
    for (Eigen::Index j = 0; j < 2; ++j) {
        // The bin count comes from the edges, because ties in the floored column can leave fewer
        // than the 16 bins requested.
        const auto n_bins = static_cast<int>(binner.edges()[j].size()) - 1;
        EXPECT_EQ(codes(0, j), 0);
        EXPECT_EQ(codes(grid.rows() - 1, j), n_bins - 1);
        for (Eigen::Index i = 1; i < grid.rows(); ++i) EXPECT_LE(codes(i - 1, j), codes(i, j));
    }
}

TEST(Binner, ThresholdIsTheCutBetweenTwoBins) {
    Eigen::MatrixXd X(10, 2);
    X.col(0) = column(range_column(10));
    X.col(1) << 3, 5, 3, 5, 3, 5, 3, 5, 3, 5;
    glem::Binner binner;
    binner.fit(X, 4);
    // The threshold of bin b is midway between edges b and b + 1: bin 0 gives (0 + 2) / 2 = 1 and
    // bin 3 gives (7 + 9) / 2 = 8.
    EXPECT_DOUBLE_EQ(binner.get_threshold(0, 0), 1.0);
    EXPECT_DOUBLE_EQ(binner.get_threshold(0, 3), 8.0);
    EXPECT_DOUBLE_EQ(binner.get_threshold(1, 0), 3.5);  // the cut transform uses
    struct BadCall {
        int f;
        int b;
        const char* message;
    };
    // Valid bins depend on the feature: column 0 has bins 0 to 3, while the binary column 1 has
    // only 0 and 1.
    for (const BadCall& c : {BadCall{0, 4, "bin out of range"}, BadCall{0, -1, "bin out of range"},
                             BadCall{1, 2, "bin out of range"}, BadCall{2, 0, "feature out of range"},
                             BadCall{-1, 0, "feature out of range"}}) {
        try {
            binner.get_threshold(c.f, c.b);
            ADD_FAILURE() << c.f << ", " << c.b;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Binner, RejectsCallsItCannotAnswer) {
    glem::Binner binner;
    EXPECT_FALSE(binner.is_fitted());
    EXPECT_EQ(binner.n_bins(), 32);
    try {
        binner.transform(column({1.0}));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Binner not fitted");
    }
    try {
        binner.get_threshold(0, 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Binner not fitted");
    }
    EXPECT_THROW(binner.fit(Eigen::MatrixXd(0, 2), 8), std::invalid_argument);
    binner.fit(Eigen::MatrixXd::Random(20, 2), 8);
    // Three columns do not match the two that were fitted.
    EXPECT_THROW(binner.transform(Eigen::MatrixXd::Zero(3, 3)), std::invalid_argument);
}

}  // namespace

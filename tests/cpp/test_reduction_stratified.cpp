#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <vector>

#include "../../src/common/random_generators.hpp"
#include "glem/reduction.hpp"

namespace {

// Outputs of the published PCG64 (XSL-RR, default multiplier and increment)
// from the state (seed + inc) * mult + inc, checked against an independent
// implementation.
TEST(Pcg64, MatchesPublishedSequence) {
    const struct {
        uint64_t seed;
        std::vector<uint64_t> outputs;
    } cases[] = {
        {0, {0x01070196e695f8f1ULL, 0x703ec840c59f4493ULL, 0xe54954914b3a44faULL, 0x96130ff204b9285eULL}},
        {42, {0x287472e87ff5705aULL, 0xbbd190b04ed0b545ULL, 0xb6cee3580db14880ULL, 0xbf5f7d7e4c3d1864ULL}},
    };
    for (const auto& c : cases) {
        glem::Pcg64 generator(c.seed);
        for (uint64_t expected : c.outputs) EXPECT_EQ(generator.next(), expected) << "seed " << c.seed;
    }
}

TEST(StratifiedSelect, PinnedSamples) {
    const struct {
        int n;
        int budget;
        uint64_t seed;
        std::vector<int> expected;
    } cases[] = {
        {10, 4, 42, {9, 0, 6, 4}},
        {10, 4, 43, {1, 4, 8, 2}},
        {10, 4, 0, {0, 9, 5, 1}},
        {1000, 10, 7, {636, 652, 977, 897, 493, 882, 641, 395, 958, 924}},
        {10, 0, 42, {}},
        {10, -5, 42, {}},
        {3, 3, 42, {0, 1, 2}},
        {3, 8, 99, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        // Only the row count is read, so the values and width are irrelevant.
        EXPECT_EQ(glem::stratified_select(Eigen::MatrixXd::Random(c.n, 2), c.budget, c.seed), c.expected)
            << "n " << c.n << " budget " << c.budget << " seed " << c.seed;
        EXPECT_EQ(glem::stratified_select(Eigen::MatrixXd::Zero(c.n, 5), c.budget, c.seed), c.expected);
    }
}

// Neighbouring partitions of the driver get seeds one apart; their samples
// must be distinct and share no more rows than chance would.
TEST(StratifiedSelect, NeighbouringSeedsGiveUnrelatedDistinctSamples) {
    const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(1000, 1);
    const std::vector<int> a = glem::stratified_select(X, 100, 42);
    const std::vector<int> b = glem::stratified_select(X, 100, 43);
    const std::set<int> set_a(a.begin(), a.end());
    const std::set<int> set_b(b.begin(), b.end());
    EXPECT_EQ(set_a.size(), 100u);
    EXPECT_EQ(set_b.size(), 100u);
    EXPECT_LT(*set_a.rbegin(), 1000);
    std::vector<int> shared;
    std::set_intersection(set_a.begin(), set_a.end(), set_b.begin(), set_b.end(), std::back_inserter(shared));
    EXPECT_LT(shared.size(), 30u);  // about 10 expected
}

Eigen::MatrixXd column(const std::vector<double>& values) {
    return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

Eigen::VectorXd vec(const std::vector<double>& values) {
    return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

TEST(OrthantStratified, EmptyInputsAndBudgetLimits) {
    EXPECT_TRUE(glem::orthant_stratified(Eigen::MatrixXd(0, 3), Eigen::VectorXd(0), 5, 0).empty());
    EXPECT_TRUE(glem::orthant_stratified(Eigen::MatrixXd(4, 0), Eigen::VectorXd::Zero(4), 5, 0).empty());
    const Eigen::MatrixXd X = column({1, 2, 3, 4});
    const Eigen::VectorXd y = vec({1, 2, 3, 4});
    EXPECT_EQ(glem::orthant_stratified(X, y, 4, 0), std::vector<int>({0, 1, 2, 3}));
    EXPECT_EQ(glem::orthant_stratified(X, y, 40, 0), std::vector<int>({0, 1, 2, 3}));
    for (int budget : {0, -7}) EXPECT_EQ(glem::orthant_stratified(X, y, budget, 0).size(), 1u);
}

TEST(OrthantStratified, RejectsTargetOfOtherLength) {
    try {
        glem::orthant_stratified(Eigen::MatrixXd::Zero(4, 2), Eigen::VectorXd::Zero(3), 2, 0);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "y size must match X rows");
    }
}

// Even n: the median of 1, 2, 3, 4 is 2.5, so rows 0-1 and 2-3 form the two
// orthants and an equal split takes one row from each.
TEST(OrthantStratified, EvenMedianSplitsBetweenMiddleValues) {
    const std::vector<int> picked = glem::orthant_stratified(column({1, 2, 3, 4}), vec({0, 1, 0, 1}), 2, 0);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_LE(picked[0], 1);
    EXPECT_GE(picked[1], 2);
}

// The lower orthant (rows 0-4) has spread in y, the upper one (rows 5-9)
// none, so all three rows go to the lower one: distance ranks 0, 2 and 4
// from its centre 4 are rows 4 (6 away), 1 (3 away) and 2 (1 away).
TEST(OrthantStratified, PicksEvenlySpacedDistanceRanks) {
    const Eigen::MatrixXd X = column({0, 1, 3, 6, 10, 100, 101, 102, 103, 104});
    const Eigen::VectorXd y = vec({0, 1, 2, 3, 4, 7, 7, 7, 7, 7});
    EXPECT_EQ(glem::orthant_stratified(X, y, 3, 0), std::vector<int>({1, 2, 4}));
}

// Row 2 equals the median 2 and takes a side by a fair bit of the seeded
// generator. On the lower side the picks are rows 0, 3 and 4; on the upper
// side row 2 itself is picked. Seed 0's first bit is 0 (lower), seed 1's is 1.
TEST(OrthantStratified, MedianTiesTakeASeededSide) {
    const Eigen::MatrixXd X = column({0, 1.5, 2, 3.5, 4.7});
    const Eigen::VectorXd y = vec({0, 1.5, 2, 3.5, 4.7});
    EXPECT_EQ(glem::orthant_stratified(X, y, 3, 0), std::vector<int>({0, 3, 4}));
    const std::vector<int> upper = glem::orthant_stratified(X, y, 3, 1);
    EXPECT_TRUE(std::count(upper.begin(), upper.end(), 2) == 1 && std::count(upper.begin(), upper.end(), 3) == 1);
    EXPECT_EQ(glem::orthant_stratified(X, y, 3, 1), upper);
}

}  // namespace

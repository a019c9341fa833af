/*
 * Checks how a total row budget is split among groups, and how rows are then picked and weighted
 * within each group. The first half builds a label vector from group sizes, hands it to
 * group_budgets and compares the result with hand-worked budgets or with general bounds. The
 * second half passes budgets of its own to reduce_by_group and inspects the indices and weights
 * that come back. Both halves take their labels from labels_for, which lays each group out as one
 * contiguous run, so a row's group can be read off its index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "glem/reduction.hpp"

namespace {

// Sizes {2, 0, 1} give labels 0, 0, 2: an empty group leaves a gap in the numbering, and an empty
// last group would leave no trace at all.
Eigen::VectorXi labels_for(const std::vector<int>& sizes) {
    std::vector<int> labels;
    for (int g = 0; g < static_cast<int>(sizes.size()); ++g) labels.insert(labels.end(), sizes[g], g);
    // The Map only views the local vector; converting it to the returned VectorXi copies the
    // labels before that vector is destroyed.
    return Eigen::Map<Eigen::VectorXi>(labels.data(), static_cast<Eigen::Index>(labels.size()));
}

struct GroupBudgetCase {
    std::string name;
    std::vector<int> sizes;
    int total;
    int floor;
    glem::GroupShares shares;
    // One budget per entry of `sizes`, in the same order.
    std::vector<int> expected;
};

class GroupBudgetTable : public ::testing::TestWithParam<GroupBudgetCase> {};

TEST_P(GroupBudgetTable, SharesFloorsAndCaps) {
    const GroupBudgetCase& c = GetParam();
    const Eigen::VectorXi budgets = glem::group_budgets(labels_for(c.sizes), c.total, c.floor, c.shares);
    EXPECT_EQ(std::vector<int>(budgets.data(), budgets.data() + budgets.size()), c.expected);
}

// In the cap case the roots 10 : 2 would split 60 into 50 and 10; the second group stops at its 4
// rows and the other 6 go to the first, giving 56. Each case's name becomes part of its test name,
// so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupBudgetTable,
    ::testing::Values(
        GroupBudgetCase{"by_size", {900, 100}, 100, 0, glem::GroupShares::Size, {90, 10}},
        // sqrt(900) : sqrt(100) = 3 : 1.
        GroupBudgetCase{"by_square_root", {900, 100}, 100, 0, glem::GroupShares::SquareRootOfSize, {75, 25}},
        // The rare group is raised to its floor; the rest goes by size.
        GroupBudgetCase{"floor_raises_a_rare_group", {990, 10}, 50, 8, glem::GroupShares::Size, {42, 8}},
        // A group smaller than the floor keeps all its rows, no more.
        GroupBudgetCase{"floor_capped_by_rows", {995, 3, 2}, 20, 10, glem::GroupShares::Size, {15, 3, 2}},
        // What a full group cannot take goes to the others.
        GroupBudgetCase{"cap_passes_the_rest_on", {100, 4}, 60, 0, glem::GroupShares::SquareRootOfSize, {56, 4}},
        // Floors that add up to more than the total shrink alike.
        GroupBudgetCase{"floors_above_total", {500, 500, 500}, 6, 10, glem::GroupShares::Size, {2, 2, 2}},
        GroupBudgetCase{"total_above_rows", {3, 4}, 50, 0, glem::GroupShares::Size, {3, 4}},
        GroupBudgetCase{"empty_group_gets_nothing", {10, 0, 10}, 4, 1, glem::GroupShares::Size, {2, 0, 2}}),
    [](const ::testing::TestParamInfo<GroupBudgetCase>& info) { return info.param.name; });

// The sizes add up to 1207, so the largest total can only be met by keeping every row of every
// group.
TEST(GroupBudgets, AddUpToTheTotalForAnySizes) {
    const std::vector<int> sizes{7, 1, 130, 22, 3, 999, 45};
    for (int total : {1, 5, 17, 100, 400, 1207}) {
        for (glem::GroupShares shares : {glem::GroupShares::Size, glem::GroupShares::SquareRootOfSize}) {
            const Eigen::VectorXi budgets = glem::group_budgets(labels_for(sizes), total, 4, shares);
            EXPECT_EQ(budgets.sum(), total);
            for (int g = 0; g < static_cast<int>(sizes.size()); ++g) {
                EXPECT_LE(budgets[g], sizes[g]);
                // With seven groups this holds from 28 upwards, so totals 1, 5 and 17 skip the
                // floor check: there the floors may have to shrink.
                if (total >= 4 * static_cast<int>(sizes.size())) {
                    EXPECT_GE(budgets[g], std::min(4, sizes[g]));
                }
            }
        }
    }
}

// Two groups of rows, one partition each: group 0 rows 0..299, group 1 rows
// 300..329.
struct GroupedTable : ::testing::Test {
    // The values are random, so the tests rely on counts, weights and index ranges, not on
    // particular rows.
    Eigen::MatrixXd X = Eigen::MatrixXd::Random(330, 3);
    Eigen::VectorXi groups = labels_for({300, 30});
    Eigen::VectorXi partitions = Eigen::VectorXi::Zero(330);
};

TEST_F(GroupedTable, EachGroupKeepsItsBudgetAndWeightsAddUpToItsRows) {
    for (glem::ReductionMethod method : {glem::ReductionMethod::KernelHerding, glem::ReductionMethod::Stratified,
                                         glem::ReductionMethod::CentroidFPS}) {
        Eigen::VectorXi budgets(2);
        budgets << 20, 10;
        const glem::WeightedSubset subset = glem::reduce_by_group(X, partitions, groups, budgets, method, 0, 2);
        ASSERT_EQ(subset.indices.size(), 30u);
        ASSERT_EQ(subset.weights.size(), 30u);
        // A set drops repeats, so 30 entries mean that no row was picked twice.
        EXPECT_EQ(std::set<int>(subset.indices.begin(), subset.indices.end()).size(), 30u);
        double weight[2] = {0.0, 0.0};
        int kept[2] = {0, 0};
        for (std::size_t r = 0; r < subset.indices.size(); ++r) {
            const int g = subset.indices[r] < 300 ? 0 : 1;
            weight[g] += subset.weights[r];
            ++kept[g];
        }
        EXPECT_EQ(kept[0], 20);
        EXPECT_EQ(kept[1], 10);
        // The weights of a group's picks stand for all its rows: 20 picks share 300, about 15
        // each, and 10 picks share 30.
        EXPECT_NEAR(weight[0], 300.0, 1e-9);
        EXPECT_NEAR(weight[1], 30.0, 1e-9);
    }
}

// Comparing the vectors checks the order of the picks as well as the rows; only the last argument
// differs between the calls.
TEST_F(GroupedTable, SameRowsForAnyThreadCount) {
    Eigen::VectorXi budgets(2);
    budgets << 25, 5;
    const auto one = glem::reduce_by_group(X, partitions, groups, budgets, glem::ReductionMethod::KernelHerding, 3, 1);
    const auto four = glem::reduce_by_group(X, partitions, groups, budgets, glem::ReductionMethod::KernelHerding, 3, 4);
    EXPECT_EQ(one.indices, four.indices);
}

TEST_F(GroupedTable, RowsOfNoGroupAreNeverKept) {
    // This leaves group 0 with rows 100 to 299, exactly its budget of 200, so all 230 labelled
    // rows must be kept. The change stays in this test, as each test gets a fresh fixture.
    groups.head(100).setConstant(-1);
    Eigen::VectorXi budgets(2);
    budgets << 200, 30;
    const auto subset = glem::reduce_by_group(X, partitions, groups, budgets, glem::ReductionMethod::Stratified, 0, 1);
    EXPECT_EQ(subset.indices.size(), 230u);
    EXPECT_TRUE(std::none_of(subset.indices.begin(), subset.indices.end(), [](int row) { return row < 100; }));
}

TEST_F(GroupedTable, MismatchedInputsAreRefused) {
    Eigen::VectorXi budgets(2);
    budgets << 1, 1;
    // Ten group labels for 330 rows.
    EXPECT_THROW(glem::reduce_by_group(X, partitions, groups.head(10), budgets, glem::ReductionMethod::Stratified, 0,
                                       1),
                 std::invalid_argument);
    // One budget for two groups, so label 1 has no entry.
    EXPECT_THROW(glem::reduce_by_group(X, partitions, groups, budgets.head(1), glem::ReductionMethod::Stratified, 0,
                                       1),
                 std::invalid_argument);
}

}  // namespace

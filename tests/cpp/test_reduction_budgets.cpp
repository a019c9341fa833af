#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "glem/reduction.hpp"

namespace {

// Partition p gets sizes[p] rows; with `row_values`, row i of X_z is
// (v_i, -v_i), so its mean absolute value is |v_i|.
struct BudgetCase {
    std::string name;
    std::vector<int> sizes;
    int total;
    int min_per_partition;
    bool variance_weighted;
    std::vector<double> row_values;
    bool cap_to_size;
    std::vector<int> expected;
};

Eigen::VectorXi labels_for(const std::vector<int>& sizes) {
    std::vector<int> labels;
    for (int p = 0; p < static_cast<int>(sizes.size()); ++p) labels.insert(labels.end(), sizes[p], p);
    return Eigen::Map<Eigen::VectorXi>(labels.data(), static_cast<Eigen::Index>(labels.size()));
}

Eigen::MatrixXd rows_with_mean_abs(const std::vector<double>& values, Eigen::Index n) {
    Eigen::MatrixXd X = Eigen::MatrixXd::Zero(n, 2);
    for (Eigen::Index i = 0; i < static_cast<Eigen::Index>(values.size()); ++i) {
        X(i, 0) = values[i];
        X(i, 1) = -values[i];
    }
    return X;
}

class BudgetTable : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(BudgetTable, MatchesExpectedSplit) {
    const BudgetCase& c = GetParam();
    const Eigen::VectorXi labels = labels_for(c.sizes);
    const Eigen::MatrixXd X_z = rows_with_mean_abs(c.row_values, labels.size());
    const Eigen::VectorXi budgets =
        glem::compute_budgets(labels, c.total, c.min_per_partition, c.variance_weighted, X_z, c.cap_to_size);
    EXPECT_EQ(std::vector<int>(budgets.data(), budgets.data() + budgets.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Reduction, BudgetTable,
    ::testing::Values(
        BudgetCase{"ExactShares", {2, 2, 4}, 4, 1, false, {}, true, {1, 1, 2}},
        // Equal remainders: the tie goes to the lower partition.
        BudgetCase{"TiedRemainderGoesToFirst", {5, 5}, 3, 1, false, {}, true, {2, 1}},
        // Partition 1 is empty: the floor gives it 1, the cap takes it back and
        // the leftover unit goes to the first partition with room.
        BudgetCase{"MissingLabelCapped", {3, 0, 3}, 4, 1, false, {}, true, {2, 0, 2}},
        BudgetCase{"MissingLabelUncapped", {3, 0, 3}, 4, 1, false, {}, false, {1, 1, 2}},
        // Floors overshoot the total; only partitions above the floor give
        // a unit back, lowest remainder first.
        BudgetCase{"FloorOvershootGivesBack", {3, 3, 14}, 3, 1, false, {}, true, {1, 1, 1}},
        BudgetCase{"FloorOvershootStays", {4, 4, 4, 4, 4}, 3, 1, false, {}, true, {1, 1, 1, 1, 1}},
        // Expansion draws any number from a partition: the remainder units go
        // by remainder alone, also past a partition's size, so the budgets
        // sum to the total exactly.
        BudgetCase{"ExpansionGivesEveryUnit", {1, 2}, 10, 0, false, {}, false, {3, 7}},
        BudgetCase{"ExpansionOfTinyPartitions", {1, 1, 1, 2}, 7, 0, false, {}, false, {2, 1, 1, 3}},
        BudgetCase{"ExpansionSpreadWeighted", {2, 8}, 5, 0, true, {3, 3, 1, 1, 1, 1, 1, 1, 1, 1}, false, {4, 1}},
        // Two far rows outweigh eight near ones (the weight is a mean, not a
        // sum); the cap moves the three rows partition 0 lacks to partition 1.
        BudgetCase{"SpreadWeightedThenCapped",
                   {2, 8}, 6, 1, true, {10, 10, 1, 1, 1, 1, 1, 1, 1, 1}, true, {2, 4}},
        // All-zero data: uniform split, first partitions get the extra unit,
        // and no cap applies even though partition 0 holds one row.
        BudgetCase{"VanishingWeightsSplitUniformly", {1, 1, 5}, 5, 1, true, {}, true, {2, 2, 1}},
        // An infinite weight would make every share NaN; it splits uniformly.
        BudgetCase{"NonFiniteWeightsSplitUniformly", {1, 1, 5}, 5, 1, true, {INFINITY}, true, {2, 2, 1}}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

TEST(ReductionBudgets, NegativeLabelsBelongToNoPartition) {
    Eigen::VectorXi labels(6);
    labels << -1, 0, 0, -1, 1, 1;
    const Eigen::VectorXi budgets = glem::compute_budgets(labels, 2, 1, false, Eigen::MatrixXd::Zero(6, 1), true);
    EXPECT_EQ(budgets, Eigen::Vector2i(1, 1));
    EXPECT_EQ(glem::compute_budgets(Eigen::VectorXi(), 5, 1, false, Eigen::MatrixXd(), true).size(), 0);
}

}  // namespace

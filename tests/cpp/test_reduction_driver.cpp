/*
 * Holds the reduction driver to exact row lists, order included, computed here by slower and
 * simpler means. A fixture builds one random table with uneven partition labels. From it, one
 * reference cuts out each partition, calls the public selector and maps the picks back to table
 * rows, while another runs plain farthest-point sampling over the partitions together. Both sides
 * of a comparison read the same table, so no fixed row numbers are needed. The remaining tests
 * cover thread counts, partition limits, rejected arguments, reuse of the worker pool and the
 * order in which job failures surface.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../src/reduction/reduction_internal.hpp"
#include "glem/reduction.hpp"

namespace {

using glem::ReductionMethod;

// 900 rows in partitions of uneven size: partition 2 has no rows and
// partition 4 has more than the 400 rows variance scoring takes at once.
class ReduceFixture : public ::testing::Test {
protected:
    static constexpr int kRows = 900;
    // A tenth of the rows, so a partition's share by size, before rounding, is a tenth of its
    // rows: 70 rows give 7 and 96 give 9.6.
    static constexpr int kTarget = 90;

    void SetUp() override {
        X_z = Eigen::MatrixXd::Random(kRows, 4);
        labels.resize(kRows);
        for (int i = 0; i < kRows; ++i) {
            const int block = i % 30;  // interleaved, so members are not contiguous rows
            // Rows from 400 on make partition 4, 500 in all. The first 400 split into 70, 96, 104
            // and 130 rows for partitions 0, 1, 3 and 5, the last incomplete run of 30 adding 5
            // rows each to 0 and 1.
            labels[i] = i >= 400 ? 4 : block < 5 ? 0 : block < 12 ? 1 : block < 20 ? 3 : 5;
        }
    }

    // Table rows of partition p in ascending order. The order matters: a selector's local index r
    // stands for rows[r], and ties between rows are settled by position.
    std::vector<int> rows_of(int p) const {
        std::vector<int> rows;
        for (int i = 0; i < kRows; ++i)
            if (labels[i] == p) rows.push_back(i);
        return rows;
    }

    // Row r of the copy is table row rows[r], which is what lets local picks be mapped back.
    Eigen::MatrixXd matrix_of(const std::vector<int>& rows) const {
        Eigen::MatrixXd out(rows.size(), X_z.cols());
        for (std::size_t r = 0; r < rows.size(); ++r) out.row(r) = X_z.row(rows[r]);
        return out;
    }

    // Each partition's rows through the public selector, mapped back and
    // concatenated in partition order.
    std::vector<int> expected(ReductionMethod method, bool variance_weighted, int random_state, int n_parts) const {
        // Budgets come from all labels, whatever n_parts is, so partitions that are left out keep
        // their share and nobody else receives it. Since budgets[p] is read for each p below
        // n_parts, n_parts must not exceed the number of budgets.
        const Eigen::VectorXi budgets = glem::compute_budgets(labels, kTarget, 1, variance_weighted, X_z, true);
        std::vector<int> out;
        for (int p = 0; p < n_parts; ++p) {
            const std::vector<int> rows = rows_of(p);
            // The budget can exceed the partition's size despite the cap flag, as when vanishing
            // weights fall back to a uniform split.
            const int k = std::min(static_cast<int>(rows.size()), budgets[p]);
            // The farthest-point selectors return their seed even for a budget of 0, so without
            // this skip a partition with no budget would still add a row.
            if (k <= 0) continue;
            const Eigen::MatrixXd part = matrix_of(rows);
            std::vector<int> local;
            switch (method) {
                case ReductionMethod::CentroidFPS: local = glem::centroid_fps(part, k); break;
                case ReductionMethod::MedoidFPS: local = glem::medoid_fps(part, k); break;
                case ReductionMethod::VarianceOrdered: local = glem::variance_ordered(part, k, 10); break;
                case ReductionMethod::Stratified:
                    // The sum is taken in 64 bits, where it cannot overflow, and converted
                    // afterwards. With random_state -3, partition 0 gets 2^64 - 3 and partition 3
                    // gets 0.
                    local = glem::stratified_select(part, k, static_cast<uint64_t>(int64_t{random_state} + p));
                    break;
                // Records the failure without stopping, so local stays empty and the partition
                // adds nothing.
                default: ADD_FAILURE() << "no reference for this method";
            }
            for (int r : local) out.push_back(rows[r]);
        }
        return out;
    }

    Eigen::MatrixXd X_z;
    Eigen::VectorXi labels;
};

// One row of the driver table. The name becomes part of the test's name, so it must be unique and
// made of letters and digits.
struct DriverCase {
    std::string name;
    ReductionMethod method;
    bool variance_weighted;
    int random_state;
};

// ReduceFixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class ReduceTable : public ReduceFixture, public ::testing::WithParamInterface<DriverCase> {};

TEST_P(ReduceTable, EveryThreadCountGivesThePerPartitionSelections) {
    const DriverCase& c = GetParam();
    const std::vector<int> want = expected(c.method, c.variance_weighted, c.random_state, 6);
    // 8 threads are more than the six partitions, so the case with idle workers is covered too.
    for (int n_threads : {1, 2, 8}) {
        EXPECT_EQ(glem::reduce(X_z, labels, kTarget, c.method, c.variance_weighted, std::nullopt, c.random_state,
                               n_threads),
                  want)
            << n_threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reduction, ReduceTable,
    ::testing::Values(DriverCase{"Centroid", ReductionMethod::CentroidFPS, true, 42},
                      DriverCase{"Medoid", ReductionMethod::MedoidFPS, false, 42},
                      DriverCase{"Variance", ReductionMethod::VarianceOrdered, true, 42},
                      DriverCase{"StratifiedSeedZero", ReductionMethod::Stratified, false, 0},
                      // random_state + p wraps to the top of the unsigned range.
                      DriverCase{"StratifiedNegativeSeed", ReductionMethod::Stratified, true, -3}),
    [](const ::testing::TestParamInfo<DriverCase>& info) { return info.param.name; });

// The reference has no case for OrthantStratified, so it is asked for VarianceOrdered, and the
// driver must return the same rows in the same order.
TEST_F(ReduceFixture, OrthantMethodRunsVarianceOrdering) {
    for (int n_threads : {1, 2}) {
        EXPECT_EQ(glem::reduce(X_z, labels, kTarget, ReductionMethod::OrthantStratified, true, std::nullopt, 42,
                               n_threads),
                  expected(ReductionMethod::VarianceOrdered, true, 42, 6));
    }
}

// With n_parts 4, partitions 4 and 5 drop out with 630 of the 900 rows. Their budget is not handed
// on: partitions 0, 1 and 3 keep shares of 7, 9.6 and 10.4, about 27 rows instead of 90.
TEST_F(ReduceFixture, PartitionsAtOrAboveNPartsAreLeftOut) {
    const std::vector<int> chosen =
        glem::reduce(X_z, labels, kTarget, ReductionMethod::CentroidFPS, false, 4, 42, 2);
    EXPECT_EQ(chosen, expected(ReductionMethod::CentroidFPS, false, 42, 4));
    EXPECT_LT(chosen.size(), static_cast<std::size_t>(kTarget));
    // Zero partitions is a valid request with an empty answer, unlike a negative count, which
    // throws.
    EXPECT_TRUE(glem::reduce(X_z, labels, kTarget, ReductionMethod::CentroidFPS, false, 0, 42, 2).empty());
}

TEST_F(ReduceFixture, NegativeNPartsCannotSizeTheLists) {
    for (int n_threads : {1, 2}) {
        try {
            glem::reduce(X_z, labels, kTarget, ReductionMethod::CentroidFPS, false, -1, 42, n_threads);
            FAIL() << "expected std::length_error";
        } catch (const std::length_error& e) {
            // The wording is that of libstdc++, so this check is tied to that standard library.
            EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
        }
    }
}

TEST_F(ReduceFixture, UnknownMethodSelectsNothing) {
    EXPECT_TRUE(
        glem::reduce(X_z, labels, kTarget, static_cast<ReductionMethod>(9), false, std::nullopt, 42, 2).empty());
}

// Textbook farthest-point sampling over the rows of partitions below
// n_parts, seeded at the row nearest each non-empty partition's centroid.
std::vector<int> textbook_covering(const Eigen::MatrixXd& X, const Eigen::VectorXi& labels, int budget, int n_parts) {
    std::vector<int> pool, chosen;
    for (int p = 0; p < n_parts; ++p) {
        std::vector<int> rows;
        for (int i = 0; i < labels.size(); ++i)
            if (labels[i] == p) rows.push_back(i);
        // An empty partition has no centroid and gives no seed: the fixture's six labels yield
        // five seeds.
        if (rows.empty()) continue;
        pool.insert(pool.end(), rows.begin(), rows.end());
        Eigen::MatrixXd part(rows.size(), X.cols());
        for (std::size_t r = 0; r < rows.size(); ++r) part.row(r) = X.row(rows[r]);
        const Eigen::RowVectorXd centroid = part.colwise().mean();
        Eigen::Index seed = 0;
        (part.rowwise() - centroid).rowwise().squaredNorm().minCoeff(&seed);
        chosen.push_back(rows[seed]);
    }
    // Measures against the whole chosen list afresh at each call. This is slow, but no running
    // minimum is kept that could go stale, and chosen is captured by reference so new picks count
    // at once.
    const auto distance_to_chosen = [&](int row) {
        double nearest = INFINITY;
        for (int c : chosen) nearest = std::min(nearest, (X.row(row) - X.row(c)).squaredNorm());
        return nearest;
    };
    // With budget 3 and six partitions the five seeds already exceed the budget, so the loop never
    // runs and all five are returned.
    while (static_cast<int>(chosen.size()) < budget) {
        int farthest = pool[0];
        double largest = -1.0;
        for (int row : pool) {
            const double d = distance_to_chosen(row);
            // The strict comparison keeps the earliest row of the pool on a tie. The pool is in
            // partition order, so a lower partition wins before a lower row number does.
            if (d > largest) largest = d, farthest = row;
        }
        chosen.push_back(farthest);
    }
    return chosen;
}

// Covering picks: the seeds, then farthest points across partitions; the
// seeds alone when they are as many as the budget or more. Tables: partitions
// interleaved over the rows; one partition large enough to be regrouped into
// tighter blocks beside small ones read in place; one partition, read where
// it lies.
TEST_F(ReduceFixture, CoveringPicksAreFarthestPointsAcrossPartitions) {
    Eigen::MatrixXd mixed = Eigen::MatrixXd::Random(2600, 3);
    Eigen::VectorXi mixed_labels(2600);
    // Each sixth row cycles through partitions 0 to 3, which leaves 109 rows in partition 0 and
    // 108 each in partitions 2 and 3.
    for (int i = 0; i < 2600; ++i) mixed_labels[i] = i % 6 == 5 ? (i / 6) % 4 : 1;  // partition 1: 2,275 rows
    const Eigen::MatrixXd single = Eigen::MatrixXd::Random(500, 6);
    struct Case {
        const char* table;
        // A reference, so the matrix must outlive the case; the labels are held by value because
        // one case builds them from a temporary expression.
        const Eigen::MatrixXd& X;
        Eigen::VectorXi labels;
        int budget;
        int n_parts;
    };
    const std::vector<Case> cases = {
        {"interleaved", X_z, labels, 90, 6}, {"interleaved", X_z, labels, 40, 4},
        {"interleaved", X_z, labels, 5, 6},  {"interleaved", X_z, labels, 3, 6},
        {"one regrouped", mixed, mixed_labels, 120, 4},
        {"one partition", single, Eigen::VectorXi::Zero(500), 60, 1},
    };
    for (const Case& c : cases) {
        const std::vector<int> want = textbook_covering(c.X, c.labels, c.budget, c.n_parts);
        for (int n_threads : {1, 2}) {
            EXPECT_EQ(glem::reduce_covering(c.X, c.labels, c.budget, ReductionMethod::CentroidFPS, c.n_parts,
                                            n_threads),
                      want)
                << c.table << ": " << c.budget << " rows, " << c.n_parts << " partitions, " << n_threads
                << " threads";
        }
    }
    // With a budget of all rows the pick order is not under test, so the result is sorted;
    // equality with 0 to 899 then shows that no row is missing or repeated.
    std::vector<int> all = glem::reduce_covering(X_z, labels, kRows, ReductionMethod::MedoidFPS, std::nullopt, 2);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, glem::detail::ascending_rows(kRows));
}

TEST_F(ReduceFixture, CoveringPicksTakeTheFarthestPointMethodsOnly) {
    for (ReductionMethod method : {ReductionMethod::Stratified, ReductionMethod::VarianceOrdered,
                                   ReductionMethod::KernelHerding, ReductionMethod::OrthantStratified}) {
        EXPECT_THROW(glem::reduce_covering(X_z, labels, kTarget, method, std::nullopt, 1), std::invalid_argument);
    }
}

// Pointer identity stands for "no new workers": the replacement is built
// while the old pool still exists, so it cannot reuse its address.
TEST(ReductionPool, ReusedForTheSameSizeAndReplacedForAnother) {
    std::thread caller([] {
        glem::ThreadPool* first = &glem::detail::reduction_pool(4);
        EXPECT_EQ(first->size(), 4u);
        EXPECT_EQ(&glem::detail::reduction_pool(4), first);
        // From here on first serves as an address to compare and is not dereferenced, since its
        // pool has been replaced.
        glem::ThreadPool* second = &glem::detail::reduction_pool(2);
        EXPECT_NE(second, first);
        EXPECT_EQ(second->size(), 2u);
        // A two-thread reduction from the same thread must find the pool of 2 and leave it in
        // place.
        glem::reduce(Eigen::MatrixXd::Random(20, 2), Eigen::VectorXi::Zero(20), 5, ReductionMethod::CentroidFPS,
                     false, std::nullopt, 0, 2);
        EXPECT_EQ(&glem::detail::reduction_pool(2), second);
    });
    // Destroying a std::thread that is still joinable ends the program, so the join must come
    // before the test returns.
    caller.join();
}

// The driver must not leave while jobs still run, and must report the lowest
// failing partition whichever job failed first in time.
TEST(ReductionPool, FailuresAreRethrownInPartitionOrderAfterEveryJob) {
    // Two workers produce the intended timing: while one sleeps 20 ms in partition 1, the other
    // gets through 2, 3 and the failing 4, then sleeps 60 ms in partition 5.
    glem::ThreadPool pool(2);
    std::atomic<int> finished{0};
    std::vector<std::future<void>> futures;
    for (int p = 0; p < 6; ++p) {
        futures.push_back(pool.submit(
            [&finished](int partition) {
                // Partition 4 fails before partition 1 in time; partition 5 is
                // still running when partition 1's failure is seen.
                if (partition == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (partition == 5) std::this_thread::sleep_for(std::chrono::milliseconds(60));
                // Counted before the throw, so the two failing jobs are included in the six.
                ++finished;
                if (partition == 1 || partition == 4) throw std::runtime_error("partition " + std::to_string(partition));
            },
            p));
    }
    try {
        glem::detail::wait_in_order(futures);
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "partition 1");
    }
    // Read while the pool still exists, so a count of 6 is owed to wait_in_order and not to the
    // pool shutting down.
    EXPECT_EQ(finished.load(), 6);
}

}  // namespace

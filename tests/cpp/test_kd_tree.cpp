// The k-d tree answers exactly as a scan of every row: the same squared
// distance to the last bit, and the lowest of equally near rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "../../src/common/kd_tree.hpp"

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using glem::detail::KdTree;

// The plain scan: first strictly nearer row wins, so ties keep the lowest.
KdTree::Hit scan(const MatrixXd& rows, const double* point, Index excluded, double radius2) {
    KdTree::Hit best;
    // The matrix type passed in is column-major, so the entries of one row lie apart in memory.
    // This row-major copy makes them adjacent, which the raw pointer given to row_distance2 relies
    // on.
    const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> r = rows;
    for (Index b = 0; b < rows.rows(); ++b) {
        if (b == excluded) continue;
        const double d2 = glem::detail::row_distance2(point, r.row(b).data(), rows.cols());
        // Both comparisons are strict. A row exactly at radius2 is no hit, so a radius of 0 finds
        // nothing even when the point is itself a row, and the default Hit is returned.
        if (d2 < radius2 && d2 < best.distance2) best = KdTree::Hit{b, d2};
    }
    return best;
}

struct Shape {
    const char* name;
    Index rows;
    Index dims;
    int distinct_values;  // 0: continuous; otherwise values 0 .. k-1, so ties abound
};

// A fixed seed gives the same matrix on each call. Continuous columns get standard deviations 1,
// 2, 3, 1, 2 and so on, so the spread differs between dimensions.
MatrixXd rows_of(const Shape& shape, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    // With distinct_values 0 the upper bound would be -1, below the lower one, which the
    // distribution does not allow; the max keeps it at 0.
    std::uniform_int_distribution<int> level(0, std::max(shape.distinct_values - 1, 0));
    MatrixXd X(shape.rows, shape.dims);
    for (Index i = 0; i < X.rows(); ++i)
        for (Index j = 0; j < X.cols(); ++j)
            X(i, j) = shape.distinct_values > 0 ? level(gen) : normal(gen) * (1.0 + j % 3);
    return X;
}

class KdTreeAgainstScan : public ::testing::TestWithParam<Shape> {};

TEST_P(KdTreeAgainstScan, NearestAndNearestWithinARadius) {
    const Shape shape = GetParam();
    const MatrixXd X = rows_of(shape, 3);
    // Another seed than for X, so continuous query points are not indexed rows themselves. The min
    // keeps topRows within the matrix: the one-row shape yields one query.
    const MatrixXd queries = rows_of(shape, 4).topRows(std::min<Index>(shape.rows, 60));
    const KdTree tree(X);
    const auto expect_same = [&](const KdTree::Hit& got, const KdTree::Hit& want, const std::string& what) {
        EXPECT_EQ(got.row, want.row) << shape.name << ": " << what;
        EXPECT_EQ(got.distance2, want.distance2) << shape.name << ": " << what;
    };
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    for (Index q = 0; q < queries.rows(); ++q) {
        // The copy into a row vector is needed because data() on a row of a column-major matrix
        // would point at strided entries.
        const Eigen::RowVectorXd point = queries.row(q);
        expect_same(tree.nearest(point.data()), scan(X, point.data(), -1, kInfinity), "new point");
        // In the tied shape squared distances are whole numbers, so 2.0 falls exactly on the
        // boundary: a row off by one in two coordinates must be left out.
        for (double radius2 : {0.0, 0.5, 2.0, 1e9})
            expect_same(tree.nearest_within(point.data(), radius2), scan(X, point.data(), -1, radius2),
                        "within " + std::to_string(radius2));
    }
    // Each indexed row against the others, as the mean nearest-neighbour
    // distance asks.
    for (Index a = 0; a < X.rows(); a += 7) {
        const Eigen::RowVectorXd point = X.row(a);
        // Without the exclusion each row would find itself or an equal row at distance 0. In the
        // one-row shape nothing remains, and both sides return the default Hit.
        expect_same(tree.nearest(point.data(), a), scan(X, point.data(), a, kInfinity), "other than itself");
    }
}

// With 800 rows on at most 27 points (three values in three columns) ties are certain. In the last
// shape each coordinate is 0, so row 0 must win, or row 1 once row 0 is excluded.
INSTANTIATE_TEST_SUITE_P(Shapes, KdTreeAgainstScan,
                         ::testing::Values(Shape{"one_row", 1, 3, 0}, Shape{"leaf_sized", 16, 2, 0},
                                           Shape{"gaussian_16", 2000, 16, 0}, Shape{"one_column", 500, 1, 0},
                                           Shape{"many_ties", 800, 3, 3}, Shape{"all_equal", 100, 4, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KdTree, EmptyIndexAndNoOtherRowFindNothing) {
    const double point[2] = {0.0, 0.0};
    EXPECT_EQ(KdTree(MatrixXd(0, 2)).nearest(point).row, -1);
    const KdTree single(MatrixXd::Ones(1, 2));
    EXPECT_EQ(single.nearest(point, 0).row, -1);
    // The squared distance from the origin to (1, 1) is 1 + 1, not its root.
    EXPECT_EQ(single.nearest(point).distance2, 2.0);
}

}  // namespace

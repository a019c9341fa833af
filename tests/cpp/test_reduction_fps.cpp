#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "glem/reduction.hpp"

namespace {

using Selector = std::function<std::vector<int>(const Eigen::MatrixXd&, int)>;

struct NamedSelector {
    std::string name;
    Selector select;
};

const std::vector<NamedSelector>& both_selectors() {
    static const std::vector<NamedSelector> selectors = {{"centroid", glem::centroid_fps},
                                                         {"medoid", glem::medoid_fps}};
    return selectors;
}

// Corners (0,0), (0,2), (2,0), (2,2) in rows 0-3 and the centre (1,1) in row 4.
Eigen::MatrixXd corners_and_centre() {
    Eigen::MatrixXd X(5, 2);
    X << 0, 0, 0, 2, 2, 0, 2, 2, 1, 1;
    return X;
}

double plain_squared_distance(const Eigen::MatrixXd& X, int a, int b) { return (X.row(a) - X.row(b)).squaredNorm(); }

// Textbook farthest-point sampling from a given seed, kept beside the tuned
// loop so the two cannot drift.
std::vector<int> reference_fps(const Eigen::MatrixXd& X, int seed, int budget) {
    const int n = static_cast<int>(X.rows());
    std::vector<int> chosen = {seed};
    std::vector<double> nearest(n);
    for (int i = 0; i < n; ++i) nearest[i] = plain_squared_distance(X, i, seed);
    while (static_cast<int>(chosen.size()) < budget) {
        const int next = static_cast<int>(std::max_element(nearest.begin(), nearest.end()) - nearest.begin());
        chosen.push_back(next);
        for (int i = 0; i < n; ++i) nearest[i] = std::min(nearest[i], plain_squared_distance(X, i, next));
    }
    return chosen;
}

// Row among `candidates` with the smallest sum of distances to the others.
int reference_medoid(const Eigen::MatrixXd& X, const std::vector<int>& candidates) {
    int best = candidates[0];
    double best_sum = INFINITY;
    for (int a : candidates) {
        double sum = 0.0;
        for (int b : candidates) sum += std::sqrt(plain_squared_distance(X, a, b));
        if (sum < best_sum) {
            best_sum = sum;
            best = a;
        }
    }
    return best;
}

std::vector<int> rows_nearest_centroid(const Eigen::MatrixXd& X, int count) {
    const Eigen::RowVectorXd centroid = X.colwise().mean();
    std::vector<int> rows(X.rows());
    std::iota(rows.begin(), rows.end(), 0);
    std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
        return (X.row(a) - centroid).squaredNorm() < (X.row(b) - centroid).squaredNorm();
    });
    rows.resize(count);
    return rows;
}

Eigen::MatrixXd gaussian_rows(int n, int d, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd X(n, d);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < d; ++j) X(i, j) = normal(engine);
    return X;
}

TEST(FarthestPoint, BudgetCoveringAllRowsReturnsThemAscending) {
    const Eigen::MatrixXd X = corners_and_centre();
    for (const NamedSelector& s : both_selectors()) {
        for (int budget : {5, 9}) {
            EXPECT_EQ(s.select(X, budget), std::vector<int>({0, 1, 2, 3, 4})) << s.name << " budget " << budget;
        }
        EXPECT_TRUE(s.select(Eigen::MatrixXd(0, 2), -1).empty()) << s.name;
    }
}

TEST(FarthestPoint, BudgetOfOneOrLessReturnsTheSeed) {
    const Eigen::MatrixXd X = corners_and_centre();
    for (const NamedSelector& s : both_selectors()) {
        for (int budget : {1, 0, -3}) EXPECT_EQ(s.select(X, budget), std::vector<int>({4})) << s.name;
    }
}

TEST(FarthestPoint, CornersTieToTheLowestRow) {
    const Eigen::MatrixXd X = corners_and_centre();
    EXPECT_EQ(glem::centroid_fps(X, 2), std::vector<int>({4, 0}));
    EXPECT_EQ(glem::centroid_fps(X, 4), std::vector<int>({4, 0, 1, 2}));
}

// Fewer distinct rows than the budget: once every distance is 0 the loop
// keeps picking row 0, and callers get the repeats.
TEST(FarthestPoint, DuplicateRowsRepeatRowZero) {
    const Eigen::MatrixXd identical = Eigen::MatrixXd::Constant(4, 3, 1.5);
    Eigen::MatrixXd two_points(4, 1);
    two_points << 0, 0, 1, 1;
    for (const NamedSelector& s : both_selectors()) {
        EXPECT_EQ(s.select(identical, 3), std::vector<int>({0, 0, 0})) << s.name;
        EXPECT_EQ(s.select(two_points, 3), std::vector<int>({0, 2, 0})) << s.name;
    }
}

// Integer points of a small square grid, in a scrambled order: many rows
// at exactly equal distances, in different blocks of neighbouring rows.
Eigen::MatrixXd scrambled_grid(int side, int copies, unsigned seed) {
    Eigen::MatrixXd X(side * side * copies, 2);
    for (int i = 0; i < X.rows(); ++i) {
        X(i, 0) = (i / copies) % side;
        X(i, 1) = (i / copies) / side;
    }
    std::vector<int> order(X.rows());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    Eigen::MatrixXd scrambled(X.rows(), 2);
    for (int i = 0; i < X.rows(); ++i) scrambled.row(i) = X.row(order[i]);
    return scrambled;
}

// The loop skips whole blocks of neighbouring rows that a new centre cannot
// reach; in few dimensions most blocks are skipped, so the low-dimensional
// and tied fixtures are the ones that would show a wrongly skipped row or a
// tie resolved to the wrong row.
TEST(FarthestPoint, LoopMatchesTextbookSampling) {
    struct Case {
        const char* name;
        Eigen::MatrixXd X;
        std::vector<int> budgets;
    };
    Eigen::MatrixXd duplicated = gaussian_rows(300, 5, 7);
    duplicated.row(17) = duplicated.row(3);  // exact duplicates stay at distance 0
    duplicated.row(250) = duplicated.row(3);
    // Rows are screened in single precision first, so rows apart by less
    // than it resolves and rows far out, whose screening margin is wide, are
    // the ones a wrong margin would give the wrong distance.
    Eigen::MatrixXd near_copies(800, 12);
    near_copies.topRows(400) = gaussian_rows(400, 12, 12);
    near_copies.bottomRows(400) = near_copies.topRows(400) + 1e-9 * gaussian_rows(400, 12, 13);
    Eigen::MatrixXd far_out = gaussian_rows(600, 30, 14);
    far_out.col(4).array() += 1e6;
    far_out.row(77) *= 1e3;
    const std::vector<Case> cases = {
        {"gaussian 300 x 5 with duplicates", duplicated, {2, 40, 299}},
        {"gaussian 400 x 12 and copies 1e-9 away", near_copies, {2, 300, 799}},
        {"gaussian 600 x 30, a column offset by 1e6, a row 1e3 out", far_out, {2, 150}},
        {"gaussian 3000 x 2", gaussian_rows(3000, 2, 8), {2, 300, 2000}},
        {"gaussian 2000 x 16", gaussian_rows(2000, 16, 9), {2, 200}},
        {"grid 35 x 35, each point twice", scrambled_grid(35, 2, 10), {2, 100, 1224, 1600}},
    };
    for (const Case& c : cases) {
        const int row_nearest_centroid = rows_nearest_centroid(c.X, 1)[0];
        for (int budget : c.budgets) {
            const std::vector<int> centroid = glem::centroid_fps(c.X, budget);
            EXPECT_EQ(centroid[0], row_nearest_centroid) << c.name;
            EXPECT_EQ(centroid, reference_fps(c.X, centroid[0], budget)) << c.name << " budget " << budget;
            const std::vector<int> medoid = glem::medoid_fps(c.X, budget);
            EXPECT_EQ(medoid, reference_fps(c.X, medoid[0], budget)) << c.name << " budget " << budget;
        }
    }
}

// A dense cluster plus a far group that drags the centroid away: the exact
// medoid sits inside the cluster, while the rows nearest the centroid are at
// the cluster's far edge. 200 rows take the exact path, 201 the
// approximate one with 30 candidates.
TEST(FarthestPoint, MedoidIsExactUpTo200RowsAndApproximateAbove) {
    for (int n : {200, 201}) {
        Eigen::MatrixXd X = gaussian_rows(n, 2, 11);
        for (int i = n - 31; i < n; ++i) X(i, 0) += 100.0;
        std::vector<int> all_rows(n);
        std::iota(all_rows.begin(), all_rows.end(), 0);
        const int exact = reference_medoid(X, all_rows);
        const int approximate = reference_medoid(X, rows_nearest_centroid(X, 30));
        ASSERT_NE(exact, approximate);
        EXPECT_EQ(glem::medoid_fps(X, 1)[0], n <= 200 ? exact : approximate) << "n " << n;
    }
}

}  // namespace

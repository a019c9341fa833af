#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "glem/model.hpp"

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using glem::GLEM;
using glem::GLEMConfig;
using glem::GenerationStrategy;

GLEM conditional_model(const MatrixXd& X, const std::vector<std::string>& kinds, int n_threads = 2) {
    GLEMConfig config;
    config.generation_strategy = GenerationStrategy::ConditionalTrees;
    config.n_threads = n_threads;
    GLEM model(config);
    model.fit(X, std::nullopt, kinds);
    return model;
}

MatrixXd expand(const GLEM& model, int n) { return model.expand(n, false, std::nullopt, "auto", false, std::nullopt); }

// Class of each query row by the majority of its 5 nearest rows of
// `train` in the first two columns (class in column `label`).
std::vector<double> nearest_classes(const MatrixXd& train, const MatrixXd& query, Index label) {
    std::vector<double> classes;
    std::vector<std::pair<double, double>> distances(static_cast<std::size_t>(train.rows()));
    for (Index i = 0; i < query.rows(); ++i) {
        for (Index r = 0; r < train.rows(); ++r)
            distances[r] = {(train.row(r).head(2) - query.row(i).head(2)).squaredNorm(), train(r, label)};
        std::partial_sort(distances.begin(), distances.begin() + 5, distances.end());
        double ones = 0.0;
        for (int k = 0; k < 5; ++k) ones += distances[k].second;
        classes.push_back(ones > 2.5 ? 1.0 : 0.0);
    }
    return classes;
}

// Trained on synthetic rows, a classifier of the class an exclusive or of
// two signs sets (amid two noise columns) predicts real rows.
TEST(ConditionalTrees, ExclusiveOrSurvives) {
    std::mt19937_64 engine(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const Index n = 1000;
    MatrixXd X(n, 5);
    for (Index i = 0; i < n; ++i) {
        for (Index j = 0; j < 4; ++j) X(i, j) = uniform(engine);
        X(i, 4) = X(i, 0) * X(i, 1) > 0.0 ? 1.0 : 0.0;
    }
    const GLEM model = conditional_model(X, {"continuous", "continuous", "continuous", "continuous", "categorical"});
    const MatrixXd synthetic = expand(model, 2000);
    const std::vector<double> predicted = nearest_classes(synthetic, X, 4);
    double right = 0.0;
    for (Index i = 0; i < n; ++i) right += predicted[i] == X(i, 4);
    EXPECT_GE(right / n, 0.9);
}

// A price fixed by store and week together (neither alone) stays fixed.
TEST(ConditionalTrees, ColumnFixedByTwoOthersTogether) {
    std::mt19937_64 engine(5);
    std::uniform_int_distribution<int> level(0, 5);
    std::normal_distribution<double> normal;
    double price[6][6];
    for (auto& row : price)
        for (double& p : row) p = 10.0 + 3.0 * normal(engine);
    const Index n = 2000;
    MatrixXd X(n, 4);
    for (Index i = 0; i < n; ++i) {
        const int store = level(engine);
        const int week = level(engine);
        X.row(i) << store, week, normal(engine), price[store][week];
    }
    const GLEM model = conditional_model(X, {"categorical", "categorical", "continuous", "continuous"});
    const MatrixXd synthetic = expand(model, 2000);
    Index kept = 0;
    for (Index i = 0; i < synthetic.rows(); ++i) {
        const auto store = static_cast<int>(synthetic(i, 0));
        const auto week = static_cast<int>(synthetic(i, 1));
        kept += std::abs(synthetic(i, 3) - price[store][week]) < 1e-9 * std::abs(price[store][week]) + 1e-9;
    }
    EXPECT_GE(static_cast<double>(kept) / synthetic.rows(), 0.95);
}

// Ratings in half steps come back in half steps, and a target that is zero
// below a threshold keeps its share of zeros.
TEST(ConditionalTrees, GridAndPointMassKept) {
    std::mt19937_64 engine(7);
    std::normal_distribution<double> normal;
    const Index n = 1000;
    MatrixXd X(n, 3);
    for (Index i = 0; i < n; ++i) {
        const double x = normal(engine);
        const double rating = std::clamp(std::round(2.0 * (3.0 + x)) / 2.0, 1.0, 5.0);
        X.row(i) << x + 0.3 * normal(engine), rating, x < -0.5 ? 0.0 : std::round(500.0 * (x + 0.5));
    }
    const GLEM model = conditional_model(X, {"continuous", "continuous", "continuous"});
    const MatrixXd synthetic = expand(model, 2000);
    for (Index i = 0; i < synthetic.rows(); ++i) {
        const double doubled = 2.0 * synthetic(i, 1);
        ASSERT_NEAR(doubled, std::round(doubled), 1e-9) << "row " << i;
    }
    const double real_zeros = (X.col(2).array() == 0.0).cast<double>().mean();
    const double synthetic_zeros = (synthetic.col(2).array() == 0.0).cast<double>().mean();
    EXPECT_NEAR(synthetic_zeros, real_zeros, 0.04);
}

// An amount recorded at a few hundred values, each held by several rows
// (more values than the binner's bins, so not a grid it sees), is drawn
// as the values it holds: smeared between them, its repeats give the rows
// away.
TEST(ConditionalTrees, RepeatedAmountsDrawnAsRecorded) {
    std::mt19937_64 engine(11);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> level(0, 299);
    const Index n = 1500;
    MatrixXd X(n, 2);
    for (Index i = 0; i < n; ++i) {
        const int k = level(engine);
        X.row(i) << k / 30.0 + normal(engine), std::exp(3.0 + k / 100.0);
    }
    const MatrixXd synthetic = expand(conditional_model(X, {"continuous", "continuous"}), 2000);
    std::vector<double> amounts(X.col(1).data(), X.col(1).data() + n);
    std::sort(amounts.begin(), amounts.end());
    for (Index i = 0; i < synthetic.rows(); ++i) {
        // The nearest amount, up to the standardisation's round trip.
        const auto above = std::lower_bound(amounts.begin(), amounts.end(), synthetic(i, 1));
        double gap = above == amounts.end() ? INFINITY : *above - synthetic(i, 1);
        if (above != amounts.begin()) gap = std::min(gap, synthetic(i, 1) - above[-1]);
        ASSERT_LT(gap, 1e-9 * amounts.back()) << "row " << i;
    }
}

TEST(ConditionalTrees, SameRowsAtOneAndTwoThreads) {
    std::mt19937_64 engine(9);
    std::normal_distribution<double> normal;
    MatrixXd X(30000, 4);
    for (Index i = 0; i < X.rows(); ++i) {
        const double a = normal(engine);
        X.row(i) << a, a * a + normal(engine), std::round(2.0 * normal(engine)), a > 0.3 ? 1.0 : 0.0;
    }
    const std::vector<std::string> kinds{"continuous", "continuous", "integer", "categorical"};
    EXPECT_EQ(expand(conditional_model(X, kinds, 1), 3000), expand(conditional_model(X, kinds, 2), 3000));
}

}  // namespace

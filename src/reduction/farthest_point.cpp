#include <algorithm>
#include <cmath>
#include <vector>

#include "glem/reduction.hpp"
#include "reduction_internal.hpp"

namespace glem {
namespace detail {
namespace {

// Up to this many rows the medoid is found exactly in O(n^2 d); above it
// among the rows nearest the centroid.
constexpr Eigen::Index kExactMedoidRows = 200;
constexpr Eigen::Index kMinMedoidCandidates = 30;

const double* row_ptr(const RowMatrixXd& X, Eigen::Index i) { return X.data() + i * X.cols(); }

// Squared distance from every row to the column means.
Eigen::VectorXd squared_distances_to_centroid(const RowMatrixXd& X) {
    const Eigen::RowVectorXd centroid = X.colwise().sum() / static_cast<double>(X.rows());
    Eigen::VectorXd distances(X.rows());
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        distances[i] = squared_distance(row_ptr(X, i), centroid.data(), X.cols());
    }
    return distances;
}

// First position of the smallest value.
Eigen::Index first_minimum(const Eigen::VectorXd& values) {
    Eigen::Index best = 0;
    for (Eigen::Index i = 1; i < values.size(); ++i) {
        if (values[i] < values[best]) best = i;
    }
    return best;
}

// First position of the largest value.
int first_maximum(const std::vector<double>& values) {
    int best = 0;
    for (int i = 1; i < static_cast<int>(values.size()); ++i) {
        if (values[i] > values[best]) best = i;
    }
    return best;
}

// Row whose Euclidean distances to all other rows sum lowest; the first such
// row on ties.
Eigen::Index lowest_distance_sum(const RowMatrixXd& X) {
    Eigen::VectorXd sums = Eigen::VectorXd::Zero(X.rows());
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        for (Eigen::Index j = i + 1; j < X.rows(); ++j) {
            const double distance = std::sqrt(squared_distance(row_ptr(X, i), row_ptr(X, j), X.cols()));
            sums[i] += distance;
            sums[j] += distance;
        }
    }
    return first_minimum(sums);
}

// The medoid of the sqrt(n) (at least 30) rows nearest the centroid stands in
// for the true medoid, keeping the cost at O(n d + n log m + m^2 d).
int approximate_medoid(const RowMatrixXd& X) {
    const int n = static_cast<int>(X.rows());
    const int m = std::min(n, std::max(static_cast<int>(kMinMedoidCandidates), static_cast<int>(std::sqrt(n))));
    const Eigen::VectorXd distances = squared_distances_to_centroid(X).cwiseSqrt();
    std::vector<int> order = ascending_rows(n);
    std::partial_sort(order.begin(), order.begin() + m, order.end(),
                      [&](int a, int b) { return distances[a] < distances[b]; });
    order.resize(static_cast<std::size_t>(m));
    return order[lowest_distance_sum(gather_rows<RowMatrixXd>(X, order))];
}

int choose_seed(const RowMatrixXd& X, FarthestPointSeed seed_rule) {
    if (seed_rule == FarthestPointSeed::Centroid) {
        return static_cast<int>(first_minimum(squared_distances_to_centroid(X)));
    }
    if (X.rows() <= kExactMedoidRows) return static_cast<int>(lowest_distance_sum(X));
    return approximate_medoid(X);
}

// Lowers every row's nearest distance to the new centre and returns the row
// that is now farthest from all centres (the lowest such row on ties). Rows
// at distance exactly 0 are centres or copies of one and cannot get closer.
// One pass over contiguous rows, no allocation: this loop is the whole cost
// of the sampling.
int relax_towards(const RowMatrixXd& X, int centre, std::vector<double>& nearest) {
    const Eigen::Index d = X.cols();
    const double* data = X.data();
    const double* centre_row = data + centre * d;
    const auto lower_to_centre = [&](int i) {
        const double current = nearest[i];
        if (current == 0.0) return current;
        const double candidate = squared_distance(data + i * d, centre_row, d);
        if (!(candidate < current)) return current;
        nearest[i] = candidate;
        return candidate;
    };
    int farthest = 0;
    double farthest_distance = lower_to_centre(0);
    for (int i = 1; i < static_cast<int>(nearest.size()); ++i) {
        const double current = lower_to_centre(i);
        if (current > farthest_distance) {
            farthest_distance = current;
            farthest = i;
        }
    }
    return farthest;
}

std::vector<int> sample_from_seed(const RowMatrixXd& X, int seed, int budget) {
    std::vector<int> chosen;
    chosen.reserve(static_cast<std::size_t>(budget));
    chosen.push_back(seed);
    std::vector<double> nearest(static_cast<std::size_t>(X.rows()));
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        nearest[i] = squared_distance(row_ptr(X, i), row_ptr(X, seed), X.cols());
    }
    nearest[seed] = 0.0;
    int next = first_maximum(nearest);
    for (;;) {
        chosen.push_back(next);
        if (static_cast<int>(chosen.size()) >= budget) return chosen;
        nearest[next] = 0.0;
        next = relax_towards(X, next, nearest);
    }
}

}  // namespace

std::vector<int> farthest_point_rows(const RowMatrixXd& X, int budget, FarthestPointSeed seed_rule) {
    if (budget >= X.rows()) return ascending_rows(X.rows());
    // Reachable only with a negative budget: there is no row to seed from.
    if (X.rows() == 0) return {};
    const int seed = choose_seed(X, seed_rule);
    if (budget <= 1) return {seed};
    return sample_from_seed(X, seed, budget);
}

}  // namespace detail

namespace {

std::vector<int> farthest_point_sample(const Eigen::MatrixXd& X, int budget, detail::FarthestPointSeed seed_rule) {
    // Checked before the row-major copy, which the full selection never needs.
    if (budget >= X.rows()) return detail::ascending_rows(X.rows());
    return detail::farthest_point_rows(detail::RowMatrixXd(X), budget, seed_rule);
}

}  // namespace

std::vector<int> centroid_fps(const Eigen::MatrixXd& X, int budget) {
    return farthest_point_sample(X, budget, detail::FarthestPointSeed::Centroid);
}

std::vector<int> medoid_fps(const Eigen::MatrixXd& X, int budget) {
    return farthest_point_sample(X, budget, detail::FarthestPointSeed::Medoid);
}

}  // namespace glem

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "glem/reduction.hpp"
#include "../common/random_generators.hpp"
#include "reduction_internal.hpp"

namespace glem {
namespace {

// A value this close to its column's median lies on neither side; a fair
// coin places it.
constexpr double kMedianTie = 1e-10;
// Keeps an orthant whose y values are all equal in the allocation.
constexpr double kSpreadFloor = 1e-12;

// One sign per feature (-1 below the median, +1 above). std::map orders the
// codes lexicographically, -1 before +1, which fixes the orthant order.
using OrthantCode = std::vector<signed char>;
using Orthants = std::map<OrthantCode, std::vector<int>>;

Eigen::VectorXd column_medians(const Eigen::MatrixXd& X) {
    // One working copy up front keeps the parallel loop free of allocation,
    // so nothing can throw inside it.
    Eigen::MatrixXd columns = X;
    Eigen::VectorXd medians(X.cols());
    const Eigen::Index n = X.rows();
#pragma omp parallel for schedule(static)
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        double* first = columns.col(j).data();
        double* upper = first + n / 2;
        std::nth_element(first, upper, first + n);
        medians[j] = n % 2 == 1 ? *upper : 0.5 * (*std::max_element(first, upper) + *upper);
    }
    return medians;
}

Orthants group_by_orthant(const Eigen::MatrixXd& X, const Eigen::VectorXd& medians, Pcg64& generator) {
    Orthants orthants;
    OrthantCode code(static_cast<std::size_t>(X.cols()));
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        for (Eigen::Index j = 0; j < X.cols(); ++j) {
            const double diff = X(i, j) - medians[j];
            if (std::abs(diff) < kMedianTie) {
                code[j] = generator.fair_bit() == 1 ? 1 : -1;
            } else {
                code[j] = diff > 0.0 ? 1 : -1;
            }
        }
        orthants[code].push_back(static_cast<int>(i));
    }
    return orthants;
}

// Element of rank size / 2 (the upper median for even sizes); reorders values.
double middle_value(std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Size times the median absolute deviation of y: large orthants and orthants
// where y varies much get more rows.
double orthant_weight(const std::vector<int>& members, const Eigen::VectorXd& y) {
    std::vector<double> values(members.size());
    for (std::size_t m = 0; m < members.size(); ++m) values[m] = y[members[m]];
    const double centre = middle_value(values);
    for (double& value : values) value = std::abs(value - centre);
    return (middle_value(values) + kSpreadFloor) * static_cast<double>(members.size());
}

// Splits `total` over the orthants by weight (evenly when the weights vanish),
// never above an orthant's size; missing units go to the largest remainders.
std::vector<int> allocate(const Orthants& orthants, const Eigen::VectorXd& y, int total) {
    std::vector<int> sizes;
    std::vector<double> weights;
    for (const auto& entry : orthants) {
        sizes.push_back(static_cast<int>(entry.second.size()));
        weights.push_back(orthant_weight(entry.second, y));
    }
    const int n_orthants = static_cast<int>(sizes.size());
    const double weight_sum = std::accumulate(weights.begin(), weights.end(), 0.0);
    // A non-finite sum (from non-finite y) would make every share NaN; it is
    // treated like a vanishing one.
    const bool weighted = weight_sum > 1e-12 && std::isfinite(weight_sum);

    std::vector<int> allocation(static_cast<std::size_t>(n_orthants));
    std::vector<double> remainders(static_cast<std::size_t>(n_orthants));
    int allocated = 0;
    for (int o = 0; o < n_orthants; ++o) {
        const double raw = weighted ? weights[o] / weight_sum * total : static_cast<double>(total) / n_orthants;
        const double floored = std::floor(raw);
        allocation[o] = std::min(static_cast<int>(floored), sizes[o]);
        remainders[o] = raw - floored;
        allocated += allocation[o];
    }

    const int missing = total - allocated;
    if (missing >= 1) {
        std::vector<int> order(static_cast<std::size_t>(n_orthants));
        std::iota(order.begin(), order.end(), 0);
        const auto last = order.begin() + std::min(n_orthants, missing);
        std::partial_sort(order.begin(), last, order.end(),
                          [&](int a, int b) { return remainders[a] > remainders[b]; });
        for (auto it = order.begin(); it != last; ++it) {
            if (allocation[*it] < sizes[*it]) ++allocation[*it];
        }
    }
    return allocation;
}

// `count` members at evenly spaced ranks of L1 distance from the orthant's
// centre, from the farthest to the nearest; all members when count covers them.
void pick_by_distance_rank(const Eigen::MatrixXd& X, const std::vector<int>& members, int count,
                           std::vector<int>& picked) {
    const int size = static_cast<int>(members.size());
    if (count <= 0) return;
    if (count >= size) {
        picked.insert(picked.end(), members.begin(), members.end());
        return;
    }
    const Eigen::RowVectorXd centre = X(members, Eigen::all).colwise().mean();
    std::vector<double> distances(members.size());
    for (int m = 0; m < size; ++m) distances[m] = (X.row(members[m]) - centre).cwiseAbs().sum();
    std::vector<int> order = detail::ascending_rows(size);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return distances[a] > distances[b]; });
    if (count == 1) {
        picked.push_back(members[order[0]]);
        return;
    }
    for (int t = 0; t < count; ++t) {
        const double rank = std::round(static_cast<double>(t) * (size - 1) / (count - 1));
        const int position = std::clamp(static_cast<int>(rank), 0, size - 1);
        picked.push_back(members[order[position]]);
    }
}

}  // namespace

std::vector<int> orthant_stratified(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int budget, int seed) {
    if (X.rows() == 0 || X.cols() == 0) return {};
    if (y.size() != X.rows()) throw std::invalid_argument("y size must match X rows");
    const int n = static_cast<int>(X.rows());
    const int total = budget > 0 ? std::min(budget, n) : 1;

    const Eigen::VectorXd medians = column_medians(X);
    Pcg64 generator(static_cast<uint64_t>(static_cast<int64_t>(seed)));
    const Orthants orthants = group_by_orthant(X, medians, generator);
    const std::vector<int> allocation = allocate(orthants, y, total);

    std::vector<int> picked;
    picked.reserve(static_cast<std::size_t>(total));
    int o = 0;
    for (const auto& entry : orthants) pick_by_distance_rank(X, entry.second, allocation[o++], picked);
    std::sort(picked.begin(), picked.end());
    return picked;
}

}  // namespace glem

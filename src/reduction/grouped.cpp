#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "glem/reduction.hpp"
#include "reduction_internal.hpp"

namespace glem {
namespace {

constexpr int kShareSearchSteps = 200;

// Rows per group label. Labels are checked against the row count first: a
// stray large label would size the counts by itself.
std::vector<int> group_sizes(const Eigen::VectorXi& groups) {
    if (groups.size() > 0 && groups.maxCoeff() >= groups.size())
        throw std::invalid_argument("group labels must be below the number of rows");
    std::vector<int> sizes(static_cast<std::size_t>(detail::partition_count(groups)), 0);
    for (Eigen::Index i = 0; i < groups.size(); ++i) {
        if (groups[i] >= 0) ++sizes[groups[i]];
    }
    return sizes;
}

// Whole budgets from real ones that add up to `total`: each rounded down,
// then the missing units to the largest remainders among groups below
// their size.
Eigen::VectorXi rounded(const std::vector<double>& real, const std::vector<int>& sizes, int total) {
    const int n_groups = static_cast<int>(real.size());
    Eigen::VectorXi budgets(n_groups);
    for (int g = 0; g < n_groups; ++g) budgets[g] = std::min(sizes[g], static_cast<int>(std::floor(real[g])));
    std::vector<int> order(static_cast<std::size_t>(n_groups));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return real[a] - budgets[a] > real[b] - budgets[b]; });
    int missing = total - budgets.sum();
    for (int pass = 0; pass < 2 && missing > 0; ++pass) {
        for (int g : order) {
            if (missing == 0) break;
            if (budgets[g] < sizes[g]) {
                ++budgets[g];
                --missing;
            }
        }
    }
    return budgets;
}

}  // namespace

Eigen::VectorXi group_budgets(const Eigen::VectorXi& groups, int total, int floor, GroupShares shares) {
    const std::vector<int> sizes = group_sizes(groups);
    const int n_groups = static_cast<int>(sizes.size());
    const int rows = std::accumulate(sizes.begin(), sizes.end(), 0);
    total = std::clamp(total, 0, rows);
    std::vector<double> floors(static_cast<std::size_t>(n_groups));
    for (int g = 0; g < n_groups; ++g) floors[g] = std::min(sizes[g], std::max(floor, 0));
    const double floor_sum = std::accumulate(floors.begin(), floors.end(), 0.0);
    std::vector<double> real(static_cast<std::size_t>(n_groups), 0.0);
    if (floor_sum >= total) {
        // Too small a subset for every floor: the floors shrink alike.
        for (int g = 0; g < n_groups; ++g) real[g] = floor_sum > 0 ? floors[g] * total / floor_sum : 0.0;
        return rounded(real, sizes, total);
    }
    std::vector<double> weight(static_cast<std::size_t>(n_groups));
    for (int g = 0; g < n_groups; ++g) {
        weight[g] = shares == GroupShares::SquareRootOfSize ? std::sqrt(static_cast<double>(sizes[g])) : sizes[g];
    }
    // budget_g = clamp(scale * weight_g, floor_g, size_g) grows with the
    // scale, so the scale that spends `total` is found by bisection.
    const auto spend = [&](double scale) {
        double sum = 0.0;
        for (int g = 0; g < n_groups; ++g) {
            real[g] = std::clamp(scale * weight[g], floors[g], static_cast<double>(sizes[g]));
            sum += real[g];
        }
        return sum;
    };
    double low = 0.0;
    double high = 1.0;
    while (spend(high) < total) high *= 2.0;
    for (int step = 0; step < kShareSearchSteps && high - low > 1e-12 * high; ++step) {
        const double middle = 0.5 * (low + high);
        (spend(middle) < total ? low : high) = middle;
    }
    const double sum = spend(high);
    // The bisection ends a hair above `total`; the excess comes off the
    // groups in proportion to what they hold above their floors.
    const double above = sum - floor_sum;
    if (above > 0) {
        for (int g = 0; g < n_groups; ++g) real[g] -= (sum - total) * (real[g] - floors[g]) / above;
    }
    return rounded(real, sizes, total);
}

WeightedSubset reduce_by_group(const Eigen::MatrixXd& X_z, const Eigen::VectorXi& partition_ids,
                               const Eigen::VectorXi& groups, const Eigen::VectorXi& budgets, ReductionMethod method,
                               int random_state, int n_threads) {
    if (groups.size() != partition_ids.size() || X_z.rows() != partition_ids.size())
        throw std::invalid_argument("groups, partition ids and rows differ in length");
    const std::vector<int> sizes = group_sizes(groups);
    if (budgets.size() != static_cast<Eigen::Index>(sizes.size()))
        throw std::invalid_argument("one budget per group is needed");
    WeightedSubset subset;
    Eigen::VectorXi in_group(partition_ids.size());
    for (int g = 0; g < static_cast<int>(sizes.size()); ++g) {
        const int budget = std::min(budgets[g], sizes[g]);
        if (budget <= 0) continue;
        // Rows of other groups take no part: their partition becomes -1.
        for (Eigen::Index i = 0; i < groups.size(); ++i) in_group[i] = groups[i] == g ? partition_ids[i] : -1;
        // The driver's floor of a row per partition can give more rows than
        // asked; exact_subset settles them to the budget, as for a table.
        const int seed = random_state + g;
        const WeightedSubset picked =
            reduce_with_weights(X_z, in_group, budget, method, false, std::nullopt, seed, n_threads);
        const Eigen::VectorXi shares = compute_budgets(in_group, budget, 0, false, X_z, true);
        const WeightedSubset chosen =
            exact_subset(picked.indices, picked.weights, in_group, budget, shares, std::nullopt, seed);
        // Whatever the method's own weights, the group's add up to its rows,
        // so the weighted subset stands for the table group by group.
        const double given = chosen.weights.empty()
                                 ? static_cast<double>(chosen.indices.size())
                                 : std::accumulate(chosen.weights.begin(), chosen.weights.end(), 0.0);
        const double scale = sizes[g] / given;
        for (std::size_t r = 0; r < chosen.indices.size(); ++r) {
            subset.indices.push_back(chosen.indices[r]);
            subset.weights.push_back(scale * (chosen.weights.empty() ? 1.0 : chosen.weights[r]));
        }
    }
    return subset;
}

}  // namespace glem

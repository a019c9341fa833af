#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "glem/reduction.hpp"
#include "reduction_internal.hpp"

namespace glem {
namespace {

constexpr double kVanishingWeight = 1e-12;

std::vector<int> count_members(const Eigen::VectorXi& partition_ids, int n_partitions) {
    std::vector<int> counts(static_cast<std::size_t>(n_partitions), 0);
    for (Eigen::Index i = 0; i < partition_ids.size(); ++i) {
        if (partition_ids[i] >= 0) ++counts[partition_ids[i]];
    }
    return counts;
}

// A partition's weight is the mean over its rows of the row's mean absolute
// standardised value: how far from the centre the partition sits, whatever
// its size.
std::vector<double> spread_weights(const Eigen::VectorXi& partition_ids, const Eigen::MatrixXd& X_z,
                                   const std::vector<int>& counts) {
    std::vector<double> weights(counts.size(), 0.0);
    // Without features every row sits at the centre; the zero weights then
    // select the uniform split instead of dividing by zero.
    if (X_z.cols() == 0) return weights;
    const Eigen::VectorXd row_means = X_z.cwiseAbs().rowwise().sum() / static_cast<double>(X_z.cols());
    for (Eigen::Index i = 0; i < partition_ids.size(); ++i) {
        if (partition_ids[i] >= 0) weights[partition_ids[i]] += row_means[i];
    }
    for (std::size_t p = 0; p < counts.size(); ++p) {
        if (counts[p] > 0) weights[p] /= counts[p];
    }
    return weights;
}

Eigen::VectorXi uniform_split(int n_partitions, int total, int min_per_partition) {
    const int share = total / n_partitions;
    const int with_extra = total % n_partitions;
    Eigen::VectorXi budgets(n_partitions);
    for (int p = 0; p < n_partitions; ++p) {
        budgets[p] = std::max(min_per_partition, p < with_extra ? share + 1 : share);
    }
    return budgets;
}

// Moves the rounded budgets towards `total` one unit per partition, largest
// remainders first when units are missing, smallest first when there are too
// many. A partition that cannot take or give its unit keeps the difference;
// with `size_limited` a partition already at its size cannot take one (a
// selection cannot keep more rows than it has, a generator can draw any
// number).
void correct_rounding(Eigen::VectorXi& budgets, const std::vector<double>& remainders,
                      const std::vector<int>& counts, int total, int min_per_partition,
                      bool size_limited) {
    const int n_partitions = static_cast<int>(budgets.size());
    const int64_t missing = static_cast<int64_t>(total) - budgets.cast<int64_t>().sum();
    if (missing == 0) return;
    std::vector<int> order(static_cast<std::size_t>(n_partitions));
    std::iota(order.begin(), order.end(), 0);
    if (missing > 0) {
        std::sort(order.begin(), order.end(), [&](int a, int b) { return remainders[a] > remainders[b]; });
        const int64_t steps = std::min<int64_t>(n_partitions, missing);
        for (int64_t i = 0; i < steps; ++i) {
            const int p = order[i];
            if (!size_limited || budgets[p] < counts[p]) ++budgets[p];
        }
    } else {
        std::sort(order.begin(), order.end(), [&](int a, int b) { return remainders[a] < remainders[b]; });
        const int64_t steps = std::min<int64_t>(n_partitions, -missing);
        for (int64_t i = 0; i < steps; ++i) {
            const int p = order[i];
            if (budgets[p] > min_per_partition) --budgets[p];
        }
    }
}

// Clips every budget to its partition's size and hands what was clipped to
// partitions with room, in proportion to their room, the truncation leftovers
// one unit at a time in index order. Surplus that finds no room is dropped.
void cap_at_sizes(Eigen::VectorXi& budgets, const std::vector<int>& counts) {
    const int n_partitions = static_cast<int>(budgets.size());
    for (int pass = 0; pass < n_partitions; ++pass) {
        int64_t excess = 0;
        int64_t room = 0;
        for (int p = 0; p < n_partitions; ++p) {
            if (budgets[p] > counts[p]) {
                excess += budgets[p] - counts[p];
                budgets[p] = counts[p];
            } else {
                room += counts[p] - budgets[p];
            }
        }
        if (excess == 0 || room == 0) return;

        int64_t given = 0;
        for (int p = 0; p < n_partitions; ++p) {
            const int64_t slack = counts[p] - budgets[p];
            if (slack <= 0) continue;
            const auto share = static_cast<int64_t>(static_cast<double>(slack) / static_cast<double>(room) *
                                                    static_cast<double>(excess));
            const int64_t add = std::min(share, slack);
            budgets[p] += static_cast<int>(add);
            given += add;
        }
        int64_t left = excess - given;
        for (int p = 0; p < n_partitions && left > 0; ++p) {
            if (counts[p] - budgets[p] > 0) {
                ++budgets[p];
                --left;
            }
        }
    }
}

}  // namespace

Eigen::VectorXi compute_budgets(const Eigen::VectorXi& partition_ids, int total, int min_per_partition,
                                bool variance_weighted, const Eigen::MatrixXd& X_z, bool cap_to_size) {
    const int n_partitions = detail::partition_count(partition_ids);
    if (n_partitions == 0) return Eigen::VectorXi();
    const std::vector<int> counts = count_members(partition_ids, n_partitions);
    const std::vector<double> weights = variance_weighted ? spread_weights(partition_ids, X_z, counts)
                                                          : std::vector<double>(counts.begin(), counts.end());
    const double weight_sum = std::accumulate(weights.begin(), weights.end(), 0.0);
    // A non-finite sum (from non-finite data) would turn every share into
    // NaN, whose conversion to int is undefined; it takes the uniform split
    // like a vanishing one.
    if (!(weight_sum >= kVanishingWeight) || !std::isfinite(weight_sum)) {
        return uniform_split(n_partitions, total, min_per_partition);
    }

    Eigen::VectorXi budgets(n_partitions);
    std::vector<double> remainders(static_cast<std::size_t>(n_partitions));
    for (int p = 0; p < n_partitions; ++p) {
        const double raw = weights[p] / weight_sum * total;
        const double floored = std::floor(raw);
        budgets[p] = std::max(static_cast<int>(floored), min_per_partition);
        // The remainder is measured from the unclamped floor, so a partition
        // raised to the minimum still competes by its own share.
        remainders[p] = raw - floored;
    }
    correct_rounding(budgets, remainders, counts, total, min_per_partition, cap_to_size);
    if (cap_to_size) cap_at_sizes(budgets, counts);
    return budgets;
}

}  // namespace glem

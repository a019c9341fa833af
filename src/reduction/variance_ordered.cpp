#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "glem/reduction.hpp"
#include "../common/random_generators.hpp"
#include "reduction_internal.hpp"

namespace glem {
namespace {

using detail::MatrixView;

// The scoring pass is quadratic in the rows, so it never sees more than this
// many: larger inputs are drawn at random or subsampled to this size first.
constexpr int kMaxScoredRows = 400;
// Neighbour distances kept per row; a fixed array keeps the pass free of
// allocation.
constexpr int kNeighbourSlots = 8;
constexpr double kEmptySlot = 1e30;
// Distances at or below this are the row itself or an exact copy of it.
constexpr double kDuplicateDistance = 1e-15;

// Relaxed atomic: a caller may switch timing while reductions run on other
// threads, and a plain bool would make that a data race.
std::atomic<bool> timing_enabled{false};

// The first `count` entries of a seeded Fisher-Yates pass over 0 .. n - 1:
// `count` distinct rows in random order.
std::vector<int> partial_shuffle(int n, int count, Mmix64& generator) {
    std::vector<int> order = detail::ascending_rows(n);
    for (int i = 0; i < count; ++i) {
        const uint64_t offset = generator.next31() % static_cast<uint64_t>(n - i);
        std::swap(order[i], order[i + offset]);
    }
    order.resize(static_cast<std::size_t>(count));
    return order;
}

// D(i, j) = |x_i|^2 + |x_j|^2 - 2 x_i.x_j from one symmetric rank update
// (half the work of the full product), with the negatives that rounding
// leaves for near-identical rows set to 0.
Eigen::MatrixXd squared_distance_matrix(const MatrixView& X) {
    const Eigen::Index n = X.rows();
    Eigen::MatrixXd distances = Eigen::MatrixXd::Zero(n, n);
    distances.selfadjointView<Eigen::Lower>().rankUpdate(X);
    // Norms from the product's own diagonal: a row's distance to itself, and
    // to an exact copy, then cancels to exactly 0, which the scoring relies
    // on to skip them. Separately summed norms can leave a few ulps instead.
    const Eigen::VectorXd norms = distances.diagonal();
    const auto clamp_at_zero = [](double value) { return value < 0.0 ? 0.0 : value; };
    for (Eigen::Index j = 0; j < n; ++j) {
        distances(j, j) = clamp_at_zero(-2.0 * distances(j, j) + norms[j] + norms[j]);
        for (Eigen::Index i = j + 1; i < n; ++i) {
            const double product = distances(i, j);
            distances(i, j) = clamp_at_zero(-2.0 * product + norms[j] + norms[i]);
            distances(j, i) = clamp_at_zero(-2.0 * product + norms[i] + norms[j]);
        }
    }
    return distances;
}

// Population variance of the distances to the row's (up to) k nearest
// distinct neighbours, read from column `row` of the distance matrix. Rows
// whose neighbours sit at very uneven distances score high.
double neighbour_distance_variance(const Eigen::MatrixXd& distances, Eigen::Index row, int k) {
    if (k < 1) return 0.0;
    const int slots = std::min(k + 1, kNeighbourSlots);
    double nearest[kNeighbourSlots];
    std::fill(nearest, nearest + slots, kEmptySlot);
    // Most values fail against the current worst slot; keeping it in a
    // register makes that test the whole cost of the scan.
    double worst = kEmptySlot;
    const double* column = distances.col(row).data();
    for (Eigen::Index j = 0; j < distances.rows(); ++j) {
        const double value = column[j];
        if (!(value < worst)) continue;
        // An equal value goes behind the ones already kept.
        int slot = slots - 1;
        for (; slot > 0 && nearest[slot - 1] > value; --slot) nearest[slot] = nearest[slot - 1];
        nearest[slot] = value;
        worst = nearest[slots - 1];
    }

    int taken = 0;
    double sum = 0.0;
    double sum_of_squares = 0.0;
    for (int slot = 0; slot < slots && taken < k; ++slot) {
        if (!(nearest[slot] > kDuplicateDistance)) continue;
        const double distance = std::sqrt(nearest[slot]);
        sum += distance;
        sum_of_squares += distance * distance;
        ++taken;
    }
    if (taken < 2) return 0.0;
    const double mean = sum / taken;
    return sum_of_squares / taken - mean * mean;
}

double milliseconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1000000.0;
}

// The `budget` rows with the highest scores, highest first.
std::vector<int> rank_by_neighbour_variance(const MatrixView& X, int budget, int k) {
    using Clock = std::chrono::steady_clock;
    const int n = static_cast<int>(X.rows());
    const Clock::time_point start = Clock::now();
    const Eigen::MatrixXd distances = squared_distance_matrix(X);
    const Clock::time_point distances_done = Clock::now();
    std::vector<double> scores(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) scores[i] = neighbour_distance_variance(distances, i, k);
    const Clock::time_point scores_done = Clock::now();
    std::vector<int> order = detail::ascending_rows(n);
    std::partial_sort(order.begin(), order.begin() + budget, order.end(),
                      [&](int a, int b) { return scores[a] > scores[b]; });
    const Clock::time_point sort_done = Clock::now();
    if (timing_enabled.load(std::memory_order_relaxed)) {
        std::printf("  VO n=%d budget=%d: gemm=%.2fms loop=%.2fms sort=%.2fms\n", n, budget,
                    milliseconds_between(start, distances_done), milliseconds_between(distances_done, scores_done),
                    milliseconds_between(scores_done, sort_done));
        std::fflush(stdout);
    }
    order.resize(static_cast<std::size_t>(budget));
    return order;
}

}  // namespace

namespace detail {

std::vector<int> select_by_neighbour_variance(const MatrixView& X, int budget, int k_neighbors) {
    const int n = static_cast<int>(X.rows());
    // A negative budget selects nothing, as 0 does.
    budget = std::max(budget, 0);
    if (budget >= n) return ascending_rows(n);

    // Scoring most of the rows would keep nearly all of them anyway; a
    // seeded random draw is as good and linear.
    if (20 * static_cast<int64_t>(budget) > 13 * static_cast<int64_t>(n)) {
        Mmix64 generator(static_cast<uint64_t>(static_cast<int64_t>(n)) * Mmix64::kMultiplier +
                         static_cast<uint64_t>(static_cast<int64_t>(budget)));
        return partial_shuffle(n, budget, generator);
    }

    const int k = std::min(k_neighbors, n - 1);
    if (n > kMaxScoredRows) {
        Mmix64 generator(static_cast<uint64_t>(static_cast<int64_t>(n)));
        if (budget >= kMaxScoredRows) return partial_shuffle(n, budget, generator);
        const std::vector<int> subsample = partial_shuffle(n, kMaxScoredRows, generator);
        std::vector<int> chosen = select_by_neighbour_variance(gather_rows(X, subsample), budget, k);
        for (int& row : chosen) row = subsample[row];
        return chosen;
    }
    return rank_by_neighbour_variance(X, budget, k);
}

}  // namespace detail

std::vector<int> variance_ordered(const Eigen::MatrixXd& X, int budget, int k_neighbors) {
    return detail::select_by_neighbour_variance(X, budget, k_neighbors);
}

void variance_ordered_enable_timing(bool enabled) { timing_enabled.store(enabled, std::memory_order_relaxed); }

}  // namespace glem

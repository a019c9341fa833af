#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "glem/reduction.hpp"
#include "reduction_internal.hpp"

namespace glem {
namespace detail {

ThreadPool& reduction_pool(int n_threads) {
    // One pool per calling thread: concurrent reductions never share workers,
    // and the pool dies with its thread. Assigning builds the replacement
    // before the old pool is stopped and joined.
    thread_local std::unique_ptr<ThreadPool> pool;
    if (!pool || pool->size() != static_cast<std::size_t>(n_threads)) pool = std::make_unique<ThreadPool>(n_threads);
    return *pool;
}

void wait_in_order(std::vector<std::future<void>>& futures) {
    std::exception_ptr first_failure;
    for (std::future<void>& future : futures) {
        try {
            future.get();
        } catch (...) {
            if (!first_failure) first_failure = std::current_exception();
        }
    }
    if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace detail

namespace {

constexpr int kVarianceNeighbours = 10;

// Rows of each partition below n_partitions, ascending.
std::vector<std::vector<int>> members_by_partition(const Eigen::VectorXi& partition_ids, int n_partitions) {
    std::vector<std::vector<int>> members(static_cast<std::size_t>(n_partitions));
    for (Eigen::Index i = 0; i < partition_ids.size(); ++i) {
        const int label = partition_ids[i];
        if (label >= 0 && label < n_partitions) members[label].push_back(static_cast<int>(i));
    }
    return members;
}

// Local row numbers chosen by `method` among the partition's rows.
std::vector<int> select_in_partition(const Eigen::MatrixXd& X_z, const std::vector<int>& rows, int budget,
                                     ReductionMethod method, uint64_t seed) {
    switch (method) {
        case ReductionMethod::CentroidFPS:
            return detail::farthest_point_rows(detail::gather_rows<detail::RowMatrixXd>(X_z, rows), budget,
                                               detail::FarthestPointSeed::Centroid);
        case ReductionMethod::MedoidFPS:
            return detail::farthest_point_rows(detail::gather_rows<detail::RowMatrixXd>(X_z, rows), budget,
                                               detail::FarthestPointSeed::Medoid);
        // The orthant method scores like the variance method here: its own
        // selector needs a per-row target the driver does not have.
        case ReductionMethod::VarianceOrdered:
        case ReductionMethod::OrthantStratified:
            return variance_ordered(detail::gather_rows<Eigen::MatrixXd>(X_z, rows), budget, kVarianceNeighbours);
        case ReductionMethod::Stratified:
            return detail::stratified_sample(static_cast<Eigen::Index>(rows.size()), budget, seed);
    }
    return {};
}

}  // namespace

std::vector<int> reduce(const Eigen::MatrixXd& X_z, const Eigen::VectorXi& partition_ids, int n_target,
                        ReductionMethod method, bool variance_weighted, std::optional<int> n_parts,
                        int random_state, int n_threads) {
    int n_partitions = detail::partition_count(partition_ids);
    if (n_parts) n_partitions = std::min(n_partitions, *n_parts);
    // Budgets cover every label, including those left out by n_parts.
    const Eigen::VectorXi budgets = compute_budgets(partition_ids, n_target, 1, variance_weighted, X_z, true);
    if (n_partitions < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    const std::vector<std::vector<int>> members = members_by_partition(partition_ids, n_partitions);
    std::vector<std::vector<int>> chosen(static_cast<std::size_t>(n_partitions));

    // Each job reads only shared inputs and writes only its own slot of
    // `chosen`, so the result is the same for any thread count.
    const auto reduce_partition = [&](int p) {
        const std::vector<int>& rows = members[p];
        if (rows.empty()) return;
        const int budget = std::min(static_cast<int>(rows.size()), budgets[p]);
        if (budget <= 0) return;
        const uint64_t seed = static_cast<uint64_t>(static_cast<int64_t>(random_state) + p);
        const std::vector<int> local = select_in_partition(X_z, rows, budget, method, seed);
        std::vector<int>& global = chosen[p];
        global.reserve(local.size());
        for (int row : local) global.push_back(rows[row]);
    };

    if (n_threads <= 1) {
        for (int p = 0; p < n_partitions; ++p) reduce_partition(p);
    } else {
        ThreadPool& pool = detail::reduction_pool(n_threads);
        std::vector<std::future<void>> futures;
        futures.reserve(static_cast<std::size_t>(n_partitions));
        try {
            for (int p = 0; p < n_partitions; ++p) futures.push_back(pool.submit(reduce_partition, p));
        } catch (...) {
            // Jobs already queued still read this frame's data.
            for (std::future<void>& future : futures) future.wait();
            throw;
        }
        detail::wait_in_order(futures);
    }

    std::vector<int> result;
    result.reserve(static_cast<std::size_t>(std::max(n_target, 0)));
    for (const std::vector<int>& rows : chosen) result.insert(result.end(), rows.begin(), rows.end());
    return result;
}

}  // namespace glem

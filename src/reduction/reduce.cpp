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

// The rows of partitions 0 .. P-1 grouped by partition, ascending inside each:
// partition p owns positions start[p] .. start[p + 1] - 1 of `rows`, and
// input row i sits at position[i] (-1 for rows of no partition below P).
struct PartitionLayout {
    std::vector<int> start;
    std::vector<int> rows;
    std::vector<int> position;

    int size(int p) const { return start[p + 1] - start[p]; }
};

PartitionLayout lay_out_partitions(const Eigen::VectorXi& partition_ids, int n_partitions) {
    const auto in_range = [n_partitions](int label) { return label >= 0 && label < n_partitions; };
    PartitionLayout layout;
    layout.start.assign(static_cast<std::size_t>(n_partitions) + 1, 0);
    for (Eigen::Index i = 0; i < partition_ids.size(); ++i) {
        if (in_range(partition_ids[i])) ++layout.start[partition_ids[i] + 1];
    }
    for (int p = 0; p < n_partitions; ++p) layout.start[p + 1] += layout.start[p];
    layout.rows.resize(static_cast<std::size_t>(layout.start[n_partitions]));
    layout.position.assign(static_cast<std::size_t>(partition_ids.size()), -1);
    std::vector<int> next(layout.start.begin(), layout.start.end() - 1);
    for (Eigen::Index i = 0; i < partition_ids.size(); ++i) {
        if (!in_range(partition_ids[i])) continue;
        const int slot = next[partition_ids[i]]++;
        layout.rows[slot] = static_cast<int>(i);
        layout.position[i] = slot;
    }
    return layout;
}

// Copies every laid-out row into one matrix in layout order, so that each
// partition is a contiguous block of rows. Rows of a partition lie scattered
// over X_z; reading X_z column by column in row order and scattering the
// writes streams the whole copy, where gathering each partition's rows would
// wait on a cache miss per value.
Eigen::MatrixXd pack_partitions(const Eigen::MatrixXd& X_z, const PartitionLayout& layout) {
    Eigen::MatrixXd packed(static_cast<Eigen::Index>(layout.rows.size()), X_z.cols());
    const Eigen::Index n = static_cast<Eigen::Index>(layout.position.size());
    for (Eigen::Index j = 0; j < X_z.cols(); ++j) {
        const double* from = X_z.col(j).data();
        double* to = packed.col(j).data();
        for (Eigen::Index i = 0; i < n; ++i) {
            if (layout.position[i] >= 0) to[layout.position[i]] = from[i];
        }
    }
    return packed;
}

// Input rows packed per job: every job writes rows of its own.
constexpr int kPackJobs = 64;

// The same rows in single precision, one after another, for herding across
// partitions: each input row is read once, across its columns, and written
// as one contiguous row; ranges of input rows are packed on n_threads.
detail::HerdingPoints pack_points(const Eigen::MatrixXd& X_z, const PartitionLayout& layout, int n_threads) {
    detail::HerdingPoints points(static_cast<Eigen::Index>(layout.rows.size()), X_z.cols());
    const Eigen::Index n = static_cast<Eigen::Index>(layout.position.size());
    detail::run_jobs(kPackJobs, [&](int job) {
        for (Eigen::Index i = job * n / kPackJobs; i < (job + 1) * n / kPackJobs; ++i) {
            if (layout.position[i] >= 0) points.row(layout.position[i]) = X_z.row(i).cast<float>();
        }
    }, n_threads);
    return points;
}

bool reads_values(ReductionMethod method) {
    return method == ReductionMethod::CentroidFPS || method == ReductionMethod::MedoidFPS ||
           method == ReductionMethod::VarianceOrdered || method == ReductionMethod::OrthantStratified ||
           method == ReductionMethod::KernelHerding;
}

// Local row numbers chosen by `method` among rows start .. start + size - 1
// of `packed`, with weights when the method gives them. The view of those
// rows is formed only by the methods that read values: for the others
// `packed` has no columns and no storage, and a block of it would offset a
// null pointer.
detail::PickedRows select_in_partition(const Eigen::MatrixXd& packed, int start, int size, int budget,
                                       ReductionMethod method, uint64_t seed, double weight_gamma) {
    const auto rows = [&] { return detail::MatrixView(packed.middleRows(start, size)); };
    switch (method) {
        case ReductionMethod::CentroidFPS:
            return {detail::select_farthest_points(rows(), budget, detail::SeedRule::Centroid), {}};
        case ReductionMethod::MedoidFPS:
            return {detail::select_farthest_points(rows(), budget, detail::SeedRule::Medoid), {}};
        // The orthant method scores like the variance method here: its own
        // selector needs a per-row target the driver does not have.
        case ReductionMethod::VarianceOrdered:
        case ReductionMethod::OrthantStratified:
            return {detail::select_by_neighbour_variance(rows(), budget, kVarianceNeighbours), {}};
        case ReductionMethod::Stratified:
            return {detail::stratified_sample(size, budget, seed), {}};
        case ReductionMethod::KernelHerding:
            return detail::select_by_kernel_herding(rows(), budget, weight_gamma);
    }
    return {};
}

WeightedSubset as_subset(detail::PickedRows picked) { return {std::move(picked.rows), std::move(picked.weights)}; }

// Kernel herding with budgets by size takes the rows of all partitions that
// take part at once: with few picks per partition, herding inside each would
// return little more than its most central rows, so blocks of neighbouring
// rows with many picks each, in proportion to their rows, stand in as the
// strata. (Variance-weighted budgets are a tilt by partition, so they keep
// herding inside each partition.)
WeightedSubset reduce_by_herding(const Eigen::MatrixXd& X_z, const PartitionLayout& layout, int n_target,
                                 int n_threads) {
    const int total = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(n_target, 0)),
                                                             layout.rows.size()));
    const detail::HerdingPoints points = pack_points(X_z, layout, n_threads);
    const std::vector<detail::HerdingBlock> blocks = detail::plan_herding_blocks(points, total, n_threads);
    const double weight_gamma = detail::weighting_gamma(X_z);
    WeightedSubset chosen = as_subset(detail::joined(detail::herd_blocks(points, blocks, weight_gamma, n_threads)));
    for (int& row : chosen.indices) row = layout.rows[row];
    return chosen;
}

int partitions_taking_part(const Eigen::VectorXi& partition_ids, std::optional<int> n_parts) {
    int n_partitions = detail::partition_count(partition_ids);
    if (n_parts) n_partitions = std::min(n_partitions, *n_parts);
    if (n_partitions < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    return n_partitions;
}

}  // namespace

std::vector<int> reduce_covering(const Eigen::MatrixXd& X_z, const Eigen::VectorXi& partition_ids, int n_target,
                                 ReductionMethod method, std::optional<int> n_parts, int n_threads) {
    if (method != ReductionMethod::CentroidFPS && method != ReductionMethod::MedoidFPS)
        throw std::invalid_argument("covering picks apply to centroid_fps and medoid_fps only");
    const PartitionLayout layout = lay_out_partitions(partition_ids, partitions_taking_part(partition_ids, n_parts));
    const std::vector<Eigen::Index> starts(layout.start.begin(), layout.start.end());
    const detail::SeedRule rule =
        method == ReductionMethod::CentroidFPS ? detail::SeedRule::Centroid : detail::SeedRule::Medoid;
    // A table of one partition (or already in partition order) is read in
    // place: on small tables the copy costs as much as the picks.
    const bool in_order = layout.rows.size() == static_cast<std::size_t>(X_z.rows()) &&
                          std::is_sorted(layout.rows.begin(), layout.rows.end());
    const Eigen::MatrixXd packed = in_order ? Eigen::MatrixXd() : pack_partitions(X_z, layout);
    std::vector<int> chosen = detail::select_farthest_points_across(
        in_order ? detail::MatrixView(X_z) : detail::MatrixView(packed), starts, std::max(n_target, 0), rule,
        n_threads);
    for (int& row : chosen) row = layout.rows[row];
    return chosen;
}

std::vector<int> reduce(const Eigen::MatrixXd& X_z, const Eigen::VectorXi& partition_ids, int n_target,
                        ReductionMethod method, bool variance_weighted, std::optional<int> n_parts,
                        int random_state, int n_threads) {
    return reduce_with_weights(X_z, partition_ids, n_target, method, variance_weighted, n_parts, random_state,
                               n_threads)
        .indices;
}

WeightedSubset reduce_with_weights(const Eigen::MatrixXd& X_z, const Eigen::VectorXi& partition_ids, int n_target,
                                   ReductionMethod method, bool variance_weighted, std::optional<int> n_parts,
                                   int random_state, int n_threads) {
    const int n_partitions = partitions_taking_part(partition_ids, n_parts);
    const PartitionLayout layout = lay_out_partitions(partition_ids, n_partitions);
    if (herds_across_partitions(method, variance_weighted)) return reduce_by_herding(X_z, layout, n_target, n_threads);
    // Stratified selection reads only sizes, so only the other methods pay
    // for the copy.
    const Eigen::MatrixXd packed =
        reads_values(method) ? pack_partitions(X_z, layout) : Eigen::MatrixXd(layout.rows.size(), 0);

    // Budgets cover every label, including those left out by n_parts.
    const Eigen::VectorXi budgets = compute_budgets(partition_ids, n_target, 1, variance_weighted, X_z, true);
    std::vector<detail::PickedRows> chosen(static_cast<std::size_t>(n_partitions));
    // Herding's weights are fitted at the whole table's scale, whatever the
    // partition's own.
    const double weight_gamma = method == ReductionMethod::KernelHerding ? detail::weighting_gamma(X_z) : 0.0;
    // Each job reads only shared inputs and writes only its own slot of
    // `chosen`, so the result is the same for any thread count.
    const auto reduce_partition = [&](int p) {
        const int size = layout.size(p);
        if (size == 0) return;
        const int budget = std::min(size, budgets[p]);
        if (budget <= 0) return;
        const uint64_t seed = static_cast<uint64_t>(static_cast<int64_t>(random_state) + p);
        chosen[p] = select_in_partition(packed, layout.start[p], size, budget, method, seed, weight_gamma);
        for (int& row : chosen[p].rows) row = layout.rows[layout.start[p] + row];
    };
    detail::run_jobs(n_partitions, reduce_partition, n_threads);
    return as_subset(detail::joined(chosen));
}

}  // namespace glem

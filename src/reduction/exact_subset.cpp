#include <algorithm>
#include <cstdint>
#include <queue>
#include <utility>
#include <vector>

#include "glem/reduction.hpp"
#include "reduction_internal.hpp"

namespace glem {
namespace {

// Rows grouped by partition: what the selectors picked, with the driver's
// weights when it gave them, how many rows each partition holds, and whether
// its picks were changed here (a repeat dropped, a pick trimmed or a row
// added), which voids the driver's weights.
struct PartitionGroups {
    std::vector<std::vector<int>> picked;
    std::vector<std::vector<double>> weights;
    std::vector<int> size;
    std::vector<char> changed;
};

// The selectors' picks per partition, each row once (its first pick), in
// selection order. Labels at or above the partition count take no part.
PartitionGroups group_distinct(const std::vector<int>& chosen, const std::vector<double>& chosen_weights,
                               const Eigen::VectorXi& partition_ids, int n_partitions, std::vector<char>& taken) {
    PartitionGroups groups;
    groups.picked.resize(static_cast<std::size_t>(n_partitions));
    groups.weights.resize(static_cast<std::size_t>(n_partitions));
    groups.size.assign(static_cast<std::size_t>(n_partitions), 0);
    groups.changed.assign(static_cast<std::size_t>(n_partitions), 0);
    const bool weighted = chosen_weights.size() == chosen.size();
    for (Eigen::Index i = 0; i < partition_ids.size(); ++i) {
        if (partition_ids[i] >= 0 && partition_ids[i] < n_partitions) ++groups.size[partition_ids[i]];
    }
    for (std::size_t c = 0; c < chosen.size(); ++c) {
        const int row = chosen[c];
        const int p = partition_ids[row];
        if (p < 0 || p >= n_partitions) continue;
        if (taken[row]) {
            groups.changed[p] = 1;
            continue;
        }
        taken[row] = 1;
        groups.picked[p].push_back(row);
        if (weighted) groups.weights[p].push_back(chosen_weights[c]);
    }
    return groups;
}

// Partition order for moving one row at a time: largest key first, lowest
// partition on ties, so the outcome is fixed by the inputs alone.
using KeyedPartition = std::pair<long long, int>;
struct LargestKeyFirst {
    bool operator()(const KeyedPartition& a, const KeyedPartition& b) const {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    }
};
using PartitionQueue = std::priority_queue<KeyedPartition, std::vector<KeyedPartition>, LargestKeyFirst>;

// Drops the last picks of the partitions furthest above their share until
// `excess` rows are gone; a partition's last picks are the ones its selector
// valued least.
void trim(PartitionGroups& groups, const Eigen::VectorXi& shares, long long excess) {
    PartitionQueue queue;
    for (int p = 0; p < static_cast<int>(groups.picked.size()); ++p) {
        const long long kept = static_cast<long long>(groups.picked[p].size());
        if (kept > 0) queue.push({kept - shares[p], p});
    }
    for (; excess > 0 && !queue.empty(); --excess) {
        const int p = queue.top().second;
        queue.pop();
        groups.picked[p].pop_back();
        groups.changed[p] = 1;
        const long long kept = static_cast<long long>(groups.picked[p].size());
        if (kept > 0) queue.push({kept - shares[p], p});
    }
}

// How many more rows each partition gives: one at a time to the partition
// furthest below its share that still has rows left.
std::vector<int> top_up_counts(const PartitionGroups& groups, const Eigen::VectorXi& shares, long long missing) {
    const int n_partitions = static_cast<int>(groups.picked.size());
    std::vector<int> extra(static_cast<std::size_t>(n_partitions), 0);
    PartitionQueue queue;
    for (int p = 0; p < n_partitions; ++p) {
        const long long kept = static_cast<long long>(groups.picked[p].size());
        if (kept < groups.size[p]) queue.push({shares[p] - kept, p});
    }
    for (; missing > 0 && !queue.empty(); --missing) {
        const int p = queue.top().second;
        queue.pop();
        ++extra[p];
        const long long kept = static_cast<long long>(groups.picked[p].size()) + extra[p];
        if (kept < groups.size[p]) queue.push({shares[p] - kept, p});
    }
    return extra;
}

// Adds extra[p] rows to every partition p, drawn uniformly from the rows it
// has not picked, with a seed of its own. One scan collects the free rows of
// every partition that needs some.
void add_free_rows(PartitionGroups& groups, const std::vector<int>& extra, const Eigen::VectorXi& partition_ids,
                   std::vector<char>& taken, int random_state) {
    const int n_partitions = static_cast<int>(extra.size());
    std::vector<std::vector<int>> free_rows(static_cast<std::size_t>(n_partitions));
    for (Eigen::Index i = 0; i < partition_ids.size(); ++i) {
        const int p = partition_ids[i];
        if (p >= 0 && p < n_partitions && extra[p] > 0 && !taken[i]) free_rows[p].push_back(static_cast<int>(i));
    }
    for (int p = 0; p < n_partitions; ++p) {
        if (extra[p] == 0) continue;
        groups.changed[p] = 1;
        const uint64_t seed = static_cast<uint64_t>(static_cast<int64_t>(random_state) + p);
        const Eigen::Index n_free = static_cast<Eigen::Index>(free_rows[p].size());
        for (int local : detail::stratified_sample(n_free, extra[p], seed)) {
            taken[free_rows[p][local]] = 1;
            groups.picked[p].push_back(free_rows[p][local]);
        }
    }
}

}  // namespace

WeightedSubset exact_subset(const std::vector<int>& chosen, const std::vector<double>& chosen_weights,
                            const Eigen::VectorXi& partition_ids, int k, const Eigen::VectorXi& shares,
                            std::optional<int> n_parts, int random_state) {
    int n_partitions = detail::partition_count(partition_ids);
    if (n_parts) n_partitions = std::clamp(*n_parts, 0, n_partitions);
    std::vector<char> taken(static_cast<std::size_t>(partition_ids.size()), 0);
    PartitionGroups groups = group_distinct(chosen, chosen_weights, partition_ids, n_partitions, taken);

    long long available = 0, kept = 0;
    for (int p = 0; p < n_partitions; ++p) {
        available += groups.size[p];
        kept += static_cast<long long>(groups.picked[p].size());
    }
    const long long wanted = std::min<long long>(std::max(k, 1), available);
    if (kept > wanted) trim(groups, shares, kept - wanted);
    if (kept < wanted) {
        add_free_rows(groups, top_up_counts(groups, shares, wanted - kept), partition_ids, taken, random_state);
    }

    WeightedSubset subset;
    subset.indices.reserve(static_cast<std::size_t>(wanted));
    subset.weights.reserve(static_cast<std::size_t>(wanted));
    for (int p = 0; p < n_partitions; ++p) {
        const std::vector<int>& rows = groups.picked[p];
        if (rows.empty()) continue;
        subset.indices.insert(subset.indices.end(), rows.begin(), rows.end());
        if (groups.weights[p].size() == rows.size() && !groups.changed[p]) {
            subset.weights.insert(subset.weights.end(), groups.weights[p].begin(), groups.weights[p].end());
        } else {
            const double weight = static_cast<double>(groups.size[p]) / static_cast<double>(rows.size());
            subset.weights.insert(subset.weights.end(), rows.size(), weight);
        }
    }
    return subset;
}

}  // namespace glem

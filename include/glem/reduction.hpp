// Reduction: how many rows each partition keeps, the selectors that pick them
// inside one partition, and the driver that runs a selector per partition.
#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <optional>
#include <vector>

#include "glem/config.hpp"

namespace glem {

// Splits `total` over the partitions 0 .. max(label): proportional to size,
// or to the partition's mean absolute standardised value when
// `variance_weighted`; rounded by largest remainder with a floor of
// `min_per_partition`; with `cap_to_size`, no budget exceeds its partition's
// size and what the cap removes goes to partitions with room. Without it the
// rounding units go by remainder alone, so a proportional split (positive
// weights, no floor) sums to exactly `total`.
Eigen::VectorXi compute_budgets(const Eigen::VectorXi& partition_ids, int total, int min_per_partition,
                                bool variance_weighted, const Eigen::MatrixXd& X_z, bool cap_to_size);

// Greedy farthest-point sampling of `budget` rows of X, seeded by the row
// nearest the centroid (or the medoid). Local row numbers in selection order.
std::vector<int> centroid_fps(const Eigen::MatrixXd& X, int budget);
std::vector<int> medoid_fps(const Eigen::MatrixXd& X, int budget);

// `budget` distinct rows whose kernel mean tracks that of all rows of X
// (greedy kernel herding with a Gaussian kernel scaled to the median
// distance between rows, then swaps that bring the means closer, at that
// scale and at the whole table's). Many rows are herded in blocks of
// neighbouring rows with about 64 picks each, in proportion to their size,
// whose picks then move to nearby rows wherever that brings the subset's
// kernel mean closer to the whole table's. Local row numbers, block by block.
std::vector<int> kernel_herding(const Eigen::MatrixXd& X, int budget);

// Rows ranked by the variance of the distances to their nearest neighbours;
// seeded random draws when the budget is most of the rows, and a 400-row
// random subsample before scoring larger inputs.
std::vector<int> variance_ordered(const Eigen::MatrixXd& X, int budget, int k_neighbors);

// Prints one timing line per scoring pass of variance_ordered when on.
void variance_ordered_enable_timing(bool enabled);

// Uniform sample of `budget` distinct rows, reproducible from `seed`; only the
// row count of X is read.
std::vector<int> stratified_select(const Eigen::MatrixXd& X, int budget, uint64_t seed);

// Rows spread over the median orthants in proportion to size times the spread
// of y, taken at even ranks of distance from each orthant's centre. Sorted
// ascending. Throws std::invalid_argument when y and X differ in length.
std::vector<int> orthant_stratified(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int budget, int seed);

// Whether `reduce` herds the rows of all partitions together: kernel herding
// with budgets by size. Its strata are blocks of neighbouring rows, each with
// picks in proportion to its rows.
inline bool herds_across_partitions(ReductionMethod method, bool variance_weighted) {
    return method == ReductionMethod::KernelHerding && !variance_weighted;
}

// Rows of a subset and, for each, how many training rows it stands for.
struct WeightedSubset {
    std::vector<int> indices;
    std::vector<double> weights;
};

// Representative rows of X_z: budgets per partition, then `method` inside each
// partition (labels at or above `n_parts` take no part). Global row indices,
// grouped by ascending partition, each group in its selector's order; the
// same for every `n_threads`. Kernel herding with budgets by size instead
// herds the rows of all partitions taking part together, in blocks of
// neighbouring rows (exactly n_target rows, or all there are, grouped by
// block).
std::vector<int> reduce(const Eigen::MatrixXd& X_z, const Eigen::VectorXi& partition_ids, int n_target,
                        ReductionMethod method, bool variance_weighted, std::optional<int> n_parts,
                        int random_state, int n_threads);

// The same rows, with the weights of the methods that give their own (empty
// for the others): kernel herding weights each pick by the rows it stands
// for, fitted to the kernel mean of the block of rows it was herded in, at
// least 1, and moved towards equal weights as far as brings the kernel mean
// closest to that of all rows herded together; they add up to those rows:
// the rows taking part with budgets by size, each partition's otherwise.
WeightedSubset reduce_with_weights(const Eigen::MatrixXd& X_z, const Eigen::VectorXi& partition_ids, int n_target,
                                   ReductionMethod method, bool variance_weighted, std::optional<int> n_parts,
                                   int random_state, int n_threads);

// How a subset is shared among groups of rows (the classes of a target, or
// bands of a numeric one): by their rows, or by the square root of their
// rows, which gives rare groups more than their share.
enum class GroupShares { Size, SquareRootOfSize };

// Splits `total` (at most the rows in groups) over the groups 0 .. max(label)
// (negative labels take no part): each gets its weight's share, at least
// min(its rows, floor) and at most its rows, adding up to exactly
// min(total, rows). When the floors alone exceed `total` they shrink alike.
// Throws std::invalid_argument for a label at or above the number of rows.
Eigen::VectorXi group_budgets(const Eigen::VectorXi& groups, int total, int floor, GroupShares shares);

// Each group reduced apart to its budget by `method` (kernel herding across
// the partitions its rows fall in), so every group keeps the rows it was
// given. Weights add up to each group's rows: the weighted subset estimates
// sums over the whole table even where the budgets tilt towards rare groups.
// Global row indices, grouped by ascending group. Throws
// std::invalid_argument when the lengths differ, budgets are not one per
// group or a label is at or above the number of rows.
WeightedSubset reduce_by_group(const Eigen::MatrixXd& X_z, const Eigen::VectorXi& partition_ids,
                               const Eigen::VectorXi& groups, const Eigen::VectorXi& budgets, ReductionMethod method,
                               int random_state, int n_threads);

// Rows of X_z that cover it: the seed of every partition taking part (by
// the rule of `method`, centroid_fps or medoid_fps), then the row farthest
// from every row picked so far, over the rows of all those partitions, so
// that picks go wherever rows lie farthest from them rather than by
// per-partition budgets. Global row indices in pick order: n_target of them,
// the seeds alone when there are more partitions, or every row taking part.
// The same for any n_threads. Throws std::invalid_argument for any other
// method.
std::vector<int> reduce_covering(const Eigen::MatrixXd& X_z, const Eigen::VectorXi& partition_ids, int n_target,
                                 ReductionMethod method, std::optional<int> n_parts, int n_threads);

// Exactly min(k, rows of partitions below n_parts) distinct rows from the
// driver's picks `chosen`: a repeated pick counts once; partitions furthest
// above their `shares` (the split of k without a floor per partition) lose
// their last picks, and those furthest below gain rows drawn uniformly from
// the rows they did not pick (seed random_state + partition). Grouped by
// ascending partition, each group in pick order. A row's weight is the one
// the driver gave it in `chosen_weights` (empty, or one per pick) when its
// partition keeps exactly the driver's picks; otherwise its partition's
// size over the rows kept from it.
WeightedSubset exact_subset(const std::vector<int>& chosen, const std::vector<double>& chosen_weights,
                            const Eigen::VectorXi& partition_ids, int k, const Eigen::VectorXi& shares,
                            std::optional<int> n_parts, int random_state);

}  // namespace glem

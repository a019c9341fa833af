// Pieces of the partition tree shared between its sources: the unchecked
// split-search kernels the build calls once its inputs are validated, the
// histogram pass, the edge table and the argument checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "glem/partition_tree.hpp"

namespace glem::detail {

using HistogramData = PartitionTree::HistogramData;

// Below the root a node's rows are scattered over the matrix, so loads of a
// row's values miss the cache; passes over a node's samples fetch the row this
// many samples ahead while they work on the current one.
constexpr std::size_t kPrefetchAhead = 32;

// Nodes with at least this many samples are histogrammed in parallel.
constexpr std::size_t kParallelHistogramSamples = 10000;

// 0 .. m - 1: every position of a continuous-feature list of length m.
std::vector<int32_t> all_positions(std::size_t m);

// Resets `hist` to m * (n_bins + 1) zeroed bins and accumulates the samples'
// codes at the listed positions (only those; the rest stay zero) and their
// target totals. Parallel from kParallelHistogramSamples samples on.
void fill_histogram(const std::vector<int32_t>& samples, const BinnedMatrix& X_binned,
                    const std::vector<int32_t>& positions, const Eigen::VectorXd& target,
                    int32_t n_bins, HistogramData& hist);

// hist -= part, bin by bin and for the totals.
void subtract_histogram(HistogramData& hist, const HistogramData& part);

// The two split searches without argument checks.
SplitCandidate search_continuous_splits(
    const std::vector<int32_t>& samples, const BinnedMatrix& X_binned,
    const std::vector<int32_t>& continuous, const Eigen::VectorXd& target,
    const std::vector<std::vector<double>>& bin_edges, int32_t n_bins, int32_t min_samples_leaf,
    SplitStrategy strategy, uint64_t seed, const std::vector<double>* hist_sum,
    const std::vector<double>* hist_sum_sq, const std::vector<int32_t>* hist_count,
    double hist_total_sum, double hist_total_sum_sq, const std::vector<int32_t>* feature_subset,
    HistogramData* out_histogram);
// Best split of one node by the gain summed over several targets, one
// histogram each, all filled by fill_histogram over the node's samples at
// `positions` (so their counts agree): with a category's indicators as the
// targets, the variance over them (its Gini impurity). Scores every
// admissible bin as the Best strategy does; the first maximum wins.
SplitCandidate search_summed_splits(const std::vector<HistogramData>& histograms, int64_t n_samples,
                                    const std::vector<int32_t>& continuous,
                                    const std::vector<int32_t>& positions,
                                    const std::vector<std::vector<double>>& bin_edges, int32_t n_bins,
                                    int32_t min_samples_leaf);
// Binary candidates leaving fewer than min_samples_leaf samples on a side are
// not offered (0 offers all of them).
SplitCandidate search_binary_splits(const std::vector<int32_t>& samples, const Eigen::MatrixXd& X,
                                    const std::vector<int32_t>& binary, const Eigen::VectorXd& target,
                                    int32_t min_samples_leaf);

// Per continuous position, the raw split thresholds: min(U, n_bins) + 1
// entries for a column of U distinct non-NaN values. Entry 0 is the column's
// minimum and entry b + 1 the largest value among the rows coded 0 .. b, so
// routing a training row by `value <= threshold` sends it exactly where the
// histogram that scored the split counted it, ties included.
std::vector<std::vector<double>> compute_edge_table(const Eigen::MatrixXd& X,
                                                    const BinnedMatrix& X_binned,
                                                    const std::vector<int32_t>& continuous,
                                                    int32_t n_bins);
// Hash of the row count, the bits of the listed columns and their codes, to
// tell whether a build sees the data a cached edge table was made from.
uint64_t data_fingerprint(const Eigen::MatrixXd& X, const BinnedMatrix& X_binned,
                          const std::vector<int32_t>& columns);

// Argument checks; each throws std::invalid_argument with a fixed message.
void check_bin_count(int32_t n_bins);
void check_feature_list(const std::vector<int32_t>& features, Eigen::Index n_columns, const char* what);
void check_codes_at_most(const BinnedMatrix& X_binned, Eigen::Index n_rows, int32_t n_bins);
void check_sample_rows(const std::vector<int32_t>& samples, Eigen::Index n_rows);

}  // namespace glem::detail

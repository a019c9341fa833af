// The breadth-first histogram regression tree whose leaves are the model's
// partitions, its prediction paths and its byte format.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <utility>
#include <vector>

#include "glem/binner.hpp"
#include "glem/config.hpp"

namespace glem {

// One node of the tree. The field order and the 40-byte size are those of a
// node record in the byte format.
struct TreeNode {
    double threshold = 0.0;     // a sample goes left when its value <= threshold
    double value = 0.0;         // leaf value; 0 on internal nodes
    int32_t feature = -1;       // column of X the split tests
    int32_t threshold_bin = -1; // highest bin code that goes left; -1 for a binary split
    int32_t left = -1;
    int32_t right = -1;         // always left + 1
    int32_t leaf_id = -1;       // partition id of a leaf; -1 on internal nodes
    bool is_binary = false;     // the split came from the binary-feature search
    bool is_leaf = false;
};
static_assert(sizeof(TreeNode) == 40, "a node must match its 40-byte record");

// Result of a split search; `found` is false when no split was chosen.
struct SplitCandidate {
    bool found = false;
    int32_t feature = -1;
    double threshold = 0.0;
    bool is_binary = false;
    double gain = -1.0;
    int32_t threshold_bin = -1;
};

class PartitionTree {
public:
    // Target sums per (continuous position p, bin code k) at index
    // p * (n_bins + 1) + k, over one node's samples.
    struct HistogramData {
        std::vector<double> sum;
        std::vector<double> sum_sq;
        std::vector<int32_t> count;
        double total_sum = 0.0;
        double total_sum_sq = 0.0;

        bool empty() const noexcept { return sum.empty(); }
    };

    // Grows the tree on `target` and returns the partition id of every row of
    // X. X_binned holds the codes of the columns listed in `continuous`, in
    // that order; `binary` lists the columns split at value 0. `hessian` is
    // used only when it has the length of `target`; `out_values`, when given,
    // receives the leaf value of every row. Throws std::invalid_argument when
    // the inputs do not fit together (row or column counts, feature indices,
    // codes above n_bins, n_bins below 2); the tree is then unchanged.
    Eigen::VectorXi build(const Eigen::MatrixXd& X, const BinnedMatrix& X_binned,
                          const std::vector<int32_t>& continuous, const std::vector<int32_t>& binary,
                          const Eigen::VectorXd& target, const GLEMConfig& config,
                          const Eigen::VectorXd& hessian = Eigen::VectorXd(),
                          Eigen::VectorXd* out_values = nullptr);

    // (n_partitions, min_samples_leaf) recommended for an n-by-d matrix.
    static std::pair<int32_t, int32_t> auto_tune_params(int n, int d, bool flag);

    // Best split of one node on its bin histograms. A precomputed histogram
    // (all three arrays given) replaces the pass over the samples; the node's
    // histogram is moved into out_histogram when given. Throws
    // std::invalid_argument when the arguments do not fit together.
    static SplitCandidate evaluate_continuous_splits(
        const std::vector<int32_t>& samples, const BinnedMatrix& X_binned,
        const std::vector<int32_t>& continuous, const Eigen::VectorXd& target,
        const std::vector<std::vector<double>>& bin_edges, int32_t n_bins, int32_t min_samples_leaf,
        SplitStrategy strategy, uint64_t seed, const std::vector<double>* hist_sum,
        const std::vector<double>* hist_sum_sq, const std::vector<int32_t>* hist_count,
        double hist_total_sum, double hist_total_sum_sq, const std::vector<int32_t>* feature_subset,
        HistogramData* out_histogram);

    // Best split of one node at value 0 of a binary feature. Reads no member.
    SplitCandidate evaluate_binary_splits(const std::vector<int32_t>& samples, const Eigen::MatrixXd& X,
                                          const std::vector<int32_t>& binary,
                                          const Eigen::VectorXd& target) const;

    // Raw routing: left when value <= threshold, so NaN goes right. Throw
    // std::runtime_error "PartitionTree not fitted" before a build, and
    // std::invalid_argument when X lacks a column the tree tests.
    Eigen::VectorXi apply(const Eigen::MatrixXd& X) const;
    void predict_into(const Eigen::MatrixXd& X, Eigen::VectorXd& out) const;
    Eigen::VectorXd predict(const Eigen::MatrixXd& X) const;

    // Binned routing over the flat layout: right when the code is above the
    // node's bin. Column j of X_binned holds the codes of column j of X. Throw
    // std::runtime_error "Tree not fitted or flat layout missing" without a
    // flat layout, and std::invalid_argument when a tested column is missing.
    void predict_binned_into(const BinnedMatrix& X_binned, Eigen::VectorXd& out) const;
    void predict_leaf_node_binned_into(const BinnedMatrix& X_binned, Eigen::VectorXi& out) const;
    // Through the compiled lookup when there is one, else predict_binned_into.
    void predict_lookup_into(const BinnedMatrix& X_binned, Eigen::VectorXd& out) const;

    // Rebuilds the flat layout from the nodes (build does it itself). A tree
    // testing a feature above 32767 gets none, as int16 cannot hold it.
    void build_flat_layout();
    // Compiles a table of 2^D leaf values when every level of the tree (D <= 12)
    // tests one feature at one bin; otherwise leaves no lookup.
    void compile_lookup();

    // Little-endian, version 1: header, 40-byte node records, importances.
    std::vector<uint8_t> to_bytes() const;
    // Throws std::invalid_argument naming the fault on a malformed vector and
    // then leaves the tree as it was. Call build_flat_layout before binned
    // prediction.
    void from_bytes(const std::vector<uint8_t>& bytes);

    const std::vector<TreeNode>& nodes() const noexcept { return nodes_; }
    const std::vector<double>& feature_importances() const noexcept { return feature_importances_; }
    int32_t n_features() const noexcept { return n_features_; }
    int32_t n_leaves() const noexcept { return n_leaves_; }
    bool is_fitted() const noexcept { return fitted_; }
    bool has_flat_layout() const noexcept { return flat_ready_; }
    int32_t lookup_depth() const noexcept { return lookup_depth_; }
    const std::vector<double>& lookup_table() const noexcept { return lookup_table_; }
    const std::vector<std::vector<double>>& bin_edges() const noexcept { return bin_edges_; }

private:
    // Recomputes bin_edges_ unless the cached table was made from the same
    // continuous columns of the same data with the same n_bins.
    void refresh_edge_table(const Eigen::MatrixXd& X, const BinnedMatrix& X_binned,
                            const std::vector<int32_t>& continuous, int32_t n_bins);
    void clear_lookup();
    void check_flat_layout() const;
    // Node index of the leaf a row of codes reaches over the flat layout.
    int32_t reach_flat_leaf(const uint8_t* codes) const;

    std::vector<TreeNode> nodes_;
    std::vector<double> feature_importances_;
    int32_t n_features_ = 0;
    int32_t n_leaves_ = 0;
    bool fitted_ = false;

    // Flat layout: one entry per node, small types for the binned walk.
    std::vector<int16_t> flat_feature_;  // -1 on leaves
    std::vector<uint8_t> flat_bin_;
    std::vector<int32_t> flat_left_;
    std::vector<int32_t> flat_right_;
    std::vector<double> flat_value_;
    bool flat_ready_ = false;

    // Edge table per continuous position, cached across builds. The key holds
    // the data's fingerprint and n_bins as well as the feature list, so a fit
    // on new data of the same width does not reuse thresholds of the old data.
    std::vector<std::vector<double>> bin_edges_;
    std::vector<int32_t> edge_features_;
    bool edges_ready_ = false;
    int32_t edge_n_bins_ = 0;
    uint64_t edge_fingerprint_ = 0;

    // Compiled lookup: 2^D leaf values indexed by the D routing bits.
    std::vector<double> lookup_table_;
    std::vector<int16_t> lookup_feature_;
    std::vector<uint8_t> lookup_bin_;
    int32_t lookup_depth_ = 0;
};

}  // namespace glem

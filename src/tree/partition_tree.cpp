// Breadth-first growth of the partition tree under a cap on its leaves.
#include "glem/partition_tree.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include "tree_detail.hpp"

namespace glem {

namespace detail {

void check_bin_count(int32_t n_bins) {
    if (n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
}

void check_feature_list(const std::vector<int32_t>& features, Eigen::Index n_columns, const char* what) {
    for (const int32_t f : features)
        if (f < 0 || f >= n_columns)
            throw std::invalid_argument(std::string(what) + " feature index " + std::to_string(f) +
                                        " is not a column of X");
}

void check_codes_at_most(const BinnedMatrix& X_binned, Eigen::Index n_rows, int32_t n_bins) {
    if (n_bins >= std::numeric_limits<uint8_t>::max()) return;
    // The first n_rows rows of a row-major matrix are one contiguous run.
    const uint8_t* codes = X_binned.data();
    const auto n_codes = static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(X_binned.cols());
    uint8_t largest = 0;
    for (std::size_t i = 0; i < n_codes; ++i) largest = std::max(largest, codes[i]);
    if (largest > n_bins) throw std::invalid_argument("X_binned holds a code above n_bins");
}

void check_sample_rows(const std::vector<int32_t>& samples, Eigen::Index n_rows) {
    for (const int32_t row : samples)
        if (row < 0 || row >= n_rows) throw std::invalid_argument("sample index out of range");
}

}  // namespace detail

namespace {

using HistogramPtr = std::shared_ptr<PartitionTree::HistogramData>;

// One entry of the breadth-first queue. The histogram is shared: the parent's
// arrays become the larger child's by subtraction instead of being copied.
struct NodeTask {
    int32_t node;
    std::vector<int32_t> samples;  // increasing row indices
    int32_t depth;
    HistogramPtr histogram;
};

void check_build_inputs(const Eigen::MatrixXd& X, const BinnedMatrix& X_binned,
                        const std::vector<int32_t>& continuous, const std::vector<int32_t>& binary,
                        const Eigen::VectorXd& target, int32_t n_bins) {
    detail::check_bin_count(n_bins);
    if (X.rows() > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("X has more rows than int32 sample indices can address");
    if (X_binned.rows() < X.rows()) throw std::invalid_argument("X_binned has fewer rows than X");
    if (static_cast<std::size_t>(X_binned.cols()) != continuous.size())
        throw std::invalid_argument("X_binned must have one column per continuous feature");
    if (target.size() < X.rows()) throw std::invalid_argument("target has fewer entries than X has rows");
    detail::check_feature_list(continuous, X.cols(), "continuous");
    detail::check_feature_list(binary, X.cols(), "binary");
    detail::check_codes_at_most(X_binned, X.rows(), n_bins);
}

uint64_t node_seed(int32_t node, int32_t depth, int32_t random_state) {
    const auto widen = [](int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); };
    return (widen(node) * 2654435761ULL) ^ (widen(depth) * 40503ULL) ^ widen(random_state);
}

// The positions of the continuous list a build may split on when only a
// fraction of them is used: a contiguous (cyclic) window chosen by
// random_state. Empty optional: every position.
std::optional<std::vector<int32_t>> feature_subset(double feature_fraction, std::size_t n_continuous,
                                                   int32_t random_state) {
    if (!(feature_fraction > 0.0 && feature_fraction < 1.0) || n_continuous < 2) return std::nullopt;
    const auto m = static_cast<int32_t>(n_continuous);
    const int32_t keep = std::max(1, static_cast<int32_t>(feature_fraction * m));
    const int32_t drop = m - keep;
    if (drop <= 0) return std::nullopt;
    // A 32-bit product that wraps, then the signed remainder.
    const auto product = static_cast<int32_t>(static_cast<uint32_t>(random_state) * static_cast<uint32_t>(drop));
    const int64_t offset = product % m;
    std::vector<int32_t> positions;
    for (int32_t i = 0; i < m; ++i)
        if ((i - offset + m) % m >= drop) positions.push_back(i);
    return positions;
}

struct GrowthLimits {
    int64_t n_partitions;
    int64_t min_samples_leaf;
    int32_t max_depth;
};

// Grows one tree: owns the queue, the node array under construction and the
// per-row results, so the public build only checks, prepares and commits.
class TreeGrower {
public:
    TreeGrower(const Eigen::MatrixXd& X, const BinnedMatrix& X_binned, const std::vector<int32_t>& continuous,
               const std::vector<int32_t>& binary, const Eigen::VectorXd& target, const Eigen::VectorXd& hessian,
               const GLEMConfig& config, const GrowthLimits& limits,
               const std::vector<std::vector<double>>& bin_edges, Eigen::VectorXd* out_values)
        : X_(X),
          X_binned_(X_binned),
          continuous_(continuous),
          binary_(binary),
          target_(target),
          hessian_(hessian),
          use_hessian_(hessian.size() == target.size()),
          config_(config),
          limits_(limits),
          bin_edges_(bin_edges),
          out_values_(out_values),
          subset_(feature_subset(config.feature_fraction, continuous.size(), config.random_state)),
          histogram_positions_(subset_ ? *subset_ : detail::all_positions(continuous.size())),
          partition_ids_(Eigen::VectorXi::Constant(X.rows(), -1)),
          importances_(static_cast<std::size_t>(X.cols()), 0.0),
          goes_left_(static_cast<std::size_t>(X.rows())) {
        // A leaf never holds fewer than one sample unless min_samples_leaf <= 0,
        // so the node count is bounded by the rows as well as by the cap.
        const int64_t leaf_bound = std::min<int64_t>(std::max<int64_t>(limits.n_partitions, 1), X.rows() + 1);
        nodes_.reserve(static_cast<std::size_t>(2 * leaf_bound));
        nodes_.emplace_back();
    }

    void grow() {
        std::vector<int32_t> all_rows(static_cast<std::size_t>(X_.rows()));
        std::iota(all_rows.begin(), all_rows.end(), 0);
        queue_.push_back(NodeTask{0, std::move(all_rows), 0, nullptr});
        while (!queue_.empty()) {
            NodeTask task = std::move(queue_.front());
            queue_.pop_front();
            if (!try_split(task)) make_leaf(task);
        }
        if (total_gain_ > 0.0)
            for (double& importance : importances_) importance /= total_gain_;
    }

    std::vector<TreeNode>& nodes() { return nodes_; }
    std::vector<double>& importances() { return importances_; }
    Eigen::VectorXi& partition_ids() { return partition_ids_; }
    int32_t n_leaves() const { return n_leaves_; }

private:
    bool may_split(const NodeTask& task) const {
        if (static_cast<int64_t>(task.samples.size()) < 2 * limits_.min_samples_leaf) return false;
        if (task.depth >= limits_.max_depth) return false;
        // Every queued task will end as at least one leaf.
        return n_leaves_ + static_cast<int64_t>(queue_.size()) + 1 < limits_.n_partitions;
    }

    // Splits the task's node and queues its children, or returns false when
    // the node must stay a leaf.
    bool try_split(NodeTask& task) {
        if (!may_split(task)) return false;
        auto histogram = std::make_shared<PartitionTree::HistogramData>();
        const SplitCandidate split = choose_split(task, *histogram);
        if (!split.found) return false;
        if (config_.min_split_gain > 0.0 && split.gain < config_.min_split_gain) return false;
        std::vector<int32_t> left;
        std::vector<int32_t> right;
        route(task.samples, split, left, right);
        if (static_cast<int64_t>(left.size()) < limits_.min_samples_leaf ||
            static_cast<int64_t>(right.size()) < limits_.min_samples_leaf)
            return false;
        const int32_t left_node = record_split(task.node, split);
        queue_children(left_node, task.depth + 1, std::move(left), std::move(right), std::move(histogram));
        return true;
    }

    // The continuous split unless the binary one is strictly better. Both
    // searches offer only splits that leave min_samples_leaf samples on each
    // side: a nearly constant binary column (one row of 1797 set) would
    // otherwise isolate its outlier targets with the largest gain, fail the
    // routing test and turn a node with good admissible splits into a leaf.
    SplitCandidate choose_split(const NodeTask& task, PartitionTree::HistogramData& histogram) const {
        const PartitionTree::HistogramData* parent =
            task.histogram && !task.histogram->empty() ? task.histogram.get() : nullptr;
        const SplitCandidate continuous = detail::search_continuous_splits(
            task.samples, X_binned_, continuous_, target_, bin_edges_, config_.n_bins,
            static_cast<int32_t>(limits_.min_samples_leaf), config_.split_strategy,
            node_seed(task.node, task.depth, config_.random_state), parent ? &parent->sum : nullptr,
            parent ? &parent->sum_sq : nullptr, parent ? &parent->count : nullptr,
            parent ? parent->total_sum : 0.0, parent ? parent->total_sum_sq : 0.0,
            subset_ ? &*subset_ : nullptr, &histogram);
        const SplitCandidate binary = detail::search_binary_splits(task.samples, X_, binary_, target_,
                                                                     static_cast<int32_t>(limits_.min_samples_leaf));
        if (continuous.found && binary.found) return binary.gain > continuous.gain ? binary : continuous;
        return continuous.found ? continuous : binary;
    }

    // Raw routing, keeping the sample order: left when value <= threshold, so
    // NaN goes right. The node's rows are scattered over the column, so one
    // prefetched pass reads the values and records each decision; a second,
    // sequential pass fills the two lists at their exact sizes.
    void route(const std::vector<int32_t>& samples, const SplitCandidate& split, std::vector<int32_t>& left,
               std::vector<int32_t>& right) {
        const double* column = X_.col(split.feature).data();
        const double threshold = split.threshold;
        const std::size_t n = samples.size();
        std::size_t n_left = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (i + detail::kPrefetchAhead < n) __builtin_prefetch(column + samples[i + detail::kPrefetchAhead]);
            const bool goes_left = column[samples[i]] <= threshold;
            goes_left_[i] = goes_left;
            n_left += goes_left;
        }
        left.reserve(n_left);
        right.reserve(n - n_left);
        for (std::size_t i = 0; i < n; ++i) (goes_left_[i] ? left : right).push_back(samples[i]);
    }

    // Turns the node into a split, appends its two children and returns the
    // index of the left one.
    int32_t record_split(int32_t node_index, const SplitCandidate& split) {
        const auto left_node = static_cast<int32_t>(nodes_.size());
        TreeNode& node = nodes_[static_cast<std::size_t>(node_index)];
        node.threshold = split.threshold;
        node.feature = split.feature;
        node.threshold_bin = split.threshold_bin;
        node.is_binary = split.is_binary;
        node.left = left_node;
        node.right = left_node + 1;
        importances_[static_cast<std::size_t>(split.feature)] += split.gain;
        total_gain_ += split.gain;
        nodes_.emplace_back();
        nodes_.emplace_back();
        return left_node;
    }

    // Histograms only the child with fewer samples (the left one on a tie) and
    // derives the other by subtraction; the smaller child is queued first,
    // which fixes the leaf numbering.
    void queue_children(int32_t left_node, int32_t depth, std::vector<int32_t> left, std::vector<int32_t> right,
                        HistogramPtr histogram) {
        const int32_t right_node = left_node + 1;
        if (histogram->empty()) {
            queue_.push_back(NodeTask{left_node, std::move(left), depth, nullptr});
            queue_.push_back(NodeTask{right_node, std::move(right), depth, nullptr});
            return;
        }
        const bool left_is_smaller = left.size() <= right.size();
        auto smaller = std::make_shared<PartitionTree::HistogramData>();
        detail::fill_histogram(left_is_smaller ? left : right, X_binned_, histogram_positions_, target_,
                               config_.n_bins, *smaller);
        detail::subtract_histogram(*histogram, *smaller);
        if (left_is_smaller) {
            queue_.push_back(NodeTask{left_node, std::move(left), depth, std::move(smaller)});
            queue_.push_back(NodeTask{right_node, std::move(right), depth, std::move(histogram)});
        } else {
            queue_.push_back(NodeTask{right_node, std::move(right), depth, std::move(smaller)});
            queue_.push_back(NodeTask{left_node, std::move(left), depth, std::move(histogram)});
        }
    }

    void make_leaf(const NodeTask& task) {
        TreeNode& node = nodes_[static_cast<std::size_t>(task.node)];
        node.is_leaf = true;
        node.leaf_id = n_leaves_++;
        node.value = leaf_value(task.samples);
        for (const int32_t row : task.samples) partition_ids_[row] = node.leaf_id;
        if (out_values_ != nullptr)
            for (const int32_t row : task.samples) (*out_values_)[row] = node.value;
    }

    // G / (H + l2), H the hessian sum or the sample count, then shrunk
    // towards zero by l1.
    double leaf_value(const std::vector<int32_t>& samples) const {
        if (samples.empty()) return 0.0;
        double gradient_sum = 0.0;
        double hessian_sum = 0.0;
        for (const int32_t row : samples) {
            gradient_sum += target_[row];
            if (use_hessian_) hessian_sum += hessian_[row];
        }
        if (!use_hessian_) hessian_sum = static_cast<double>(samples.size());
        const double value = gradient_sum / (hessian_sum + config_.l2_regularization);
        const double l1 = config_.l1_regularization;
        if (!(l1 > 0.0)) return value;
        return value > 0.0 ? std::max(value - l1, 0.0) : std::min(value + l1, 0.0);
    }

    const Eigen::MatrixXd& X_;
    const BinnedMatrix& X_binned_;
    const std::vector<int32_t>& continuous_;
    const std::vector<int32_t>& binary_;
    const Eigen::VectorXd& target_;
    const Eigen::VectorXd& hessian_;
    const bool use_hessian_;
    const GLEMConfig& config_;
    const GrowthLimits limits_;
    const std::vector<std::vector<double>>& bin_edges_;
    Eigen::VectorXd* const out_values_;
    const std::optional<std::vector<int32_t>> subset_;
    // Positions a child's histogram covers: only those the searches scan.
    const std::vector<int32_t> histogram_positions_;

    std::deque<NodeTask> queue_;
    std::vector<TreeNode> nodes_;
    Eigen::VectorXi partition_ids_;
    std::vector<double> importances_;
    std::vector<uint8_t> goes_left_;  // routing scratch, one entry per sample of a node
    double total_gain_ = 0.0;
    int32_t n_leaves_ = 0;
};

int64_t truncated_sqrt(int64_t v) {
    auto root = static_cast<int64_t>(std::sqrt(static_cast<double>(v)));
    while (root * root > v) --root;
    while ((root + 1) * (root + 1) <= v) ++root;
    return root;
}

}  // namespace

std::pair<int32_t, int32_t> PartitionTree::auto_tune_params(int n, int d, bool flag) {
    // 64-bit so 3 n and 80 d cannot overflow; negative shapes count as 0.
    const int64_t rows = std::max(n, 0);
    const int64_t cols = std::max(d, 0);
    int64_t min_samples_leaf;
    if (flag) {
        min_samples_leaf = 80 * cols > 17 ? (80 * cols) / 3 : 5;
    } else {
        min_samples_leaf = std::max(cols + 2, truncated_sqrt(rows));
    }
    const int64_t n_partitions = std::clamp<int64_t>((3 * rows) / (2 * min_samples_leaf), 30, 1500);
    min_samples_leaf = std::min<int64_t>(min_samples_leaf, std::numeric_limits<int32_t>::max());
    return {static_cast<int32_t>(n_partitions), static_cast<int32_t>(min_samples_leaf)};
}

Eigen::VectorXi PartitionTree::build(const Eigen::MatrixXd& X, const BinnedMatrix& X_binned,
                                     const std::vector<int32_t>& continuous, const std::vector<int32_t>& binary,
                                     const Eigen::VectorXd& target, const GLEMConfig& config,
                                     const Eigen::VectorXd& hessian, Eigen::VectorXd* out_values) {
    check_build_inputs(X, X_binned, continuous, binary, target, config.n_bins);
    GrowthLimits limits{config.n_partitions, config.min_samples_leaf, config.max_depth};
    if (config.auto_tune) {
        const auto tuned = auto_tune_params(static_cast<int>(X.rows()), static_cast<int>(X.cols()), true);
        limits.n_partitions = tuned.first;
        limits.min_samples_leaf = tuned.second;
    }
    if (out_values != nullptr) out_values->resize(X.rows());
    refresh_edge_table(X, X_binned, continuous, config.n_bins);

    TreeGrower grower(X, X_binned, continuous, binary, target, hessian, config, limits, bin_edges_, out_values);
    grower.grow();

    nodes_ = std::move(grower.nodes());
    feature_importances_ = std::move(grower.importances());
    n_features_ = static_cast<int32_t>(X.cols());
    n_leaves_ = grower.n_leaves();
    fitted_ = true;
    build_flat_layout();
    clear_lookup();
    return std::move(grower.partition_ids());
}

void PartitionTree::refresh_edge_table(const Eigen::MatrixXd& X, const BinnedMatrix& X_binned,
                                       const std::vector<int32_t>& continuous, int32_t n_bins) {
    const uint64_t fingerprint = detail::data_fingerprint(X, X_binned, continuous);
    if (edges_ready_ && edge_features_ == continuous && edge_n_bins_ == n_bins && edge_fingerprint_ == fingerprint)
        return;
    std::vector<std::vector<double>> table = detail::compute_edge_table(X, X_binned, continuous, n_bins);
    edges_ready_ = false;
    edge_features_ = continuous;
    bin_edges_ = std::move(table);
    edge_n_bins_ = n_bins;
    edge_fingerprint_ = fingerprint;
    edges_ready_ = true;
}

}  // namespace glem

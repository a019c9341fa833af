// Routing samples through a built tree: raw values over the nodes, bin codes
// over the flat layout, and the compiled lookup of oblivious trees.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "glem/partition_tree.hpp"

namespace glem {

namespace {

// Fewer rows are routed on the calling thread: a walk costs tens of
// nanoseconds, less than waking a team of threads. Read only by the OpenMP
// pragmas, so builds without OpenMP do not use it.
[[maybe_unused]] constexpr Eigen::Index kParallelRows = 4096;

// Levels beyond this would make the lookup table larger than 4096 entries.
constexpr int32_t kMaxLookupDepth = 12;

// Called once before the row loops, since the walks index columns unchecked and an exception must
// not leave an OpenMP region. A tree that splits on column 3 needs at least 4 columns.
void check_columns(Eigen::Index n_columns, int32_t largest_feature) {
    if (largest_feature >= n_columns)
        throw std::invalid_argument("X has " + std::to_string(n_columns) + " columns but the tree splits on column " +
                                    std::to_string(largest_feature));
}

// Gives -1 for a tree without splits, which lets check_columns accept a matrix of any width.
int32_t largest_split_feature(const std::vector<TreeNode>& nodes) {
    int32_t largest = -1;
    for (const TreeNode& node : nodes)
        if (!node.is_leaf) largest = std::max(largest, node.feature);
    return largest;
}

int32_t largest_feature(const std::vector<int16_t>& features) {
    int32_t largest = -1;
    for (const int16_t f : features) largest = std::max<int32_t>(largest, f);
    return largest;
}

// Node index of the leaf a raw sample reaches.
int32_t reach_leaf(const std::vector<TreeNode>& nodes, const Eigen::MatrixXd& X, Eigen::Index row) {
    int32_t i = 0;
    while (!nodes[i].is_leaf) {
        const TreeNode& node = nodes[i];
        // A value equal to the threshold goes left. A NaN makes the comparison false and goes
        // right.
        i = node.threshold >= X(row, node.feature) ? node.left : node.right;
    }
    return i;
}

template <class Vector>
void fit_size(Vector& out, Eigen::Index n) {
    // Keeps the caller's buffer when the length already fits. Old or uninitialized contents do not
    // matter, because the callers write every entry.
    if (out.size() != n) out.resize(n);
}

}  // namespace

// Returns partition ids (leaf_id), not node indices. It needs only the nodes, so it works even
// when the flat layout is not ready.
Eigen::VectorXi PartitionTree::apply(const Eigen::MatrixXd& X) const {
    if (!fitted_) throw std::runtime_error("PartitionTree not fitted");
    check_columns(X.cols(), largest_split_feature(nodes_));
    Eigen::VectorXi ids(X.rows());
#pragma omp parallel for schedule(static) if (X.rows() >= kParallelRows)
    for (Eigen::Index i = 0; i < X.rows(); ++i) ids[i] = nodes_[reach_leaf(nodes_, X, i)].leaf_id;
    return ids;
}

void PartitionTree::predict_into(const Eigen::MatrixXd& X, Eigen::VectorXd& out) const {
    if (!fitted_) throw std::runtime_error("PartitionTree not fitted");
    check_columns(X.cols(), largest_split_feature(nodes_));
    fit_size(out, X.rows());
#pragma omp parallel for schedule(static) if (X.rows() >= kParallelRows)
    for (Eigen::Index i = 0; i < X.rows(); ++i) out[i] = nodes_[reach_leaf(nodes_, X, i)].value;
}

Eigen::VectorXd PartitionTree::predict(const Eigen::MatrixXd& X) const {
    Eigen::VectorXd out;
    predict_into(X, out);
    return out;
}

void PartitionTree::check_flat_layout() const {
    if (!fitted_ || !flat_ready_) throw std::runtime_error("Tree not fitted or flat layout missing");
}

// A negative feature marks a leaf. Codes above the split bin go right and codes equal to it go
// left, matching the raw rule of value <= threshold.
int32_t PartitionTree::reach_flat_leaf(const uint8_t* codes) const {
    int32_t node = 0;
    while (flat_feature_[node] >= 0)
        node = codes[flat_feature_[node]] > flat_bin_[node] ? flat_right_[node] : flat_left_[node];
    return node;
}

void PartitionTree::predict_binned_into(const BinnedMatrix& X_binned, Eigen::VectorXd& out) const {
    check_flat_layout();
    check_columns(X_binned.cols(), largest_feature(flat_feature_));
    fit_size(out, X_binned.rows());
#pragma omp parallel for schedule(static) if (X_binned.rows() >= kParallelRows)
    for (Eigen::Index i = 0; i < X_binned.rows(); ++i) {
        // Relies on each row's codes lying next to each other in memory, row after row.
        const uint8_t* codes = X_binned.data() + i * X_binned.cols();
        out[i] = flat_value_[reach_flat_leaf(codes)];
    }
}

// Writes the index of the leaf's node, which is its position in the node array and not the leaf_id
// that apply returns.
void PartitionTree::predict_leaf_node_binned_into(const BinnedMatrix& X_binned, Eigen::VectorXi& out) const {
    check_flat_layout();
    check_columns(X_binned.cols(), largest_feature(flat_feature_));
    fit_size(out, X_binned.rows());
    for (Eigen::Index i = 0; i < X_binned.rows(); ++i) {
        const uint8_t* codes = X_binned.data() + i * X_binned.cols();
        out[i] = reach_flat_leaf(codes);
    }
}

void PartitionTree::predict_lookup_into(const BinnedMatrix& X_binned, Eigen::VectorXd& out) const {
    fit_size(out, X_binned.rows());
    // An empty table means no lookup was compiled, for instance for a tree that is not oblivious,
    // so the flat walk answers instead, with its own checks.
    if (lookup_table_.empty()) {
        predict_binned_into(X_binned, out);
        return;
    }
    check_columns(X_binned.cols(), largest_feature(lookup_feature_));
    for (Eigen::Index i = 0; i < X_binned.rows(); ++i) {
        const uint8_t* codes = X_binned.data() + i * X_binned.cols();
        std::size_t code = 0;
        // Builds the table index from one comparison per level, the root's as the highest bit:
        // right, left, right gives binary 101, entry 5. The row never branches on node contents.
        for (int32_t level = 0; level < lookup_depth_; ++level)
            code = 2 * code + (codes[lookup_feature_[level]] > lookup_bin_[level] ? 1 : 0);
        out[i] = lookup_table_[code];
    }
}

// Copies the nodes into parallel arrays for the binned walk. The ready flag drops first and is
// raised only at the end, so an early return leaves binned prediction throwing.
void PartitionTree::build_flat_layout() {
    flat_ready_ = false;
    // int16 cannot name a feature above 32767; such a tree has no binned path
    // rather than one that reads the wrong column.
    if (largest_split_feature(nodes_) > std::numeric_limits<int16_t>::max()) return;
    const std::size_t n = nodes_.size();
    flat_feature_.resize(n);
    flat_bin_.resize(n);
    flat_left_.resize(n);
    flat_right_.resize(n);
    flat_value_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const TreeNode& node = nodes_[i];
        flat_feature_[i] = node.is_leaf ? int16_t{-1} : static_cast<int16_t>(node.feature);
        // Clamped so the narrowing to uint8 cannot wrap: 256 would become 0, whereas 255 sends
        // every code left.
        flat_bin_[i] = node.is_leaf ? uint8_t{0} : static_cast<uint8_t>(std::clamp(node.threshold_bin, 0, 255));
        flat_left_[i] = node.left;
        flat_right_[i] = node.right;
        flat_value_[i] = node.value;
    }
    flat_ready_ = true;
}

void PartitionTree::clear_lookup() {
    lookup_table_.clear();
    lookup_feature_.clear();
    lookup_bin_.clear();
    lookup_depth_ = 0;
}

namespace {

// Levels of the flat tree that hold internal nodes: the deepest internal
// node's depth + 1, found breadth-first from the root (0 for a lone leaf).
int32_t internal_levels(const std::vector<int16_t>& feature, const std::vector<int32_t>& left,
                        const std::vector<int32_t>& right) {
    int32_t levels = 0;
    std::vector<std::pair<int32_t, int32_t>> frontier{{0, 0}};
    for (std::size_t next = 0; next < frontier.size(); ++next) {
        // Copied by value, because the emplace_back calls below may reallocate the frontier and
        // would invalidate a reference.
        const auto [node, depth] = frontier[next];
        if (feature[node] < 0) continue;
        levels = std::max(levels, depth + 1);
        frontier.emplace_back(left[node], depth + 1);
        frontier.emplace_back(right[node], depth + 1);
    }
    return levels;
}

}  // namespace

// Turns an oblivious tree, where all internal nodes of a level share feature and bin, into a table
// indexed by the comparison results. Needs the flat layout. The parts are built in locals and
// stored last, so a mismatch found midway leaves the lookup empty.
void PartitionTree::compile_lookup() {
    if (!fitted_ || !flat_ready_ || flat_feature_.empty()) return;
    const int32_t depth = internal_levels(flat_feature_, flat_left_, flat_right_);
    clear_lookup();
    // A lone leaf has no comparison to index by, and each further level doubles the table; both
    // cases stay with the flat walk.
    if (depth == 0 || depth > kMaxLookupDepth) return;

    std::vector<double> table(std::size_t{1} << depth, 0.0);
    std::vector<int16_t> level_feature(static_cast<std::size_t>(depth), -1);
    std::vector<uint8_t> level_bin(static_cast<std::size_t>(depth), 0);
    std::vector<bool> level_seen(static_cast<std::size_t>(depth), false);
    struct Visit {
        int32_t node;
        int32_t level;
        std::size_t code;
    };
    std::vector<Visit> stack{{0, 0, 0}};
    while (!stack.empty()) {
        const Visit visit = stack.back();
        stack.pop_back();
        const auto level = static_cast<std::size_t>(visit.level);
        // Leaves must be handled before the per-level arrays are touched: a leaf under the last
        // split level has level equal to depth, one past their end.
        if (flat_feature_[visit.node] < 0) {
            // A leaf above the last level answers for every code below it.
            const std::size_t span = std::size_t{1} << (depth - visit.level);
            // With depth 3, a leaf at level 1 reached by going right has code 1 and span 4, so it
            // fills entries 4 to 7.
            std::fill_n(table.begin() + static_cast<std::ptrdiff_t>(visit.code * span), span,
                        flat_value_[visit.node]);
            continue;
        }
        // The first internal node met on a level sets its feature and bin, and the later ones must
        // agree. Every level below depth holds such a node, so no placeholder -1 survives.
        if (!level_seen[level]) {
            level_seen[level] = true;
            level_feature[level] = flat_feature_[visit.node];
            level_bin[level] = flat_bin_[visit.node];
        } else if (level_feature[level] != flat_feature_[visit.node] || level_bin[level] != flat_bin_[visit.node]) {
            return;  // not oblivious: no lookup
        }
        // Appends the branch as the lowest bit, 1 for right and 0 for left; predict_lookup_into
        // must build its index in the same way.
        stack.push_back({flat_right_[visit.node], visit.level + 1, 2 * visit.code + 1});
        stack.push_back({flat_left_[visit.node], visit.level + 1, 2 * visit.code});
    }
    lookup_table_ = std::move(table);
    lookup_feature_ = std::move(level_feature);
    lookup_bin_ = std::move(level_bin);
    lookup_depth_ = depth;
}

}  // namespace glem

#include "kd_tree.hpp"

#include <algorithm>
#include <array>
#include <numeric>

namespace glem::detail {

namespace {

using Eigen::Index;

// Rows per leaf: a leaf's rows are scanned together, contiguous in memory.
constexpr Index kLeafRows = 16;
// Depth-first search stack; the tree's depth is about log2(n / kLeafRows).
constexpr int kMaxDepth = 64;

}  // namespace

KdTree::KdTree(const Eigen::Ref<const Eigen::MatrixXd>& rows)
    : dims_(rows.cols()), order_(static_cast<std::size_t>(rows.rows())) {
    std::iota(order_.begin(), order_.end(), Index{0});
    points_.resize(static_cast<std::size_t>(rows.rows() * dims_));
    // The splits reorder indices only; the rows are copied once, at the end.
    if (rows.rows() > 0) build(rows, 0, rows.rows());
    for (Index slot = 0; slot < size(); ++slot)
        for (Index j = 0; j < dims_; ++j) points_[slot * dims_ + j] = rows(order_[slot], j);
    boxes_.resize(nodes_.size() * static_cast<std::size_t>(2 * dims_));
    for (std::size_t node = nodes_.size(); node-- > 0;) fit_box(static_cast<int32_t>(node));
}

// Splits rows begin .. end - 1 at the median of the coordinate with the
// widest range, until a part fits in a leaf.
int32_t KdTree::build(const Eigen::Ref<const Eigen::MatrixXd>& rows, Index begin, Index end) {
    const auto node = static_cast<int32_t>(nodes_.size());
    nodes_.push_back(Node{begin, end});
    if (end - begin <= kLeafRows) return node;
    Index widest = 0;
    double widest_range = -1.0;
    for (Index j = 0; j < dims_; ++j) {
        const auto [low, high] = std::minmax_element(
            order_.begin() + begin, order_.begin() + end,
            [&](Index a, Index b) { return rows(a, j) < rows(b, j); });
        const double range = rows(*high, j) - rows(*low, j);
        if (range > widest_range) {
            widest = j;
            widest_range = range;
        }
    }
    // All rows equal: nothing to split on.
    if (!(widest_range > 0.0)) return node;
    const Index middle = begin + (end - begin) / 2;
    std::nth_element(order_.begin() + begin, order_.begin() + middle, order_.begin() + end,
                     [&](Index a, Index b) { return rows(a, widest) < rows(b, widest); });
    const int32_t left = build(rows, begin, middle);
    const int32_t right = build(rows, middle, end);
    nodes_[static_cast<std::size_t>(node)].left = left;
    nodes_[static_cast<std::size_t>(node)].right = right;
    return node;
}

// A leaf's box from its rows, an inner node's from its children's (which
// come after it in the node array, so a backward pass has them ready).
void KdTree::fit_box(int32_t node) {
    const Node& n = nodes_[static_cast<std::size_t>(node)];
    double* low = boxes_.data() + static_cast<std::size_t>(node) * 2 * dims_;
    double* high = low + dims_;
    if (n.left < 0) {
        std::fill(low, low + dims_, std::numeric_limits<double>::infinity());
        std::fill(high, high + dims_, -std::numeric_limits<double>::infinity());
        for (Index slot = n.begin; slot < n.end; ++slot) {
            const double* p = points_.data() + slot * dims_;
            for (Index j = 0; j < dims_; ++j) {
                low[j] = std::min(low[j], p[j]);
                high[j] = std::max(high[j], p[j]);
            }
        }
        return;
    }
    const double* left = boxes_.data() + static_cast<std::size_t>(n.left) * 2 * dims_;
    const double* right = boxes_.data() + static_cast<std::size_t>(n.right) * 2 * dims_;
    for (Index j = 0; j < dims_; ++j) {
        low[j] = std::min(left[j], right[j]);
        high[j] = std::max(left[dims_ + j], right[dims_ + j]);
    }
}

// Lower bound on the distance from `point` to any row in the node's box,
// summed like row_distance2 (see the header).
double KdTree::bound2(int32_t node, const double* point) const {
    const double* low = boxes_.data() + static_cast<std::size_t>(node) * 2 * dims_;
    const double* high = low + dims_;
    double sum = 0.0;
    for (Index j = 0; j < dims_; ++j) {
        const double below = low[j] - point[j];
        const double above = point[j] - high[j];
        const double gap = below > 0.0 ? below : (above > 0.0 ? above : 0.0);
        sum += gap * gap;
    }
    return sum;
}

// Depth-first, the nearer child first. A node is skipped only when its bound
// exceeds the best distance so far (equal distances may still hold a lower
// row) or `accept` refuses the bound itself.
template <class Accept>
KdTree::Hit KdTree::search(const double* point, Hit best, Accept accept) const {
    if (nodes_.empty()) return best;
    std::array<std::pair<int32_t, double>, kMaxDepth> stack;
    int top = 0;
    stack[top++] = {0, bound2(0, point)};
    while (top > 0) {
        const auto [node_index, bound] = stack[--top];
        if (bound > best.distance2 || !accept(bound)) continue;
        const Node& node = nodes_[static_cast<std::size_t>(node_index)];
        if (node.left < 0) {
            for (Index slot = node.begin; slot < node.end; ++slot) {
                const double distance2 = row_distance2(point, points_.data() + slot * dims_, dims_);
                const Index row = order_[slot];
                if (!accept(distance2, row)) continue;
                if (distance2 < best.distance2 || (distance2 == best.distance2 && row < best.row))
                    best = Hit{row, distance2};
            }
            continue;
        }
        const double left = bound2(node.left, point);
        const double right = bound2(node.right, point);
        // Pushed farther first, so the nearer child is searched first.
        if (left <= right) {
            stack[top++] = {node.right, right};
            stack[top++] = {node.left, left};
        } else {
            stack[top++] = {node.left, left};
            stack[top++] = {node.right, right};
        }
    }
    return best;
}

KdTree::Hit KdTree::nearest(const double* point, Index excluded) const {
    struct NotExcluded {
        Index excluded;
        bool operator()(double) const { return true; }
        bool operator()(double, Index row) const { return row != excluded; }
    };
    return search(point, Hit{}, NotExcluded{excluded});
}

KdTree::Hit KdTree::nearest_within(const double* point, double radius2) const {
    struct Within {
        double radius2;
        bool operator()(double bound) const { return bound < radius2; }
        bool operator()(double distance2, Index) const { return distance2 < radius2; }
    };
    return search(point, Hit{}, Within{radius2});
}

}  // namespace glem::detail

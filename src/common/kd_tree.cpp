#include "kd_tree.hpp"

#include <algorithm>
#include <array>
#include <numeric>

namespace glem::detail {

namespace {

using Eigen::Index;

// Rows per leaf: a leaf's rows are scanned together, contiguous in memory.
constexpr Index kLeafRows = 48;
// Depth-first search stack; the tree's depth is about log2(n / kLeafRows).
constexpr int kMaxDepth = 64;

}  // namespace

KdTree::KdTree(const Eigen::Ref<const Eigen::MatrixXd>& rows)
    : dims_(rows.cols()),
      points_(static_cast<std::size_t>(rows.rows() * rows.cols())),
      order_(static_cast<std::size_t>(rows.rows())) {
    std::iota(order_.begin(), order_.end(), Index{0});
    for (Index j = 0; j < dims_; ++j) {
        const double* column = rows.col(j).data();
        for (Index i = 0; i < rows.rows(); ++i) points_[i * dims_ + j] = column[i];
    }
    if (rows.rows() > 0) {
        BuildScratch scratch{std::vector<std::pair<double, Index>>(order_.size()), std::vector<double>(points_.size()),
                             std::vector<Index>(order_.size())};
        build(0, rows.rows(), scratch);
    }
    boxes_.resize(nodes_.size() * static_cast<std::size_t>(2 * dims_));
    for (std::size_t node = nodes_.size(); node-- > 0;) fit_box(static_cast<int32_t>(node));
}

// Splits rows begin .. end - 1 at the median of the coordinate with the
// widest range, until a part fits in a leaf. The rows move with the split,
// so every pass over a node reads contiguous memory.
int32_t KdTree::build(Index begin, Index end, BuildScratch& scratch) {
    const auto node = static_cast<int32_t>(nodes_.size());
    nodes_.push_back(Node{begin, end});
    if (end - begin <= kLeafRows) return node;
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> part(
        points_.data() + begin * dims_, end - begin, dims_);
    Index widest = 0;
    (part.colwise().maxCoeff() - part.colwise().minCoeff()).maxCoeff(&widest);
    auto& keys = scratch.keys;
    for (Index slot = begin; slot < end; ++slot) keys[slot] = {points_[slot * dims_ + widest], slot};
    // All rows equal in the widest coordinate, hence in every one: nothing
    // splits them.
    if (part.col(widest).minCoeff() == part.col(widest).maxCoeff()) return node;
    const Index middle = begin + (end - begin) / 2;
    std::nth_element(keys.begin() + begin, keys.begin() + middle, keys.begin() + end);
    for (Index slot = begin; slot < end; ++slot) {
        const Index from = keys[slot].second;
        std::copy_n(points_.data() + from * dims_, dims_, scratch.points.data() + slot * dims_);
        scratch.order[slot] = order_[from];
    }
    std::copy(scratch.points.data() + begin * dims_, scratch.points.data() + end * dims_,
              points_.data() + begin * dims_);
    std::copy(scratch.order.begin() + begin, scratch.order.begin() + end, order_.begin() + begin);
    const int32_t left = build(begin, middle, scratch);
    const int32_t right = build(middle, end, scratch);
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
// summed like row_distance2 (see the header). The partial sums only grow,
// so once one exceeds `enough` that partial sum is returned: still a lower
// bound, and already enough to skip the node.
double KdTree::bound2(int32_t node, const double* point, double enough) const {
    const double* low = boxes_.data() + static_cast<std::size_t>(node) * 2 * dims_;
    const double* high = low + dims_;
    double sum = 0.0;
    for (Index j = 0; j < dims_; ++j) {
        const double below = low[j] - point[j];
        const double above = point[j] - high[j];
        const double gap = below > 0.0 ? below : (above > 0.0 ? above : 0.0);
        sum += gap * gap;
        if (sum > enough) return sum;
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
    stack[top++] = {0, bound2(0, point, best.distance2)};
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
        const double left = bound2(node.left, point, best.distance2);
        const double right = bound2(node.right, point, best.distance2);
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
    // Starting from the radius as the best distance prunes like it, and only
    // a row strictly inside can replace it: the search's answer is the
    // nearest such row, or none.
    const Hit hit = search(point, Hit{-1, radius2}, Within{radius2});
    return hit.row < 0 ? Hit{} : hit;
}

}  // namespace glem::detail

// Nearest real row of a point, exactly as a brute-force scan finds it, but
// through a k-d tree so a partition of n rows costs about n log n instead of
// n^2: the mean nearest-neighbour distance of the real rows and the
// separation step of generation.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "glem/expander.hpp"

namespace glem {

namespace {

using Eigen::Index;

struct NearestRow {
    Index row = -1;  // -1: no row closer than the bound
    double distance2 = 0.0;
};

// k-d tree over the rows of one matrix, split at the median of the widest
// coordinate. A query returns what a scan over the rows in order would:
// the smallest squared distance, summed over the features in order, and the
// lowest row among equals. Pruning uses a lower bound that can only be
// below the distances it stands for, so no row that a scan would pick is
// ever skipped.
class RowKdTree {
public:
    explicit RowKdTree(const Eigen::MatrixXd& data)
        : n_rows_(data.rows()),
          d_(data.cols()),
          points_(data.rows(), data.cols()),
          row_of_(data.rows()),
          offset_(data.cols(), 0.0),
          // The incremental box bound and a row's distance add the same
          // squares in different orders; the slack covers that rounding.
          slack_(1.0 + 1e-9 + 8.0 * static_cast<double>(data.cols() + 2) * DBL_EPSILON) {
        std::iota(row_of_.begin(), row_of_.end(), Index{0});
        nodes_.reserve(static_cast<std::size_t>(2 * n_rows_ / kLeafSize + 2));
        if (n_rows_ > 0) build(data, 0, n_rows_);
        // Rows in tree order and row-major, so a leaf scan reads one
        // contiguous block.
        for (Index t = 0; t < n_rows_; ++t) points_.row(t) = data.row(row_of_[t]);
    }

    // Nearest row with squared distance below bound2 (ties: the lowest row),
    // ignoring row `exclude`.
    NearestRow nearest(const double* query, double bound2, Index exclude = -1) {
        query_ = query;
        exclude_ = exclude;
        best_ = NearestRow{-1, bound2};
        if (n_rows_ > 0) search(0, 0.0);
        return best_;
    }

private:
    static constexpr Index kLeafSize = 12;

    struct Node {
        Index begin = 0;
        Index end = 0;
        Index split_dim = -1;  // -1: leaf
        double split_value = 0.0;
        int32_t left = -1;
        int32_t right = -1;
    };

    int32_t build(const Eigen::MatrixXd& data, Index begin, Index end) {
        const int32_t id = static_cast<int32_t>(nodes_.size());
        nodes_.push_back(Node{begin, end});
        if (end - begin <= kLeafSize) return id;
        Index widest = -1;
        double widest_spread = 0.0;
        for (Index j = 0; j < d_; ++j) {
            double lo = data(row_of_[begin], j);
            double hi = lo;
            for (Index t = begin + 1; t < end; ++t) {
                const double x = data(row_of_[t], j);
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
            if (hi - lo > widest_spread) {
                widest_spread = hi - lo;
                widest = j;
            }
        }
        if (widest < 0) return id;  // identical rows: nothing to split
        const Index mid = begin + (end - begin) / 2;
        std::nth_element(row_of_.begin() + begin, row_of_.begin() + mid, row_of_.begin() + end,
                         [&](Index a, Index b) { return data(a, widest) < data(b, widest); });
        const double split_value = data(row_of_[mid], widest);
        const int32_t left = build(data, begin, mid);
        const int32_t right = build(data, mid, end);
        Node& node = nodes_[id];
        node.split_dim = widest;
        node.split_value = split_value;
        node.left = left;
        node.right = right;
        return id;
    }

    void scan_leaf(const Node& node) {
        for (Index t = node.begin; t < node.end; ++t) {
            const Index row = row_of_[t];
            if (row == exclude_) continue;
            const double* point = points_.data() + t * d_;
            double distance2 = 0.0;
            Index j = 0;
            // Partial sums only grow, so once one exceeds the best the row
            // cannot win.
            for (; j < d_ && distance2 <= best_.distance2; ++j) {
                const double diff = query_[j] - point[j];
                distance2 += diff * diff;
            }
            if (j < d_) continue;
            if (distance2 < best_.distance2 ||
                (distance2 == best_.distance2 && best_.row >= 0 && row < best_.row)) {
                best_ = NearestRow{row, distance2};
            }
        }
    }

    // lower_bound2: squared distance from the query to the node's cell,
    // built up one coordinate offset at a time in offset_.
    void search(int32_t id, double lower_bound2) {
        const Node& node = nodes_[id];
        if (node.split_dim < 0) return scan_leaf(node);
        const Index dim = node.split_dim;
        const double diff = query_[dim] - node.split_value;
        // Rows equal to the split value may sit on either side.
        const int32_t near = diff <= 0.0 ? node.left : node.right;
        const int32_t far = diff <= 0.0 ? node.right : node.left;
        search(near, lower_bound2);
        const double previous = offset_[dim];
        const double far_bound2 = lower_bound2 - previous * previous + diff * diff;
        if (far_bound2 > best_.distance2 * slack_) return;
        offset_[dim] = diff;
        search(far, far_bound2);
        offset_[dim] = previous;
    }

    Index n_rows_;
    Index d_;
    RowMatrixXd points_;
    std::vector<Index> row_of_;  // data row at each tree position
    std::vector<Node> nodes_;
    std::vector<double> offset_;
    double slack_;
    // State of the query in progress.
    const double* query_ = nullptr;
    Index exclude_ = -1;
    NearestRow best_;
};

// Unit-free lattice direction for a point that sits exactly on a real row:
// each coordinate in (-1, 1), so the move stays within the radius.
constexpr double kMaxDirection = 0.999999999998;

double coincident_direction(Index g, Index j, Index n_rows) {
    const double t = lattice_fraction(g, j, n_rows);
    if (t < 1e-12) return -kMaxDirection;
    if (t > 0.999999999999) return kMaxDirection;
    return 2.0 * (t - 0.5);
}

}  // namespace

double mean_nearest_neighbor_distance(const Eigen::MatrixXd& data) {
    const Index n = data.rows();
    if (n < 2) return 0.0;
    RowKdTree tree(data);
    std::vector<double> query(data.cols());
    double sum = 0.0;
    for (Index a = 0; a < n; ++a) {
        for (Index j = 0; j < data.cols(); ++j) query[j] = data(a, j);
        const NearestRow nearest =
            tree.nearest(query.data(), std::numeric_limits<double>::infinity(), a);
        sum += std::sqrt(nearest.distance2);
    }
    return sum / static_cast<double>(n);
}

void separate_from_data(RowMatrixXd& synthetic, const Eigen::MatrixXd& data, double radius) {
    if (data.rows() < 2 || synthetic.rows() == 0 || radius < 1e-12) return;
    const Index d = synthetic.cols();
    const Index n_rows = synthetic.rows();
    const double radius2 = radius * radius;
    const double root_d = std::sqrt(static_cast<double>(d));
    RowKdTree tree(data);
    for (Index g = 0; g < n_rows; ++g) {
        double* point = synthetic.data() + g * d;
        const NearestRow nearest = tree.nearest(point, radius2);
        if (nearest.row < 0) continue;
        const double distance = std::sqrt(nearest.distance2);
        if (distance < 1e-15) {
            bool stays = true;
            for (Index j = 0; j < d; ++j) {
                const double w = coincident_direction(g, j, n_rows);
                stays = stays && w == 0.0;
                point[j] = data(nearest.row, j) + w * radius / root_d;
            }
            // With one feature the middle draw of an odd count has a zero
            // lattice direction; step it out rather than leave it on the row.
            if (stays && d > 0) point[0] = data(nearest.row, 0) + kMaxDirection * radius / root_d;
        } else {
            const double stretch = radius / distance;
            for (Index j = 0; j < d; ++j) {
                const double x = data(nearest.row, j);
                point[j] = x + (point[j] - x) * stretch;
            }
        }
    }
}

}  // namespace glem

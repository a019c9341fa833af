// Nearest real rows, exactly as a plain scan over the rows finds them but
// far faster: the mean nearest-neighbour distance of a partition's rows
// (screened by single-precision matrix products) and the separation step of
// generation (radius queries on a k-d tree).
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

// Squared distance summed over the features in order, as a plain scan sums it.
double row_distance2(const double* a, const double* b, Index d) {
    double sum = 0.0;
    for (Index j = 0; j < d; ++j) {
        const double diff = a[j] - b[j];
        sum += diff * diff;
    }
    return sum;
}

struct NearestRow {
    Index row = -1;  // -1: no row closer than the bound
    double distance2 = 0.0;
};

// k-d tree over the rows of one matrix, split at the median of the widest
// coordinate. A query returns what a scan over the rows in order would:
// the smallest squared distance, summed over the features in order, and the
// lowest row among equals. Every bound used for pruning is no larger than
// the distances it stands for, so no row that a scan would pick is skipped.
class RowKdTree {
public:
    explicit RowKdTree(const Eigen::MatrixXd& data)
        : n_rows_(data.rows()),
          d_(data.cols()),
          row_of_(data.rows()),
          offset_(data.cols(), 0.0),
          // The incremental cell bound and a row's distance add the same
          // squares in different orders; the slack covers that rounding.
          slack_(1.0 + 1e-9 + 8.0 * static_cast<double>(data.cols() + 2) * DBL_EPSILON) {
        std::iota(row_of_.begin(), row_of_.end(), Index{0});
        nodes_.reserve(static_cast<std::size_t>(2 * n_rows_ / kLeafSize + 2));
        if (n_rows_ > 0) build(data, 0, n_rows_);
        store_leaves(data);
    }

    // Nearest row with squared distance below bound2 (ties: the lowest row).
    NearestRow nearest(const double* query, double bound2) {
        query_ = query;
        best_ = NearestRow{-1, bound2};
        if (n_rows_ > 0) search(0, 0.0);
        return best_;
    }

private:
    static constexpr Index kLeafSize = 16;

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
        // Identical rows cannot be split; such a leaf may exceed kLeafSize.
        if (widest < 0) return id;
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

    // Each leaf's rows feature by feature (one contiguous run of the leaf's
    // values per feature), so a leaf scan adds one feature to every row's
    // sum at a time: the rows' sums are independent and vectorise, while
    // each row still sums its features in order. Each leaf also keeps its
    // bounding box.
    void store_leaves(const Eigen::MatrixXd& data) {
        leaf_values_.resize(static_cast<std::size_t>(n_rows_ * d_));
        for (Node& node : nodes_) {
            if (node.split_dim >= 0) continue;
            const Index size = node.end - node.begin;
            double* block = leaf_values_.data() + node.begin * d_;
            for (Index j = 0; j < d_; ++j) {
                for (Index t = 0; t < size; ++t) block[j * size + t] = data(row_of_[node.begin + t], j);
            }
        }
        boxes_.assign(static_cast<std::size_t>(2 * d_) * nodes_.size(), 0.0);
        for (std::size_t id = 0; id < nodes_.size(); ++id) {
            const Node& node = nodes_[id];
            if (node.split_dim >= 0) continue;
            const Index size = node.end - node.begin;
            const double* block = leaf_values_.data() + node.begin * d_;
            double* box = boxes_.data() + 2 * d_ * static_cast<Index>(id);
            for (Index j = 0; j < d_; ++j) {
                const auto column = block + j * size;
                box[2 * j] = *std::min_element(column, column + size);
                box[2 * j + 1] = *std::max_element(column, column + size);
            }
        }
    }

    // Squared distance from the query to a leaf's box, summed in feature
    // order; each term is at most the matching term of any row inside.
    double box_distance2(int32_t id) const {
        const double* box = boxes_.data() + 2 * d_ * static_cast<Index>(id);
        double sum = 0.0;
        for (Index j = 0; j < d_; ++j) {
            const double gap = std::max({box[2 * j] - query_[j], query_[j] - box[2 * j + 1], 0.0});
            sum += gap * gap;
        }
        return sum;
    }

    void scan_leaf(int32_t id) {
        if (box_distance2(id) > best_.distance2) return;
        const Node& node = nodes_[id];
        const Index size = node.end - node.begin;
        const double* block = leaf_values_.data() + node.begin * d_;
        distance2_.assign(static_cast<std::size_t>(size), 0.0);
        double* sums = distance2_.data();
        for (Index j = 0; j < d_; ++j) {
            const double q = query_[j];
            const double* column = block + j * size;
            for (Index t = 0; t < size; ++t) {
                const double diff = q - column[t];
                sums[t] += diff * diff;
            }
        }
        for (Index t = 0; t < size; ++t) {
            const Index row = row_of_[node.begin + t];
            if (sums[t] < best_.distance2 ||
                (sums[t] == best_.distance2 && best_.row >= 0 && row < best_.row)) {
                best_ = NearestRow{row, sums[t]};
            }
        }
    }

    // lower_bound2: squared distance from the query to the node's cell,
    // built up one coordinate offset at a time in offset_.
    void search(int32_t id, double lower_bound2) {
        const Node& node = nodes_[id];
        if (node.split_dim < 0) return scan_leaf(id);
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
    std::vector<Index> row_of_;  // data row at each tree position
    std::vector<Node> nodes_;
    std::vector<double> leaf_values_;
    std::vector<double> boxes_;  // per node: (min, max) of each feature; leaves only
    std::vector<double> offset_;
    double slack_;
    // State of the query in progress.
    const double* query_ = nullptr;
    NearestRow best_;
    std::vector<double> distance2_;  // sums of the leaf being scanned
};

constexpr double kMaxDirection = 0.999999999998;

double coincident_direction(Index g, Index j, Index n_rows) {
    const double t = lattice_fraction(g, j, n_rows);
    if (t < 1e-12) return -kMaxDirection;
    if (t > 0.999999999999) return kMaxDirection;
    return 2.0 * (t - 0.5);
}


// Exact smallest squared distance from row a to the rows whose screened
// value is within the window. Counting first is a branch-free pass; the
// search for the (usually single) candidate then stops once all are seen.
double nearest_candidate2(const RowMatrixXd& rows, Index a, const Eigen::VectorXf& screened,
                          float window) {
    Index n_candidates = 0;
    for (Index b = 0; b < screened.size(); ++b) n_candidates += screened(b) <= window;
    double best2 = std::numeric_limits<double>::infinity();
    for (Index b = 0, seen = 0; seen < n_candidates; ++b) {
        if (screened(b) <= window) {
            ++seen;
            best2 = std::min(best2, row_distance2(rows.row(a).data(), rows.row(b).data(), rows.cols()));
        }
    }
    return best2;
}

}  // namespace

double mean_nearest_neighbor_distance(const Eigen::MatrixXd& data) {
    const Index n = data.rows();
    const Index d = data.cols();
    if (n < 2 || d == 0) return 0.0;  // without features every row coincides
    // A nearest neighbour in many dimensions is rarely far nearer than the
    // rest, so no tree prunes well here; all pairs are screened instead by
    // one single-precision matrix product per block of rows, and only the
    // pairs the screening cannot tell apart are summed exactly. Centring
    // keeps the norms, and with them the screening error, small.
    const RowMatrixXd rows = data;
    const Eigen::MatrixXf screen = (data.rowwise() - data.colwise().mean()).cast<float>();
    const Eigen::VectorXf norms = screen.rowwise().squaredNorm();
    const Eigen::VectorXd lengths = norms.cast<double>().cwiseSqrt();
    const double longest = lengths.maxCoeff();
    // Bound on |screened - exact| squared distance per unit of
    // (|x_a| + |x_b|)^2: single-precision rounding of the rows, the d-term
    // products and the norms, with a factor of 4 to spare.
    const double error_per_length2 = 4.0 * static_cast<double>(d + 4) * std::ldexp(1.0, -24);
    // Products of a block of rows against all rows, capped at 16 MB.
    const Index block = std::clamp<Index>((Index{1} << 22) / n, 1, 64);
    Eigen::MatrixXf products(n, block);
    Eigen::VectorXf screened(n);  // squared distances to row a, less |x_a|^2
    double sum = 0.0;
    for (Index first = 0; first < n; first += block) {
        const Index width = std::min(block, n - first);
        products.leftCols(width).noalias() = screen * screen.middleRows(first, width).transpose();
        for (Index t = 0; t < width; ++t) {
            const Index a = first + t;
            screened.noalias() = norms - 2.0f * products.col(t);
            screened(a) = std::numeric_limits<float>::infinity();
            const double error = error_per_length2 * (lengths(a) + longest) * (lengths(a) + longest);
            // Rounded up, so the float comparison keeps every candidate.
            const float window =
                std::nextafter(static_cast<float>(static_cast<double>(screened.minCoeff()) + 2.0 * error),
                               std::numeric_limits<float>::infinity());
            const double best2 = nearest_candidate2(rows, a, screened, window);
            sum += std::sqrt(best2);
        }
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

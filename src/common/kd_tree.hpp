// Exact nearest-row searches through a k-d tree: the nearest row to a point
// (optionally other than one row), and the nearest row strictly within a
// radius. A distance is the squared differences summed over the features in
// order, exactly as a plain scan sums them, and of equally near rows the
// lowest wins, so every answer is the scan's, bit for bit.
//
// Why a box's bound never prunes an answer: each box holds its rows'
// coordinate ranges, and the bound from a point to a box sums, in the same
// order, the squares of differences that are each at most the difference to
// any row inside (rounding is monotone), so it never exceeds the computed
// distance of a row in the box.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace glem::detail {

// Squared distance summed over the features in order; the one definition
// every nearest-row search and its reference use.
inline double row_distance2(const double* a, const double* b, Eigen::Index d) {
    double sum = 0.0;
    for (Eigen::Index j = 0; j < d; ++j) {
        const double diff = a[j] - b[j];
        sum += diff * diff;
    }
    return sum;
}

class KdTree {
public:
    struct Hit {
        Eigen::Index row = -1;  // row of the indexed matrix; -1 when none qualifies
        double distance2 = std::numeric_limits<double>::infinity();
    };

    // Indexes the rows of `rows` (copied, in tree order).
    explicit KdTree(const Eigen::Ref<const Eigen::MatrixXd>& rows);

    Eigen::Index size() const noexcept { return static_cast<Eigen::Index>(order_.size()); }
    Eigen::Index dims() const noexcept { return dims_; }

    // The nearest row to `point` (dims() values) other than `excluded` (-1
    // excludes nothing).
    Hit nearest(const double* point, Eigen::Index excluded = -1) const;
    // The nearest row whose distance is strictly below `radius2`.
    Hit nearest_within(const double* point, double radius2) const;

private:
    struct Node {
        Eigen::Index begin;  // rows begin .. end - 1 of the tree order
        Eigen::Index end;
        int32_t left = -1;  // children, -1 for a leaf
        int32_t right = -1;
    };

    // Working space of the build, sized once for all rows.
    struct BuildScratch {
        std::vector<std::pair<double, Eigen::Index>> keys;  // split coordinate, tree slot
        std::vector<double> points;
        std::vector<Eigen::Index> order;
    };
    int32_t build(Eigen::Index begin, Eigen::Index end, BuildScratch& scratch);
    void fit_box(int32_t node);
    double bound2(int32_t node, const double* point, double enough) const;
    template <class Accept>
    Hit search(const double* point, Hit best, Accept accept) const;

    Eigen::Index dims_;
    std::vector<double> points_;        // row-major, tree order
    std::vector<Eigen::Index> order_;   // indexed row of each tree slot
    std::vector<Node> nodes_;
    std::vector<double> boxes_;         // per node: dims lows, then dims highs
};

}  // namespace glem::detail

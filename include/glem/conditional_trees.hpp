// Synthetic rows drawn column by column, each column from a histogram tree
// grown on the training rows over the columns drawn before it.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "glem/thread_pool.hpp"

namespace glem {

class PointSet;

// Growth limits of the column trees. A leaf of few rows follows the data's
// dependence closely; its values are still mixed (a continuous column is
// drawn between the leaf's order statistics), so a small leaf does not copy
// rows.
struct ConditionalTreeLimits {
    int32_t min_samples_leaf = 5;
    int32_t max_depth = 24;
    int32_t n_bins = 64;
};

// Column j of a row is drawn from the leaf that row reaches in tree j, a tree
// grown on the training rows with column j as its target over columns
// 0 .. j - 1 and the row's partition id: the matrix's column order is the
// order of the draws, so a caller puts the columns it wants conditioned on
// everything (a target) last and the ones fixed by a condition first. A
// synthetic row of partition p keeps id p, so partition budgets hold.
//
// A column drawn as observed values (categorical, whole-number, or of at
// most n_bins values) takes one of its leaf's training values at their
// frequencies: it stays on its grid and keeps its point masses; so does a
// leaf at most half of whose values are distinct. Any other leaf gives a
// value between two adjacent order statistics of its values, at a uniform
// level: within the leaf's range, exactly on a value the leaf holds several
// times, and otherwise on no training value.
class ConditionalTrees {
public:
    // Grows one tree per column of X_z. `categorical` flags the columns whose
    // codes are labels (split by the variance over their indicators, not
    // their order); `observed` the further columns drawn as observed values.
    // Trees are grown on `pool` when it is given and the table is small,
    // otherwise in turn with parallel histograms. Throws
    // std::invalid_argument when the flags or the ids do not fit X_z.
    void fit(const Eigen::MatrixXd& X_z, const Eigen::VectorXi& partition_ids,
             const std::vector<uint8_t>& categorical, const std::vector<uint8_t>& observed,
             const ConditionalTreeLimits& limits, ThreadPool* pool);

    // Draws points.n_points() rows of partition `partition` into rows
    // row_offset .. of `out` (one column per column of the fit), row i from
    // point i: coordinate j of a point is the level of column j's draw.
    void draw(int32_t partition, const PointSet& points, Eigen::Index row_offset, Eigen::MatrixXd& out) const;

    // Dimensions of the point set a draw reads: one per column.
    int64_t point_dims() const noexcept { return static_cast<int64_t>(trees_.size()); }
    bool is_fitted() const noexcept { return fitted_; }
    // The columns whose draws can land on a value several training rows
    // share: those with a leaf that holds a value more than once.
    const std::vector<int32_t>& shared_value_columns() const noexcept { return shared_value_columns_; }
    // Leaves of column j's tree (for tests and figures).
    int32_t n_leaves(std::size_t j) const { return static_cast<int32_t>(trees_.at(j).leaf_begin.size()) - 1; }

    // One split of a column tree: a row goes left when its value of column
    // `feature` (the partition id when feature equals the column count) is
    // <= threshold. Leaves have feature -1 and hold leaf index `left`.
    struct Node {
        double threshold = 0.0;
        int32_t feature = -1;
        int32_t left = -1;
        int32_t right = -1;
    };

    struct ColumnTree {
        std::vector<Node> nodes;
        // Training values of leaf k, ascending: values[leaf_begin[k] .. leaf_begin[k + 1]).
        std::vector<double> values;
        std::vector<int64_t> leaf_begin;
        // Per leaf: its draws take its values as they are.
        std::vector<uint8_t> leaf_observed;
        bool observed = false;  // the whole column's draws do
        bool repeats = false;   // some leaf holds a value more than once
    };

private:
    const ColumnTree& tree(std::size_t j) const { return trees_[j]; }

    std::vector<ColumnTree> trees_;
    std::vector<int32_t> shared_value_columns_;
    bool fitted_ = false;
};

}  // namespace glem

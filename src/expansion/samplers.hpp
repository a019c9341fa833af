// The per-strategy samplers behind Expander::generate, and the layout of a
// partition's point set they share with it.
#pragma once

#include <utility>
#include <vector>

#include "glem/expander.hpp"

namespace glem::detail {

// Dimensions of the point set of a record: one per continuous feature, then
// one for the interpolation weight of the Epanechnikov and mixup samplers,
// one per categorical column, one more per continuous feature for the
// copula's smoothing noise, and one per continuous and categorical column for the
// copula's place within a stratum. Every draw of a sample reads its own
// dimension, so no two quantities of one sample are functions of each other.
inline int64_t point_dims(const PartitionKDEParams& rec) {
    return 3 * static_cast<int64_t>(rec.feature_std.size()) + 1 +
           2 * static_cast<int64_t>(rec.category_probs.size());
}

inline int64_t category_dimension(const PartitionKDEParams& rec, int64_t m) {
    return static_cast<int64_t>(rec.feature_std.size()) + 1 + m;
}

// Dimension of the mixup sampler's choice of partner row: the first of the
// copula's smoothing dimensions, which the mixup sampler reads for nothing
// else (it takes its base from dimension 0 and its position along the
// segment from the interpolation weight's dimension).
inline int64_t mixup_partner_dimension(const PartitionKDEParams& rec) {
    return static_cast<int64_t>(rec.feature_std.size()) + 1 + static_cast<int64_t>(rec.category_probs.size());
}

// Dimension of the copula's place within a stratum of column c (continuous
// columns first, then categorical ones).
inline int64_t stratum_dimension(const PartitionKDEParams& rec, int64_t c) {
    return 2 * static_cast<int64_t>(rec.feature_std.size()) + 1 +
           static_cast<int64_t>(rec.category_probs.size()) + c;
}

// Value whose cumulative frequency first reaches u; the last value when
// rounding leaves the total just short of u.
double pick_category(const std::vector<std::pair<double, double>>& frequencies, double u);

// Fills every row of `draws` (already sized: one row per point, one column
// per continuous feature of `rec`) from the record's model, falling back to
// the Epanechnikov sampler where the model is missing. Sample i is drawn
// from point i. Smoothing widths are multiplied by `bandwidth_scale`.
// Returns true when the copula drew the rows: it also drew the categorical
// columns, into `categories` (one column per list of rec.category_probs),
// jointly with the continuous ones; false leaves them to an independent draw.
bool draw_rows(const PartitionKDEParams& rec, const PointSet& points, double bandwidth_scale,
               RowMatrixXd& draws, RowMatrixXd& categories);

}  // namespace glem::detail

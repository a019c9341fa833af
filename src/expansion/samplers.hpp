// The per-strategy samplers behind Expander::generate.
#pragma once

#include "glem/expander.hpp"

namespace glem::detail {

// Fills every row of `draws` (already sized: one row per synthetic sample,
// one column per continuous feature of `rec`) from the record's model,
// falling back to the Epanechnikov sampler where the model is missing.
// Sample i is drawn from lattice point i of draws.rows() points.
void draw_rows(const PartitionKDEParams& rec, RowMatrixXd& draws);

}  // namespace glem::detail

// Synthetic regression targets the partition tree is grown on. Every builder
// ends with zscore, so a result has mean 0 and unit population spread (or is
// all zeros when its intermediate vector is constant).
#pragma once

#include <Eigen/Dense>

namespace glem {

// (v - mean) / sd with the population sd; an sd below 1e-8 counts as 1.
Eigen::VectorXd zscore(const Eigen::VectorXd& v);

// Unstandardised sum over column pairs j < k of zscore(x_j * x_k). The model
// keeps it so a refit with a new target skips the quadratic pass.
Eigen::VectorXd compute_pairwise_sum(const Eigen::MatrixXd& X);

// zscore(compute_pairwise_sum(X)). O(n d^2).
Eigen::VectorXd compute_pairwise_target(const Eigen::MatrixXd& X);

// Row sums S.
Eigen::VectorXd compute_sum_target(const Eigen::MatrixXd& X);
// 0.5 (A^2 - Q), A = sum |x|, Q = sum x^2: pairwise products of magnitudes.
Eigen::VectorXd compute_hart_target(const Eigen::MatrixXd& X);
// |S| - A: zero when all signs agree, more negative as they disagree.
Eigen::VectorXd compute_pyramid_target(const Eigen::MatrixXd& X);
// (S^3 - 3 S Q + 2 T) / 6, T = sum x^3: the sum of all triple products.
Eigen::VectorXd compute_e3_target(const Eigen::MatrixXd& X);

// Mixes a synthetic target g with the spread of a caller's y around its
// median, weighted by w (not clamped); `interaction` adds their product term.
Eigen::VectorXd blend_target(const Eigen::VectorXd& g, const Eigen::VectorXd& y, double w,
                             bool interaction);

// Pairwise target over the k column pairs whose product correlates best with
// y; k <= 0 picks a default from the number of columns.
Eigen::VectorXd compute_selective_target(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                         int k);

}  // namespace glem

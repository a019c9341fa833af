// Per-feature standardisation into the z-space every later stage works in.
#pragma once

#include <Eigen/Dense>
#include <vector>

namespace glem {

// Centres each column on its mean and divides by its population standard
// deviation. A constant column (its values equal, up to rounding relative to
// their magnitude) gets spread 1 and maps to 0; any other column keeps its
// own spread, however small or large. Mean and spread are computed without
// overflow for any finite values.
class Whitener {
public:
    // Throws std::invalid_argument when cat_mask does not have one flag per
    // column; the previous fit is then kept.
    // Also throws std::invalid_argument naming the column when a column's
    // range exceeds the largest double (its standardised values would not be
    // finite).
    void fit(const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<bool>& cat_mask);
    // The range check of fit on its own, for callers that refuse such data
    // before changing anything.
    static void check_standardisable(const Eigen::Ref<const Eigen::MatrixXd>& X);

    // Both throw std::runtime_error before a fit and std::invalid_argument
    // when X does not have the fitted number of columns.
    Eigen::MatrixXd transform(const Eigen::Ref<const Eigen::MatrixXd>& X) const;
    Eigen::MatrixXd inverse_transform(const Eigen::MatrixXd& Z) const;

    bool is_fitted() const noexcept { return fitted_; }
    const Eigen::VectorXd& mean() const noexcept { return mean_; }
    const Eigen::VectorXd& scale() const noexcept { return scale_; }
    const std::vector<bool>& cat_mask() const noexcept { return cat_mask_; }

private:
    void check_ready(const Eigen::Ref<const Eigen::MatrixXd>& X) const;

    Eigen::VectorXd mean_;
    Eigen::VectorXd scale_;
    std::vector<bool> cat_mask_;
    bool fitted_ = false;
};

// Throws std::invalid_argument unless X has `expected` columns. Shared by
// every query that takes new rows, so the message is the same everywhere.
void check_column_count(const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::Index expected);

}  // namespace glem

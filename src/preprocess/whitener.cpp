#include "glem/whitener.hpp"

#include "min_scale.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace glem {

void check_column_count(const Eigen::MatrixXd& X, Eigen::Index expected) {
    if (X.cols() != expected) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) +
                                    " columns, expected " + std::to_string(expected));
    }
}

// A deviation from the mean is at most the column's range; when the range
// itself exceeds the largest double, some standardised value would not be
// finite.
void Whitener::check_standardisable(const Eigen::MatrixXd& X) {
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const double lo = X.col(j).minCoeff();
        const double hi = X.col(j).maxCoeff();
        if (!std::isfinite(hi - lo) && std::isfinite(lo) && std::isfinite(hi)) {
            std::ostringstream message;
            message << "X column " << j << " spans more than the largest double (from " << lo << " to " << hi
                    << "), so it cannot be standardised; rescale it";
            throw std::invalid_argument(message.str());
        }
    }
}

void Whitener::fit(const Eigen::MatrixXd& X, const std::vector<bool>& cat_mask) {
    if (static_cast<std::size_t>(X.cols()) != cat_mask.size()) {
        throw std::invalid_argument("cat_mask size must match X columns");
    }
    check_standardisable(X);
    Eigen::VectorXd mean(X.cols());
    Eigen::VectorXd scale(X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const detail::Spread s = detail::spread_of(X.col(j));
        mean(j) = s.mean;
        scale(j) = s.constant ? 1.0 : s.sd;
    }
    mean_ = std::move(mean);
    scale_ = std::move(scale);
    cat_mask_ = cat_mask;
    fitted_ = true;
}

void Whitener::check_ready(const Eigen::MatrixXd& X) const {
    if (!fitted_) throw std::runtime_error("Whitener not fitted");
    check_column_count(X, mean_.size());
}

Eigen::MatrixXd Whitener::transform(const Eigen::MatrixXd& X) const {
    check_ready(X);
    Eigen::MatrixXd Z(X.rows(), X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        Z.col(j) = (X.col(j).array() - mean_(j)) / scale_(j);
    }
    return Z;
}

Eigen::MatrixXd Whitener::inverse_transform(const Eigen::MatrixXd& Z) const {
    check_ready(Z);
    Eigen::MatrixXd X(Z.rows(), Z.cols());
    for (Eigen::Index j = 0; j < Z.cols(); ++j) {
        X.col(j) = Z.col(j).array() * scale_(j) + mean_(j);
    }
    return X;
}

}  // namespace glem

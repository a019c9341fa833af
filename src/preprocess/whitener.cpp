#include "glem/whitener.hpp"

#include "min_scale.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace glem {

void check_column_count(const Eigen::MatrixXd& X, Eigen::Index expected) {
    if (X.cols() != expected) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) +
                                    " columns, expected " + std::to_string(expected));
    }
}

void Whitener::fit(const Eigen::MatrixXd& X, const std::vector<bool>& cat_mask) {
    if (static_cast<std::size_t>(X.cols()) != cat_mask.size()) {
        throw std::invalid_argument("cat_mask size must match X columns");
    }
    const double n = static_cast<double>(X.rows());
    Eigen::VectorXd mean(X.cols());
    Eigen::VectorXd scale(X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        mean(j) = X.col(j).sum() / n;
        const double sd = std::sqrt((X.col(j).array() - mean(j)).square().sum() / n);
        scale(j) = detail::usable_scale(sd);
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

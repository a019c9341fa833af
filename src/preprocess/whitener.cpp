/*
 * Standardises each column of a matrix with a mean and scale learned from a fitting matrix, and
 * maps standardised values back. fit stores the two vectors that transform and inverse_transform
 * read, so it has to succeed first; both check that, and the column count, before computing.
 * Columns are independent of each other, so the parallel loops need no locking.
 */
#include "glem/whitener.hpp"

#include "../common/openmp.hpp"
#include "min_scale.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace glem {

void check_column_count(const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::Index expected) {
    if (X.cols() != expected) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) +
                                    " columns, expected " + std::to_string(expected));
    }
}

namespace {

// Goes by rows, not columns: one iteration handles a whole column, so its work grows with the row
// count.
bool parallel_columns(const Eigen::Ref<const Eigen::MatrixXd>& X) {
    return static_cast<std::size_t>(X.rows()) >= detail::kParallelColumnRows;
}

}  // namespace

// A deviation from the mean is at most the column's range; when the range
// itself exceeds the largest double, some standardised value would not be
// finite. The ranges are taken in parallel, the message on the calling thread.
void Whitener::check_standardisable(const Eigen::Ref<const Eigen::MatrixXd>& X) {
    const Eigen::Index d = X.cols();
    Eigen::VectorXd lo(d), hi(d);
#pragma omp parallel for schedule(static) if (parallel_columns(X))
    for (Eigen::Index j = 0; j < d; ++j) {
        lo(j) = X.col(j).minCoeff();
        hi(j) = X.col(j).maxCoeff();
    }
    // Kept out of the parallel loop because an exception must not leave an OpenMP region.
    for (Eigen::Index j = 0; j < d; ++j) {
        // Finite extremes can still overflow when subtracted: -1e308 to 1e308 gives infinity. A
        // column with an infinite extreme is not rejected here.
        if (!std::isfinite(hi(j) - lo(j)) && std::isfinite(lo(j)) && std::isfinite(hi(j))) {
            std::ostringstream message;
            message << "X column " << j << " spans more than the largest double (from " << lo(j) << " to " << hi(j)
                    << "), so it cannot be standardised; rescale it";
            throw std::invalid_argument(message.str());
        }
    }
}

void Whitener::fit(const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<bool>& cat_mask) {
    if (static_cast<std::size_t>(X.cols()) != cat_mask.size()) {
        throw std::invalid_argument("cat_mask size must match X columns");
    }
    check_standardisable(X);
    Eigen::VectorXd mean(X.cols());
    Eigen::VectorXd scale(X.cols());
#pragma omp parallel for schedule(static) if (parallel_columns(X))
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const detail::Spread s = detail::spread_of(X.col(j));
        mean(j) = s.mean;
        // Scale 1 keeps the division in transform harmless: a constant column of 5s with mean 5
        // becomes 0 and maps back to 5.
        scale(j) = s.constant ? 1.0 : s.sd;
    }
    // Members change only after both checks have passed, so a rejected X leaves an earlier fit
    // intact.
    mean_ = std::move(mean);
    scale_ = std::move(scale);
    // Only stored: the mean and scale above are computed for masked columns too.
    cat_mask_ = cat_mask;
    fitted_ = true;
}

void Whitener::check_ready(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
    if (!fitted_) throw std::runtime_error("Whitener not fitted");
    check_column_count(X, mean_.size());
}

Eigen::MatrixXd Whitener::transform(const Eigen::Ref<const Eigen::MatrixXd>& X) const {
    check_ready(X);
    Eigen::MatrixXd Z(X.rows(), X.cols());
#pragma omp parallel for schedule(static) if (parallel_columns(X))
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        // With mean 10 and scale 2, 14 becomes 2; inverse_transform takes 2 back to 2 * 2 + 10 =
        // 14.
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

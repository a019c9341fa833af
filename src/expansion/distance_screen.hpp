// Screening of squared distances between points and the rows of a matrix in
// single precision, with a bound on the screening error, so that only the
// few rows the screening cannot rule out need an exact distance.
#pragma once

#include <Eigen/Dense>
#include <vector>

// row_distance2, the exact value every screened candidate is judged by.
#include "../common/kd_tree.hpp"

namespace glem::detail {

// The rows of a matrix centred on their mean (which keeps the norms, and
// with them the screening error, small) and rounded to float, stored feature
// by feature so that one feature of many rows loads as one vector.
//
// For a point q, centred and rounded the same way (`centre_point`), the
// screened value of row b is s_b = |x_b|^2 - 2 q.x_b, and |q|^2 + s_b differs
// from the exact squared distance by at most `error_bound(|q|)`.
class ScreenedRows {
public:
    static constexpr Eigen::Index kChunk = 64;  // rows screened per call
    static constexpr int kPoints = 4;           // points screened per call

    // The screening loop is built for AVX-512, for AVX2 with FMA and for the
    // x86-64 baseline; Fastest picks the best the processor runs, and a named
    // build the processor lacks falls back to the baseline. Each gives values
    // within the same bound, so results never depend on the choice.
    enum class Kernel { Fastest, Avx512, Avx2, Baseline };

    explicit ScreenedRows(const Eigen::MatrixXd& rows, Kernel kernel = Kernel::Fastest);

    Eigen::Index size() const noexcept { return n_rows_; }
    Eigen::Index dims() const noexcept { return n_dims_; }

    // Writes the centred float coordinates of `point` (n_dims doubles) into
    // `out` and returns their squared norm.
    double centre_point(const double* point, float* out) const;

    double error_bound(double point_length) const {
        const double reach = point_length + longest_;
        return error_per_length2_ * reach * reach;
    }

    // Screened values of rows first .. first + kChunk - 1 (rows past the end
    // screen as +inf) for kPoints centred points stored one after another
    // (unused ones zero): values[p * kChunk + t], and each point's minimum
    // over the chunk in chunk_min[p].
    void screen_chunk(Eigen::Index first, const float* points, float* values, float* chunk_min) const;

    using KernelFunction = void (*)(const float*, Eigen::Index, const float*, Eigen::Index,
                                    Eigen::Index, const float*, float*, float*);

private:
    KernelFunction kernel_;
    Eigen::Index n_rows_;
    Eigen::Index n_dims_;
    Eigen::Index stride_;  // n_rows rounded up to whole chunks
    Eigen::RowVectorXd centre_;
    std::vector<float> features_;  // n_dims x stride
    std::vector<float> norms_;     // stride, +inf past the last row
    double longest_ = 0.0;         // largest centred row length
    double error_per_length2_;
};

}  // namespace glem::detail

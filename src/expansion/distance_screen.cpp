#include "distance_screen.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace glem::detail {

namespace {

using Eigen::Index;

constexpr int kLanes = 8;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// The hot loop of every nearest-row search: kPoints points against one chunk
// of rows, eight rows per vector, the points' accumulators held in
// registers.
__attribute__((always_inline)) inline void screen_chunk_body(const float* features, Index stride,
                                                             const float* norms, Index first,
                                                             Index n_dims, const float* points,
                                                             float* values, float* chunk_min) {
    constexpr int kPoints = ScreenedRows::kPoints;
    constexpr Index kChunk = ScreenedRows::kChunk;
    Lanes lowest[kPoints];
    for (Lanes& l : lowest) l = Lanes{} + std::numeric_limits<float>::infinity();
    for (Index group = 0; group < kChunk; group += kLanes) {
        Lanes dots[kPoints] = {};
        for (Index k = 0; k < n_dims; ++k) {
            Lanes row_values;
            std::memcpy(&row_values, features + k * stride + first + group, sizeof(Lanes));
            for (int p = 0; p < kPoints; ++p) dots[p] += row_values * points[p * n_dims + k];
        }
        Lanes row_norms;
        std::memcpy(&row_norms, norms + first + group, sizeof(Lanes));
        for (int p = 0; p < kPoints; ++p) {
            const Lanes screened = row_norms - 2.0f * dots[p];
            std::memcpy(values + p * kChunk + group, &screened, sizeof(Lanes));
            lowest[p] = screened < lowest[p] ? screened : lowest[p];
        }
    }
    for (int p = 0; p < kPoints; ++p) {
        float m = lowest[p][0];
        for (int lane = 1; lane < kLanes; ++lane) m = std::min(m, lowest[p][lane]);
        chunk_min[p] = m;
    }
}

void screen_chunk_baseline(const float* features, Index stride, const float* norms, Index first,
                           Index n_dims, const float* points, float* values, float* chunk_min) {
    screen_chunk_body(features, stride, norms, first, n_dims, points, values, chunk_min);
}

#if defined(__x86_64__) || defined(__i386__)
// The same body built for AVX2 with FMA, chosen when the processor has them.
__attribute__((target("avx2,fma"))) void screen_chunk_avx2(const float* features, Index stride,
                                                           const float* norms, Index first,
                                                           Index n_dims, const float* points,
                                                           float* values, float* chunk_min) {
    screen_chunk_body(features, stride, norms, first, n_dims, points, values, chunk_min);
}

ScreenedRows::KernelFunction fastest_kernel() {
    static const ScreenedRows::KernelFunction fastest = [] {
        __builtin_cpu_init();
        const bool avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        return avx2_fma ? screen_chunk_avx2 : screen_chunk_baseline;
    }();
    return fastest;
}
#else
ScreenedRows::KernelFunction fastest_kernel() { return screen_chunk_baseline; }
#endif

}  // namespace

ScreenedRows::ScreenedRows(const Eigen::MatrixXd& rows, Kernel kernel)
    : kernel_(kernel == Kernel::Fastest ? fastest_kernel() : screen_chunk_baseline),
      n_rows_(rows.rows()),
      n_dims_(rows.cols()),
      stride_((rows.rows() + kChunk - 1) / kChunk * kChunk),
      centre_(rows.rows() > 0 ? Eigen::RowVectorXd(rows.colwise().mean())
                              : Eigen::RowVectorXd::Zero(rows.cols())),
      features_(static_cast<std::size_t>(n_dims_ * stride_), 0.0f),
      norms_(static_cast<std::size_t>(stride_), std::numeric_limits<float>::infinity()),
      // Bound on |screened - exact| per unit of (|q| + |x_b|)^2: the
      // rounding of both points to float, of the d-term products and of the
      // norms, with a factor of about 4 to spare.
      error_per_length2_(4.0 * static_cast<double>(rows.cols() + 4) * std::ldexp(1.0, -24)) {
    for (Index j = 0; j < n_dims_; ++j) {
        float* feature = features_.data() + j * stride_;
        for (Index b = 0; b < n_rows_; ++b) feature[b] = static_cast<float>(rows(b, j) - centre_(j));
    }
    for (Index b = 0; b < n_rows_; ++b) {
        double norm = 0.0;
        for (Index j = 0; j < n_dims_; ++j) {
            const double x = features_[j * stride_ + b];
            norm += x * x;
        }
        norms_[b] = static_cast<float>(norm);
        longest_ = std::max(longest_, std::sqrt(norm));
    }
}

double ScreenedRows::centre_point(const double* point, float* out) const {
    double norm = 0.0;
    for (Index j = 0; j < n_dims_; ++j) {
        out[j] = static_cast<float>(point[j] - centre_(j));
        norm += static_cast<double>(out[j]) * out[j];
    }
    return norm;
}

void ScreenedRows::screen_chunk(Index first, const float* points, float* values, float* chunk_min) const {
    kernel_(features_.data(), stride_, norms_.data(), first, n_dims_, points, values, chunk_min);
}

}  // namespace glem::detail

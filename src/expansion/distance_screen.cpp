#include "distance_screen.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace glem::detail {

namespace {

using Eigen::Index;

// Vectors of 8 and 16 floats; spelled out, since a vector size that
// depends on a template parameter is not honoured by every compiler.
using Lanes8 = float __attribute__((vector_size(8 * sizeof(float))));
using Lanes16 = float __attribute__((vector_size(16 * sizeof(float))));
template <int kLanes>
struct LanesOf;
template <>
struct LanesOf<8> {
    using type = Lanes8;
};
template <>
struct LanesOf<16> {
    using type = Lanes16;
};

// The hot loop of every nearest-row search: kPoints points against one chunk
// of rows, kLanes rows per vector. kGroups vectors of rows share each
// broadcast coordinate of a point, so a feature costs kGroups + kPoints
// loads for kGroups x kPoints multiply-adds, and the accumulators stay in
// registers. Every lane adds its products feature by feature in the same
// order whatever the width, so the builds with fused multiply-adds agree on
// every value; the baseline rounds each product first, within the same bound.
template <int kLanes, int kGroups>
__attribute__((always_inline)) inline void screen_chunk_body(const float* features, Index stride,
                                                             const float* norms, Index first,
                                                             Index n_dims, const float* points,
                                                             float* values, float* chunk_min) {
    using Vector = typename LanesOf<kLanes>::type;
    static_assert(sizeof(Vector) == kLanes * sizeof(float), "one vector holds kLanes rows");
    constexpr int kPoints = ScreenedRows::kPoints;
    constexpr Index kChunk = ScreenedRows::kChunk;
    constexpr Index kStep = Index{kLanes} * kGroups;
    static_assert(kChunk % kStep == 0, "a chunk is whole steps of rows");
    Vector lowest[kPoints];
    for (Vector& l : lowest) l = Vector{} + std::numeric_limits<float>::infinity();
    for (Index group = 0; group < kChunk; group += kStep) {
        Vector dots[kPoints][kGroups] = {};
        for (Index k = 0; k < n_dims; ++k) {
            Vector row_values[kGroups];
#pragma GCC unroll 4
            for (int g = 0; g < kGroups; ++g)
                std::memcpy(&row_values[g], features + k * stride + first + group + g * kLanes, sizeof(Vector));
#pragma GCC unroll 4
            for (int p = 0; p < kPoints; ++p) {
                const float coordinate = points[p * n_dims + k];
#pragma GCC unroll 4
                for (int g = 0; g < kGroups; ++g) dots[p][g] += row_values[g] * coordinate;
            }
        }
        for (int g = 0; g < kGroups; ++g) {
            Vector row_norms;
            std::memcpy(&row_norms, norms + first + group + g * kLanes, sizeof(Vector));
            for (int p = 0; p < kPoints; ++p) {
                const Vector screened = row_norms - 2.0f * dots[p][g];
                std::memcpy(values + p * kChunk + group + g * kLanes, &screened, sizeof(Vector));
                lowest[p] = screened < lowest[p] ? screened : lowest[p];
            }
        }
    }
    for (int p = 0; p < kPoints; ++p) {
        float lanes[kLanes];
        std::memcpy(lanes, &lowest[p], sizeof(Vector));
        chunk_min[p] = *std::min_element(lanes, lanes + kLanes);
    }
}

void screen_chunk_baseline(const float* features, Index stride, const float* norms, Index first,
                           Index n_dims, const float* points, float* values, float* chunk_min) {
    screen_chunk_body<8, 1>(features, stride, norms, first, n_dims, points, values, chunk_min);
}

#if defined(__x86_64__) || defined(__i386__)
// The same body built for AVX2 with FMA (two vectors of eight rows per
// broadcast) and for AVX-512 (the whole chunk, four vectors of sixteen),
// each chosen when the processor has it.
__attribute__((target("avx2,fma"))) void screen_chunk_avx2(const float* features, Index stride,
                                                           const float* norms, Index first,
                                                           Index n_dims, const float* points,
                                                           float* values, float* chunk_min) {
    screen_chunk_body<8, 2>(features, stride, norms, first, n_dims, points, values, chunk_min);
}

__attribute__((target("avx512f,avx2,fma"))) void screen_chunk_avx512(const float* features, Index stride,
                                                                    const float* norms, Index first,
                                                                    Index n_dims, const float* points,
                                                                    float* values, float* chunk_min) {
    screen_chunk_body<16, 4>(features, stride, norms, first, n_dims, points, values, chunk_min);
}

bool runs_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

bool runs_avx512() { return runs_avx2() && __builtin_cpu_supports("avx512f"); }

ScreenedRows::KernelFunction kernel_for(ScreenedRows::Kernel kernel) {
    static const bool avx2 = runs_avx2();
    static const bool avx512 = runs_avx512();
    switch (kernel) {
        case ScreenedRows::Kernel::Fastest:
            return avx512 ? screen_chunk_avx512 : (avx2 ? screen_chunk_avx2 : screen_chunk_baseline);
        case ScreenedRows::Kernel::Avx2:
            return avx2 ? screen_chunk_avx2 : screen_chunk_baseline;
        case ScreenedRows::Kernel::Avx512:
            return avx512 ? screen_chunk_avx512 : screen_chunk_baseline;
        case ScreenedRows::Kernel::Baseline:
            break;
    }
    return screen_chunk_baseline;
}
#else
ScreenedRows::KernelFunction kernel_for(ScreenedRows::Kernel) { return screen_chunk_baseline; }
#endif

}  // namespace

ScreenedRows::ScreenedRows(const Eigen::MatrixXd& rows, Kernel kernel)
    : kernel_(kernel_for(kernel)),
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

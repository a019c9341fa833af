// Pieces shared by the selectors and the reduction driver; not part of the
// public interface.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <cstdint>
#include <future>
#include <numeric>
#include <vector>

#include "glem/thread_pool.hpp"

namespace glem {
namespace detail {

// Farthest-point sampling walks one row at a time, so rows are kept
// contiguous.
using RowMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// 0, 1, ..., n - 1: what every selector returns when the budget covers all rows.
inline std::vector<int> ascending_rows(Eigen::Index n) {
    std::vector<int> rows(static_cast<std::size_t>(n > 0 ? n : 0));
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
}

// Largest label + 1. Negative labels belong to no partition, so an empty
// vector or one without a label >= 0 has no partitions.
inline int partition_count(const Eigen::VectorXi& partition_ids) {
    if (partition_ids.size() == 0) return 0;
    const int largest = partition_ids.maxCoeff();
    return largest < 0 ? 0 : largest + 1;
}

// Squared Euclidean distance between two contiguous rows of length d. The
// summation order is fixed per build, so a row pair always gives the same
// value wherever it is computed.
inline double squared_distance(const double* a, const double* b, Eigen::Index d) {
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (Eigen::Index j = 0; j < d; ++j) {
        const double diff = a[j] - b[j];
        sum += diff * diff;
    }
    return sum;
}

// Copies the named rows of X, in the order named, into a dense matrix of the
// requested storage order.
template <class Matrix, class Source>
Matrix gather_rows(const Source& X, const std::vector<int>& rows) {
    const Eigen::Index n = static_cast<Eigen::Index>(rows.size());
    Matrix out(n, X.cols());
    // Column-outer keeps the reads of a column-major source sequential.
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        for (Eigen::Index r = 0; r < n; ++r) out(r, j) = X(rows[r], j);
    }
    return out;
}

enum class FarthestPointSeed { Centroid, Medoid };

// Farthest-point sampling on rows already laid out contiguously.
std::vector<int> farthest_point_rows(const RowMatrixXd& X, int budget, FarthestPointSeed seed_rule);

// Stratified selection needs only the row count, so the driver skips the copy.
std::vector<int> stratified_sample(Eigen::Index n, int budget, uint64_t seed);

// The calling thread's pool for the driver, rebuilt when the requested size
// changes.
ThreadPool& reduction_pool(int n_threads);

// Waits for every job, then rethrows the failure of the lowest partition, so
// no job outlives the data it reads.
void wait_in_order(std::vector<std::future<void>>& futures);

}  // namespace detail
}  // namespace glem

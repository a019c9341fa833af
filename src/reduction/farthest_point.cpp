#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "glem/reduction.hpp"
#include "reduction_internal.hpp"

namespace glem {
namespace {

using detail::MatrixView;
using detail::SeedRule;

// Up to this many rows the medoid is found exactly in O(n^2 d); above it
// among the rows nearest the centroid.
constexpr Eigen::Index kExactMedoidRows = 200;
constexpr int kMinMedoidCandidates = 30;
// Rows per block of the relaxation pass: the block's partial distances stay
// in L1 while every feature column streams past once.
constexpr Eigen::Index kRelaxBlock = 256;

// Distances are accumulated feature by feature down the columns of the
// column-major matrix, so the inner loop runs over contiguous rows and
// vectorises across them; a row-major layout would need a horizontal sum per
// row. Features are added in ascending order for every row, so a row pair
// gives the same value wherever it is computed.
__attribute__((always_inline)) inline void add_squared_differences(const MatrixView& X, Eigen::Index first_row, Eigen::Index n_rows,
                             const double* point, double* sums) {
    std::fill(sums, sums + n_rows, 0.0);
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const double* column = X.col(j).data() + first_row;
        const double coordinate = point[j];
#pragma omp simd
        for (Eigen::Index i = 0; i < n_rows; ++i) {
            const double diff = column[i] - coordinate;
            sums[i] += diff * diff;
        }
    }
}

// Squared distance from `point` (d contiguous values) to every row of X.
std::vector<double> squared_distances_to(const MatrixView& X, const double* point) {
    std::vector<double> distances(static_cast<std::size_t>(X.rows()));
    add_squared_differences(X, 0, X.rows(), point, distances.data());
    return distances;
}

Eigen::RowVectorXd column_means(const MatrixView& X) {
    return X.colwise().sum() / static_cast<double>(X.rows());
}

// First position of the smallest value.
int first_minimum(const std::vector<double>& values) {
    return static_cast<int>(std::min_element(values.begin(), values.end()) - values.begin());
}

// First position holding `target`; row 0 when none does, which happens only
// when every value is NaN.
int first_position_of(const std::vector<double>& values, double target) {
    const auto found = std::find(values.begin(), values.end(), target);
    return found == values.end() ? 0 : static_cast<int>(found - values.begin());
}

// Row whose Euclidean distances to all rows sum lowest; the first such row on
// ties.
int lowest_distance_sum(const MatrixView& X) {
    std::vector<double> sums(static_cast<std::size_t>(X.rows()));
    std::vector<double> squared(static_cast<std::size_t>(X.rows()));
    Eigen::RowVectorXd row(X.cols());
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        row = X.row(i);
        add_squared_differences(X, 0, X.rows(), row.data(), squared.data());
        double sum = 0.0;
        for (double distance : squared) sum += std::sqrt(distance);
        sums[i] = sum;
    }
    return first_minimum(sums);
}

// The medoid of the sqrt(n) (at least 30) rows nearest the centroid stands in
// for the true medoid, keeping the cost at O(n d + n log m + m^2 d).
int approximate_medoid(const MatrixView& X) {
    const int n = static_cast<int>(X.rows());
    const int m = std::min(n, std::max(kMinMedoidCandidates, static_cast<int>(std::sqrt(n))));
    const Eigen::RowVectorXd centroid = column_means(X);
    std::vector<double> distances = squared_distances_to(X, centroid.data());
    for (double& distance : distances) distance = std::sqrt(distance);
    std::vector<int> candidates = detail::ascending_rows(n);
    std::partial_sort(candidates.begin(), candidates.begin() + m, candidates.end(),
                      [&](int a, int b) { return distances[a] < distances[b]; });
    candidates.resize(static_cast<std::size_t>(m));
    return candidates[lowest_distance_sum(detail::gather_rows(X, candidates))];
}

int choose_seed(const MatrixView& X, SeedRule rule) {
    if (rule == SeedRule::Centroid) {
        const Eigen::RowVectorXd centroid = column_means(X);
        return first_minimum(squared_distances_to(X, centroid.data()));
    }
    if (X.rows() <= kExactMedoidRows) return lowest_distance_sum(X);
    return approximate_medoid(X);
}

// Lowers every row's nearest distance to the new centre and returns the
// largest nearest distance now left. This pass is the whole cost of the
// sampling, so it is blocked, branch-free and allocation-free. Rows already
// at 0 (centres and their copies) are not skipped: taking the smaller value
// leaves them at 0 anyway, and a branch per row costs more than the
// distance.
__attribute__((always_inline)) inline double relax_body(const MatrixView& X, const double* centre,
                                                        double* nearest) {
    double partial[kRelaxBlock];
    double farthest = -std::numeric_limits<double>::infinity();
    for (Eigen::Index first = 0; first < X.rows(); first += kRelaxBlock) {
        const Eigen::Index count = std::min(kRelaxBlock, X.rows() - first);
        add_squared_differences(X, first, count, centre, partial);
        double* block = nearest + first;
#pragma omp simd reduction(max : farthest)
        for (Eigen::Index i = 0; i < count; ++i) {
            // Only a strictly smaller distance replaces the stored one.
            const double lowered = partial[i] < block[i] ? partial[i] : block[i];
            block[i] = lowered;
            farthest = lowered > farthest ? lowered : farthest;
        }
    }
    return farthest;
}

using RelaxFunction = double (*)(const MatrixView&, const double*, double*);

double relax_baseline(const MatrixView& X, const double* centre, double* nearest) {
    return relax_body(X, centre, nearest);
}

#if defined(__x86_64__) || defined(__i386__)
// The same pass four doubles wide. Without fused multiply-adds every
// distance is rounded exactly as on the baseline build, so the choice never
// changes a result.
__attribute__((target("avx2"))) double relax_avx2(const MatrixView& X, const double* centre, double* nearest) {
    return relax_body(X, centre, nearest);
}

RelaxFunction fastest_relax() {
    static const RelaxFunction fastest = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? relax_avx2 : relax_baseline;
    }();
    return fastest;
}
#else
RelaxFunction fastest_relax() { return relax_baseline; }
#endif

// The row now farthest from all centres (the lowest such row on ties).
int relax_towards(const MatrixView& X, const double* centre, std::vector<double>& nearest) {
    return first_position_of(nearest, fastest_relax()(X, centre, nearest.data()));
}

std::vector<int> sample_from_seed(const MatrixView& X, int seed, int budget) {
    std::vector<int> chosen;
    chosen.reserve(static_cast<std::size_t>(budget));
    chosen.push_back(seed);
    Eigen::RowVectorXd centre = X.row(seed);
    std::vector<double> nearest = squared_distances_to(X, centre.data());
    nearest[seed] = 0.0;
    int next = static_cast<int>(std::max_element(nearest.begin(), nearest.end()) - nearest.begin());
    for (;;) {
        chosen.push_back(next);
        if (static_cast<int>(chosen.size()) >= budget) return chosen;
        nearest[next] = 0.0;
        centre = X.row(next);
        next = relax_towards(X, centre.data(), nearest);
    }
}

}  // namespace

namespace detail {

std::vector<int> select_farthest_points(const MatrixView& X, int budget, SeedRule rule) {
    if (budget >= X.rows()) return ascending_rows(X.rows());
    // Reachable only with a negative budget: there is no row to seed from.
    if (X.rows() == 0) return {};
    const int seed = choose_seed(X, rule);
    if (budget <= 1) return {seed};
    return sample_from_seed(X, seed, budget);
}

}  // namespace detail

std::vector<int> centroid_fps(const Eigen::MatrixXd& X, int budget) {
    return detail::select_farthest_points(X, budget, detail::SeedRule::Centroid);
}

std::vector<int> medoid_fps(const Eigen::MatrixXd& X, int budget) {
    return detail::select_farthest_points(X, budget, detail::SeedRule::Medoid);
}

}  // namespace glem

// How long do preparation and generation of 1,000,000 synthetic rows take on
// 1,000,000 x 16 Gaussian rows, and how do they compare with a plain
// Gaussian-kernel draw (random row plus normal noise) and with the plain
// brute-force nearest-row scans of the separation step, measured here on
// the same data?
//
// Usage: bench_expand [n_rows] [n_threads]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "glem/expander.hpp"

#include "bench_timing.hpp"

namespace {

using Eigen::Index;
using Eigen::MatrixXd;

constexpr Index kFeatures = 16;

template <class F>
double seconds(F&& work, int repeats = 1) {
    return glem_bench::best_seconds(repeats, work);
}

MatrixXd gaussian_rows(Index n, Index d) {
    std::mt19937_64 engine(7);
    std::normal_distribution<double> normal;
    MatrixXd X(n, d);
    for (Index j = 0; j < d; ++j) {
        for (Index i = 0; i < n; ++i) X(i, j) = normal(engine);
    }
    return X;
}

// Axis-aligned cells of equal probability on the first few coordinates, the
// shape of partitions a regression tree leaves behind: `per_axis` cells on
// each of the listed axes.
Eigen::VectorXi grid_partitions(const MatrixXd& X, const std::vector<int>& per_axis) {
    Eigen::VectorXi ids = Eigen::VectorXi::Zero(X.rows());
    for (std::size_t a = 0; a < per_axis.size(); ++a) {
        const int cells = per_axis[a];
        for (Index i = 0; i < X.rows(); ++i) {
            const double u = 0.5 * (1.0 + std::erf(X(i, static_cast<Index>(a)) / std::sqrt(2.0)));
            const int cell = std::min(cells - 1, static_cast<int>(u * cells));
            ids(i) = ids(i) * cells + cell;
        }
    }
    return ids;
}

Eigen::VectorXi proportional_budgets(const Eigen::VectorXi& ids, Index total) {
    Eigen::VectorXi counts = Eigen::VectorXi::Zero(ids.maxCoeff() + 1);
    for (Index i = 0; i < ids.size(); ++i) ++counts(ids(i));
    Eigen::VectorXi budgets(counts.size());
    Index given = 0;
    for (Index p = 0; p < counts.size(); ++p) {
        budgets(p) = static_cast<int>(total * counts(p) / ids.size());
        given += budgets(p);
    }
    budgets(0) += static_cast<int>(total - given);
    return budgets;
}

// The draw of a Gaussian kernel density sampler: a random real row plus
// normal noise of a fixed bandwidth.
MatrixXd gaussian_kernel_draws(const MatrixXd& X, Index n_rows) {
    std::mt19937_64 engine(11);
    std::normal_distribution<double> normal(0.0, 0.3);
    std::uniform_int_distribution<Index> row(0, X.rows() - 1);
    MatrixXd out(n_rows, X.cols());
    for (Index i = 0; i < n_rows; ++i) {
        const Index base = row(engine);
        for (Index j = 0; j < X.cols(); ++j) out(i, j) = X(base, j) + normal(engine);
    }
    return out;
}

// The separation step as first written: mean nearest-neighbour distance and
// every synthetic row's nearest real row by scanning all rows.
double scan_nearest2(const double* point, const MatrixXd& data, Index exclude) {
    double best = std::numeric_limits<double>::infinity();
    for (Index b = 0; b < data.rows(); ++b) {
        if (b == exclude) continue;
        double distance2 = 0.0;
        for (Index j = 0; j < data.cols(); ++j) {
            const double diff = point[j] - data(b, j);
            distance2 += diff * diff;
        }
        best = std::min(best, distance2);
    }
    return best;
}

double scan_separation_work(const MatrixXd& data, const glem::RowMatrixXd& synthetic) {
    const glem::RowMatrixXd rows = data;
    double checksum = 0.0;
    for (Index a = 0; a < data.rows(); ++a) checksum += std::sqrt(scan_nearest2(rows.row(a).data(), data, a));
    for (Index g = 0; g < synthetic.rows(); ++g) checksum += scan_nearest2(synthetic.row(g).data(), data, -1);
    return checksum;
}

void run(const char* label, const MatrixXd& X, const std::vector<int>& per_axis, int n_threads,
         double kernel_seconds, int repeats) {
    const Eigen::VectorXi ids = grid_partitions(X, per_axis);
    const Index n_partitions = ids.maxCoeff() + 1;
    std::vector<int32_t> columns(kFeatures);
    for (Index j = 0; j < kFeatures; ++j) columns[j] = static_cast<int32_t>(j);
    glem::Expander expander;
    const double prepare_s = seconds([&] {
        expander.prepare(X, ids, columns, {}, glem::GenerationStrategy::Epanechnikov, "auto", n_threads);
    }, repeats);
    const Eigen::VectorXi budgets = proportional_budgets(ids, X.rows());
    MatrixXd synthetic;
    const double generate_s = seconds([&] { synthetic = expander.generate(budgets, 0); }, repeats);
    // The nearest-row work of partition 0 against the plain scans.
    const glem::PartitionKDEParams& rec = expander.params()[0];
    glem::RowMatrixXd draws = synthetic.topRows(budgets(0));
    const double radius = 0.3 * rec.mean_nn_distance;
    const double screened_s = seconds([&] {
        volatile double keep = glem::mean_nearest_neighbor_distance(rec.data);
        (void)keep;
        glem::separate_from_data(draws, rec.data, radius);
    });
    volatile double checksum = 0.0;
    const double scan_s = seconds([&] { checksum = scan_separation_work(rec.data, draws); });
    std::printf("%s: %ld partitions of ~%ld rows, %d threads\n", label, static_cast<long>(n_partitions),
                static_cast<long>(X.rows() / n_partitions), n_threads);
    std::printf("  prepare %.3f s, generate %.3f s (%.2f x the kernel draw), prepare + generate %.3f s\n",
                prepare_s, generate_s, generate_s / kernel_seconds, prepare_s + generate_s);
    std::printf("  nearest rows of partition 0 (%ld rows, %d draws): screened %.4f s, plain scans %.4f s (%.1f x faster)\n",
                static_cast<long>(rec.data.rows()), budgets(0), screened_s, scan_s, scan_s / screened_s);
}

}  // namespace

int main(int argc, char** argv) {
    const Index n_rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int n_threads = argc > 2 ? std::atoi(argv[2]) : 4;
    const MatrixXd X = gaussian_rows(n_rows, kFeatures);
    MatrixXd baseline;
    const double kernel_s = seconds([&] { baseline = gaussian_kernel_draws(X, n_rows); }, 3);
    std::printf("baseline: Gaussian kernel draw of %ld rows x %ld: %.3f s\n", static_cast<long>(n_rows),
                static_cast<long>(kFeatures), kernel_s);
    run("tree-like cells", X, {10, 10, 10}, n_threads, kernel_s, 3);
    run("coarse cells", X, {5, 10}, n_threads, kernel_s, 1);
    return 0;
}

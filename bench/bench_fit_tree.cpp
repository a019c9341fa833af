// How long do binning and the partition tree take on 1,000,000 x 16 rows?
//
// Rows are standard Gaussian, the target is the pairwise target, and the tree
// uses the default configuration (auto-tuned: 1500 partitions, 426 rows per
// leaf at least, depth 10). Timed separately, best of a few runs:
//   Binner::fit, Binner::transform,
//   PartitionTree::build on a fresh tree (computes its edge table), and
//   PartitionTree::build again on the same data (the refit case: the edge
//   table comes from the cache).
// Every figure is also printed as a ratio to the baseline measured in the
// same run: std::sort of a copy of each of the 16 columns on one thread, the
// least any exact-quantile binning of all rows has to match.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include <omp.h>

#include "glem/binner.hpp"
#include "glem/partition_tree.hpp"
#include "glem/targets.hpp"

#include "bench_timing.hpp"

namespace {

constexpr int kRows = 1000000;
constexpr int kFeatures = 16;
constexpr int kRepeats = 3;

using glem_bench::best_seconds;

Eigen::MatrixXd gaussian_rows(int n, int d) {
    std::mt19937_64 rng(2024);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd X(n, d);
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = normal(rng);
    return X;
}

double sort_every_column(const Eigen::MatrixXd& X) {
    double checksum = 0.0;
    std::vector<double> column(static_cast<std::size_t>(X.rows()));
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        std::copy(X.col(j).data(), X.col(j).data() + X.rows(), column.begin());
        std::sort(column.begin(), column.end());
        checksum += column[column.size() / 2];
    }
    return checksum;
}

void report(const char* what, double seconds, double baseline) {
    std::printf("%-36s %8.3f s   %6.2f x sort\n", what, seconds, seconds / baseline);
}

}  // namespace

int main() {
    const Eigen::MatrixXd X = gaussian_rows(kRows, kFeatures);
    const Eigen::VectorXd target = glem::compute_pairwise_target(X);
    std::vector<int32_t> continuous(kFeatures);
    for (int j = 0; j < kFeatures; ++j) continuous[j] = j;
    const glem::GLEMConfig config;

    double checksum = 0.0;
    const double sort_seconds = best_seconds(kRepeats, [&] { checksum += sort_every_column(X); });

    glem::Binner binner;
    const double fit_seconds = best_seconds(kRepeats, [&] { binner.fit(X, config.n_bins); });
    glem::BinnedMatrix codes;
    const double transform_seconds = best_seconds(kRepeats, [&] { codes = binner.transform(X); });

    Eigen::VectorXi ids;
    const double cold_build_seconds = best_seconds(kRepeats, [&] {
        glem::PartitionTree tree;
        ids = tree.build(X, codes, continuous, {}, target, config);
    });
    glem::PartitionTree tree;
    tree.build(X, codes, continuous, {}, target, config);
    const double warm_build_seconds =
        best_seconds(kRepeats, [&] { ids = tree.build(X, codes, continuous, {}, target, config); });

    std::printf("%d x %d standard-normal rows, pairwise target, default configuration, %d threads\n", kRows,
                kFeatures, omp_get_max_threads());
    std::printf("tree: %d leaves, %zu nodes (checksum %.3f)\n\n", tree.n_leaves(), tree.nodes().size(), checksum);
    report("baseline: std::sort of 16 columns", sort_seconds, sort_seconds);
    report("Binner::fit", fit_seconds, sort_seconds);
    report("Binner::transform", transform_seconds, sort_seconds);
    report("PartitionTree::build, fresh tree", cold_build_seconds, sort_seconds);
    report("PartitionTree::build, cached edges", warm_build_seconds, sort_seconds);
    report("fit + transform + fresh build", fit_seconds + transform_seconds + cold_build_seconds, sort_seconds);
    return ids.size() == kRows ? 0 : 1;
}

// How long does glem::reduce take to keep 10% of 1,000,000 x 16 rows?
//
// Rows are standard Gaussian; labels are drawn uniformly, so every partition's
// rows are scattered over the matrix as a tree's leaves are. Two splits: about
// 1,000 partitions (what the tree makes for this shape) and 50 (few, large
// partitions, where farthest-point sampling costs most). Every figure is
// printed as a ratio to baselines measured in the same run:
//   copy    - one copy of the whole matrix, the memory-bandwidth floor of
//             anything that reads every row;
//   plain   - textbook farthest-point sampling on Eigen row expressions over
//             per-partition copies, one thread (only on the 1,000-partition
//             split; on 50 it would take minutes).
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "glem/reduction.hpp"

#include "bench_timing.hpp"

namespace {

constexpr int kRows = 1000000;
constexpr int kFeatures = 16;
constexpr double kKeep = 0.1;

using glem_bench::best_seconds;

std::vector<std::vector<int>> members_of(const Eigen::VectorXi& labels, int n_partitions) {
    std::vector<std::vector<int>> members(n_partitions);
    for (int i = 0; i < labels.size(); ++i) members[labels[i]].push_back(i);
    return members;
}

std::vector<int> plain_fps(const Eigen::MatrixXd& X, int budget) {
    const Eigen::RowVectorXd centroid = X.colwise().mean();
    int seed = 0;
    for (int i = 1; i < X.rows(); ++i)
        if ((X.row(i) - centroid).squaredNorm() < (X.row(seed) - centroid).squaredNorm()) seed = i;
    std::vector<int> chosen = {seed};
    Eigen::VectorXd nearest = (X.rowwise() - X.row(seed)).rowwise().squaredNorm();
    while (static_cast<int>(chosen.size()) < budget) {
        Eigen::Index next;
        nearest.maxCoeff(&next);
        chosen.push_back(static_cast<int>(next));
        nearest = nearest.cwiseMin((X.rowwise() - X.row(next)).rowwise().squaredNorm());
    }
    return chosen;
}

double plain_fps_all(const Eigen::MatrixXd& X, const std::vector<std::vector<int>>& members,
                     const Eigen::VectorXi& budgets) {
    double checksum = 0.0;
    for (std::size_t p = 0; p < members.size(); ++p) {
        Eigen::MatrixXd part(members[p].size(), X.cols());
        for (std::size_t r = 0; r < members[p].size(); ++r) part.row(r) = X.row(members[p][r]);
        checksum += plain_fps(part, budgets[p]).back();
    }
    return checksum;
}

void run_split(const Eigen::MatrixXd& X, int n_partitions, bool with_plain) {
    std::mt19937 engine(n_partitions);
    std::uniform_int_distribution<int> pick(0, n_partitions - 1);
    Eigen::VectorXi labels(kRows);
    for (int i = 0; i < kRows; ++i) labels[i] = pick(engine);
    const int target = static_cast<int>(kRows * kKeep);
    const std::vector<std::vector<int>> members = members_of(labels, n_partitions);

    volatile double sink = 0.0;
    const double copy = best_seconds(3, [&] {
        const Eigen::MatrixXd duplicate = X;
        sink = sink + duplicate(kRows - 1, kFeatures - 1);
    });
    std::printf("\n%d partitions, keep %d rows; copy baseline %.3f s\n", n_partitions, target, copy);

    double plain = 0.0;
    if (with_plain) {
        const Eigen::VectorXi budgets = glem::compute_budgets(labels, target, 1, false, X, true);
        plain = best_seconds(1, [&] { sink = sink + plain_fps_all(X, members, budgets); });
        std::printf("  plain FPS baseline, 1 thread   %7.3f s  (%6.1f x copy)\n", plain, plain / copy);
    }

    const struct {
        const char* name;
        glem::ReductionMethod method;
    } methods[] = {{"centroid_fps", glem::ReductionMethod::CentroidFPS},
                   {"medoid_fps", glem::ReductionMethod::MedoidFPS},
                   {"variance_ordered", glem::ReductionMethod::VarianceOrdered},
                   {"stratified", glem::ReductionMethod::Stratified}};
    for (const auto& m : methods) {
        for (int n_threads : {1, 2}) {
            std::size_t kept = 0;
            const double seconds = best_seconds(n_threads == 2 ? 3 : 1, [&] {
                kept = glem::reduce(X, labels, target, m.method, false, std::nullopt, 42, n_threads).size();
            });
            std::printf("  %-16s %d thread%s %7.3f s  (%6.1f x copy", m.name, n_threads, n_threads == 1 ? " " : "s",
                        seconds, seconds / copy);
            if (with_plain && m.method == glem::ReductionMethod::CentroidFPS)
                std::printf(", plain / this = %.1f", plain / seconds);
            std::printf(")  kept %zu\n", kept);
        }
    }
}

}  // namespace

int main() {
    std::mt19937 engine(1);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd X(kRows, kFeatures);
    for (Eigen::Index j = 0; j < X.cols(); ++j)
        for (Eigen::Index i = 0; i < X.rows(); ++i) X(i, j) = normal(engine);
    std::printf("glem::reduce on %d x %d Gaussian rows, keeping %.0f%%\n", kRows, kFeatures, kKeep * 100);
    run_split(X, 1000, true);
    run_split(X, 50, false);
    return 0;
}

// Pieces shared by the selectors and the reduction driver; not part of the
// public interface.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <numeric>
#include <vector>

#include "glem/thread_pool.hpp"

namespace glem {
namespace detail {

// The selectors read a partition's rows in place inside the driver's packed
// copy, a block with a column stride; a Ref binds to it, and to a whole
// MatrixXd, without copying.
using MatrixView = Eigen::Ref<const Eigen::MatrixXd>;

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

// Copies the named rows of X, in the order named, into a dense matrix.
inline Eigen::MatrixXd gather_rows(const MatrixView& X, const std::vector<int>& rows) {
    const Eigen::Index n = static_cast<Eigen::Index>(rows.size());
    Eigen::MatrixXd out(n, X.cols());
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const double* from = X.col(j).data();
        double* to = out.col(j).data();
        for (Eigen::Index r = 0; r < n; ++r) to[r] = from[rows[r]];
    }
    return out;
}

enum class SeedRule { Centroid, Medoid };

// The selectors behind centroid_fps / medoid_fps and variance_ordered.
std::vector<int> select_farthest_points(const MatrixView& X, int budget, SeedRule rule);
// Farthest-point sampling over all rows of X, seeded by `rule` in each
// partition (rows starts[p] .. starts[p + 1] - 1; empty ones have no seed):
// the seeds, in partition order, then each row farthest from every pick so
// far, `budget` rows in all (the seeds alone when they are as many; every row,
// ascending, when the budget covers them).
std::vector<int> select_farthest_points_across(const MatrixView& X, const std::vector<Eigen::Index>& starts,
                                               int budget, SeedRule rule, int n_threads);
std::vector<int> select_by_neighbour_variance(const MatrixView& X, int budget, int k_neighbors);

// Rows a selector picked and, when it says, how many rows each stands for
// (empty otherwise).
struct PickedRows {
    std::vector<int> rows;
    std::vector<double> weights;
};

// The groups' rows and weights one after another.
PickedRows joined(const std::vector<PickedRows>& groups);

// Kernel herding's picks among the rows of X, each weighted by the rows it
// stands for: the weights of a block's picks add up to the block's rows.
PickedRows select_by_kernel_herding(const MatrixView& X, int budget, double weight_gamma);

// The gamma of the kernel exp(-gamma |x - y|^2) herding's weights are fitted
// in: 1 / (2 sigma^2), sigma the median distance between evenly spread rows
// of the whole table. Quality is judged at that scale, wider than a block's
// own, at which the weights settle how the picks share out each block.
double weighting_gamma(const MatrixView& X);

// Rows of X herded together (ascending), how many of them to pick, over
// how many of them, spread evenly, the kernel means are taken, and how many
// rows the picks stand for (these and those of neighbouring blocks too small
// for a pick).
struct HerdingBlock {
    std::vector<int> rows;
    int budget;
    Eigen::Index mean_rows;
    Eigen::Index represented;
};

// The rows herding reads, in single precision and one after another: it
// reads whole rows of scattered row numbers, and a row of 16 features is then
// one cache line, where a column-major matrix costs a line per feature.
using HerdingPoints = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
HerdingPoints herding_points(const MatrixView& X);

// A block's rows one column after another, for vectorised passes.
using ColumnMajorXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;

// out[i] = |a_i - a_row|^2 for every row i of A.
void squared_distances(const ColumnMajorXf& A, Eigen::Index row, float* out);

// Blocks of neighbouring rows of X, each with picks in proportion to its
// rows, `budget` in all (every row when the budget covers them): the
// independent jobs of kernel herding; the split runs on n_threads.
std::vector<HerdingBlock> plan_herding_blocks(const HerdingPoints& X, int budget, int n_threads);

// The rows of X that kernel herding picks in each block, in pick order,
// with weights fitted to the block's kernel mean at weight_gamma (adding up
// to the block's rows, each at least 1); the blocks are herded on n_threads.
std::vector<PickedRows> herd_blocks(const HerdingPoints& X, const std::vector<HerdingBlock>& blocks,
                                    double weight_gamma, int n_threads);

// The kernel mean of a whole table at the table's scale gamma, through a
// sketch of random Fourier features, for what blocks herded apart cannot
// see: each follows its own rows, and their small misses add up over the
// table.
class TableSketch {
public:
    // X is read, not copied: it must outlive the sketch.
    TableSketch(const HerdingPoints& X, double gamma, int n_threads);

    // Moves each pick its block's herding did not lock (locked[b][slot]) to
    // one of the rows nearest it in its block wherever that brings the
    // picks' kernel mean closer to the table's. Picks keep their slots.
    // settled(b) is called on the calling thread, in block order, once block
    // b's picks move no more.
    void swap_picks(const std::vector<HerdingBlock>& blocks, std::vector<PickedRows>& picks,
                    const std::vector<std::vector<char>>& locked, const std::function<void(int)>& settled) const;

    // Weights fitted block by block follow each block, not the table: they
    // move from equal weights (with the same total) only as far as brings
    // the picks' weighted kernel mean nearest the table's.
    void blend_weights(std::vector<PickedRows>& picks) const;

private:
    // The sum of the sketch over `rows`, each times its weight when given.
    Eigen::VectorXd weighted_sum(const std::vector<int>& rows, const std::vector<double>* weights) const;

    const HerdingPoints& X_;
    int n_threads_;
    // (columns x frequencies): the angles of rows are one matrix product.
    Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> turns_;
    Eigen::VectorXd table_mean_;
};

// The sketch's cosine and sine features of `count` angles (in turns; a
// multiple of 8) into cosines[] and sines[]: by the baseline loop, or with
// `wide` eight at a time where the processor has AVX2 (the baseline's bits
// either way, so the sketch's moves never depend on the processor).
void sketch_angle_features(const float* angles, int count, float* cosines, float* sines, bool wide);

// The gamma of the Gaussian kernel exp(-gamma |x - y|^2) that herding uses
// on X.
double kernel_herding_gamma(const MatrixView& X);

// Passes of single-row swaps that improve herding's greedy picks; a pass
// without a swap ends them.
constexpr int kHerdingSwapPasses = 4;

// In a table herded whole, coverage swaps start only where the row herding
// covers worst is farther from its picks than this times the squared
// distance evenly spread rows leave (about 5% in distance): each swap costs
// discrepancy, and a small excess is within what random rows vary by.
constexpr float kHerdingCoverageSlack = 1.1f;

// Of `budget` picks in all, this many go outright to the rows evenly spread
// rows leave farthest: one in five hundred, at most four. Each such row
// moves the subset's kernel mean by about 1 / budget, while herding's own
// error shrinks faster than that as the budget grows, so only a few.
inline int herding_forced_rows(int budget) { return budget / 500 < 4 ? budget / 500 : 4; }

// At most this many of a block's `budget` picks are given to the rows its
// herded picks cover worst: one in twenty, at least one.
inline int herding_coverage_swaps(int budget) { return budget / 20 > 1 ? budget / 20 : 1; }

// Plain greedy herding over all rows of X with exact kernel means, then the
// passes of improving swaps, then the swaps that reach the rows covered
// worst, then (for a budget below half the rows) improving swaps again at
// half the gamma (the table's scale), in double precision: the yardstick for the
// blocked single-precision selector, which must agree with it on a matrix
// small enough to be one block with exact kernel means and a budget too
// small to pick any row outright.
std::vector<int> kernel_herding_reference(const Eigen::MatrixXd& X, int budget, double gamma);

// Stratified selection needs only the row count, so the driver skips the copy.
std::vector<int> stratified_sample(Eigen::Index n, int budget, uint64_t seed);

// The calling thread's pool for the driver, rebuilt when the requested size
// changes.
ThreadPool& reduction_pool(int n_threads);

// Waits for every job, then rethrows the failure of the lowest partition, so
// no job outlives the data it reads.
void wait_in_order(std::vector<std::future<void>>& futures);

// Runs job(0) .. job(n_jobs - 1), on the calling thread or in the pool; every
// job has finished when this returns, and the failure of the lowest job is
// rethrown. Never called from inside a job of the pool.
template <typename Job>
void run_jobs(int n_jobs, const Job& job, int n_threads) {
    if (n_threads <= 1) {
        for (int j = 0; j < n_jobs; ++j) job(j);
        return;
    }
    ThreadPool& pool = reduction_pool(n_threads);
    std::vector<std::future<void>> futures;
    futures.reserve(static_cast<std::size_t>(n_jobs));
    try {
        for (int j = 0; j < n_jobs; ++j) futures.push_back(pool.submit(job, j));
    } catch (...) {
        // Jobs already queued still read the caller's data.
        for (std::future<void>& future : futures) future.wait();
        throw;
    }
    wait_in_order(futures);
}

}  // namespace detail
}  // namespace glem

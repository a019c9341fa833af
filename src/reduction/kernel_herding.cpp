#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "glem/reduction.hpp"
#include "reduction_internal.hpp"

namespace glem {
namespace {

using detail::MatrixView;

// Herding costs a kernel evaluation per row for every pick, so a large
// partition is herded in blocks of neighbouring rows of at most this many,
// each with picks in proportion to its rows. Blocks stay large because
// herding needs many picks in one place to reach the tails.
constexpr Eigen::Index kMaxBlockRows = 4096;
// A row's kernel mean is taken over at most this many rows of its block,
// spread evenly through it.
constexpr Eigen::Index kMeanRows = 256;
// The bandwidth comes from the median distance among at most this many rows.
constexpr Eigen::Index kBandwidthRows = 128;
// Rows per slice of the kernel-mean product, so the slice of kernel values
// stays in cache.
constexpr Eigen::Index kMeanSliceRows = 512;

using MatrixXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
using ArrayXf = Eigen::Array<float, Eigen::Dynamic, 1>;

// 1 / sigma^2 for the Gaussian kernel exp(-|x - y|^2 / (2 sigma^2)) with
// sigma the median distance between rows over the square root of 2: the
// partition's own scale, a little sharpened, since herding a partition's few
// picks with a kernel as wide as the partition would gather them at its
// centre. Falls back to the mean squared distance when most pairs coincide,
// and to 1 when all do.
double median_heuristic_gamma(const MatrixView& X) {
    const Eigen::Index n = X.rows();
    const Eigen::Index m = std::min(n, kBandwidthRows);
    Eigen::MatrixXd sample(m, X.cols());
    for (Eigen::Index r = 0; r < m; ++r) sample.row(r) = X.row(r * n / m);
    std::vector<double> pairs;
    pairs.reserve(static_cast<std::size_t>(m * (m - 1) / 2));
    for (Eigen::Index a = 0; a < m; ++a)
        for (Eigen::Index b = a + 1; b < m; ++b) pairs.push_back((sample.row(a) - sample.row(b)).squaredNorm());
    if (pairs.empty()) return 1.0;
    const auto middle = pairs.begin() + static_cast<std::ptrdiff_t>(pairs.size() / 2);
    std::nth_element(pairs.begin(), middle, pairs.end());
    double squared = *middle;
    if (!(squared > 0.0)) {
        double total = 0.0;
        for (double value : pairs) total += value;
        squared = total / static_cast<double>(pairs.size());
    }
    return squared > 0.0 ? 1.0 / squared : 1.0;
}

// A block: rows begin .. end - 1 of the partition's row order.
struct Block {
    Eigen::Index begin;
    Eigen::Index end;
};

// Splits rows order[begin .. end) in halves at the median of the feature
// with the widest range, recursively, until every block holds at most
// kMaxBlockRows; blocks come out in order. Only `order` is permuted.
void split_blocks(const MatrixView& X, std::vector<int>& order, Eigen::Index begin, Eigen::Index end,
                  std::vector<Block>& blocks) {
    if (end - begin <= kMaxBlockRows) {
        blocks.push_back({begin, end});
        return;
    }
    Eigen::Index widest = 0;
    double widest_range = -1.0;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        double low = std::numeric_limits<double>::infinity(), high = -low;
        for (Eigen::Index r = begin; r < end; ++r) {
            const double value = X(order[r], j);
            low = std::min(low, value);
            high = std::max(high, value);
        }
        if (high - low > widest_range) {
            widest_range = high - low;
            widest = j;
        }
    }
    const Eigen::Index middle = begin + (end - begin) / 2;
    std::nth_element(order.begin() + begin, order.begin() + middle, order.begin() + end, [&](int a, int b) {
        const double va = X(a, widest), vb = X(b, widest);
        return va != vb ? va < vb : a < b;
    });
    split_blocks(X, order, begin, middle, blocks);
    split_blocks(X, order, middle, end, blocks);
}

// Picks per block in proportion to its rows, by rounding the running total,
// so they add up to `budget` exactly.
std::vector<int> block_budgets(const std::vector<Block>& blocks, Eigen::Index n, int budget) {
    std::vector<int> budgets;
    budgets.reserve(blocks.size());
    const auto running = [&](Eigen::Index rows) {
        return static_cast<int>(
            std::floor(static_cast<double>(budget) * static_cast<double>(rows) / static_cast<double>(n) + 0.5));
    };
    for (const Block& block : blocks) budgets.push_back(running(block.end) - running(block.begin));
    return budgets;
}

// Herding runs in single precision: a kernel value needs no more, and twice
// the values fit in a vector register.
class BlockHerder {
public:
    BlockHerder(const MatrixView& X, const std::vector<int>& rows, double gamma)
        : A_(static_cast<Eigen::Index>(rows.size()), X.cols()), gamma_(static_cast<float>(gamma)) {
        for (Eigen::Index j = 0; j < X.cols(); ++j)
            for (Eigen::Index r = 0; r < A_.rows(); ++r) A_(r, j) = static_cast<float>(X(rows[r], j));
        norms_ = A_.rowwise().squaredNorm().array();
    }

    // Greedy herding: each step takes the row, not yet taken, whose kernel
    // mean over the block most exceeds its kernel mean over the rows taken
    // so far. Local row numbers in pick order.
    std::vector<int> herd(int budget) {
        const Eigen::Index n = A_.rows();
        ArrayXf mean = kernel_means();
        ArrayXf taken_sum = ArrayXf::Zero(n);
        ArrayXf scratch(n);
        std::vector<int> picks;
        picks.reserve(static_cast<std::size_t>(budget));
        for (int t = 0; t < budget; ++t) {
            const float scale = static_cast<float>(t + 1);
            Eigen::Index best = 0;
            float best_score = -std::numeric_limits<float>::infinity();
            for (Eigen::Index i = 0; i < n; ++i) {
                const float score = scale * mean[i] - taken_sum[i];
                if (score > best_score) {
                    best = i;
                    best_score = score;
                }
            }
            picks.push_back(static_cast<int>(best));
            add_kernel_column(best, scratch, taken_sum);
            // A taken row never scores again.
            mean[best] = -std::numeric_limits<float>::infinity();
        }
        return picks;
    }

private:
    // Kernel mean of every row over evenly spread rows of the block: a
    // matrix product gives the cross terms of the squared distances, slice
    // by slice of rows so the slice's kernel values stay in cache.
    ArrayXf kernel_means() const {
        const Eigen::Index n = A_.rows();
        const Eigen::Index m = std::min(n, kMeanRows);
        MatrixXf reference(m, A_.cols());
        ArrayXf reference_norms(m);
        for (Eigen::Index r = 0; r < m; ++r) {
            reference.row(r) = A_.row(r * n / m);
            reference_norms[r] = norms_[r * n / m];
        }
        ArrayXf sums = ArrayXf::Zero(n);
        MatrixXf kernel;
        for (Eigen::Index begin = 0; begin < n; begin += kMeanSliceRows) {
            const Eigen::Index rows = std::min(kMeanSliceRows, n - begin);
            kernel.noalias() = A_.middleRows(begin, rows) * reference.transpose();
            const float* row_norms = norms_.data() + begin;
            for (Eigen::Index c = 0; c < m; ++c) {
                float* column = kernel.col(c).data();
                const float reference_norm = reference_norms[c];
#pragma omp simd
                for (Eigen::Index i = 0; i < rows; ++i) {
                    // Rounding can take a tiny squared distance below 0.
                    const float squared = row_norms[i] + reference_norm - 2.0f * column[i];
                    column[i] = (squared > 0.0f ? squared : 0.0f) * -gamma_;
                }
            }
            kernel.array() = kernel.array().exp();
            float* out = sums.data() + begin;
            for (Eigen::Index c = 0; c < m; ++c) {
                const float* column = kernel.col(c).data();
#pragma omp simd
                for (Eigen::Index i = 0; i < rows; ++i) out[i] += column[i];
            }
        }
        return sums / static_cast<float>(m);
    }

    // sums[i] += exp(-gamma |a_i - a_row|^2) for every row i. Distances are
    // accumulated feature by feature down the columns, so the inner loop runs
    // over contiguous rows and vectorises.
    void add_kernel_column(Eigen::Index row, ArrayXf& scratch, ArrayXf& sums) const {
        const Eigen::Index n = A_.rows();
        float* out = scratch.data();
        std::fill(out, out + n, 0.0f);
        for (Eigen::Index j = 0; j < A_.cols(); ++j) {
            const float* column = A_.col(j).data();
            const float coordinate = column[row];
#pragma omp simd
            for (Eigen::Index i = 0; i < n; ++i) {
                const float diff = column[i] - coordinate;
                out[i] += diff * diff;
            }
        }
        scratch *= -gamma_;
        sums += scratch.exp();
    }

    MatrixXf A_;
    ArrayXf norms_;
    float gamma_;
};

}  // namespace

namespace detail {

std::vector<int> select_by_kernel_herding(const MatrixView& X, int budget) {
    const Eigen::Index n = X.rows();
    if (budget >= n) return ascending_rows(n);
    // Reachable only with a negative budget: there is no row to pick.
    if (n == 0) return {};
    budget = std::max(budget, 1);
    const double gamma = median_heuristic_gamma(X);

    std::vector<int> order = ascending_rows(n);
    std::vector<Block> blocks;
    split_blocks(X, order, 0, n, blocks);
    const std::vector<int> budgets = block_budgets(blocks, n, budget);

    std::vector<int> picks;
    picks.reserve(static_cast<std::size_t>(budget));
    std::vector<int> members;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (budgets[b] <= 0) continue;
        members.assign(order.begin() + blocks[b].begin, order.begin() + blocks[b].end);
        std::sort(members.begin(), members.end());
        for (int local : BlockHerder(X, members, gamma).herd(budgets[b])) picks.push_back(members[local]);
    }
    return picks;
}

std::vector<int> kernel_herding_reference(const Eigen::MatrixXd& X, int budget, double gamma) {
    const Eigen::Index n = X.rows();
    const auto kernel = [&](Eigen::Index a, Eigen::Index b) {
        return std::exp(-gamma * (X.row(a) - X.row(b)).squaredNorm());
    };
    std::vector<double> mean(static_cast<std::size_t>(n), 0.0);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < n; ++j) mean[i] += kernel(i, j);
        mean[i] /= static_cast<double>(n);
    }
    std::vector<int> picks;
    std::vector<char> taken(static_cast<std::size_t>(n), 0);
    for (int t = 0; t < budget && t < n; ++t) {
        Eigen::Index best = -1;
        double best_score = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (taken[i]) continue;
            double score = static_cast<double>(t + 1) * mean[i];
            for (int s : picks) score -= kernel(i, s);
            if (best < 0 || score > best_score) {
                best = i;
                best_score = score;
            }
        }
        taken[best] = 1;
        picks.push_back(static_cast<int>(best));
    }
    return picks;
}

double kernel_herding_gamma(const MatrixView& X) { return median_heuristic_gamma(X); }

}  // namespace detail

std::vector<int> kernel_herding(const Eigen::MatrixXd& X, int budget) {
    return detail::select_by_kernel_herding(X, budget);
}

}  // namespace glem

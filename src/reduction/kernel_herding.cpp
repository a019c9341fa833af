#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "glem/reduction.hpp"
#include "reduction_internal.hpp"

namespace glem {
namespace {

using detail::MatrixView;

// Herding needs many picks in one place to follow a distribution into its
// tails, and its kernel means need many rows of their own, so the data are
// herded in blocks of neighbouring rows with about this many picks each...
constexpr double kPicksPerBlock = 64.0;
// ... up to this many rows, which bounds a block's kernel means and memory.
constexpr Eigen::Index kMaxBlockRows = 8192;
// A table of at most this many rows is herded whole, with exact kernel
// means: at most 10^8 kernel values, and its picks need no strata.
constexpr Eigen::Index kWholeTableRows = 10000;
// A block's kernel means are taken over this many of its rows per pick, at
// least kMinMeanRows and at most all of them, spread evenly through it: a
// subset can follow the rows it is herded towards no closer than those rows
// follow the block.
constexpr Eigen::Index kMeanRowsPerPick = 8;
constexpr Eigen::Index kMinMeanRows = 512;
// A block's widest feature is judged on at most this many of its rows.
constexpr Eigen::Index kRangeRows = 1024;
// The bandwidth comes from the median distance among at most this many rows.
constexpr Eigen::Index kBandwidthRows = 64;
// Rows per slice of the kernel-mean product, so the slice of kernel values
// stays in cache.
constexpr Eigen::Index kMeanSliceRows = 128;
using MatrixXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;

// exp(x) for x <= 0 in single precision, written so that a loop over it
// vectorises (the library's exp would be a call per value): e^x is
// 2^whole * e^y with whole = x log2(e) rounded toward 0, set directly in the
// exponent bits, and y in (-ln 2, 0] from its Taylor series to degree 7
// (relative error about 1e-6, below what herding can tell apart). x must
// lie in [-87, 0]; callers clamp the squared distance, since a clamp here
// keeps the loop from vectorising.
inline float exp_nonpositive(float x) {
    const float t = x * 1.44269504f;
    const int whole = static_cast<int>(t);
    const float y = (t - static_cast<float>(whole)) * 0.693147181f;
    float p = 1.0f / 5040.0f;
    p = p * y + 1.0f / 720.0f;
    p = p * y + 1.0f / 120.0f;
    p = p * y + 1.0f / 24.0f;
    p = p * y + 1.0f / 6.0f;
    p = p * y + 0.5f;
    p = p * y + 1.0f;
    p = p * y + 1.0f;
    const std::int32_t bits = (whole + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}
using ArrayXf = Eigen::Array<float, Eigen::Dynamic, 1>;

// 1 / sigma^2 for the Gaussian kernel exp(-|x - y|^2 / (2 sigma^2)) with
// sigma the median distance between the rows over the square root of 2: the
// block's own scale, a little sharpened, since herding with a kernel as wide
// as the block would gather the picks at its centre. Falls back to the mean
// squared distance when most pairs coincide, and to 1 when all do.
double median_heuristic_gamma(const MatrixView& X, const std::vector<int>& rows) {
    const Eigen::Index n = static_cast<Eigen::Index>(rows.size());
    const Eigen::Index m = std::min(n, kBandwidthRows);
    Eigen::MatrixXd sample(m, X.cols());
    for (Eigen::Index r = 0; r < m; ++r) sample.row(r) = X.row(rows[r * n / m]);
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

// Rows of A per tile of the kernel sums: the tile's squared distances to one
// reference row stay in registers or the first-level cache.
constexpr Eigen::Index kTileRows = 64;

// sums[i] += exp(-gamma |a_i - r_c|^2) over the m reference rows r_c, for
// every row a_i of A (n x d, column-major); coordinate j of r_c is
// R[j * r_stride + c]. Squared distances are clamped at `farthest`, beyond
// which the kernel value is negligible. This is the whole cost of herding,
// so it is blocked and branch-free.
__attribute__((always_inline)) inline void add_kernel_sums_body(const float* A, Eigen::Index n, Eigen::Index d,
                                                                const float* R, Eigen::Index r_stride,
                                                                Eigen::Index m, float gamma, float farthest,
                                                                float* sums) {
    float squared[kTileRows];
    for (Eigen::Index first = 0; first < n; first += kTileRows) {
        const Eigen::Index count = std::min(kTileRows, n - first);
        float* out = sums + first;
        for (Eigen::Index c = 0; c < m; ++c) {
            std::fill(squared, squared + count, 0.0f);
            for (Eigen::Index j = 0; j < d; ++j) {
                const float* column = A + j * n + first;
                const float coordinate = R[j * r_stride + c];
#pragma omp simd
                for (Eigen::Index i = 0; i < count; ++i) {
                    const float diff = column[i] - coordinate;
                    squared[i] += diff * diff;
                }
            }
#pragma omp simd
            for (Eigen::Index i = 0; i < count; ++i) {
                const float clamped = squared[i] < farthest ? squared[i] : farthest;
                out[i] += exp_nonpositive(clamped * -gamma);
            }
        }
    }
}

using KernelSumsFunction = void (*)(const float*, Eigen::Index, Eigen::Index, const float*, Eigen::Index,
                                    Eigen::Index, float, float, float*);

void add_kernel_sums_baseline(const float* A, Eigen::Index n, Eigen::Index d, const float* R, Eigen::Index r_stride,
                              Eigen::Index m, float gamma, float farthest, float* sums) {
    add_kernel_sums_body(A, n, d, R, r_stride, m, gamma, farthest, sums);
}

#if defined(__x86_64__) || defined(__i386__)
// The same sums eight floats wide. Without fused multiply-adds every value is
// rounded exactly as on the baseline build, so the choice never changes a
// pick.
__attribute__((target("avx2"))) void add_kernel_sums_avx2(const float* A, Eigen::Index n, Eigen::Index d,
                                                          const float* R, Eigen::Index r_stride, Eigen::Index m,
                                                          float gamma, float farthest, float* sums) {
    add_kernel_sums_body(A, n, d, R, r_stride, m, gamma, farthest, sums);
}

KernelSumsFunction fastest_kernel_sums() {
    static const KernelSumsFunction fastest = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? add_kernel_sums_avx2 : add_kernel_sums_baseline;
    }();
    return fastest;
}
#else
KernelSumsFunction fastest_kernel_sums() { return add_kernel_sums_baseline; }
#endif

// The first position of the largest of values[0 .. n), in two vectorised
// passes: the largest value, then where it first occurs.
Eigen::Index first_maximum(const float* values, Eigen::Index n) {
    float largest = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : largest)
    for (Eigen::Index i = 0; i < n; ++i) largest = values[i] > largest ? values[i] : largest;
    const float* found = std::find(values, values + n, largest);
    return found == values + n ? 0 : found - values;
}

// Rows order[begin .. end) of a block in the making.
struct Span {
    Eigen::Index begin;
    Eigen::Index end;
};

// Splits rows order[begin .. end) in halves at the median of the feature
// with the widest range (among spread rows), recursively, until every span
// holds at most `max_rows`; spans come out in order. Only `order` is
// permuted; `keyed` is scratch.
void split_spans(const MatrixView& X, std::vector<int>& order, Eigen::Index begin, Eigen::Index end,
                 Eigen::Index max_rows, std::vector<std::pair<double, int>>& keyed, std::vector<Span>& spans) {
    const Eigen::Index n = end - begin;
    if (n <= max_rows) {
        spans.push_back({begin, end});
        return;
    }
    const Eigen::Index sampled = std::min(n, kRangeRows);
    Eigen::Index widest = 0;
    double widest_range = -1.0;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        double low = std::numeric_limits<double>::infinity(), high = -low;
        for (Eigen::Index r = 0; r < sampled; ++r) {
            const double value = X(order[begin + r * n / sampled], j);
            low = std::min(low, value);
            high = std::max(high, value);
        }
        if (high - low > widest_range) {
            widest_range = high - low;
            widest = j;
        }
    }
    // Values next to their rows, so the selection reads memory in order.
    keyed.resize(static_cast<std::size_t>(n));
    for (Eigen::Index r = 0; r < n; ++r) keyed[r] = {X(order[begin + r], widest), order[begin + r]};
    const Eigen::Index half = n / 2;
    std::nth_element(keyed.begin(), keyed.begin() + half, keyed.end());
    for (Eigen::Index r = 0; r < n; ++r) order[begin + r] = keyed[r].second;
    split_spans(X, order, begin, begin + half, max_rows, keyed, spans);
    split_spans(X, order, begin + half, end, max_rows, keyed, spans);
}

// Rows per block for `budget` picks among n rows: about kPicksPerBlock picks
// each, within kMaxBlockRows; a small table is one block.
Eigen::Index block_rows(Eigen::Index n, int budget) {
    if (n <= kWholeTableRows) return n;
    const double rows = std::ceil(kPicksPerBlock * static_cast<double>(n) / static_cast<double>(budget));
    return static_cast<Eigen::Index>(std::clamp(rows, 1.0, static_cast<double>(kMaxBlockRows)));
}

// Herding runs in single precision: a kernel value needs no more, and twice
// the values fit in a vector register.
class BlockHerder {
public:
    BlockHerder(const MatrixView& X, const std::vector<int>& rows, double gamma)
        : A_(static_cast<Eigen::Index>(rows.size()), X.cols()), gamma_(static_cast<float>(gamma)) {
        for (Eigen::Index j = 0; j < X.cols(); ++j)
            for (Eigen::Index r = 0; r < A_.rows(); ++r) A_(r, j) = static_cast<float>(X(rows[r], j));
    }

    // Local row numbers of `budget` distinct rows, greedy picks improved by
    // swaps, with kernel means over `mean_rows` rows.
    std::vector<int> select(int budget, Eigen::Index mean_rows) {
        const Eigen::Index n = A_.rows();
        mean_ = kernel_means(mean_rows);
        blocked_ = ArrayXf::Zero(n);
        score_.resize(n);
        taken_sum_ = ArrayXf::Zero(n);
        columns_.resize(n, budget);
        herd(budget);
        refine();
        return picks_;
    }

private:
    // Greedy herding: each step takes the row, not yet taken, whose kernel
    // mean over the block most exceeds its kernel mean over the rows taken
    // so far (lowest row on ties).
    void herd(int budget) {
        const Eigen::Index n = A_.rows();
        picks_.clear();
        picks_.reserve(static_cast<std::size_t>(budget));
        for (int t = 0; t < budget; ++t) {
            score_ = static_cast<float>(t + 1) * mean_ - taken_sum_ - blocked_;
            take(first_maximum(score_.data(), n), t);
        }
    }

    // Swaps a pick for an untaken row wherever that lowers the squared
    // discrepancy between the picks and the block,
    //   sum_{a,b in S} k(a, b) / b^2 - 2 sum_{a in S} mean(a) / b,
    // the greedy steps having fixed each pick without seeing the later ones.
    // Swapping s for c changes it by 2 / b^2 times
    //   (T(c) - b mean(c)) - k(c, s) - (T(s) - 1 - b mean(s)),
    // with T the kernel sum over the picks.
    void refine() {
        const Eigen::Index n = A_.rows();
        const int budget = static_cast<int>(picks_.size());
        const float b = static_cast<float>(budget);
        // Below this a gain is rounding noise of the float sums.
        const float threshold = 1e-5f * b;
        for (int pass = 0; pass < detail::kHerdingSwapPasses; ++pass) {
            bool swapped = false;
            for (int slot = 0; slot < budget; ++slot) {
                const Eigen::Index s = picks_[slot];
                const float stay = taken_sum_[s] - 1.0f - b * mean_[s];
                // Minus the change of a swap with each row, but for `stay`.
                score_ = columns_.col(slot).array() - (taken_sum_ - b * mean_ + blocked_);
                const Eigen::Index best = first_maximum(score_.data(), n);
                if (!(score_[best] + stay > threshold)) continue;
                taken_sum_ -= columns_.col(slot).array();
                blocked_[s] = 0.0f;
                take(best, slot);
                swapped = true;
            }
            if (!swapped) break;
        }
    }

    // Makes `row` pick number `slot`: its kernel column is stored and added
    // to the kernel sums, and it scores no more.
    void take(Eigen::Index row, int slot) {
        float* column = columns_.col(slot).data();
        kernel_column(row, column);
        taken_sum_ += columns_.col(slot).array();
        blocked_[row] = std::numeric_limits<float>::infinity();
        if (slot < static_cast<int>(picks_.size())) {
            picks_[slot] = static_cast<int>(row);
        } else {
            picks_.push_back(static_cast<int>(row));
        }
    }

    // Kernel mean of every row over `m` evenly spread rows of the block.
    ArrayXf kernel_means(Eigen::Index m) const {
        const Eigen::Index n = A_.rows();
        MatrixXf reference(m, A_.cols());
        for (Eigen::Index r = 0; r < m; ++r) reference.row(r) = A_.row(r * n / m);
        ArrayXf sums = ArrayXf::Zero(n);
        fastest_kernel_sums()(A_.data(), n, A_.cols(), reference.data(), m, m, gamma_, farthest_squared(),
                              sums.data());
        return sums / static_cast<float>(m);
    }

    // out[i] = exp(-gamma |a_i - a_row|^2) for every row i.
    void kernel_column(Eigen::Index row, float* out) const {
        const Eigen::Index n = A_.rows();
        std::fill(out, out + n, 0.0f);
        fastest_kernel_sums()(A_.data(), n, A_.cols(), A_.data() + row, n, 1, gamma_, farthest_squared(), out);
    }

    // Squared distances beyond this have kernel values below 1e-38 and are
    // taken as this.
    float farthest_squared() const { return 87.0f / gamma_; }

    MatrixXf A_;
    float gamma_;
    ArrayXf mean_;
    // 0 for a row that may be picked, +infinity for one already taken.
    ArrayXf blocked_;
    ArrayXf taken_sum_;
    // Scratch for the scores of one step.
    ArrayXf score_;
    // Kernel column of every pick, by slot.
    MatrixXf columns_;
    std::vector<int> picks_;
};

}  // namespace

namespace detail {

std::vector<HerdingBlock> plan_herding_blocks(const MatrixView& X, int budget) {
    const Eigen::Index n = X.rows();
    if (n == 0 || budget <= 0) return {};
    if (budget >= n) return {{ascending_rows(n), static_cast<int>(n), n}};
    std::vector<int> order = ascending_rows(n);
    std::vector<Span> spans;
    std::vector<std::pair<double, int>> keyed;
    split_spans(X, order, 0, n, block_rows(n, budget), keyed, spans);
    // Picks in proportion to rows, by rounding the running total, so they
    // add up to `budget` exactly.
    const auto running = [&](Eigen::Index rows) {
        return static_cast<int>(
            std::floor(static_cast<double>(budget) * static_cast<double>(rows) / static_cast<double>(n) + 0.5));
    };
    std::vector<HerdingBlock> blocks;
    blocks.reserve(spans.size());
    for (const Span& span : spans) {
        const int picks = running(span.end) - running(span.begin);
        if (picks <= 0) continue;
        std::vector<int> rows(order.begin() + span.begin, order.begin() + span.end);
        std::sort(rows.begin(), rows.end());
        const Eigen::Index size = span.end - span.begin;
        const Eigen::Index mean_rows =
            n <= kWholeTableRows ? n
                                 : std::min(size, std::max(kMinMeanRows, kMeanRowsPerPick * static_cast<Eigen::Index>(picks)));
        blocks.push_back({std::move(rows), picks, mean_rows});
    }
    return blocks;
}

std::vector<int> herd_block(const MatrixView& X, const HerdingBlock& block) {
    const Eigen::Index n = static_cast<Eigen::Index>(block.rows.size());
    if (block.budget >= n) return block.rows;
    std::vector<int> picks =
        BlockHerder(X, block.rows, median_heuristic_gamma(X, block.rows)).select(block.budget, block.mean_rows);
    for (int& pick : picks) pick = block.rows[pick];
    return picks;
}

std::vector<int> select_by_kernel_herding(const MatrixView& X, int budget) {
    // A budget below 1 still names one row, when there is one.
    std::vector<int> picks;
    for (const HerdingBlock& block : plan_herding_blocks(X, std::max(budget, 1))) {
        const std::vector<int> rows = herd_block(X, block);
        picks.insert(picks.end(), rows.begin(), rows.end());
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
    const auto kernel_sum = [&](Eigen::Index i) {
        double sum = 0.0;
        for (int s : picks) sum += kernel(i, s);
        return sum;
    };
    for (int t = 0; t < budget && t < n; ++t) {
        Eigen::Index best = -1;
        double best_score = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (taken[i]) continue;
            const double score = static_cast<double>(t + 1) * mean[i] - kernel_sum(i);
            if (best < 0 || score > best_score) {
                best = i;
                best_score = score;
            }
        }
        taken[best] = 1;
        picks.push_back(static_cast<int>(best));
    }
    const double b = static_cast<double>(picks.size());
    for (int pass = 0; pass < kHerdingSwapPasses; ++pass) {
        bool swapped = false;
        for (int& s : picks) {
            const double stay = kernel_sum(s) - 1.0 - b * mean[s];
            Eigen::Index best = -1;
            double best_change = -1e-5 * b;
            for (Eigen::Index c = 0; c < n; ++c) {
                if (taken[c]) continue;
                const double change = kernel_sum(c) - b * mean[c] - kernel(c, s) - stay;
                if (change < best_change) {
                    best = c;
                    best_change = change;
                }
            }
            if (best < 0) continue;
            taken[s] = 0;
            taken[best] = 1;
            s = static_cast<int>(best);
            swapped = true;
        }
        if (!swapped) break;
    }
    return picks;
}

double kernel_herding_gamma(const MatrixView& X) { return median_heuristic_gamma(X, ascending_rows(X.rows())); }

}  // namespace detail

std::vector<int> kernel_herding(const Eigen::MatrixXd& X, int budget) {
    return detail::select_by_kernel_herding(X, budget);
}

}  // namespace glem

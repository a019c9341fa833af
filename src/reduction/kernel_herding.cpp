#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "glem/reduction.hpp"
#include "reduction_internal.hpp"

namespace glem {
namespace {

using detail::HerdingPoints;
using detail::MatrixView;
using detail::squared_distances;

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
constexpr Eigen::Index kRangeRows = 128;
// The bandwidth comes from the median distance among at most this many rows.
constexpr Eigen::Index kBandwidthRows = 64;
// Projected gradient steps that fit the picks' weights to the kernel mean.
constexpr int kWeightIterations = 200;
// Fewer picks than this tell too little of their block's shape for fitted
// weights to beat equal ones, and more (only in a table herded whole) would
// cost the fit's steps more than the herding; both share the block's rows
// equally.
constexpr int kMinFittedPicks = 8;
constexpr int kMaxFittedPicks = 2048;
// A block with this many rows per pick takes its fitted weights whole; with
// fewer, their share of the way from equal weights shrinks in proportion.
constexpr double kFullyFittedRowsPerPick = 40.0;
using MatrixXf = detail::ColumnMajorXf;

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
double median_heuristic_gamma(const HerdingPoints& X, const std::vector<int>& rows) {
    const Eigen::Index n = static_cast<Eigen::Index>(rows.size());
    const Eigen::Index m = std::min(n, kBandwidthRows);
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> sample(m, X.cols());
    for (Eigen::Index r = 0; r < m; ++r) sample.row(r) = X.row(rows[r * n / m]).cast<double>();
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
// The kernel sums over all pairs of a table herded whole are split into at
// most this many jobs, however many threads run them.
constexpr int kAllPairsJobs = 8;

// values[i] = exp(-gamma |a_i - r|^2) for rows first .. first + count - 1 of
// A (n x d, column-major), with coordinate j of r at r[j * r_stride].
// Squared distances are clamped at `farthest`, beyond which the kernel value
// is negligible. This is the whole cost of herding, so it is branch-free and
// vectorised.
__attribute__((always_inline)) inline void tile_kernel_values(const float* A, Eigen::Index n, Eigen::Index d,
                                                              Eigen::Index first, Eigen::Index count, const float* r,
                                                              Eigen::Index r_stride, float gamma, float farthest,
                                                              float* values) {
    std::fill(values, values + count, 0.0f);
    for (Eigen::Index j = 0; j < d; ++j) {
        const float* column = A + j * n + first;
        const float coordinate = r[j * r_stride];
#pragma omp simd
        for (Eigen::Index i = 0; i < count; ++i) {
            const float diff = column[i] - coordinate;
            values[i] += diff * diff;
        }
    }
#pragma omp simd
    for (Eigen::Index i = 0; i < count; ++i) {
        const float clamped = values[i] < farthest ? values[i] : farthest;
        values[i] = exp_nonpositive(clamped * -gamma);
    }
}

// sums[i] += exp(-gamma |a_i - r_c|^2) over the m reference rows r_c, for
// every row a_i of A (n x d, column-major); coordinate j of r_c is
// R[j * r_stride + c]. Tiles of kTileRows rows keep their values in
// registers or the first-level cache.
__attribute__((always_inline)) inline void add_kernel_sums_body(const float* A, Eigen::Index n, Eigen::Index d,
                                                                const float* R, Eigen::Index r_stride,
                                                                Eigen::Index m, float gamma, float farthest,
                                                                float* sums) {
    float values[kTileRows];
    for (Eigen::Index first = 0; first < n; first += kTileRows) {
        const Eigen::Index count = std::min(kTileRows, n - first);
        float* out = sums + first;
        for (Eigen::Index c = 0; c < m; ++c) {
            tile_kernel_values(A, n, d, first, count, R + c, r_stride, gamma, farthest, values);
#pragma omp simd
            for (Eigen::Index i = 0; i < count; ++i) out[i] += values[i];
        }
    }
}

// The same sums with every row of A as a reference row, for the tiles that
// start at rows begin .. end - 1 (multiples of kTileRows), each pair of rows
// from different tiles computed once and added to both: half the work.
// A full tile's values are added up pairwise in a fixed order, so the sums
// do not depend on the vector width.
__attribute__((always_inline)) inline void add_all_pairs_kernel_sums_body(const float* A, Eigen::Index n,
                                                                          Eigen::Index d, Eigen::Index begin,
                                                                          Eigen::Index end, float gamma,
                                                                          float farthest, float* sums) {
    float values[kTileRows];
    for (Eigen::Index first = begin; first < end; first += kTileRows) {
        const Eigen::Index count = std::min(kTileRows, n - first);
        float* out = sums + first;
        for (Eigen::Index c = first; c < n; ++c) {
            tile_kernel_values(A, n, d, first, count, A + c, n, gamma, farthest, values);
#pragma omp simd
            for (Eigen::Index i = 0; i < count; ++i) out[i] += values[i];
            if (c < first + count) continue;
            // Rows past this tile come only after a full tile.
            for (Eigen::Index width = kTileRows / 2; width >= 1; width /= 2) {
#pragma omp simd
                for (Eigen::Index i = 0; i < width; ++i) values[i] += values[i + width];
            }
            sums[c] += values[0];
        }
    }
}

struct KernelSums {
    void (*against)(const float*, Eigen::Index, Eigen::Index, const float*, Eigen::Index, Eigen::Index, float, float,
                    float*);
    void (*all_pairs)(const float*, Eigen::Index, Eigen::Index, Eigen::Index, Eigen::Index, float, float, float*);
};

void add_kernel_sums_baseline(const float* A, Eigen::Index n, Eigen::Index d, const float* R, Eigen::Index r_stride,
                              Eigen::Index m, float gamma, float farthest, float* sums) {
    add_kernel_sums_body(A, n, d, R, r_stride, m, gamma, farthest, sums);
}

void add_all_pairs_kernel_sums_baseline(const float* A, Eigen::Index n, Eigen::Index d, Eigen::Index begin,
                                        Eigen::Index end, float gamma, float farthest, float* sums) {
    add_all_pairs_kernel_sums_body(A, n, d, begin, end, gamma, farthest, sums);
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

__attribute__((target("avx2"))) void add_all_pairs_kernel_sums_avx2(const float* A, Eigen::Index n, Eigen::Index d,
                                                                    Eigen::Index begin, Eigen::Index end, float gamma,
                                                                    float farthest, float* sums) {
    add_all_pairs_kernel_sums_body(A, n, d, begin, end, gamma, farthest, sums);
}

const KernelSums& fastest_kernel_sums() {
    static const KernelSums fastest = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? KernelSums{add_kernel_sums_avx2, add_all_pairs_kernel_sums_avx2}
                                              : KernelSums{add_kernel_sums_baseline, add_all_pairs_kernel_sums_baseline};
    }();
    return fastest;
}
#else
const KernelSums& fastest_kernel_sums() {
    static const KernelSums baseline{add_kernel_sums_baseline, add_all_pairs_kernel_sums_baseline};
    return baseline;
}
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
// with the widest range among spread rows; only that range of `order` and
// of the scratch `keyed` is written.
void split_in_half(const HerdingPoints& X, std::vector<int>& order, std::vector<std::pair<float, int>>& keyed,
                   const Span& span) {
    const Eigen::Index n = span.end - span.begin;
    int* rows = order.data() + span.begin;
    const Eigen::Index sampled = std::min(n, kRangeRows);
    Eigen::Index widest = 0;
    float widest_range = -1.0f;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        float low = std::numeric_limits<float>::infinity(), high = -low;
        for (Eigen::Index r = 0; r < sampled; ++r) {
            const float value = X(rows[r * n / sampled], j);
            low = std::min(low, value);
            high = std::max(high, value);
        }
        if (high - low > widest_range) {
            widest_range = high - low;
            widest = j;
        }
    }
    // Values next to their rows, so the selection reads memory in order.
    const auto first = keyed.begin() + span.begin;
    for (Eigen::Index r = 0; r < n; ++r) first[r] = {X(rows[r], widest), rows[r]};
    std::nth_element(first, first + n / 2, first + n);
    for (Eigen::Index r = 0; r < n; ++r) rows[r] = first[r].second;
}

// Halves the rows of X (as permuted in `order`) until every span holds at
// most `max_rows`; spans come out in order. The spans of one level are
// split in parallel, each job permuting only its own spans, so the result
// is the same for any thread count.
std::vector<Span> split_spans(const HerdingPoints& X, std::vector<int>& order, Eigen::Index max_rows,
                              int n_threads) {
    const std::size_t n = order.size();
    std::vector<std::pair<float, int>> keyed(n);
    std::vector<Span> finished;
    std::vector<Span> level = {{0, static_cast<Eigen::Index>(n)}};
    while (!level.empty()) {
        std::vector<Span> to_split;
        for (const Span& span : level) (span.end - span.begin <= max_rows ? finished : to_split).push_back(span);
        const int spans = static_cast<int>(to_split.size());
        const int jobs = std::min(spans, 4 * std::max(n_threads, 1));
        detail::run_jobs(jobs, [&](int job) {
            for (int i = job * spans / jobs; i < (job + 1) * spans / jobs; ++i) split_in_half(X, order, keyed, to_split[i]);
        }, n_threads);
        level.clear();
        for (const Span& span : to_split) {
            const Eigen::Index middle = span.begin + (span.end - span.begin) / 2;
            level.push_back({span.begin, middle});
            level.push_back({middle, span.end});
        }
    }
    std::sort(finished.begin(), finished.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    return finished;
}

// Rows per block for `budget` picks among n rows: about kPicksPerBlock picks
// each, within kMaxBlockRows; a small table is one block.
Eigen::Index block_rows(Eigen::Index n, int budget) {
    if (n <= kWholeTableRows) return n;
    const double rows = std::ceil(kPicksPerBlock * static_cast<double>(n) / static_cast<double>(budget));
    return static_cast<Eigen::Index>(std::clamp(rows, 1.0, static_cast<double>(kMaxBlockRows)));
}

// Rows `rows` of X, one column after another, for vectorised passes.
MatrixXf gathered(const HerdingPoints& X, const std::vector<int>& rows) {
    MatrixXf A(static_cast<Eigen::Index>(rows.size()), X.cols());
    for (Eigen::Index r = 0; r < A.rows(); ++r) A.row(r) = X.row(rows[r]);
    return A;
}

// The squared distance from each row of A to the nearest of `picks` evenly
// spread rows: how far random rows as many would leave it.
ArrayXf spread_distances(const MatrixXf& A, int picks) {
    const Eigen::Index n = A.rows();
    ArrayXf distances(n);
    ArrayXf spread = ArrayXf::Constant(n, std::numeric_limits<float>::infinity());
    for (int s = 0; s < picks; ++s) {
        squared_distances(A, static_cast<Eigen::Index>(s) * n / picks, distances.data());
        spread = spread.min(distances);
    }
    return spread;
}

// A row that evenly spread rows leave far away: its squared distance to
// them, its block and its row number in the block.
struct FarRow {
    float distance;
    int block;
    int row;
};

// Ordered farthest first, then by block and row, so that the order does
// not depend on how the blocks were shared out.
bool farther(const FarRow& a, const FarRow& b) {
    if (a.distance != b.distance) return a.distance > b.distance;
    return a.block != b.block ? a.block < b.block : a.row < b.row;
}

// The `count` rows of a block that its spread rows leave farthest.
// `count` is a handful, so they are kept in order as the rows go by.
std::vector<FarRow> farthest_rows(const ArrayXf& spread, int block, int count) {
    std::vector<FarRow> rows;
    rows.reserve(static_cast<std::size_t>(count) + 1);
    for (Eigen::Index r = 0; r < spread.size(); ++r) {
        const FarRow row{spread[r], block, static_cast<int>(r)};
        if (static_cast<int>(rows.size()) == count && !farther(row, rows.back())) continue;
        rows.insert(std::upper_bound(rows.begin(), rows.end(), row, farther), row);
        if (static_cast<int>(rows.size()) > count) rows.pop_back();
    }
    return rows;
}

// Euclidean projection of w onto {v : v_i >= floor, sum v = 1}: the
// simplex scaled to what the floors leave, shifted by them. `sorted` is
// scratch of w's size.
void project_above_floor(Eigen::VectorXd& w, double floor, std::vector<double>& sorted) {
    const Eigen::Index b = w.size();
    const double free = 1.0 - floor * static_cast<double>(b);
    for (Eigen::Index i = 0; i < b; ++i) sorted[i] = w[i] - floor;
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    double running = 0.0, shift = 0.0;
    for (Eigen::Index i = 0; i < b; ++i) {
        running += sorted[i];
        const double candidate = (running - free) / static_cast<double>(i + 1);
        if (sorted[i] - candidate > 0.0) shift = candidate;
    }
    for (Eigen::Index i = 0; i < b; ++i) w[i] = floor + std::max(w[i] - floor - shift, 0.0);
}

// How many of a block's `rows` rows each of its picks (local row numbers
// of `block`, as `gathered` lays it out) stands for: the weights,
// each at least one row, that bring the picks' weighted kernel mean
// closest to the block's. The greedy picks share the block by their
// count alone, which leaves each place of the block with slightly too
// many or too few picks; weights even that out. They minimise
//   f(w) = w'Kw - 2 w'm,  w_i >= 1 / rows,  sum w = 1,
// K the picks' kernel matrix and m their kernel means over the block, by
// accelerated projected gradient steps from equal weights; the best
// weights seen are kept, so they never do worse than equal ones.
std::vector<double> fitted_weights(const MatrixXf& block, const std::vector<int>& picks, double rows, float gamma) {
    const int b = static_cast<int>(picks.size());
    // In double precision: at the table's scale a block's kernel values
    // all lie near 1, and the fit reads their small differences.
    const Eigen::MatrixXd A = block.cast<double>();
    const Eigen::VectorXd squared_norms = A.rowwise().squaredNorm();
    Eigen::MatrixXd K(b, b);
    Eigen::VectorXd m(b), column(A.rows());
    for (int i = 0; i < b; ++i) {
        const Eigen::Index pick = picks[i];
        column.noalias() = A * A.row(pick).transpose();
        column = (squared_norms.array() - 2.0 * column.array() + squared_norms[pick]).max(0.0);
        column = (-static_cast<double>(gamma) * column.array()).exp();
        m[i] = column.mean();
        for (int j = 0; j < b; ++j) K(i, j) = column[picks[j]];
    }
    K = 0.5 * (K + K.transpose());
    const double floor = std::min(1.0 / rows, 1.0 / b);
    // The gradient 2(Kw - m) changes by at most twice the largest row
    // sum of |K| per unit step.
    const double step = 1.0 / (2.0 * std::max(K.cwiseAbs().rowwise().sum().maxCoeff(), 1e-12));
    Eigen::VectorXd w = Eigen::VectorXd::Constant(b, 1.0 / b), previous = w, ahead = w, gradient(b), Kw(b);
    const auto objective = [&](const Eigen::VectorXd& v) {
        Kw.noalias() = K * v;
        return v.dot(Kw) - 2.0 * m.dot(v);
    };
    Eigen::VectorXd best = w;
    double best_value = objective(w);
    std::vector<double> sorted(static_cast<std::size_t>(b));
    for (int iteration = 0; iteration < kWeightIterations; ++iteration) {
        gradient.noalias() = K * ahead;
        gradient = 2.0 * (gradient - m);
        previous = w;
        w = ahead - step * gradient;
        project_above_floor(w, floor, sorted);
        const double value = objective(w);
        if (value < best_value) {
            best_value = value;
            best = w;
        }
        const double momentum = static_cast<double>(iteration) / static_cast<double>(iteration + 3);
        ahead = w + momentum * (w - previous);
    }
    // Picks of a block they make up much of already follow its rows
    // closely; weights fitted to them close the block's gap yet, over
    // many blocks, stand for the table worse than equal weights do. They
    // go only part of the way there, which by convexity still does no
    // worse than equal weights in the block.
    const double trust = std::min(1.0, rows / (kFullyFittedRowsPerPick * b));
    std::vector<double> weights(static_cast<std::size_t>(b));
    for (int i = 0; i < b; ++i) weights[i] = (trust * best[i] + (1.0 - trust) / b) * rows;
    return weights;
}

// Herding runs in single precision: a kernel value needs no more, and twice
// the values fit in a vector register.
class BlockHerder {
public:
    // A holds the block's rows, as `gathered` lays them out; its kernel
    // sums over all pairs run on n_threads.
    BlockHerder(MatrixXf A, double gamma, int n_threads)
        : A_(std::move(A)), gamma_(static_cast<float>(gamma)), n_threads_(n_threads) {}

    // Local row numbers of `budget` distinct rows: the `forced` rows, then
    // greedy picks improved by swaps, with kernel means over `mean_rows`
    // rows; rows farther than `reach` (squared) from every pick then take
    // slots; last, swaps at the wider kernel `wide_gamma`. Forced rows and
    // rows given slots keep theirs.
    std::vector<int> select(int budget, Eigen::Index mean_rows, const std::vector<int>& forced, float reach,
                            float wide_gamma) {
        const Eigen::Index n = A_.rows();
        mean_ = kernel_means(mean_rows);
        blocked_ = ArrayXf::Zero(n);
        score_.resize(n);
        taken_sum_ = ArrayXf::Zero(n);
        columns_.resize(n, budget);
        picks_.clear();
        picks_.reserve(static_cast<std::size_t>(budget));
        kept_.assign(static_cast<std::size_t>(budget), 0);
        for (int row : forced) {
            kept_[picks_.size()] = 1;
            take(row, static_cast<int>(picks_.size()));
        }
        herd(budget);
        refine();
        cover(reach);
        // Picks of half the block or more follow it at every scale already.
        if (wide_gamma < gamma_ && 2 * static_cast<Eigen::Index>(budget) < n) refine_at(wide_gamma, mean_rows);
        return picks_;
    }

    // 1 for a slot given to a row far from the rest, which no swap may take.
    const std::vector<char>& kept() const { return kept_; }

private:
    // Greedy herding: each step takes the row, not yet taken, whose kernel
    // mean over the block most exceeds its kernel mean over the rows taken
    // so far (lowest row on ties).
    void herd(int budget) {
        const Eigen::Index n = A_.rows();
        for (int t = static_cast<int>(picks_.size()); t < budget; ++t) {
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
                if (kept_[slot]) continue;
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

    // The same swaps at the wider kernel `gamma`: herding at the block's own
    // scale places the picks among the block's rows, but leaves the block's
    // broad shape (its spread, its edges) a little off, which adds up over
    // many blocks at the scale of the whole table.
    void refine_at(float gamma, Eigen::Index mean_rows) {
        gamma_ = gamma;
        mean_ = kernel_means(mean_rows);
        taken_sum_.setZero();
        for (int slot = 0; slot < static_cast<int>(picks_.size()); ++slot) {
            kernel_column(picks_[slot], columns_.col(slot).data());
            taken_sum_ += columns_.col(slot).array();
        }
        refine();
    }

    // Herding leaves rows far from all others without a pick, as they weigh
    // little in the kernel mean, so its picks can reach the data's extremes
    // worse than random rows do. While the row covered worst lies farther
    // than `reach` (squared) from its nearest pick, it takes the slot of the
    // pick whose loss raises the discrepancy least; a slot so given is kept.
    void cover(float reach) {
        const Eigen::Index n = A_.rows();
        const int budget = static_cast<int>(picks_.size());
        const float b = static_cast<float>(budget);
        for (int step = 0; step < detail::herding_coverage_swaps(budget); ++step) {
            // The row covered worst has the smallest kernel value to its
            // nearest pick.
            score_ = -columns_.rowwise().maxCoeff().array();
            const Eigen::Index row = first_maximum(score_.data(), n);
            if (!(nearest_pick_squared_distance(row) > reach)) break;
            const float arrive = taken_sum_[row] - b * mean_[row];
            int slot = -1;
            float least = std::numeric_limits<float>::infinity();
            for (int s = 0; s < budget; ++s) {
                const Eigen::Index pick = picks_[s];
                const float change = arrive - columns_(row, s) - (taken_sum_[pick] - 1.0f - b * mean_[pick]);
                if (!kept_[s] && change < least) {
                    least = change;
                    slot = s;
                }
            }
            if (slot < 0) break;
            taken_sum_ -= columns_.col(slot).array();
            blocked_[picks_[slot]] = 0.0f;
            take(row, slot);
            kept_[slot] = 1;
        }
    }

    float nearest_pick_squared_distance(Eigen::Index row) const {
        float nearest = std::numeric_limits<float>::infinity();
        for (int pick : picks_) nearest = std::min(nearest, (A_.row(row) - A_.row(pick)).squaredNorm());
        return nearest;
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
        ArrayXf sums = ArrayXf::Zero(n);
        if (m == n) {
            sums = all_pairs_kernel_sums();
        } else {
            MatrixXf reference(m, A_.cols());
            for (Eigen::Index r = 0; r < m; ++r) reference.row(r) = A_.row(r * n / m);
            fastest_kernel_sums().against(A_.data(), n, A_.cols(), reference.data(), m, m, gamma_,
                                          farthest_squared(), sums.data());
        }
        return sums / static_cast<float>(m);
    }

    // Every row's kernel sum over all rows. The tiles are shared out into a
    // fixed number of jobs with about as many pairs each, every job adding
    // into sums of its own, which add up in job order: the sums are the same
    // for any thread count.
    ArrayXf all_pairs_kernel_sums() const {
        const Eigen::Index n = A_.rows();
        const Eigen::Index tiles = (n + kTileRows - 1) / kTileRows;
        const int jobs = static_cast<int>(std::min<Eigen::Index>(kAllPairsJobs, (tiles + 1) / 2));
        // Tile t pairs with the n - t * kTileRows rows from its own on.
        const double pairs = 0.5 * static_cast<double>(tiles) * static_cast<double>(tiles + 1);
        std::vector<Eigen::Index> cut = {0};
        double running = 0.0;
        for (Eigen::Index t = 0; t < tiles && static_cast<int>(cut.size()) < jobs; ++t) {
            running += static_cast<double>(tiles - t);
            if (running >= pairs * static_cast<double>(cut.size()) / jobs) cut.push_back((t + 1) * kTileRows);
        }
        cut.push_back(n);
        const int ranges = static_cast<int>(cut.size()) - 1;
        std::vector<ArrayXf> partial(static_cast<std::size_t>(ranges));
        detail::run_jobs(ranges, [&](int job) {
            partial[job] = ArrayXf::Zero(n);
            fastest_kernel_sums().all_pairs(A_.data(), n, A_.cols(), cut[job], std::min(cut[job + 1], n), gamma_,
                                            farthest_squared(), partial[job].data());
        }, n_threads_);
        ArrayXf sums = ArrayXf::Zero(n);
        for (const ArrayXf& part : partial) sums += part;
        return sums;
    }

    // out[i] = exp(-gamma |a_i - a_row|^2) for every row i.
    void kernel_column(Eigen::Index row, float* out) const {
        const Eigen::Index n = A_.rows();
        std::fill(out, out + n, 0.0f);
        fastest_kernel_sums().against(A_.data(), n, A_.cols(), A_.data() + row, n, 1, gamma_, farthest_squared(), out);
    }

    // Squared distances beyond this have kernel values below 1e-38 and are
    // taken as this.
    float farthest_squared() const { return 87.0f / gamma_; }

    MatrixXf A_;
    float gamma_;
    int n_threads_;
    ArrayXf mean_;
    // 0 for a row that may be picked, +infinity for one already taken.
    ArrayXf blocked_;
    ArrayXf taken_sum_;
    // Scratch for the scores of one step.
    ArrayXf score_;
    // Kernel column of every pick, by slot.
    MatrixXf columns_;
    std::vector<int> picks_;
    // 1 for a slot no swap may give up.
    std::vector<char> kept_;
};

}  // namespace

namespace detail {

void squared_distances(const MatrixXf& A, Eigen::Index row, float* out) {
    const Eigen::Index n = A.rows();
    std::fill(out, out + n, 0.0f);
    for (Eigen::Index j = 0; j < A.cols(); ++j) {
        const float* column = A.col(j).data();
        const float coordinate = column[row];
#pragma omp simd
        for (Eigen::Index i = 0; i < n; ++i) {
            const float diff = column[i] - coordinate;
            out[i] += diff * diff;
        }
    }
}

HerdingPoints herding_points(const MatrixView& X) { return X.cast<float>(); }

std::vector<HerdingBlock> plan_herding_blocks(const HerdingPoints& X, int budget, int n_threads) {
    const Eigen::Index n = X.rows();
    if (n == 0 || budget <= 0) return {};
    if (budget >= n) return {{ascending_rows(n), static_cast<int>(n), n, n}};
    std::vector<int> order = ascending_rows(n);
    const std::vector<Span> spans = split_spans(X, order, block_rows(n, budget), n_threads);
    // Picks in proportion to rows, by rounding the running total, so they
    // add up to `budget` exactly.
    const auto running = [&](Eigen::Index rows) {
        return static_cast<int>(
            std::floor(static_cast<double>(budget) * static_cast<double>(rows) / static_cast<double>(n) + 0.5));
    };
    std::vector<HerdingBlock> blocks;
    blocks.reserve(spans.size());
    // Rows of spans given no pick, which the next block's picks stand for
    // (the last block's, at the end): neighbours in the split.
    Eigen::Index unrepresented = 0;
    for (const Span& span : spans) {
        const int picks = running(span.end) - running(span.begin);
        if (picks <= 0) {
            unrepresented += span.end - span.begin;
            continue;
        }
        std::vector<int> rows(order.begin() + span.begin, order.begin() + span.end);
        std::sort(rows.begin(), rows.end());
        const Eigen::Index size = span.end - span.begin;
        const Eigen::Index mean_rows =
            n <= kWholeTableRows ? n
                                 : std::min(size, std::max(kMinMeanRows, kMeanRowsPerPick * static_cast<Eigen::Index>(picks)));
        blocks.push_back({std::move(rows), picks, mean_rows, size + unrepresented});
        unrepresented = 0;
    }
    if (!blocks.empty()) blocks.back().represented += unrepresented;
    return blocks;
}

std::vector<PickedRows> herd_blocks(const HerdingPoints& X, const std::vector<HerdingBlock>& blocks,
                                    double weight_gamma, int n_threads) {
    if (blocks.empty()) return {};
    const int n_blocks = static_cast<int>(blocks.size());
    const auto herded = [&](int b) { return blocks[b].budget < static_cast<int>(blocks[b].rows.size()); };
    // The rows random rows would leave farthest across the whole table are
    // picked outright, a few of them; every other row herding serves worse
    // than random rows would serve the rest takes a slot after herding.
    // A block's own spread rows judge that only for the block, and most
    // blocks' worst rows lie well inside the table's worst.
    int total = 0;
    for (const HerdingBlock& block : blocks) total += block.budget;
    const int n_forced = herding_forced_rows(total);
    std::vector<std::vector<FarRow>> far(static_cast<std::size_t>(n_blocks));
    // Each block's rows are gathered once, for both phases.
    std::vector<MatrixXf> gathered_rows(static_cast<std::size_t>(n_blocks));
    detail::run_jobs(n_blocks, [&](int b) {
        if (!herded(b)) return;
        gathered_rows[b] = gathered(X, blocks[b].rows);
        far[b] = farthest_rows(spread_distances(gathered_rows[b], blocks[b].budget), b, n_forced + 1);
    }, n_threads);
    std::vector<FarRow> farthest;
    for (const std::vector<FarRow>& rows : far) farthest.insert(farthest.end(), rows.begin(), rows.end());
    std::sort(farthest.begin(), farthest.end(), farther);
    std::vector<std::vector<int>> forced(static_cast<std::size_t>(n_blocks));
    for (int f = 0; f < n_forced && f < static_cast<int>(farthest.size()); ++f) {
        const FarRow& row = farthest[f];
        // A block keeps at least one slot to herd.
        if (static_cast<int>(forced[row.block].size()) + 1 < blocks[row.block].budget) forced[row.block].push_back(row.row);
    }
    // Across blocks the farthest spread distance, neighbouring blocks' rows
    // left out, already overstates what random rows leave; a whole table's
    // own is exact for its spread rows, and random rows vary about it.
    const float slack = n_blocks > 1 ? 1.0f : kHerdingCoverageSlack;
    const float reach = static_cast<int>(farthest.size()) > n_forced ? slack * farthest[n_forced].distance : 0.0f;
    std::vector<PickedRows> picks(static_cast<std::size_t>(n_blocks));
    std::vector<std::vector<char>> locked(static_cast<std::size_t>(n_blocks));
    // Each job writes only its own block's slots, so the result is the same
    // for any thread count.
    // A table herded whole runs its kernel sums on the threads; blocks run
    // on them one per thread.
    const int threads_per_block = n_blocks == 1 ? n_threads : 1;
    const auto herd_block = [&](int b) {
        const HerdingBlock& block = blocks[b];
        if (!herded(b)) {
            picks[b].rows = block.rows;
            locked[b].assign(block.rows.size(), 1);
            return;
        }
        BlockHerder herder(std::move(gathered_rows[b]), median_heuristic_gamma(X, block.rows), threads_per_block);
        picks[b].rows = herder.select(block.budget, block.mean_rows, forced[b], reach, static_cast<float>(weight_gamma));
        locked[b] = herder.kept();
        for (int& pick : picks[b].rows) pick = block.rows[pick];
    };
    if (n_blocks == 1) {
        herd_block(0);
    } else {
        detail::run_jobs(n_blocks, herd_block, n_threads);
    }
    // Weights are fitted to the picks as they end up.
    const auto fit_weights = [&](int b) {
        const HerdingBlock& block = blocks[b];
        const double rows = static_cast<double>(block.represented);
        if (!herded(b) || block.budget < kMinFittedPicks || block.budget > kMaxFittedPicks) {
            picks[b].weights.assign(picks[b].rows.size(), rows / block.budget);
            return;
        }
        std::vector<int> local(picks[b].rows.size());
        for (std::size_t i = 0; i < local.size(); ++i)
            local[i] = static_cast<int>(std::lower_bound(block.rows.begin(), block.rows.end(), picks[b].rows[i]) -
                                        block.rows.begin());
        picks[b].weights = fitted_weights(gathered(X, block.rows), local, rows, static_cast<float>(weight_gamma));
    };
    std::optional<TableSketch> sketch;
    if (n_blocks > 1) {
        sketch.emplace(X, weight_gamma, n_threads);
        // A block's picks are settled once its group's swaps are done: its
        // weights are fitted in the pool while later groups swap on this thread.
        std::vector<std::future<void>> fitting;
        try {
            sketch->swap_picks(blocks, picks, locked, [&](int b) {
                if (n_threads > 1) {
                    fitting.push_back(reduction_pool(n_threads).submit(fit_weights, b));
                } else {
                    fit_weights(b);
                }
            });
        } catch (...) {
            // The jobs still read and write the picks.
            for (std::future<void>& job : fitting) job.wait();
            throw;
        }
        wait_in_order(fitting);
    } else {
        detail::run_jobs(n_blocks, fit_weights, n_threads);
    }
    if (sketch) sketch->blend_weights(picks);
    return picks;
}

PickedRows joined(const std::vector<PickedRows>& groups) {
    PickedRows all;
    for (const PickedRows& group : groups) {
        all.rows.insert(all.rows.end(), group.rows.begin(), group.rows.end());
        all.weights.insert(all.weights.end(), group.weights.begin(), group.weights.end());
    }
    return all;
}

PickedRows select_by_kernel_herding(const MatrixView& X, int budget, double weight_gamma) {
    // A budget below 1 still names one row, when there is one.
    const HerdingPoints points = herding_points(X);
    // This runs inside the driver's jobs, so it herds on its own thread.
    return joined(herd_blocks(points, plan_herding_blocks(points, std::max(budget, 1), 1), weight_gamma, 1));
}

std::vector<int> kernel_herding_reference(const Eigen::MatrixXd& X, int budget, double gamma) {
    const Eigen::Index n = X.rows();
    // The kernel's gamma: the herding one, then the wider one of the last swaps.
    double scale = gamma;
    const auto kernel = [&](Eigen::Index a, Eigen::Index b) {
        return std::exp(-scale * (X.row(a) - X.row(b)).squaredNorm());
    };
    std::vector<double> mean(static_cast<std::size_t>(n), 0.0);
    const auto take_means = [&] {
        for (Eigen::Index i = 0; i < n; ++i) {
            mean[i] = 0.0;
            for (Eigen::Index j = 0; j < n; ++j) mean[i] += kernel(i, j);
            mean[i] /= static_cast<double>(n);
        }
    };
    take_means();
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
    std::vector<char> kept(picks.size(), 0);
    const auto improve = [&] {
        for (int pass = 0; pass < kHerdingSwapPasses; ++pass) {
            bool swapped = false;
            for (std::size_t slot = 0; slot < picks.size(); ++slot) {
                if (kept[slot]) continue;
                int& s = picks[slot];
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
    };
    improve();
    const auto squared = [&](Eigen::Index a, Eigen::Index c) { return (X.row(a) - X.row(c)).squaredNorm(); };
    const auto nearest_pick = [&](Eigen::Index i) {
        double nearest = std::numeric_limits<double>::infinity();
        for (int s : picks) nearest = std::min(nearest, squared(i, s));
        return nearest;
    };
    double reach = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        double nearest = std::numeric_limits<double>::infinity();
        for (std::size_t r = 0; r < picks.size(); ++r)
            nearest = std::min(nearest, squared(i, static_cast<Eigen::Index>(r) * n / static_cast<Eigen::Index>(picks.size())));
        reach = std::max(reach, nearest);
    }
    reach *= kHerdingCoverageSlack;
    for (int step = 0; step < herding_coverage_swaps(static_cast<int>(picks.size())); ++step) {
        Eigen::Index row = 0;
        for (Eigen::Index i = 1; i < n; ++i) {
            if (nearest_pick(i) > nearest_pick(row)) row = i;
        }
        if (!(nearest_pick(row) > reach)) break;
        const double arrive = kernel_sum(row) - b * mean[row];
        std::size_t slot = picks.size();
        double least = std::numeric_limits<double>::infinity();
        for (std::size_t s = 0; s < picks.size(); ++s) {
            const double change = arrive - kernel(row, picks[s]) - (kernel_sum(picks[s]) - 1.0 - b * mean[picks[s]]);
            if (!kept[s] && change < least) {
                least = change;
                slot = s;
            }
        }
        if (slot == picks.size()) break;
        taken[picks[slot]] = 0;
        taken[row] = 1;
        picks[slot] = static_cast<int>(row);
        kept[slot] = 1;
    }
    if (2 * static_cast<Eigen::Index>(picks.size()) < n) {
        scale = 0.5 * gamma;
        take_means();
        improve();
    }
    return picks;
}

double weighting_gamma(const MatrixView& X) {
    const Eigen::Index n = X.rows();
    const Eigen::Index m = std::min(n, kBandwidthRows);
    HerdingPoints spread(m, X.cols());
    for (Eigen::Index r = 0; r < m; ++r) spread.row(r) = X.row(r * n / m).cast<float>();
    return 0.5 * median_heuristic_gamma(spread, ascending_rows(m));
}

double kernel_herding_gamma(const MatrixView& X) {
    return median_heuristic_gamma(herding_points(X), ascending_rows(X.rows()));
}

}  // namespace detail

std::vector<int> kernel_herding(const Eigen::MatrixXd& X, int budget) {
    return detail::select_by_kernel_herding(X, budget, detail::weighting_gamma(X)).rows;
}

}  // namespace glem

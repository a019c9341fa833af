#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "glem/reduction.hpp"
#include "reduction_internal.hpp"

namespace glem {
namespace {

using detail::MatrixView;
using detail::SeedRule;
using MatrixXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;

// Up to this many rows the medoid is found exactly in O(n^2 d); above it
// among the rows nearest the centroid.
constexpr Eigen::Index kExactMedoidRows = 200;
constexpr int kMinMedoidCandidates = 30;
// Rows per block of the relaxation pass: the block's partial distances stay
// in L1 while every feature column streams past once.
constexpr Eigen::Index kRelaxBlock = 256;
// Regrouping rows into blocks of neighbours pays with at most this many
// columns and at least this many rows (see BlockedRows::regroup).
constexpr Eigen::Index kRegroupMaxColumns = 12;
constexpr Eigen::Index kRegroupMinRows = 8 * kRelaxBlock;
// A pick's pass is shared among threads over at least this many blocks (a
// pass over fewer takes less than waking the threads), in runs of this many.
constexpr std::size_t kParallelRelaxBlocks = 256;
constexpr std::size_t kParallelRelaxRun = 16;

// Distances are accumulated feature by feature down the columns of the
// column-major matrix, so the inner loop runs over contiguous rows and
// vectorises across them; a row-major layout would need a horizontal sum per
// row. Features are added in ascending order for every row, so a row pair
// gives the same value wherever it is computed, at any vector width: this
// file is built with no multiply and add fused unless written so, so each
// difference, square and sum is rounded as on the baseline build.
//
// kFeatures features are added to a row's sum while it sits in a register,
// so the sums are read and written once per kFeatures columns rather than
// once per column (a third less time for the whole sampling, measured).
constexpr Eigen::Index kFeaturesPerSweep = 8;

template <Eigen::Index kFeatures>
__attribute__((always_inline)) inline void add_features(const double* const* columns, const double* coordinates,
                                                        Eigen::Index n_rows, double* sums) {
#pragma omp simd
    for (Eigen::Index i = 0; i < n_rows; ++i) {
        double sum = sums[i];
#pragma GCC unroll 8
        for (Eigen::Index f = 0; f < kFeatures; ++f) {
            const double diff = columns[f][i] - coordinates[f];
            sum += diff * diff;
        }
        sums[i] = sum;
    }
}

__attribute__((always_inline)) inline void add_squared_differences(const MatrixView& X, Eigen::Index first_row,
                                                                   Eigen::Index n_rows, const double* point,
                                                                   double* sums) {
    std::fill(sums, sums + n_rows, 0.0);
    const Eigen::Index d = X.cols();
    const double* columns[kFeaturesPerSweep];
    Eigen::Index j = 0;
    for (; j + kFeaturesPerSweep <= d; j += kFeaturesPerSweep) {
        for (Eigen::Index f = 0; f < kFeaturesPerSweep; ++f) columns[f] = X.col(j + f).data() + first_row;
        add_features<kFeaturesPerSweep>(columns, point + j, n_rows, sums);
    }
    for (; j < d; ++j) {
        columns[0] = X.col(j).data() + first_row;
        add_features<1>(columns, point + j, n_rows, sums);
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

// Rows first .. last - 1 of a matrix.
struct RowRange {
    Eigen::Index first;
    Eigen::Index last;
};

// The rows in blocks of at most kRelaxBlock, each with its bounding box, so
// that one look at a box can show that a new centre lowers no row of the
// block. Where that can pay, the rows are first regrouped into blocks of
// neighbours (halved at the median of a wide coordinate, level by level);
// elsewhere the blocks are runs of rows in their own order, read in place.
class BlockedRows {
public:
    // Blocks never straddle two of `groups` (non-empty runs of rows, in
    // order, together every row), so that each group keeps its rows at
    // positions first .. last - 1.
    BlockedRows(const MatrixView& X, const std::vector<RowRange>& groups)
        : original_(detail::ascending_rows(X.rows())),
          position_(original_.size()),
          regrouped_(regroup(X, groups)),
          rows_(regrouped_.size() > 0 ? MatrixView(regrouped_) : X) {
        for (std::size_t i = 0; i < original_.size(); ++i) position_[original_[i]] = static_cast<int>(i);
        block_of_.resize(original_.size());
        for (std::size_t b = 0; b < n_blocks(); ++b)
            std::fill(block_of_.begin() + begin(b), block_of_.begin() + end(b), static_cast<int>(b));
        boxes_.resize(n_blocks() * 2 * static_cast<std::size_t>(X.cols()));
        shrink_ = 1.0 - 4.0 * static_cast<double>(X.cols()) * std::numeric_limits<double>::epsilon();
        for (std::size_t b = 0; b < n_blocks(); ++b) fit_box(b);
        fit_screen();
    }

    // rows_ may view regrouped_, so a copy would view the original's.
    BlockedRows(const BlockedRows&) = delete;
    BlockedRows& operator=(const BlockedRows&) = delete;

    const MatrixView& rows() const { return rows_; }
    std::size_t n_blocks() const { return begin_.size(); }
    Eigen::Index begin(std::size_t block) const { return begin_[block]; }
    Eigen::Index end(std::size_t block) const { return block + 1 < begin_.size() ? begin_[block + 1] : rows_.rows(); }
    int original(Eigen::Index position) const { return original_[position]; }
    int position(int row) const { return position_[row]; }
    std::size_t block_of(int position) const { return static_cast<std::size_t>(block_of_[position]); }
    // The rows less the column means, in single precision, with |x|^2 and
    // |x| of each, for the screening; `centred` turns a point into the same.
    const MatrixXf& screen_rows() const { return screen_rows_; }
    const float* squared_norms() const { return squared_norms_.data(); }
    const float* lengths() const { return lengths_.data(); }
    void centred(const double* point, float* out) const {
        for (Eigen::Index j = 0; j < rows_.cols(); ++j) out[j] = static_cast<float>(point[j] - means_[j]);
    }

    // Lower bound on the squared distance from `point` to every row of the
    // block. Each coordinate's gap to the box is at most its difference to
    // any row inside, and rounding keeps that order, so the squared gaps add
    // up to at most a row's squared differences. The gaps are added in any
    // order (a vector sum), which may round up by d units in the last place
    // where the row's ordered sum rounds down by d; shrinking the sum by 4d
    // units covers both.
    double bound(std::size_t block, const double* point) const {
        const Eigen::Index d = rows_.cols();
        const double* low = boxes_.data() + block * 2 * static_cast<std::size_t>(d);
        const double* high = low + d;
        double sum = 0.0;
#pragma omp simd reduction(+ : sum)
        for (Eigen::Index j = 0; j < d; ++j) {
            const double gap = std::max(std::max(low[j] - point[j], point[j] - high[j]), 0.0);
            sum += gap * gap;
        }
        return sum * shrink_;
    }

private:
    // Halves rows first .. last - 1 at the median of coordinate
    // axes[depth % d]; axes are the coordinates from the widest range down,
    // so every level splits a wide one without a pass over all columns.
    void split(const MatrixView& X, const std::vector<Eigen::Index>& axes, std::size_t depth, Eigen::Index first,
               Eigen::Index last, std::vector<std::pair<double, int>>& keys) {
        if (last - first <= kRelaxBlock) {
            begin_.push_back(first);
            return;
        }
        const Eigen::Index middle = first + (last - first) / 2;
        const double* column = X.col(axes[depth % axes.size()]).data();
        for (Eigen::Index i = first; i < last; ++i) keys[i] = {column[original_[i]], original_[i]};
        std::nth_element(keys.begin() + first, keys.begin() + middle, keys.begin() + last);
        for (Eigen::Index i = first; i < last; ++i) original_[i] = keys[i].second;
        split(X, axes, depth + 1, first, middle, keys);
        split(X, axes, depth + 1, middle, last, keys);
    }

    // Boxes of a few hundred rows rule blocks out only in few dimensions
    // (measured on Gaussian rows, 40,000 rows and 4,000 picks: 10x faster in
    // 3 dimensions, 1.7x in 10, 1.2x in 12, 8% slower in 16 where the
    // regrouping is not repaid) and over many blocks. A tree partition's rows
    // are neighbours already, so one of a few blocks is left as it is: for
    // picks across partitions, regrouping every partition was 1.8-4.8x
    // slower on a 64-column table of 1,400 rows and 20% slower on 9-column
    // tables whose partitions hold a few hundred rows, while regrouping only
    // those of 2,048 rows or more was 1.2-1.4x faster on a 12-column table
    // with partitions of up to 33,000.
    static bool regrouping_pays(const MatrixView& X, const RowRange& group) {
        return X.cols() > 0 && X.cols() <= kRegroupMaxColumns && group.last - group.first >= kRegroupMinRows;
    }

    // Fills original_ and begin_; returns the rows in their new order, or an
    // empty matrix when no group is regrouped and the rows are read in place.
    Eigen::MatrixXd regroup(const MatrixView& X, const std::vector<RowRange>& groups) {
        const bool any = std::any_of(groups.begin(), groups.end(),
                                     [&](const RowRange& group) { return regrouping_pays(X, group); });
        std::vector<std::pair<double, int>> keys(any ? original_.size() : 0);
        const std::vector<Eigen::Index> axes = any ? widest_first(X) : std::vector<Eigen::Index>();
        for (const RowRange& group : groups) {
            if (regrouping_pays(X, group)) {
                split(X, axes, 0, group.first, group.last, keys);
            } else {
                for (Eigen::Index first = group.first; first < group.last; first += kRelaxBlock)
                    begin_.push_back(first);
            }
        }
        if (!any) return Eigen::MatrixXd();
        Eigen::MatrixXd regrouped(X.rows(), X.cols());
        for (Eigen::Index j = 0; j < X.cols(); ++j) {
            const double* from = X.col(j).data();
            double* to = regrouped.col(j).data();
            for (Eigen::Index i = 0; i < X.rows(); ++i) to[i] = from[original_[i]];
        }
        return regrouped;
    }

    static std::vector<Eigen::Index> widest_first(const MatrixView& X) {
        const Eigen::RowVectorXd range = X.colwise().maxCoeff() - X.colwise().minCoeff();
        std::vector<Eigen::Index> axes(static_cast<std::size_t>(X.cols()));
        std::iota(axes.begin(), axes.end(), Eigen::Index{0});
        std::stable_sort(axes.begin(), axes.end(), [&](Eigen::Index a, Eigen::Index b) { return range(a) > range(b); });
        return axes;
    }

    void fit_screen() {
        const Eigen::Index n = rows_.rows();
        means_ = n > 0 ? Eigen::RowVectorXd(rows_.colwise().mean()) : Eigen::RowVectorXd::Zero(rows_.cols());
        screen_rows_ = (rows_.rowwise() - means_).cast<float>();
        Eigen::VectorXd norms = Eigen::VectorXd::Zero(n);
        for (Eigen::Index j = 0; j < rows_.cols(); ++j) norms += screen_rows_.col(j).cast<double>().cwiseAbs2();
        squared_norms_.resize(static_cast<std::size_t>(n));
        lengths_.resize(static_cast<std::size_t>(n));
        for (Eigen::Index i = 0; i < n; ++i) {
            squared_norms_[i] = static_cast<float>(norms[i]);
            lengths_[i] = static_cast<float>(std::sqrt(norms[i]));
        }
    }

    void fit_box(std::size_t block) {
        const Eigen::Index d = rows_.cols();
        double* low = boxes_.data() + block * 2 * static_cast<std::size_t>(d);
        double* high = low + d;
        for (Eigen::Index j = 0; j < d; ++j) {
            const auto values = rows_.col(j).segment(begin(block), end(block) - begin(block));
            low[j] = values.minCoeff();
            high[j] = values.maxCoeff();
        }
    }

    // Declared in the order the constructor needs them: regroup() fills
    // original_ and begin_.
    std::vector<int> original_;        // row of X at each position
    std::vector<int> position_;        // position of each row of X
    std::vector<Eigen::Index> begin_;  // first position of each block
    Eigen::MatrixXd regrouped_;        // the rows block by block, when regrouped
    MatrixView rows_;                  // the rows at their positions
    std::vector<int> block_of_;        // block of each position
    std::vector<double> boxes_;        // per block: d lows, then d highs
    Eigen::RowVectorXd means_;
    MatrixXf screen_rows_;
    std::vector<float> squared_norms_;
    std::vector<float> lengths_;
    double shrink_ = 1.0;              // 1 - 4d units in the last place
};

// A new centre c for the relaxation pass, with what its screening needs:
// c less the column means in single precision, its squared norm and length.
// `screened` is the caller's, so a pick allocates nothing.
struct Centre {
    const double* values;  // d coordinates
    const float* screened;
    float squared_norm;
    float length;
};

Centre centre_of(const BlockedRows& blocks, const double* values, float* screened) {
    Centre centre{values, screened, 0.0f, 0.0f};
    blocks.centred(values, screened);
    double squared_norm = 0.0;
    for (Eigen::Index j = 0; j < blocks.rows().cols(); ++j) squared_norm += static_cast<double>(screened[j]) * screened[j];
    centre.squared_norm = static_cast<float>(squared_norm);
    centre.length = static_cast<float>(std::sqrt(squared_norm));
    return centre;
}

// dots[i] = the dot product of `point` with each of rows first_row ..
// first_row + n_rows - 1 of the screening copy, features swept
// kFeaturesPerSweep at a time like the squared differences; with kFused, one
// fused multiply-add per value.
template <bool kFused>
__attribute__((always_inline)) inline void dot_products(const MatrixXf& X, Eigen::Index first_row,
                                                        Eigen::Index n_rows, const float* point, float* dots) {
    std::fill(dots, dots + n_rows, 0.0f);
    const auto add = [&](const float* const* columns, const float* coordinates, Eigen::Index n_features) {
#pragma omp simd
        for (Eigen::Index i = 0; i < n_rows; ++i) {
            float dot = dots[i];
#pragma GCC unroll 8
            for (Eigen::Index f = 0; f < n_features; ++f)
                dot = kFused ? __builtin_fmaf(columns[f][i], coordinates[f], dot) : dot + columns[f][i] * coordinates[f];
            dots[i] = dot;
        }
    };
    const Eigen::Index d = X.cols();
    const float* columns[kFeaturesPerSweep];
    Eigen::Index j = 0;
    for (; j + kFeaturesPerSweep <= d; j += kFeaturesPerSweep) {
        for (Eigen::Index f = 0; f < kFeaturesPerSweep; ++f) columns[f] = X.col(j + f).data() + first_row;
        add(columns, point + j, kFeaturesPerSweep);
    }
    for (; j < d; ++j) {
        columns[0] = X.col(j).data() + first_row;
        add(columns, point + j, 1);
    }
}

// The squared distance of one row to `point`, rounded exactly as
// add_squared_differences rounds it.
double exact_squared_distance(const MatrixView& X, Eigen::Index row, const double* point) {
    double sum = 0.0;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const double diff = X(row, j) - point[j];
        sum += diff * diff;
    }
    return sum;
}

// Lowers every row's nearest distance to the new centre, block by block, and
// keeps each block's largest nearest distance. A block whose box lies at
// least that largest distance from the centre holds no row the centre can
// lower (only a strictly smaller distance replaces the stored one), so it is
// skipped: late in the sampling most blocks are, in few dimensions.
//
// The rows of a block that is read are screened first, in single precision
// (half the bytes of each pass, which is bound by the cache's bandwidth, and
// twice the rows per vector): with x and c less the column means,
// |x|^2 + |c|^2 - 2 x.c lies within 4 (d + 4) 2^-24 (|x| + |c|)^2 of the
// stored, exactly rounded distance (the rounding of both points to single
// precision, of the dot product, of the norms and of the sum itself, with a
// factor of about four to spare). Only a row whose screened value less that
// margin falls below its nearest distance can be lowered, and its exact
// distance is then taken: after the first few picks, the rows of the new
// centre's own cell and a thin shell around it. So the stored distances,
// and with them every pick, are those of the exact pass whatever the vector
// width or instruction set. Rows at 0 (centres and their copies) stay at 0.
// Only blocks first_block .. last_block - 1 are passed over.
template <bool kFused>
__attribute__((always_inline)) inline void relax_body(const BlockedRows& blocks, const Centre& centre,
                                                      double* nearest, double* block_max, std::size_t first_block,
                                                      std::size_t last_block) {
    const MatrixView& rows = blocks.rows();
    const float error = 4.0f * static_cast<float>(rows.cols() + 4) * std::ldexp(1.0f, -24);
    float screened[kRelaxBlock];
    // One byte per row says whether it may be lowered, so that eight rows
    // are passed over at a time where none may.
    alignas(8) unsigned char lowerable[kRelaxBlock + 8];
    for (std::size_t b = first_block; b < last_block; ++b) {
        if (blocks.bound(b, centre.values) >= block_max[b]) continue;
        const Eigen::Index first = blocks.begin(b);
        const Eigen::Index count = blocks.end(b) - first;
        dot_products<kFused>(blocks.screen_rows(), first, count, centre.screened, screened);
        const float* norms = blocks.squared_norms() + first;
        const float* lengths = blocks.lengths() + first;
        double* block = nearest + first;
#pragma omp simd
        for (Eigen::Index i = 0; i < count; ++i) {
            const float reach = lengths[i] + centre.length;
            const float lowest = (norms[i] + centre.squared_norm - 2.0f * screened[i]) - error * reach * reach;
            // A value beyond single precision screens as NaN or infinite,
            // and is then measured.
            lowerable[i] = static_cast<double>(lowest) >= block[i] ? 0 : 1;
        }
        std::fill(lowerable + count, lowerable + count + 8, static_cast<unsigned char>(0));
        for (Eigen::Index group = 0; group < count; group += 8) {
            std::uint64_t any;
            std::memcpy(&any, lowerable + group, sizeof any);
            if (any == 0) continue;
            for (Eigen::Index i = group; i < std::min(group + 8, count); ++i) {
                if (!lowerable[i]) continue;
                const double exact = exact_squared_distance(rows, first + i, centre.values);
                if (exact < block[i]) block[i] = exact;
            }
        }
        double farthest = -std::numeric_limits<double>::infinity();
#pragma omp simd reduction(max : farthest)
        for (Eigen::Index i = 0; i < count; ++i) farthest = block[i] > farthest ? block[i] : farthest;
        block_max[b] = farthest;
    }
}

using RelaxFunction = void (*)(const BlockedRows&, const Centre&, double*, double*, std::size_t, std::size_t);

void relax_baseline(const BlockedRows& blocks, const Centre& centre, double* nearest, double* block_max,
                    std::size_t first_block, std::size_t last_block) {
    relax_body<false>(blocks, centre, nearest, block_max, first_block, last_block);
}

#if defined(__x86_64__) || defined(__i386__)
// The same pass eight and sixteen floats wide, with fused multiply-adds in
// the screening only: the distances it keeps are the exact ones either way.
__attribute__((target("avx2,fma"))) void relax_avx2(const BlockedRows& blocks, const Centre& centre, double* nearest,
                                                    double* block_max, std::size_t first_block,
                                                    std::size_t last_block) {
    relax_body<true>(blocks, centre, nearest, block_max, first_block, last_block);
}

__attribute__((target("avx512f,avx2,fma"))) void relax_avx512(const BlockedRows& blocks, const Centre& centre,
                                                             double* nearest, double* block_max,
                                                             std::size_t first_block, std::size_t last_block) {
    relax_body<true>(blocks, centre, nearest, block_max, first_block, last_block);
}

RelaxFunction fastest_relax() {
    static const RelaxFunction fastest = [] {
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return relax_baseline;
        return __builtin_cpu_supports("avx512f") ? relax_avx512 : relax_avx2;
    }();
    return fastest;
}
#else
RelaxFunction fastest_relax() { return relax_baseline; }
#endif

// The pass over every block. Blocks are independent, so with n_threads > 1
// and enough of them, runs of blocks are shared out among threads, with the
// same result.
// `screened` has room for the centre's d coordinates.
void relax(const BlockedRows& blocks, const double* point, float* screened, double* nearest, double* block_max,
           int n_threads) {
    const Centre centre = centre_of(blocks, point, screened);
    const RelaxFunction pass = fastest_relax();
    const std::size_t n_blocks = blocks.n_blocks();
    if (n_threads <= 1 || n_blocks < kParallelRelaxBlocks) {
        pass(blocks, centre, nearest, block_max, 0, n_blocks);
        return;
    }
    const auto n_runs = static_cast<std::ptrdiff_t>((n_blocks + kParallelRelaxRun - 1) / kParallelRelaxRun);
#pragma omp parallel for schedule(dynamic) num_threads(n_threads)
    for (std::ptrdiff_t run = 0; run < n_runs; ++run) {
        const std::size_t first = static_cast<std::size_t>(run) * kParallelRelaxRun;
        pass(blocks, centre, nearest, block_max, first, std::min(first + kParallelRelaxRun, n_blocks));
    }
}

// The row farthest from all centres, the lowest such row of X on ties (row 0
// when every distance is NaN); only blocks holding that distance are read.
int farthest_row(const BlockedRows& blocks, const std::vector<double>& nearest, const std::vector<double>& block_max) {
    const double farthest = *std::max_element(block_max.begin(), block_max.end());
    int found = std::numeric_limits<int>::max();
    for (std::size_t b = 0; b < blocks.n_blocks(); ++b) {
        if (block_max[b] != farthest) continue;
        for (Eigen::Index i = blocks.begin(b); i < blocks.end(b); ++i)
            if (nearest[i] == farthest) found = std::min(found, blocks.original(i));
    }
    return found == std::numeric_limits<int>::max() ? 0 : found;
}

double largest_in(const std::vector<double>& nearest, Eigen::Index first, Eigen::Index last) {
    return *std::max_element(nearest.begin() + first, nearest.begin() + last);
}

// Farthest-point sampling from one seed per group of rows at once: each row
// starts at its distance to its own group's seed, the other seeds then lower
// it where they are nearer (blocks far from a seed are ruled out by their
// boxes), and each next
// pick is the row farthest from all picks so far. `seeds` are rows of X;
// the picks, seeds first, are rows of X.
std::vector<int> sample_from_seeds(const MatrixView& X, const BlockedRows& blocks, const std::vector<RowRange>& groups,
                                   const std::vector<int>& seeds, int budget, int n_threads) {
    std::vector<int> chosen(seeds);
    chosen.reserve(static_cast<std::size_t>(std::max<int>(budget, static_cast<int>(seeds.size()))));
    std::vector<double> nearest(static_cast<std::size_t>(X.rows()));
    Eigen::RowVectorXd centre(X.cols());
    std::vector<float> screened_centre(static_cast<std::size_t>(X.cols()));
    for (std::size_t g = 0; g < groups.size(); ++g) {
        centre = X.row(seeds[g]);
        add_squared_differences(blocks.rows(), groups[g].first, groups[g].last - groups[g].first, centre.data(),
                                nearest.data() + groups[g].first);
    }
    std::vector<double> block_max(blocks.n_blocks());
    for (std::size_t b = 0; b < blocks.n_blocks(); ++b) block_max[b] = largest_in(nearest, blocks.begin(b), blocks.end(b));
    // A chosen row's block gets its largest distance again once the row is
    // at 0, so that the block's value stays exact.
    const auto settle = [&](int row) {
        const int position = blocks.position(row);
        nearest[position] = 0.0;
        const std::size_t block = blocks.block_of(position);
        block_max[block] = largest_in(nearest, blocks.begin(block), blocks.end(block));
    };
    for (int seed : seeds) settle(seed);
    if (seeds.size() > 1) {
        for (int seed : seeds) {
            centre = X.row(seed);
            relax(blocks, centre.data(), screened_centre.data(), nearest.data(), block_max.data(), n_threads);
        }
    }
    while (static_cast<int>(chosen.size()) < budget) {
        const int next = farthest_row(blocks, nearest, block_max);
        chosen.push_back(next);
        if (static_cast<int>(chosen.size()) >= budget) break;
        settle(next);
        centre = X.row(next);
        relax(blocks, centre.data(), screened_centre.data(), nearest.data(), block_max.data(), n_threads);
    }
    return chosen;
}

}  // namespace

namespace detail {

std::vector<int> select_farthest_points(const MatrixView& X, int budget, SeedRule rule) {
    if (budget >= X.rows()) return ascending_rows(X.rows());
    // Reachable only with a negative budget: there is no row to seed from.
    if (X.rows() == 0) return {};
    const int seed = choose_seed(X, rule);
    if (budget <= 1) return {seed};
    return sample_from_seeds(X, BlockedRows(X, {{0, X.rows()}}), {{0, X.rows()}}, {seed}, budget, 1);
}

std::vector<int> select_farthest_points_across(const MatrixView& X, const std::vector<Eigen::Index>& starts,
                                               int budget, SeedRule rule, int n_threads) {
    if (budget >= X.rows()) return ascending_rows(X.rows());
    std::vector<RowRange> groups;
    std::vector<int> seeds;
    for (std::size_t p = 0; p + 1 < starts.size(); ++p) {
        const RowRange group{starts[p], starts[p + 1]};
        if (group.last == group.first) continue;
        groups.push_back(group);
        seeds.push_back(static_cast<int>(group.first) +
                        choose_seed(X.middleRows(group.first, group.last - group.first), rule));
    }
    if (budget <= static_cast<int>(seeds.size())) return seeds;
    // Each partition is a group of neighbouring rows, so its blocks' boxes
    // are tight without regrouping unless it spans many blocks. Boxes rule
    // out fewer blocks as columns grow: a pick reads at most a tenth of the
    // rows on 9-column tables, a third on a 16-column mixture of 800,000 rows.
    return sample_from_seeds(X, BlockedRows(X, groups), groups, seeds, budget, n_threads);
}

}  // namespace detail

std::vector<int> centroid_fps(const Eigen::MatrixXd& X, int budget) {
    return detail::select_farthest_points(X, budget, detail::SeedRule::Centroid);
}

std::vector<int> medoid_fps(const Eigen::MatrixXd& X, int budget) {
    return detail::select_farthest_points(X, budget, detail::SeedRule::Medoid);
}

}  // namespace glem

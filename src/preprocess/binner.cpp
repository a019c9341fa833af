#include "glem/binner.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "../common/openmp.hpp"
#include "glem/whitener.hpp"
#include "sorted_column.hpp"

namespace glem {

namespace {

// Neighbouring quantiles closer than this are merged into one edge.
constexpr double kEdgeTolerance = 1e-15;
// Rows coded per task of transform: 4096 rows of 16 features are 64 KB of
// codes, so a block stays in cache while its columns are written one by one.
constexpr Eigen::Index kRowsPerBlock = 4096;

void check_has_samples(const Eigen::MatrixXd& X) {
    if (X.rows() == 0 && X.cols() > 0) throw std::invalid_argument("Binner needs at least one sample");
}

struct TwoValueScan {
    bool binary;
    double lo;
    double hi;
};

// Stops at the first value that equals neither of the first two distinct
// values, so a continuous column costs a handful of reads. NaN equals nothing,
// so it always counts as a new value.
TwoValueScan scan_for_two_values(const double* col, std::size_t n) {
    const double first = col[0];
    double second = first;
    bool has_second = false;
    for (std::size_t i = 1; i < n; ++i) {
        const double v = col[i];
        if (v == first || (has_second && v == second)) continue;
        if (has_second) return {false, 0.0, 0.0};
        second = v;
        has_second = true;
    }
    return second < first ? TwoValueScan{true, second, first} : TwoValueScan{true, first, second};
}

// Number of distinct values, counted only up to `cap`: the bin count needs no
// more, and continuous data reaches the cap within the first few dozen reads.
// The values seen so far are kept as sorted keys; NaNs never equal one
// another, so each one counts.
int distinct_count_up_to(const double* col, std::size_t n, int cap, std::vector<uint64_t>& seen) {
    seen.clear();
    int nan_count = 0;
    for (std::size_t i = 0; i < n && static_cast<int>(seen.size()) + nan_count < cap; ++i) {
        const uint64_t key = detail::order_key(col[i]);
        if (key == detail::kNanKey) {
            ++nan_count;
            continue;
        }
        const auto at = std::lower_bound(seen.begin(), seen.end(), key);
        if (at == seen.end() || *at != key) seen.insert(at, key);
    }
    return static_cast<int>(seen.size()) + nan_count;
}

// Per-thread buffers of fit, sized before the parallel loop so that loop
// allocates nothing.
struct ColumnWork {
    ColumnWork(std::size_t n, int n_bins)
        : selector(n, static_cast<std::size_t>(n_bins) + 1) {
        seen.reserve(static_cast<std::size_t>(n_bins));
        ranks.reserve(static_cast<std::size_t>(n_bins) + 1);
        keys.reserve(static_cast<std::size_t>(n_bins) + 1);
    }

    detail::RankSelector selector;
    std::vector<uint64_t> seen;
    std::vector<std::size_t> ranks;
    std::vector<uint64_t> keys;
};

// Edges of a continuous column at k + 1 evenly spaced ranks of its sorted
// values, k = min(distinct values, n_bins), with near-equal edges merged.
void quantile_edges(const double* col, std::size_t n, int n_bins, ColumnWork& work, std::vector<double>& edges) {
    const int k = distinct_count_up_to(col, n, n_bins, work.seen);
    work.ranks.clear();
    for (int b = 0; b <= k; ++b) work.ranks.push_back(detail::quantile_index(b, k, n));
    work.keys.resize(work.ranks.size());
    work.selector.select(col, n, work.ranks, work.keys.data());
    edges.clear();
    for (const uint64_t key : work.keys) {
        const double raw = detail::key_value(key);
        if (edges.empty() || raw > edges.back() + kEdgeTolerance) edges.push_back(raw);
    }
    // ranks 0 and n - 1 are the first and last selected
    if (edges.size() < 2) edges.assign({detail::key_value(work.keys.front()), detail::key_value(work.keys.back())});
}

// Learns one column's edges into `edges` (reserved by the caller, so nothing
// is allocated here) and returns whether the column is binary.
bool fit_column(const double* col, std::size_t n, int n_bins, ColumnWork& work, std::vector<double>& edges) {
    const TwoValueScan scan = scan_for_two_values(col, n);
    if (scan.binary) {
        edges.assign({scan.lo, (scan.lo + scan.hi) / 2, scan.hi});
        return true;
    }
    quantile_edges(col, n, n_bins, work, edges);
    return false;
}

// Position of x among sorted edges as std::upper_bound counts it: the number
// of leading edges e with !(x < e). Branch-free, as the comparisons of a
// random sample against the edges are unpredictable. A NaN lands past every
// edge, matching the tree, which sends NaN to the right.
std::size_t upper_bound_position(const double* edges, std::size_t m, double x) {
    const double* base = edges;
    std::size_t len = m;
    while (len > 1) {
        const std::size_t half = len / 2;
        base = (x < base[half]) ? base : base + half;
        len -= half;
    }
    return static_cast<std::size_t>(base - edges) + (x < *base ? 0 : 1);
}

uint8_t continuous_code(double x, const std::vector<double>& edges) {
    const std::size_t p = upper_bound_position(edges.data(), edges.size(), x);
    return p == 0 ? 0 : static_cast<uint8_t>(std::min(p - 1, edges.size() - 2));
}

// Codes rows [start, stop) of one column into column j of the row-major codes.
void code_column_block(const double* col, bool binary, const std::vector<double>& edges,
                       Eigen::Index start, Eigen::Index stop, Eigen::Index j, BinnedMatrix& codes) {
    const Eigen::Index stride = codes.cols();
    uint8_t* out = codes.data() + start * stride + j;
    if (binary) {
        // A quarter of the way from lo to hi: the mean of the first two edges.
        const double cut = (edges[0] + edges[1]) / 2;
        for (Eigen::Index i = start; i < stop; ++i, out += stride) *out = col[i] > cut ? 1 : 0;
    } else {
        for (Eigen::Index i = start; i < stop; ++i, out += stride) *out = continuous_code(col[i], edges);
    }
}

}  // namespace

void Binner::check_n_bins(int n_bins) {
    if (n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
    if (n_bins > kMaxBins) throw std::invalid_argument("n_bins must be <= 256");
}

std::vector<bool> Binner::fit(const Eigen::MatrixXd& X, int n_bins) {
    check_n_bins(n_bins);
    check_has_samples(X);
    const Eigen::Index d = X.cols();
    const auto n = static_cast<std::size_t>(X.rows());

    std::vector<std::vector<double>> edges(static_cast<std::size_t>(d));
    for (auto& e : edges) e.reserve(static_cast<std::size_t>(n_bins) + 1);
    // One byte per feature, packed after the loop: threads setting bits of a
    // shared word would lose each other's updates.
    std::vector<uint8_t> binary(static_cast<std::size_t>(d), 0);
    const int n_threads = n < detail::kParallelColumnRows
                              ? 1
                              : static_cast<int>(std::max<Eigen::Index>(1, std::min<Eigen::Index>(omp_get_max_threads(), d)));
    std::vector<ColumnWork> work;
    work.reserve(static_cast<std::size_t>(n_threads));
    for (int t = 0; t < n_threads; ++t) work.emplace_back(n, n_bins);

#pragma omp parallel for schedule(static) num_threads(n_threads)
    for (Eigen::Index j = 0; j < d; ++j) {
        binary[j] = fit_column(X.col(j).data(), n, n_bins, work[omp_get_thread_num()], edges[j]);
    }

    n_bins_ = n_bins;
    edges_ = std::move(edges);
    is_binary_.assign(binary.begin(), binary.end());
    fitted_ = true;
    return is_binary_;
}

std::vector<bool> Binner::detect_binary(const Eigen::MatrixXd& X) {
    check_has_samples(X);
    std::vector<bool> flags(static_cast<std::size_t>(X.cols()));
    for (Eigen::Index j = 0; j < X.cols(); ++j)
        flags[j] = scan_for_two_values(X.col(j).data(), static_cast<std::size_t>(X.rows())).binary;
    return flags;
}

BinnedMatrix Binner::transform(const Eigen::MatrixXd& X) const {
    check_fitted();
    check_column_count(X, static_cast<Eigen::Index>(edges_.size()));
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    BinnedMatrix codes(n, d);
    const Eigen::Index n_blocks = (n + kRowsPerBlock - 1) / kRowsPerBlock;
    // Split by rows, not features: threads coding different features of the
    // same rows would write into the same cache lines.
#pragma omp parallel for schedule(static) if (n_blocks > 1)
    for (Eigen::Index block = 0; block < n_blocks; ++block) {
        const Eigen::Index start = block * kRowsPerBlock;
        const Eigen::Index stop = std::min(n, start + kRowsPerBlock);
        for (Eigen::Index j = 0; j < d; ++j)
            code_column_block(X.col(j).data(), is_binary_[j], edges_[j], start, stop, j, codes);
    }
    return codes;
}

double Binner::get_threshold(int f, int b) const {
    check_fitted();
    if (f < 0 || static_cast<std::size_t>(f) >= edges_.size()) throw std::out_of_range("feature out of range");
    const std::vector<double>& e = edges_[f];
    if (b < 0 || static_cast<std::size_t>(b) + 1 >= e.size()) throw std::out_of_range("bin out of range");
    return (e[b] + e[b + 1]) / 2;
}

void Binner::check_fitted() const {
    if (!fitted_) throw std::runtime_error("Binner not fitted");
}

}  // namespace glem

// The tree's raw split thresholds per continuous feature, and the fingerprint
// that tells whether a cached table still belongs to the data.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "../common/openmp.hpp"
#include "../preprocess/sorted_column.hpp"
#include "tree_detail.hpp"

namespace glem::detail {

namespace {

// Compacts a sorted key run to its distinct non-NaN keys and returns their
// count. A NaN threshold would send every sample right, so NaNs (sorted
// last) are dropped.
std::size_t distinct_finite_prefix(uint64_t* sorted, std::size_t n) {
    while (n > 0 && sorted[n - 1] == kNanKey) --n;
    if (n == 0) return 0;
    std::size_t distinct = 1;
    for (std::size_t i = 1; i < n; ++i)
        if (sorted[i] != sorted[distinct - 1]) sorted[distinct++] = sorted[i];
    return distinct;
}

// Thresholds that agree with the codes: a split sends codes 0 .. b left, so
// its raw threshold is the largest value coded at most b. Taking evenly
// spaced distinct values instead would route every row tied with such a
// value to the other side than its histogram bin, and on columns with many
// ties the routed split would not be the scored one at all.
void edges_from_codes(const double* values, const uint8_t* codes, std::size_t code_stride,
                      std::size_t n, double minimum, std::size_t n_distinct, int32_t n_bins,
                      std::vector<double>& edges) {
    edges.clear();
    if (n_distinct == 0) return;
    const std::size_t nb = std::min<std::size_t>(n_distinct, static_cast<std::size_t>(n_bins));
    double largest_in_code[256];
    std::fill(std::begin(largest_in_code), std::end(largest_in_code), minimum);
    for (std::size_t i = 0; i < n; ++i) {
        double& largest = largest_in_code[codes[i * code_stride]];
        if (values[i] > largest) largest = values[i];  // false for NaN
    }
    edges.push_back(minimum);
    double running = minimum;
    for (std::size_t b = 0; b < nb; ++b) {
        if (b < 256) running = std::max(running, largest_in_code[b]);
        edges.push_back(running);
    }
}

uint64_t double_bits(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

uint64_t mix(uint64_t h) {
    h *= 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
}

// Four independent lanes so the multiply chains of neighbouring values overlap.
uint64_t column_hash(const double* values, std::size_t n) {
    uint64_t lane[4] = {1, 2, 3, 4};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int l = 0; l < 4; ++l) lane[l] = mix(lane[l] ^ double_bits(values[i + l]));
    for (; i < n; ++i) lane[0] = mix(lane[0] ^ double_bits(values[i]));
    return mix(mix(mix(lane[0] ^ lane[1]) ^ lane[2]) ^ lane[3]);
}

// The codes hashed eight at a time: they are a tenth of the data's bytes.
uint64_t code_hash(const uint8_t* codes, std::size_t n_codes) {
    uint64_t h = 5;
    std::size_t i = 0;
    for (; i + 8 <= n_codes; i += 8) {
        uint64_t word;
        std::memcpy(&word, codes + i, sizeof word);
        h = mix(h ^ word);
    }
    for (; i < n_codes; ++i) h = mix(h ^ codes[i]);
    return h;
}

}  // namespace

std::vector<std::vector<double>> compute_edge_table(const Eigen::MatrixXd& X,
                                                    const BinnedMatrix& X_binned,
                                                    const std::vector<int32_t>& continuous,
                                                    int32_t n_bins) {
    const std::size_t m = continuous.size();
    const auto n = static_cast<std::size_t>(X.rows());
    std::vector<std::vector<double>> table(m);
    for (auto& edges : table) edges.reserve(static_cast<std::size_t>(n_bins) + 1);
    const int n_threads = n < kParallelColumnRows
                              ? 1
                              : static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(omp_get_max_threads(), m)));
    std::vector<ColumnSorter> sorters;
    sorters.reserve(static_cast<std::size_t>(n_threads));
    for (int t = 0; t < n_threads; ++t) sorters.emplace_back(n);

#pragma omp parallel for schedule(static) num_threads(n_threads)
    for (std::size_t p = 0; p < m; ++p) {
        const double* values = X.col(continuous[p]).data();
        uint64_t* sorted = sorters[omp_get_thread_num()].sort(values, n);
        const std::size_t n_distinct = distinct_finite_prefix(sorted, n);
        const double minimum = n_distinct > 0 ? key_value(sorted[0]) : 0.0;
        edges_from_codes(values, X_binned.data() + p, static_cast<std::size_t>(X_binned.cols()), n,
                         minimum, n_distinct, n_bins, table[p]);
    }
    return table;
}

uint64_t data_fingerprint(const Eigen::MatrixXd& X, const BinnedMatrix& X_binned,
                          const std::vector<int32_t>& columns) {
    const auto n = static_cast<std::size_t>(X.rows());
    std::vector<uint64_t> hashes(columns.size());
#pragma omp parallel for schedule(static) if (n >= kParallelColumnRows)
    for (std::size_t p = 0; p < columns.size(); ++p) hashes[p] = column_hash(X.col(columns[p]).data(), n);
    uint64_t h = mix(static_cast<uint64_t>(n) + 0x51ED27ULL);
    for (const uint64_t column : hashes) h = mix(h ^ column);
    return mix(h ^ code_hash(X_binned.data(), n * static_cast<std::size_t>(X_binned.cols())));
}

}  // namespace glem::detail

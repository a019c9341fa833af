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

// What the thresholds need of a column: its smallest value and how many
// distinct values it holds, counted only up to `cap` (the bin count: a
// column with more distinct values than bins has every bin). Values are
// compared by their order keys, so -0.0 and 0.0 count as two values, and
// NaNs (which a threshold never equals) are left out. A continuous column
// passes the cap within its first few dozen values, so this costs about
// one pass over the column instead of a sort.
struct ColumnSummary {
    double minimum = 0.0;
    std::size_t capped_distinct = 0;
};

ColumnSummary summarise_column(const double* values, std::size_t n, std::size_t cap) {
    uint64_t lowest = kNanKey;
    for (std::size_t i = 0; i < n; ++i) lowest = std::min(lowest, order_key(values[i]));
    ColumnSummary summary;
    if (lowest == kNanKey) return summary;
    summary.minimum = key_value(lowest);
    std::vector<uint64_t> seen;  // sorted distinct keys, at most cap + 1 of them
    seen.reserve(cap + 1);
    for (std::size_t i = 0; i < n && seen.size() <= cap; ++i) {
        const uint64_t key = order_key(values[i]);
        if (key == kNanKey) continue;
        const auto at = std::lower_bound(seen.begin(), seen.end(), key);
        if (at == seen.end() || *at != key) seen.insert(at, key);
    }
    summary.capped_distinct = std::min(seen.size(), cap);
    return summary;
}

// Thresholds that agree with the codes: a split sends codes 0 .. b left, so
// its raw threshold is the largest value coded at most b. Taking evenly
// spaced distinct values instead would route every row tied with such a
// value to the other side than its histogram bin, and on columns with many
// ties the routed split would not be the scored one at all.
void edges_from_codes(const double* values, const uint8_t* codes, std::size_t code_stride,
                      std::size_t n, const ColumnSummary& summary, std::vector<double>& edges) {
    edges.clear();
    const std::size_t nb = summary.capped_distinct;
    if (nb == 0) return;
    const double minimum = summary.minimum;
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
#pragma omp parallel for schedule(static) if (n >= kParallelColumnRows)
    for (std::size_t p = 0; p < m; ++p) {
        const double* values = X.col(continuous[p]).data();
        const ColumnSummary summary = summarise_column(values, n, static_cast<std::size_t>(std::max(n_bins, 0)));
        edges_from_codes(values, X_binned.data() + p, static_cast<std::size_t>(X_binned.cols()), n, summary,
                         table[p]);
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

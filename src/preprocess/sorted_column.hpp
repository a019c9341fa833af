// Sorting and quantile picking shared by the Binner's edges and the partition
// tree's edge table, so both read their ranks off the same kind of sorted
// column. A column of a million doubles is sorted several times per fit, so
// the sort is a radix sort on order-preserving integer keys rather than a
// comparison sort.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace glem::detail {

constexpr uint64_t kKeySignBit = uint64_t{1} << 63;
// Every NaN maps to this key, so NaNs sort after +inf.
constexpr uint64_t kNanKey = ~uint64_t{0};

// Unsigned key whose order is the numeric order of the doubles. -0.0 shares
// the key of 0.0 because the two compare equal.
inline uint64_t order_key(double v) {
    if (std::isnan(v)) return kNanKey;
    if (v == 0.0) v = 0.0;
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & kKeySignBit) ? ~bits : (bits | kKeySignBit);
}

// Inverse of order_key (kNanKey decodes to a NaN).
inline double key_value(uint64_t key) {
    const uint64_t bits = (key & kKeySignBit) ? (key ^ kKeySignBit) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Buffers of one sorting thread, sized once for the longest column so the
// per-column work allocates nothing. Left uninitialised: pages are touched
// only by columns that are really sorted.
class ColumnSorter {
public:
    explicit ColumnSorter(std::size_t capacity)
        : keys_(new uint64_t[capacity]), spare_(new uint64_t[capacity]) {}

    // Sorts the keys of values[0 .. n) ascending into a buffer of the sorter,
    // which the caller may rearrange until the next call. n must not exceed
    // the capacity.
    uint64_t* sort(const double* values, std::size_t n) {
        count_digits(values, n);
        uint64_t* src = keys_.get();
        uint64_t* dst = spare_.get();
        for (int digit = 0; digit < kDigits; ++digit) {
            if (scatter_digit(digit, src, dst, n)) std::swap(src, dst);
        }
        return src;
    }

private:
    // Six 11-bit digits cover the 64-bit key; 2048 counters per digit stay in
    // L1/L2 while a pass scatters.
    static constexpr int kDigitBits = 11;
    static constexpr int kDigits = 6;
    static constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;

    static std::size_t digit_of(uint64_t key, int digit) {
        return static_cast<std::size_t>(key >> (digit * kDigitBits)) & (kBuckets - 1);
    }

    // Encodes the keys and counts every digit in one read of the column.
    void count_digits(const double* values, std::size_t n) {
        for (auto& c : counts_) c.fill(0);
        uint64_t* keys = keys_.get();
        for (std::size_t i = 0; i < n; ++i) {
            const uint64_t key = order_key(values[i]);
            keys[i] = key;
            for (int digit = 0; digit < kDigits; ++digit) ++counts_[digit][digit_of(key, digit)];
        }
    }

    // One stable counting pass on `digit`; returns false (and moves nothing)
    // when every key has the same digit, as the high digits of narrow-range
    // data often do.
    bool scatter_digit(int digit, const uint64_t* src, uint64_t* dst, std::size_t n) {
        auto& count = counts_[digit];
        if (n == 0 || count[digit_of(src[0], digit)] == n) return false;
        std::size_t offset = 0;
        for (std::size_t& c : count) {
            const std::size_t bucket_size = c;
            c = offset;
            offset += bucket_size;
        }
        for (std::size_t i = 0; i < n; ++i) dst[count[digit_of(src[i], digit)]++] = src[i];
        return true;
    }

    std::unique_ptr<uint64_t[]> keys_;
    std::unique_ptr<uint64_t[]> spare_;
    std::array<std::array<std::size_t, kBuckets>, kDigits> counts_;
};

// Index of quantile step j of `steps` in a sorted run of len >= 1 values:
// round(j / steps * (len - 1)), half away from zero, capped at len - 1. The
// division comes first, as the edge rules require, so ties round the same way
// everywhere.
inline std::size_t quantile_index(int j, int steps, std::size_t len) {
    const double pos = std::round((static_cast<double>(j) / steps) * static_cast<double>(len - 1));
    return std::min(len - 1, static_cast<std::size_t>(pos));
}

}  // namespace glem::detail

// Order statistics of a column shared by the Binner's edges and the partition
// tree's edge table, so both read their ranks off the same key order. A fit
// of a million rows does this for every column, so neither uses a comparison
// sort: the Binner needs only a few ranks (RankSelector), the tree needs the
// distinct values in order (ColumnSorter).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "../common/openmp.hpp"

namespace glem::detail {

constexpr uint64_t kKeySignBit = uint64_t{1} << 63;
// Every NaN maps to this key, so NaNs sort after +inf.
constexpr uint64_t kNanKey = ~uint64_t{0};

// Unsigned key whose order is the numeric order of the doubles. -0.0 shares
// the key of 0.0 because the two compare equal. Branch-free: signs of real
// data are random and a mispredicted branch per value would cost more than
// the rest of a counting pass.
inline uint64_t order_key(double v) {
    v += 0.0;  // -0.0 becomes 0.0, every other value (NaN too) stays as it is
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Negative values have all their bits flipped, positive ones the sign bit.
    const auto negative = static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63);
    const uint64_t key = bits ^ (negative | kKeySignBit);
    return std::isnan(v) ? kNanKey : key;
}

// Inverse of order_key (kNanKey decodes to a NaN).
inline double key_value(uint64_t key) {
    const uint64_t bits = (key & kKeySignBit) ? (key ^ kKeySignBit) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Index of quantile step j of `steps` in a sorted run of len >= 1 values:
// round(j / steps * (len - 1)), half away from zero, capped at len - 1. The
// division comes first, as the edge rules require, so ties round the same way
// everywhere.
inline std::size_t quantile_index(int j, int steps, std::size_t len) {
    const double pos = std::round((static_cast<double>(j) / steps) * static_cast<double>(len - 1));
    return std::min(len - 1, static_cast<std::size_t>(pos));
}

// Keys at chosen ranks of a column (rank 0 the smallest, NaN last) without
// sorting it: one pass counts the keys per 16-bit prefix, which locates the
// prefix bucket of every rank; a second pass gathers only those buckets, and
// a selection inside each bucket finds the key. A short column skips the
// buckets: walking 2^16 prefix counts would cost more than selecting among
// all of its keys. Buffers are sized once, so a call allocates nothing.
class RankSelector {
public:
    RankSelector(std::size_t capacity, std::size_t max_ranks) : gathered_(new uint64_t[capacity]) {
        if (capacity < kDirectRows) return;
        count_.resize(kBuckets);
        slot_of_bucket_.assign(kBuckets, kNoSlot);
        slots_.reserve(max_ranks);
        slot_of_rank_.reserve(max_ranks);
    }

    // ranks: non-decreasing, each below n; n at most the capacity and the
    // number of ranks at most max_ranks. Writes the key of each rank to out.
    void select(const double* values, std::size_t n, const std::vector<std::size_t>& ranks, uint64_t* out) {
        if (n < kDirectRows) {
            select_directly(values, n, ranks, out);
            return;
        }
        std::fill(count_.begin(), count_.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++count_[prefix(order_key(values[i]))];
        assign_slots(ranks);
        for (std::size_t i = 0; i < n; ++i) {
            const uint64_t key = order_key(values[i]);
            const int32_t slot = slot_of_bucket_[prefix(key)];
            if (slot != kNoSlot) gathered_[slots_[slot].fill++] = key;
        }
        for (std::size_t q = 0; q < ranks.size(); ++q) out[q] = select_in_slot(slots_[slot_of_rank_[q]], ranks[q]);
        for (const Slot& s : slots_) slot_of_bucket_[s.bucket] = kNoSlot;
    }

private:
    static constexpr int kPrefixBits = 16;
    static constexpr std::size_t kBuckets = std::size_t{1} << kPrefixBits;
    static constexpr int32_t kNoSlot = -1;
    // Columns shorter than this are selected from directly.
    static constexpr std::size_t kDirectRows = kBuckets / 16;

    // One prefix bucket holding at least one wanted rank, gathered at
    // [begin, fill) of the buffer; `selected` keys from begin on are final.
    struct Slot {
        std::size_t bucket;
        std::size_t first_rank;  // column rank of the bucket's smallest key
        std::size_t begin;
        std::size_t fill;
        std::size_t selected;
    };

    static std::size_t prefix(uint64_t key) { return static_cast<std::size_t>(key >> (64 - kPrefixBits)); }

    // Ranks arrive in increasing order, so each selection only reorders the
    // keys above the previous one.
    void select_directly(const double* values, std::size_t n, const std::vector<std::size_t>& ranks, uint64_t* out) {
        uint64_t* keys = gathered_.get();
        for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(values[i]);
        std::size_t selected = 0;
        for (std::size_t q = 0; q < ranks.size(); ++q) {
            if (ranks[q] >= selected) {
                std::nth_element(keys + selected, keys + ranks[q], keys + n);
                selected = ranks[q] + 1;
            }
            out[q] = keys[ranks[q]];
        }
    }

    // Walks the buckets in key order once, since the ranks are sorted.
    void assign_slots(const std::vector<std::size_t>& ranks) {
        slots_.clear();
        slot_of_rank_.clear();
        std::size_t bucket = 0;
        std::size_t before = 0;  // keys in buckets below `bucket`
        std::size_t gathered = 0;
        for (const std::size_t rank : ranks) {
            while (before + count_[bucket] <= rank) before += count_[bucket++];
            if (slot_of_bucket_[bucket] == kNoSlot) {
                slot_of_bucket_[bucket] = static_cast<int32_t>(slots_.size());
                slots_.push_back(Slot{bucket, before, gathered, gathered, 0});
                gathered += count_[bucket];
            }
            slot_of_rank_.push_back(slot_of_bucket_[bucket]);
        }
    }

    // Ranks arrive in increasing order, so each selection only reorders the
    // part of the bucket above the previous one.
    uint64_t select_in_slot(Slot& s, std::size_t rank) {
        uint64_t* first = gathered_.get() + s.begin;
        const std::size_t local = rank - s.first_rank;
        if (local >= s.selected) {
            std::nth_element(first + s.selected, first + local, gathered_.get() + s.fill);
            s.selected = local + 1;
        }
        return first[local];
    }

    std::vector<std::size_t> count_;
    std::vector<int32_t> slot_of_bucket_;
    std::vector<Slot> slots_;
    std::vector<int32_t> slot_of_rank_;
    std::unique_ptr<uint64_t[]> gathered_;
};

// Sorts the keys of a column. A stable radix sort on the upper 32 bits of the
// keys (three 11-bit digits) does most of the work; keys that share those bits
// sit next to each other afterwards and are sorted in place, which for real
// data means runs of one or two. Buffers are sized once for the longest column
// and left uninitialised, so pages are touched only by columns really sorted.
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
        sort_equal_upper_halves(src, n);
        return src;
    }

private:
    static constexpr int kDigitBits = 11;
    static constexpr int kDigits = 3;
    static constexpr int kLowestSortedBit = 64 - kDigits * kDigitBits;  // 31: the upper 33 bits
    static constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    // Longer runs of equal upper bits (values packed into a tiny range) fall
    // back to std::sort instead of an insertion sort.
    static constexpr std::size_t kInsertionRun = 32;

    static std::size_t digit_of(uint64_t key, int digit) {
        return static_cast<std::size_t>(key >> (kLowestSortedBit + digit * kDigitBits)) & (kBuckets - 1);
    }
    static uint64_t sorted_part(uint64_t key) { return key >> kLowestSortedBit; }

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
    // when every key has the same digit.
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

    static void sort_equal_upper_halves(uint64_t* keys, std::size_t n) {
        std::size_t begin = 0;
        while (begin < n) {
            std::size_t end = begin + 1;
            while (end < n && sorted_part(keys[end]) == sorted_part(keys[begin])) ++end;
            if (end - begin > kInsertionRun) {
                std::sort(keys + begin, keys + end);
            } else {
                for (std::size_t i = begin + 1; i < end; ++i) {
                    const uint64_t key = keys[i];
                    std::size_t j = i;
                    for (; j > begin && keys[j - 1] > key; --j) keys[j] = keys[j - 1];
                    keys[j] = key;
                }
            }
            begin = end;
        }
    }

    std::unique_ptr<uint64_t[]> keys_;
    std::unique_ptr<uint64_t[]> spare_;
    std::array<std::array<std::size_t, kBuckets>, kDigits> counts_;
};

}  // namespace glem::detail

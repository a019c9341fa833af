// The two small generators of the random split search and the reduction
// selectors. Both live only inside one call, so results depend on the call's
// inputs alone, never on which thread ran it or what ran before.
#pragma once

#include <cstdint>

namespace glem {

// 64-bit linear congruential generator with the MMIX multiplier and
// increment. The seed is forced odd so that a zero seed still moves.
class Mmix64 {
public:
    static constexpr uint64_t kMultiplier = 6364136223846793005ULL;
    static constexpr uint64_t kIncrement = 1442695040888963407ULL;

    explicit Mmix64(uint64_t seed) : state_(seed | 1u) {}

    // Steps the state and returns it whole.
    uint64_t advance() {
        state_ = state_ * kMultiplier + kIncrement;
        return state_;
    }

    // The low bits of an LCG cycle with short periods; only the top 31 are
    // worth drawing from.
    uint64_t next31() { return advance() >> 33; }

private:
    uint64_t state_;
};

// PCG with 128-bit state and the XSL-RR output function (a 64-bit draw per
// step), seeded from a 64-bit value.
class Pcg64 {
public:
    explicit Pcg64(uint64_t seed) : state_((static_cast<u128>(seed) + kIncrement) * kMultiplier + kIncrement) {}

    uint64_t next() {
        state_ = state_ * kMultiplier + kIncrement;
        const uint64_t folded = static_cast<uint64_t>(state_ >> 64) ^ static_cast<uint64_t>(state_);
        const unsigned rotation = static_cast<unsigned>(state_ >> 122);
        return (folded >> rotation) | (folded << ((64u - rotation) & 63u));
    }

    // Uniform in [0, 1). Converting a 64-bit draw to double can round up to
    // 2^64, which would give exactly 1; that case is pulled below 1.
    double uniform() {
        const double u = static_cast<double>(next()) * 0x1.0p-64;
        return u < 1.0 ? u : 0x1.fffffffffffffp-1;
    }

    // Unbiased 0 or 1: draws at or above 2^64 - 2 are rejected so that the
    // two halves of the accepted range have equal size.
    int fair_bit() {
        uint64_t draw = next();
        while (draw >= 0xFFFFFFFFFFFFFFFEULL) draw = next();
        return static_cast<int>(draw / 0x7FFFFFFFFFFFFFFFULL);
    }

private:
    using u128 = unsigned __int128;
    static constexpr u128 kMultiplier =
        (static_cast<u128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;
    static constexpr u128 kIncrement =
        (static_cast<u128>(0x5851F42D4C957F2DULL) << 64) | 0x14057B7EF767814FULL;

    u128 state_;
};

}  // namespace glem

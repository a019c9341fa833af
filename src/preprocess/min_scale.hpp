// The one rule for a spread too small to divide by, shared by zscore and the
// Whitener so a column and a vector standardise alike.
#pragma once

namespace glem::detail {

constexpr double kMinScale = 1e-8;

inline double usable_scale(double population_sd) {
    return population_sd < kMinScale ? 1.0 : population_sd;
}

}  // namespace glem::detail

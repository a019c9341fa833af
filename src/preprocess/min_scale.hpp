// How a column's centre and spread are measured, shared by zscore and the
// Whitener so a column and a vector standardise alike.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

namespace glem::detail {

// Absolute floor for spreads in the standardised space, where every column
// already has unit spread: below it a target is taken as constant.
constexpr double kMinScale = 1e-8;

inline double usable_scale(double population_sd) {
    return population_sd < kMinScale ? 1.0 : population_sd;
}

// Values that differ by no more than this many units in the last place of
// their magnitude are equal up to the rounding of the arithmetic that made
// them.
constexpr double kRoundingUlps = 8.0;

struct Spread {
    double mean;
    double sd;        // population standard deviation
    bool constant;    // every value equal, up to rounding relative to its magnitude
};

template <class Values>
Spread moments(const Values& values) {
    const double n = static_cast<double>(values.size());
    const double mean = values.sum() / n;
    return {mean, std::sqrt((values - mean).square().sum() / n), false};
}

// Mean and spread of a column of finite values, whatever their magnitude.
// Between 2^-400 and 2^400 the plain formulas neither overflow nor underflow;
// beyond, the values are first divided by a power of two near their largest
// magnitude, which is exact, and the results multiplied back.
template <class Column>
Spread spread_of(const Column& column) {
    if (column.size() == 0) return {0.0, 0.0, true};
    const auto values = column.array();
    const double lo = values.minCoeff();
    const double hi = values.maxCoeff();
    const double magnitude = std::max(std::abs(lo), std::abs(hi));
    int exponent = 0;
    std::frexp(magnitude, &exponent);
    Spread s{};
    if (exponent > -400 && exponent < 400) {
        s = moments(values);
    } else {
        const Eigen::ArrayXd scaled = values.unaryExpr([exponent](double v) { return std::ldexp(v, -exponent); });
        s = moments(scaled);
        s.mean = std::ldexp(s.mean, exponent);
        s.sd = std::ldexp(s.sd, exponent);
    }
    s.constant = !(hi - lo > kRoundingUlps * std::numeric_limits<double>::epsilon() * magnitude) || !(s.sd > 0.0);
    return s;
}

}  // namespace glem::detail

/*
 * Checks column standardisation on small matrices whose means and spreads can be worked out by
 * hand. A fit takes the data and a mask with one entry per column, then transform and
 * inverse_transform apply the stored mean and scale. The remaining tests cover refused input: the
 * error raised, and the fitted state left behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "glem/glem.hpp"

namespace {

std::vector<bool> no_categories(Eigen::Index d) { return std::vector<bool>(d, false); }

TEST(Whitener, StandardisesWithThePopulationSpread) {
    Eigen::MatrixXd X(2, 1);
    // The mean is 1 and the deviations are -1 and 1, so the spread is sqrt((1 + 1) / 2) = 1;
    // dividing by n - 1 would give about 1.414.
    X << 0, 2;
    glem::Whitener w;
    w.fit(X, no_categories(1));
    EXPECT_DOUBLE_EQ(w.mean()(0), 1.0);
    EXPECT_DOUBLE_EQ(w.scale()(0), 1.0);  // divisor n, not n - 1
    const Eigen::MatrixXd Z = w.transform(X);
    EXPECT_DOUBLE_EQ(Z(0, 0), -1.0);
    EXPECT_DOUBLE_EQ(Z(1, 0), 1.0);
}

// A column of centre +- a has population spread a, whatever its magnitude:
// only values equal up to rounding relative to their size count as constant
// (scale 1); tiny and huge spreads are kept, computed without overflow.
TEST(Whitener, OnlyConstantColumnsGetScaleOne) {
    struct Case {
        double centre, half_range, expected_scale;
    };
    // The gap between neighbouring doubles at 1e6, about 1.2e-10. It is larger than the 1e-12 used
    // around 7, yet only the former is rounding noise relative to its centre.
    const double ulp_of_a_million = std::nextafter(1e6, 2e6) - 1e6;
    for (const Case& c : {Case{0.0, 0.0, 1.0}, Case{0.0, 5e-9, 5e-9}, Case{0.0, 2e-8, 2e-8},
                          Case{0.0, 1e-300, 1e-300}, Case{0.0, 1e-320, 1e-320}, Case{7.0, 1e-12, 1e-12},
                          Case{1e6, ulp_of_a_million, 1.0}, Case{0.0, 1e155, 1e155}, Case{1e308, 5e307, 5e307},
                          Case{1.5e308, 1e307, 1e307}}) {
        Eigen::MatrixXd X(4, 1);
        // Two values on each side keep the mean at the centre. Naive arithmetic fails here: 1e155
        // squared overflows, 1e-300 squared underflows to zero, and four values near 1e308
        // overflow when summed.
        X << c.centre + c.half_range, c.centre - c.half_range, c.centre + c.half_range, c.centre - c.half_range;
        glem::Whitener w;
        w.fit(X, no_categories(1));
        // The tolerance scales with the expected value, since a fixed one would accept a scale of
        // 0 for the tiny cases.
        EXPECT_NEAR(w.scale()(0), c.expected_scale, 1e-3 * c.expected_scale) << c.centre << " +- " << c.half_range;
        EXPECT_TRUE(w.transform(X).allFinite()) << c.centre << " +- " << c.half_range;
    }
}

TEST(Whitener, RefusesAColumnWiderThanTheLargestDouble) {
    Eigen::MatrixXd X(3, 2);
    // Values fill row by row, so column 1 holds 1.7e308 and twice -1.7e308: each is finite, but
    // their range of 3.4e308 is not.
    X << 0, 1.7e308, 1, -1.7e308, 2, -1.7e308;
    glem::Whitener w;
    try {
        w.fit(X, no_categories(2));
        FAIL() << "fit accepted a column it cannot standardise";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("X column 1 spans more than the largest double"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(w.is_fitted());
}

TEST(Whitener, ConstantColumnMapsToZeroAndBack) {
    Eigen::MatrixXd X(3, 2);
    X << 5, 1, 5, 2, 5, 4;
    glem::Whitener w;
    w.fit(X, no_categories(2));
    const Eigen::MatrixXd Z = w.transform(X);
    // Zero tolerance demands exact zeros, as (5 - 5) / 1 gives.
    EXPECT_TRUE(Z.col(0).isZero(0.0));
    const Eigen::MatrixXd back = w.inverse_transform(Eigen::MatrixXd::Zero(1, 2));
    EXPECT_DOUBLE_EQ(back(0, 0), 5.0);
    EXPECT_TRUE(w.inverse_transform(Z).isApprox(X, 1e-14));
}

TEST(Whitener, RejectsAMaskOfTheWrongLengthAndKeepsTheEarlierFit) {
    Eigen::MatrixXd X(3, 2);
    X << 0, 1, 1, 2, 2, 6;
    glem::Whitener w;
    w.fit(X, no_categories(2));
    const Eigen::VectorXd mean = w.mean();
    for (Eigen::Index bad : {1, 3}) {
        try {
            // Tripled data would move the means from (1, 3) to (3, 9), so a fit that stored
            // anything before checking the mask would show up below.
            w.fit(3 * X, no_categories(bad));
            ADD_FAILURE() << "mask of length " << bad << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "cat_mask size must match X columns");
        }
    }
    EXPECT_EQ(w.mean(), mean);
    EXPECT_TRUE(w.is_fitted());
}

TEST(Whitener, RefusesWorkBeforeFitAndOnTheWrongWidth) {
    glem::Whitener w;
    const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(2, 3);
    EXPECT_THROW(
        {
            try {
                w.transform(X);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Whitener not fitted");
                // Rethrown so that the enclosing EXPECT_THROW still sees the exception after its
                // text is checked.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(w.inverse_transform(X), std::runtime_error);

    w.fit(X, no_categories(3));
    try {
        w.transform(Eigen::MatrixXd::Ones(2, 2));
        ADD_FAILURE() << "narrow matrix accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "X has 2 columns, expected 3");
    }
    EXPECT_THROW(w.inverse_transform(Eigen::MatrixXd::Ones(2, 4)), std::invalid_argument);
}

}  // namespace

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "glem/glem.hpp"

namespace {

std::vector<bool> no_categories(Eigen::Index d) { return std::vector<bool>(d, false); }

TEST(Whitener, StandardisesWithThePopulationSpread) {
    Eigen::MatrixXd X(2, 1);
    X << 0, 2;
    glem::Whitener w;
    w.fit(X, no_categories(1));
    EXPECT_DOUBLE_EQ(w.mean()(0), 1.0);
    EXPECT_DOUBLE_EQ(w.scale()(0), 1.0);  // divisor n, not n - 1
    const Eigen::MatrixXd Z = w.transform(X);
    EXPECT_DOUBLE_EQ(Z(0, 0), -1.0);
    EXPECT_DOUBLE_EQ(Z(1, 0), 1.0);
}

// A column of +-a has population spread a: below 1e-8 it is treated as
// constant (scale 1), above it keeps its own scale.
TEST(Whitener, TinySpreadsBecomeOne) {
    struct Case {
        double half_range;
        double expected_scale;
    };
    for (const Case& c : {Case{0.0, 1.0}, Case{5e-9, 1.0}, Case{2e-8, 2e-8}}) {
        Eigen::MatrixXd X(4, 1);
        X << c.half_range, -c.half_range, c.half_range, -c.half_range;
        glem::Whitener w;
        w.fit(X, no_categories(1));
        EXPECT_NEAR(w.scale()(0), c.expected_scale, 1e-20) << c.half_range;
    }
}

TEST(Whitener, ConstantColumnMapsToZeroAndBack) {
    Eigen::MatrixXd X(3, 2);
    X << 5, 1, 5, 2, 5, 4;
    glem::Whitener w;
    w.fit(X, no_categories(2));
    const Eigen::MatrixXd Z = w.transform(X);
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

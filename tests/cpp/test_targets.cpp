/*
 * Compares the functions that build fit targets with slow, direct formulas on seeded Gaussian
 * matrices. Nearly every expected value passes through glem::zscore, so that function is first
 * pinned to hand-computed numbers; if it fails, the later results mean little. From there the
 * tests cover the sum over column pairs, the closed forms, the blend with y and the choice of
 * pairs by their correlation with y. Inputs with no pairs or no spread must give zeros or fall
 * back to y.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "../../src/common/openmp.hpp"
#include "glem/glem.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// The values drawn by std::normal_distribution differ between standard libraries, so tests should
// compute their references from the matrix and not pin numbers.
MatrixXd gaussian(Eigen::Index n, Eigen::Index d, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    MatrixXd X(n, d);
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = normal(gen);
    return X;
}

// Plain reference: one standardised product per pair, added pair by pair.
VectorXd naive_pairwise_sum(const MatrixXd& X) {
    // With a single column the loops never run and this zero vector is the result.
    VectorXd acc = VectorXd::Zero(X.rows());
    for (Eigen::Index j = 0; j + 1 < X.cols(); ++j)
        for (Eigen::Index k = j + 1; k < X.cols(); ++k)
            acc += glem::zscore(X.col(j).cwiseProduct(X.col(k)));
    return acc;
}

// Dividing by n, not n - 1, matches the population spread used by zscore. Not for constant input,
// whose standardised form is all zeros.
void expect_standardised(const VectorXd& v) {
    const double n = static_cast<double>(v.size());
    EXPECT_NEAR(v.sum() / n, 0.0, 1e-12);
    EXPECT_NEAR(v.squaredNorm() / n, 1.0, 1e-12);
}

TEST(Zscore, UsesThePopulationSpreadAndZeroesConstants) {
    VectorXd v(3);
    v << 1, 2, 3;
    const VectorXd z = glem::zscore(v);
    EXPECT_NEAR(z(0), -1.224744871391589, 1e-15);
    EXPECT_EQ(z(1), 0.0);
    EXPECT_NEAR(z(2), 1.224744871391589, 1e-15);
    EXPECT_TRUE(glem::zscore(VectorXd::Constant(4, 3.5)).isZero(0.0));
}

// The blocked pass must agree with the plain pair-by-pair sum on sizes below,
// at and across the block boundary, and for degenerate widths.
TEST(PairwiseTarget, MatchesThePlainPairByPairSum) {
    struct Case {
        Eigen::Index n, d;
    };
    for (const Case& c : {Case{7, 3}, Case{2048, 4}, Case{5001, 6}, Case{300, 1}}) {
        const MatrixXd X = gaussian(c.n, c.d, 11);
        const VectorXd sum = glem::compute_pairwise_sum(X);
        EXPECT_TRUE(sum.isApprox(naive_pairwise_sum(X), 1e-12) || sum.isZero(0.0))
            << c.n << "x" << c.d;
        const VectorXd target = glem::compute_pairwise_target(X);
        // One column has no pairs, so the target is zero and cannot have unit spread.
        if (c.d == 1) {
            EXPECT_TRUE(target.isZero(0.0));
        } else {
            expect_standardised(target);
        }
    }
}

// With one pair the sum is already standardised, and standardising it again changes nothing beyond
// rounding.
TEST(PairwiseTarget, TwoColumnsGiveTheStandardisedProduct) {
    const MatrixXd X = gaussian(50, 2, 3);
    EXPECT_TRUE(glem::compute_pairwise_target(X).isApprox(
        glem::zscore(X.col(0).cwiseProduct(X.col(1))), 1e-13));
}

TEST(PairwiseTarget, IsTheSameForAnyThreadCount) {
    const MatrixXd X = gaussian(20000, 5, 5);
    // The thread count outlives this test, so it is saved here and restored before the comparison.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const VectorXd one = glem::compute_pairwise_sum(X);
    omp_set_num_threads(3);
    const VectorXd three = glem::compute_pairwise_sum(X);
    omp_set_num_threads(threads);
    // Exact equality is intended: floating-point sums depend on the order of addition, so that
    // order must not vary with the thread count.
    EXPECT_EQ(one, three);
}

// Each closed form equals its direct definition over pairs or triples.
TEST(ClosedFormTargets, MatchTheirDirectDefinitions) {
    const MatrixXd X = gaussian(40, 4, 9);
    VectorXd hart = VectorXd::Zero(40), e3 = VectorXd::Zero(40), pyramid(40);
    for (Eigen::Index i = 0; i < 40; ++i) {
        for (int j = 0; j < 4; ++j)
            for (int k = j + 1; k < 4; ++k) {
                // The same sum follows from ((sum of |x|)^2 - sum of x^2) / 2: for 1, 2, 3 the
                // pairs give 2 + 3 + 6 = 11, and (36 - 14) / 2 = 11.
                hart(i) += std::abs(X(i, j) * X(i, k));
                for (int l = k + 1; l < 4; ++l) e3(i) += X(i, j) * X(i, k) * X(i, l);
            }
        // Zero when all entries share a sign, negative otherwise: a row 3, -1 gives 2 - 4 = -2.
        pyramid(i) = std::abs(X.row(i).sum()) - X.row(i).cwiseAbs().sum();
    }
    EXPECT_TRUE(glem::compute_hart_target(X).isApprox(glem::zscore(hart), 1e-12));
    EXPECT_TRUE(glem::compute_e3_target(X).isApprox(glem::zscore(e3), 1e-12));
    EXPECT_TRUE(glem::compute_pyramid_target(X).isApprox(glem::zscore(pyramid), 1e-12));
    EXPECT_TRUE(glem::compute_sum_target(X).isApprox(glem::zscore(X.rowwise().sum()), 1e-14));
}

TEST(ClosedFormTargets, DegenerateInputsGiveZeros) {
    MatrixXd equal_sums(3, 2);
    // Filled row by row: 1+2, 2+1 and 0+3 are all 3, so the row sums have no spread.
    equal_sums << 1, 2, 2, 1, 0, 3;
    EXPECT_TRUE(glem::compute_sum_target(equal_sums).isZero(1e-12));
    // Without negative entries the two pyramid terms cancel up to rounding, and that residue must
    // not be scaled up to unit spread.
    const MatrixXd non_negative = gaussian(30, 3, 2).cwiseAbs();
    EXPECT_TRUE(glem::compute_pyramid_target(non_negative).isZero(1e-12));
}

TEST(BlendTarget, WeightSelectsBetweenTheTwoParts) {
    const MatrixXd G = gaussian(21, 2, 4);
    const VectorXd g = G.col(0), y = G.col(1);
    EXPECT_TRUE(glem::blend_target(g, y, 0.0, false).isApprox(glem::zscore(g), 1e-13));
    EXPECT_TRUE(glem::blend_target(g, VectorXd::Constant(21, 2.0), 1.0, false).isZero(0.0));

    // w = 1 keeps only the spread of y around its median (even n: mean of the
    // two middle values).
    VectorXd y4(4);
    y4 << 0, 1, 3, 4;  // u = 0, .25, .75, 1; median .5; deviations .5 .25 .25 .5
    // The deviations average 0.375 with a spread of 0.125, so 0.5 maps to 1 and 0.25 to -1.
    VectorXd expected(4);
    expected << 1, -1, -1, 1;
    EXPECT_TRUE(glem::blend_target(gaussian(4, 1, 1).col(0), y4, 1.0, false)
                    .isApprox(expected, 1e-12));

    // Turning the flag on must change the blend yet leave it standardised.
    const VectorXd with = glem::blend_target(g, y, 0.5, true);
    expect_standardised(with);
    EXPECT_FALSE(with.isApprox(glem::blend_target(g, y, 0.5, false), 1e-6));
}

// y is the product of columns 0 and 1, so that pair scores highest.
TEST(SelectiveTarget, ChoosesThePairsThatTrackTheTarget) {
    const MatrixXd X = gaussian(200, 4, 8);
    const VectorXd y = X.col(0).cwiseProduct(X.col(1));

    // k = 0 on 4 columns means 5 of the 6 pairs; which one is dropped follows
    // from the scores, so compare with the sum over all pairs minus the worst.
    double worst_score = 2.0;
    // The starting score of 2 lies above the cap of 1, so the first pair always fills this vector.
    VectorXd worst;
    const VectorXd yz = glem::zscore(y);
    for (int j = 0; j < 4; ++j)
        for (int k = j + 1; k < 4; ++k) {
            const VectorXd z = glem::zscore(X.col(j).cwiseProduct(X.col(k)));
            // The cap matters for pair (0, 1): its product is y itself, so the dot product is 200
            // and 200 / 199 would exceed 1.
            const double score = std::min(std::abs(z.dot(yz) / 199.0), 1.0);
            if (score < worst_score) worst_score = score, worst = z;
        }
    const VectorXd five = glem::zscore(naive_pairwise_sum(X) - worst);
    EXPECT_TRUE(glem::compute_selective_target(X, y, 0).isApprox(five, 1e-12));

    // Six is every pair of four columns; a larger count such as 9 is limited to those six.
    for (int k : {6, 9})
        EXPECT_TRUE(glem::compute_selective_target(X, y, k)
                        .isApprox(glem::compute_pairwise_target(X), 1e-12));
    EXPECT_TRUE(glem::compute_selective_target(X, y, 1)
                    .isApprox(glem::zscore(X.col(0).cwiseProduct(X.col(1))), 1e-12));
}

TEST(SelectiveTarget, SmallInputsFallBackToTheCallersTarget) {
    const MatrixXd X = gaussian(2, 3, 1);
    VectorXd y(2);
    y << 3, 5;
    // Two rows are too few for scoring, so y comes back standardised, here as -1 and 1.
    EXPECT_TRUE(glem::compute_selective_target(X, y, 0).isApprox(glem::zscore(y), 0.0));
    const MatrixXd one_column = gaussian(10, 1, 1);
    const VectorXd y10 = gaussian(10, 1, 2).col(0);
    EXPECT_EQ(glem::compute_selective_target(one_column, y10, 3), glem::zscore(y10));
}

// With 10 columns (d(d-1) = 90) the default k is 90 / 8 = 11 pairs: the
// result then differs from both 10 and 12 chosen pairs.
TEST(SelectiveTarget, DefaultCountGrowsWithTheNumberOfColumns) {
    const MatrixXd X = gaussian(300, 10, 12);
    const VectorXd y = gaussian(300, 1, 13).col(0);
    // The quotient has a floor: on 4 columns 12 / 8 would give 1, yet the earlier test expects 5
    // pairs.
    const VectorXd chosen = glem::compute_selective_target(X, y, 0);
    EXPECT_EQ(chosen, glem::compute_selective_target(X, y, 11));
    EXPECT_FALSE(chosen.isApprox(glem::compute_selective_target(X, y, 10), 1e-9));
    EXPECT_FALSE(chosen.isApprox(glem::compute_selective_target(X, y, 12), 1e-9));
}

}  // namespace

/*
 * Exercises glem::GLEM from the outside, from refused input through fitting and refitting to
 * queries, row reduction and synthetic rows. Data comes from seeded generators, a GLEMConfig goes
 * into the constructor, fit() builds the standardised rows, tree and partition ids, and the later
 * calls read that state. Results are checked against exact error messages, a freshly fitted twin
 * model, a reference tree or known properties of the data. Exact comparisons are common, so fits
 * and draws have to be deterministic for a given seed. Most tests own their models; those on the
 * FittedModel fixture share one fitted model and must leave it as they found it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "glem/glem.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;

// Gives column j a mean of j and a standard deviation of j + 1, so columns differ in place and
// scale and a missing standardisation shows up. For j = 2 a draw of 0.5 becomes 0.5 * 3 + 2 = 3.5.
MatrixXd gaussian(Eigen::Index n, Eigen::Index d, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    MatrixXd X(n, d);
    // Draws are consumed column by column. Swapping the loops would give other data for the same
    // seed, and the numbers that tests expect depend on this data.
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = normal(gen) * (j + 1) + j;
    return X;
}

glem::GLEMConfig single_partition() {
    glem::GLEMConfig c;
    c.auto_tune = false;
    c.n_partitions = 1;
    return c;
}

// Exception comes first because it cannot be deduced and is named at the call, while Call is
// deduced from the lambda. An exception of an unrelated type is not caught here; it escapes to the
// test framework and fails the test there.
template <class Exception, class Call>
void expect_error(Call call, const std::string& message) {
    try {
        call();
        // Reached when call() returns normally. It records a failure without ending the test, so
        // later cases in a loop still run.
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const Exception& e) {
        // The whole text is compared, not a fragment, so rewording a message in the library means
        // changing it here too.
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(GLEMFit, RejectsTooFewRowsBeforeTooFewColumns) {
    struct Case {
        Eigen::Index n, d;
        const char* message;
    };
    // The last case breaks both rules at once and expects the sample message, which fixes the
    // order of the two checks. The case with 2 rows has just enough of them to get as far as the
    // column check.
    for (const Case& c : {Case{1, 3, "Need at least 2 samples"}, Case{2, 0, "Need at least 1 feature"},
                          Case{1, 0, "Need at least 2 samples"}}) {
        glem::GLEM model;
        expect_error<std::invalid_argument>([&] { model.fit(MatrixXd::Zero(c.n, c.d)); }, c.message);
        EXPECT_FALSE(model.is_fitted());
    }
}

// Bad settings are caught before anything is replaced: the earlier fit stays
// whole and usable.
TEST(GLEMFit, BadBinCountLeavesTheEarlierFitIntact) {
    glem::GLEMConfig bad;
    bad.n_bins = 1;
    glem::GLEM model(bad);
    expect_error<std::invalid_argument>([&] { model.fit(gaussian(50, 2, 1)); },
                                        "n_bins must be >= 2");
    EXPECT_FALSE(model.is_fitted());
    // A refused first fit must not leave standardised rows behind either, so the matrix still has
    // its initial size of zero.
    EXPECT_EQ(model.X_z().size(), 0);
}

// Everything a failed call must leave as it was.
struct FittedState {
    // These are held by value, so the snapshot does not follow later changes to the model it was
    // taken from.
    MatrixXd X_z;
    VectorXi partition_ids;
    std::vector<uint8_t> tree_bytes;

    explicit FittedState(const glem::GLEM& model)
        : X_z(model.X_z()), partition_ids(model.partition_ids()), tree_bytes(model.tree().to_bytes()) {}
    bool operator==(const FittedState& o) const {
        // Eigen compares element by element and expects equal shapes, so both states must come
        // from fits of the same size. A NaN in X_z makes the comparison false, even against
        // itself, so a column spoilt by a non-finite value cannot pass as unchanged.
        return X_z == o.X_z && partition_ids == o.partition_ids && tree_bytes == o.tree_bytes;
    }
};

// A non-finite training value would turn its whole standardised column into
// NaN; it is refused by position, first column first, before the earlier fit
// is touched.
TEST(GLEMFit, NonFiniteTrainingDataIsRefusedAndTheEarlierFitKept) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // One cell to overwrite in otherwise good data. For y the row alone is used.
    struct Bad {
        Eigen::Index row, col;
        double value;
    };
    struct Case {
        std::vector<Bad> in_X;
        std::vector<Bad> in_y;  // col unused
        const char* message;
    };
    // The expected positions pin down the search order. In the third case the NaN in row 5 of
    // column 2 loses to the -inf in row 199 of column 1, because columns are searched before rows.
    // The fourth case has faults in both inputs and X is reported first. In the last, y has faults
    // in rows 3 and 1 and the lower row is named.
    const Case cases[] = {
        {{{17, 2, kNaN}}, {}, "X holds a non-finite value (nan) in column 2, row 17"},
        {{{0, 0, kInf}}, {}, "X holds a non-finite value (inf) in column 0, row 0"},
        {{{5, 2, kNaN}, {199, 1, -kInf}}, {}, "X holds a non-finite value (-inf) in column 1, row 199"},
        {{{9, 0, kNaN}}, {{3, 0, kNaN}}, "X holds a non-finite value (nan) in column 0, row 9"},
        {{}, {{3, 0, kNaN}, {1, 0, -kInf}}, "y holds a non-finite value (-inf) in row 1"},
    };
    const MatrixXd good = gaussian(200, 3, 11);
    glem::GLEMConfig weighted;
    // A nonzero weight is needed for y to be inspected at all; with weight 0 the y cases below
    // would fit without an error.
    weighted.y_weight = 1.0f;
    glem::GLEM model(weighted);
    model.fit(good, VectorXd(good.col(0)));
    const FittedState before(model);
    for (const Case& c : cases) {
        MatrixXd X = good;
        // The earlier fit used column 0 as its target. Column 1 is used here so that a call which
        // wrongly went through would have a different target to build partitions from.
        VectorXd y = good.col(1);
        for (const Bad& b : c.in_X) X(b.row, b.col) = b.value;
        for (const Bad& b : c.in_y) y(b.row) = b.value;
        expect_error<std::invalid_argument>([&] { model.fit(X, y); }, c.message);
        EXPECT_TRUE(model.is_fitted()) << c.message;
        // One model serves the whole loop, and it is compared with the state from before the first
        // case, so damage from one refused call would also show in the cases after it.
        EXPECT_TRUE(FittedState(model) == before) << c.message;
    }
    // refit() takes a target as well and must apply the same check. The vector has the 200 entries
    // that match the rows, since one of another length would be ignored rather than inspected.
    expect_error<std::invalid_argument>([&] { model.refit(VectorXd::Constant(200, kNaN)); },
                                        "y holds a non-finite value (nan) in row 0");
    EXPECT_TRUE(FittedState(model) == before);
}

// A y that would be ignored is not inspected.
TEST(GLEMFit, NonFiniteTargetIsIgnoredWhenUnused) {
    const MatrixXd X = gaussian(200, 2, 12);
    const VectorXd bad_y = VectorXd::Constant(200, std::numeric_limits<double>::quiet_NaN());
    const VectorXi plain = glem::GLEM().fit(X).partition_ids();
    EXPECT_EQ(glem::GLEM().fit(X, bad_y).partition_ids(), plain);  // y_weight 0
    glem::GLEMConfig weighted;
    weighted.y_weight = 1.0f;
    // Here the weight is on, but 199 values for 200 rows make the target unusable. It is dropped
    // without an error, and the result equals a fit that had no target.
    EXPECT_EQ(glem::GLEM(weighted).fit(X, VectorXd(bad_y.head(199))).partition_ids(), plain);
}

TEST(GLEMFit, CallersTargetCountsOnlyWhenWeightedAndOfTheRightLength) {
    const MatrixXd X = gaussian(400, 3, 2);
    // A target that is a curved function of one column, so that using it should move the splits
    // away from those grown without it.
    const VectorXd y = X.col(0).array().square();
    const VectorXi plain = glem::GLEM().fit(X).partition_ids();
    EXPECT_EQ(glem::GLEM().fit(X, y).partition_ids(), plain);  // y_weight 0

    glem::GLEMConfig weighted;
    weighted.y_weight = 1.0f;
    // One value short of the 400 rows is enough for the target to be left out, whatever its
    // weight.
    EXPECT_EQ(glem::GLEM(weighted).fit(X, VectorXd(y.head(399))).partition_ids(), plain);
    // Without this line the equalities above would also hold for a model that ignored its target
    // in every case.
    EXPECT_NE(glem::GLEM(weighted).fit(X, y).partition_ids(), plain);
}

// With target_mode 2 and a usable y the tree is grown on zscore of the row
// sums of X_z with the standardised y appended.
TEST(GLEMFit, ClosedFormTargetTakesTheCallersTargetAsAColumn) {
    const MatrixXd X = gaussian(300, 3, 3);
    // Drawn from another seed, so y carries information that the columns of X do not, and leaving
    // it out of the target would change the sums.
    const VectorXd y = gaussian(300, 1, 4).col(0);
    glem::GLEMConfig c;
    c.target_mode = 2;
    c.y_weight = 0.5f;
    glem::GLEM model(c);
    model.fit(X, y);

    // Three standardised columns plus one for y. The y column goes in at full size: the 0.5 of
    // y_weight does not scale it here.
    MatrixXd M(300, 4);
    M << model.X_z(), glem::zscore(y);
    glem::Binner binner;
    // The reference has to bin the same standardised rows into as many bins as the model does, or
    // its split points and ids would not line up. The 32 is written out while the model takes the
    // default n_bins of c, so a change of that default has to be made here too.
    binner.fit(model.X_z(), 32);
    glem::PartitionTree reference;
    // Repeats by hand the tree step of fit(): the column lists name 0, 1 and 2 as continuous and
    // none as binary, and the target is computed beforehand and handed in.
    const VectorXi ids =
        reference.build(model.X_z(), binner.transform(model.X_z()), {0, 1, 2}, {},
                        glem::compute_sum_target(M), c, VectorXd(), nullptr);
    EXPECT_EQ(model.partition_ids(), ids);
}

TEST(GLEMFit, AllBinaryColumnsLeaveNothingToBin) {
    MatrixXd X(200, 2);
    // The first column alternates and the second changes every three rows, so rows 0 to 5 are
    // (0,0), (1,0), (0,0), (1,1), (0,1), (1,1). The four combinations occur and neither column is
    // constant.
    for (Eigen::Index i = 0; i < 200; ++i) X.row(i) << i % 2, (i / 3) % 2;
    glem::GLEM model;
    model.fit(X);
    EXPECT_TRUE(model.continuous_features().empty());
    EXPECT_EQ(model.binary_features(), (std::vector<int32_t>{0, 1}));
    // With no continuous column to bin, the fit must still finish and give each of the 200 rows a
    // partition.
    EXPECT_EQ(model.partition_ids().size(), 200);
}

TEST(GLEMFit, SkippedExpanderRefusesToGenerate) {
    glem::GLEMConfig c;
    c.skip_expander = true;
    glem::GLEM model(c);
    // Fitting itself succeeds with the expander skipped; the refusal comes when rows are asked
    // for.
    model.fit(gaussian(100, 2, 5));
    expect_error<std::runtime_error>(
        [&] { model.expand(10, true, std::nullopt, "auto", false, {}); },
        "expand and augment need the generative models, and this model was fitted with skip_expander set");
}

TEST(GLEMRefit, NeedsAFitAndKeepsPartitionsForTheSameTarget) {
    glem::GLEM model;
    expect_error<std::runtime_error>([&] { model.refit(); }, "GLEM::refit() called before fit()");
    model.fit(gaussian(500, 4, 6));
    const VectorXi before = model.partition_ids();
    // Called without a target, as fit() was, so the tree is grown on the same goal again and must
    // reproduce the ids exactly.
    model.refit();
    EXPECT_EQ(model.partition_ids(), before);
    EXPECT_TRUE(model.is_fitted());
}

// The generative models are fitted on the first expansion; a fit, or a
// refit that moves the partitions, must not leave those of the earlier
// partitions in force.
TEST(GLEMExpand, ModelsPreparedBeforeARefitOrNewFitAreNotReused) {
    const MatrixXd X = gaussian(600, 3, 11);
    const MatrixXd other = gaussian(500, 3, 12);
    const VectorXd y = X.col(0).array().square();
    glem::GLEMConfig c;
    c.y_weight = 1.0f;
    const auto expansion = [](const glem::GLEM& model) {
        return model.expand(300, true, std::nullopt, "auto", false, {});
    };
    // The reference for a case is a model that has been through a single fit and has no earlier
    // generative models that could leak into its rows.
    const auto fresh_expansion = [&](const MatrixXd& data, std::optional<VectorXd> target) {
        glem::GLEM model(c);
        model.fit(data, std::move(target));
        return expansion(model);
    };
    struct Case {
        const char* name;
        std::function<void(glem::GLEM&)> change;
        MatrixXd expected;
    };
    // The expected rows are computed while this table is built, before any model under test
    // exists. The second case leaves the partitions where they are, and the other two change the
    // target or the rows.
    const Case cases[] = {
        {"refit with a target", [&](glem::GLEM& m) { m.refit(y); }, fresh_expansion(X, y)},
        {"refit without one", [&](glem::GLEM& m) { m.refit(); }, fresh_expansion(X, std::nullopt)},
        {"fit on other rows", [&](glem::GLEM& m) { m.fit(other); }, fresh_expansion(other, std::nullopt)},
    };
    for (const Case& test : cases) {
        glem::GLEM model(c);
        model.fit(X);
        model.prepare_expander();
        // The result is dropped on purpose. This draw and the line before make sure that
        // generative models for the first partitions exist, so that stale ones would be there to
        // be reused after the change.
        expansion(model);
        test.change(model);
        EXPECT_EQ(expansion(model), test.expected) << test.name;
    }
}

TEST(GLEMQueries, UnfittedModelAnswersOnlyShapeQuestions) {
    const glem::GLEM model;
    const MatrixXd X = MatrixXd::Zero(3, 2);
    EXPECT_TRUE(model.unique_partitions().empty());
    // Called on the class and not on a model, so it needs no fit; it reads the 1000 by 3 shape
    // given here.
    const auto rec = glem::GLEM::recommend_params(MatrixXd::Zero(1000, 3));
    EXPECT_EQ(rec.n_partitions, 30);
    EXPECT_EQ(rec.min_samples_leaf, 80);
    const std::string not_fitted = "GLEM not fitted";
    expect_error<std::runtime_error>([&] { model.apply(X); }, not_fitted);
    expect_error<std::runtime_error>([&] { model.to_z(X); }, not_fitted);
    expect_error<std::runtime_error>([&] { model.get_partitions(); }, not_fitted);
    expect_error<std::runtime_error>([&] { model.compute_novelty(X); }, not_fitted);
    // The method name is invalid too, yet the message is about the missing fit, so that check has
    // to come before the name is parsed.
    expect_error<std::runtime_error>([&] { model.reduce_indices({}, {}, "nonsense", true, {}); },
                                     not_fitted);
    expect_error<std::runtime_error>([&] { model.augment(3, true, {}); }, not_fitted);
    expect_error<std::runtime_error>([&] { model.prepare_expander(); }, not_fitted);
}

// Fits one model on 700 rows of 3 columns and lends it to the tests below, which rely on those
// sizes. The framework runs the setup once before the first test of the suite and the teardown
// once after the last. A test that refitted the model would change what the others see, in an
// order that can vary.
class FittedModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        X_ = new MatrixXd(gaussian(700, 3, 8));
        model_ = new glem::GLEM();
        model_->fit(*X_);
    }
    static void TearDownTestSuite() {
        delete model_;
        delete X_;
    }
    static MatrixXd* X_;
    static glem::GLEM* model_;
};
// Static members that are not inline need a definition outside the class. They start as null and
// are filled in by SetUpTestSuite.
MatrixXd* FittedModel::X_ = nullptr;
glem::GLEM* FittedModel::model_ = nullptr;

TEST_F(FittedModel, RejectsNewRowsOfTheWrongWidth) {
    const MatrixXd narrow = X_->leftCols(2);
    const std::string message = "X has 2 columns, expected 3";
    expect_error<std::invalid_argument>([&] { model_->apply(narrow); }, message);
    expect_error<std::invalid_argument>([&] { model_->to_z(narrow); }, message);
    expect_error<std::invalid_argument>([&] { model_->compute_novelty(narrow); }, message);
}

TEST_F(FittedModel, NoveltyIsTheDistanceToTheNearestTrainingRow) {
    // The tolerance of 0.0 asks for exact zeros, so a query row has to be standardised to the very
    // same doubles as the training row it repeats.
    EXPECT_TRUE(model_->compute_novelty(X_->topRows(300)).isZero(0.0));
    // Move the row with the largest first coordinate further out by 3 z-units.
    Eigen::Index far;
    // Starting from the largest first coordinate makes the answer known. After the move outwards,
    // every other training row is at least 3 away in that coordinate alone, and the row's own
    // original is exactly 3 away, so it is the nearest.
    model_->X_z().col(0).maxCoeff(&far);
    MatrixXd moved = X_->row(far);
    // This is the variance with divisor n, and its root is taken on the next use. Adding 3 roots
    // to the raw value must come out as 3 in standardised units; a divisor of n - 1 in the model
    // would miss by about 0.002, far more than the tolerance.
    const double scale = (X_->col(0).array() - X_->col(0).mean()).square().mean();
    moved(0, 0) += 3.0 * std::sqrt(scale);
    EXPECT_NEAR(model_->compute_novelty(moved)(0), 3.0, 1e-9);
}

// Queries still route non-numbers as the tree does, but a distance to a row
// holding NaN is unknown rather than the largest double.
TEST_F(FittedModel, NonFiniteQueryRows) {
    // Row 0 stays a plain training row as a control, row 1 gets a NaN and row 2 an infinity. Their
    // expected novelties are 0, NaN and infinity, so one bad row must not affect its neighbours.
    MatrixXd rows = X_->topRows(3);
    rows(1, 2) = std::numeric_limits<double>::quiet_NaN();
    rows(2, 0) = std::numeric_limits<double>::infinity();
    const VectorXd novelty = model_->compute_novelty(rows);
    EXPECT_EQ(novelty(0), 0.0);
    EXPECT_TRUE(std::isnan(novelty(1)));
    EXPECT_EQ(novelty(2), std::numeric_limits<double>::infinity());
    // apply() must give the same ids as standardising first and asking the tree directly, also for
    // the rows that hold non-numbers.
    EXPECT_EQ(model_->apply(rows), model_->tree().apply(model_->to_z(rows)));
}

TEST_F(FittedModel, PartitionSummariesCoverEveryRow) {
    const auto parts = model_->get_partitions();
    // Ids count up from 0, so the largest id plus one is the number of partitions. This is an
    // assertion that stops the test, because the loop below takes the position in the list as the
    // id.
    ASSERT_EQ(static_cast<int>(parts.size()), model_->partition_ids().maxCoeff() + 1);
    int total = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        EXPECT_EQ(parts[p].id, static_cast<int>(p));
        EXPECT_GT(parts[p].mean_abs_z, 0.0);
        total += parts[p].size;
    }
    EXPECT_EQ(total, 700);
    // Sending the training rows down the finished tree must lead to the ids stored during the fit.
    EXPECT_EQ(model_->apply(*X_), model_->partition_ids());
}

TEST(GLEMReduce, ResolvesTheRequestedCount) {
    struct Case {
        Eigen::Index rows;
        std::optional<int> n;
        std::optional<double> ratio;
        std::size_t expected;
    };
    // With neither argument half the rows are kept: 101 gives 50. A ratio of 0.125 of 100 is 12.5
    // and gives 13. Results are held between 1 and the number of rows, so 0.001 gives 1 and 2.0
    // gives 100. If both are given the count wins: 10 with ratio 0.5 gives 10, not 50. The 1e300
    // case has to be capped before it becomes an int, since it does not fit in one.
    const Case cases[] = {
        {101, {}, {}, 50},     {100, {}, 0.125, 13}, {100, {}, 0.001, 1}, {100, {}, 2.0, 100},
        {100, 0, {}, 1},       {100, -4, {}, 1},     {100, 500, {}, 100}, {100, 10, 0.5, 10},
        {100, {}, 1e300, 100}, {100, {}, -1.0, 1},
    };
    for (const Case& c : cases) {
        // A single partition keeps the sharing of the count between partitions out of this test.
        glem::GLEM model(single_partition());
        model.fit(gaussian(c.rows, 2, 9));
        EXPECT_EQ(model.reduce_indices(c.n, c.ratio, "stratified", true, {}).size(), c.expected)
            << c.rows << " rows";
    }
}

// Data that gives the reduction's count rule its hard cases: many partitions
// (so that k can fall below their number), rows that all coincide, and rows
// that each appear three times.
MatrixXd reduction_data(const std::string& name) {
    if (name == "coincident") return MatrixXd::Ones(300, 4);
    // Stacks the block three times, giving 600 rows in which rows i, i + 200 and i + 400 are
    // equal. A name that is not recognised falls through to the mixture data.
    if (name == "tripled") return gaussian(200, 3, 4).replicate(3, 1);
    return gaussian(1500, 4, 5);
}

// Asks for 40 partitions of at least 10 rows. On the 1500 mixture rows that is about 37 rows in a
// partition, so small counts cannot reach them all.
glem::GLEMConfig many_partitions() {
    glem::GLEMConfig c;
    c.auto_tune = false;
    c.n_partitions = 40;
    c.min_samples_leaf = 10;
    return c;
}

// Every method, and covering picks, return exactly k distinct training rows for any k in 1..N,
// whatever the floor of one row per partition, the size caps and repeated
// rows do to the per-partition picks; each kept partition's weights add up
// to its size (herding across partitions: all weights to all rows).
TEST(GLEMReduce, ExactlyKDistinctRowsForEveryMethodAndCount) {
    struct Case {
        const char* data;
        int k;  // 0 stands for N, -1 for one below the number of partitions
        bool variance_weighted;
    };
    const Case cases[] = {
        {"mixture", 1, true},   {"mixture", 2, false},   {"mixture", -1, true},  {"mixture", 150, true},
        {"mixture", 150, false}, {"mixture", 1499, true}, {"mixture", 0, true},   {"coincident", 30, true},
        {"coincident", 1, false}, {"coincident", 0, true}, {"tripled", 60, true},  {"tripled", 0, false},
    };
    // Covering is tried with the two farthest-point methods named here. The rest of the list comes
    // from the library itself, so a newly added method is tested without a change here.
    std::vector<std::pair<std::string, bool>> variants = {{"centroid_fps", true}, {"medoid_fps", true}};
    for (const std::string& method : glem::reduction_method_names()) variants.emplace_back(method, false);
    for (const char* data : {"mixture", "coincident", "tripled"}) {
        const MatrixXd X = reduction_data(data);
        glem::GLEM model(many_partitions());
        model.fit(X);
        const VectorXi& labels = model.partition_ids();
        const int N = static_cast<int>(X.rows());
        for (const Case& c : cases) {
            // One operand is turned into a std::string so that the text is compared; two char
            // pointers would compare addresses.
            if (std::string(c.data) != data) continue;
            // Ids start at 0, so the largest id is already one below the number of partitions,
            // which is what -1 asks for. With a single partition that would be 0, which the next
            // line stops.
            const int k = c.k == 0 ? N : c.k == -1 ? labels.maxCoeff() : c.k;
            ASSERT_GE(k, 1);
            for (const auto& [method, covering] : variants) {
                const glem::WeightedSubset subset =
                    model.reduce_subset(k, {}, method, c.variance_weighted, {}, covering);
                const std::string where = std::string(data) + ", k " + std::to_string(k) + ", " + method +
                                          (covering ? " covering" : "");
                ASSERT_EQ(subset.indices.size(), static_cast<std::size_t>(k)) << where;
                ASSERT_EQ(subset.weights.size(), subset.indices.size()) << where;
                // A set drops duplicates, so equal sizes mean that no row was picked twice. Rows
                // are told apart by index, so copies with equal values still count as different
                // rows.
                EXPECT_EQ(std::set<int>(subset.indices.begin(), subset.indices.end()).size(), subset.indices.size())
                    << where;
                std::vector<double> weight_sum(static_cast<std::size_t>(labels.maxCoeff()) + 1, 0.0);
                std::vector<int> size(weight_sum.size(), 0);
                for (std::size_t r = 0; r < subset.indices.size(); ++r) {
                    ASSERT_TRUE(subset.indices[r] >= 0 && subset.indices[r] < N) << where;
                    weight_sum[labels[subset.indices[r]]] += subset.weights[r];
                }
                for (Eigen::Index i = 0; i < labels.size(); ++i) ++size[labels[i]];
                // Herding with budgets by size weights its picks by the
                // rows of the blocks it herds across partitions.
                if (!covering && glem::herds_across_partitions(glem::GLEM::parse_reduction_method(method),
                                                               c.variance_weighted)) {
                    double total = 0.0;
                    for (double sum : weight_sum) total += sum;
                    // The tolerance grows with N, here 0.0015 for 1500 rows, because the total
                    // gathers rounding from many weights.
                    EXPECT_NEAR(total, N, 1e-6 * N) << where;
                    continue;
                }
                for (std::size_t p = 0; p < size.size(); ++p) {
                    // A sum of zero marks a partition from which no row was taken, as must happen
                    // when k is below the number of partitions. Its size is then not represented
                    // and there is nothing to compare.
                    if (weight_sum[p] == 0.0) continue;
                    EXPECT_NEAR(weight_sum[p], size[p], 1e-9) << where << ", partition " << p;
                }
                // Leaving out the weights must not change the choice: the same arguments have to
                // give the same rows in the same order.
                EXPECT_EQ(model.reduce_indices(k, {}, method, c.variance_weighted, {}, covering), subset.indices)
                    << where;
            }
        }
    }
}

TEST(GLEMReduce, PartitionsLeftOutByNPartsLimitTheCount) {
    glem::GLEM model(many_partitions());
    model.fit(reduction_data("mixture"));
    const VectorXi& labels = model.partition_ids();
    // Counts the rows in partitions 0 and 1, which are the ones open to selection when the last
    // argument is 2. This is the most that can be returned, so a request for 1500 has to stop
    // here.
    const int in_first_two = static_cast<int>((labels.array() < 2).count());
    for (int k : {1, in_first_two, 1500}) {
        const std::vector<int> rows = model.reduce_indices(k, {}, "kernel_herding", false, 2);
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(std::min(k, in_first_two)));
        for (int row : rows) EXPECT_LT(labels[row], 2);
    }
}

TEST_F(FittedModel, ReduceReturnsTrainingRowsInIndexOrder) {
    const std::vector<int> idx = model_->reduce_indices({}, 0.1, "centroid_fps", true, {});
    const MatrixXd rows = model_->reduce({}, 0.1, "centroid_fps", true, {});
    ASSERT_EQ(static_cast<std::size_t>(rows.rows()), idx.size());
    for (std::size_t r = 0; r < idx.size(); ++r) EXPECT_EQ(rows.row(r), X_->row(idx[r]));
    EXPECT_EQ(model_->training_rows(idx), rows);
    // Valid indices end at 699, so 700 is the first one past the end. A valid index before it does
    // not save the call.
    EXPECT_THROW(model_->training_rows({0, 700}), std::out_of_range);
    // Two spellings are accepted for one method. The check that follows shows that names are case
    // sensitive, as "Variance" is refused.
    EXPECT_EQ(model_->reduce_indices({}, 0.1, "variance", true, {}),
              model_->reduce_indices({}, 0.1, "VarianceOrdered", true, {}));
    expect_error<std::invalid_argument>(
        [&] { model_->reduce_indices({}, 0.1, "Variance", true, {}); },
        "Unknown reduction method: Variance");
}

TEST_F(FittedModel, ExpansionReadsTheBandwidthAndAugmentAppends) {
    const MatrixXd a = model_->expand(250, true, std::nullopt, "auto", false, {});
    // Differs from the call above in the strategy name and the last two arguments. The rows must
    // still be equal, so these arguments have no effect on the draw and even an unknown name
    // passes.
    const MatrixXd b = model_->expand(250, true, std::nullopt, "no-such-strategy", true, 4);
    // Stops before the comparison if the count is wrong, since Eigen expects equal shapes when
    // comparing matrices.
    ASSERT_EQ(a.rows(), 250);
    EXPECT_EQ(a, b);
    EXPECT_NE(model_->expand(250, true, 0.3f, "auto", false, {}), a);
    // An explicit bandwidth of 1.0 means the same as giving none, while 0.3 moves the rows and a
    // negative one throws.
    EXPECT_EQ(model_->expand(250, true, 1.0f, "auto", false, {}), a);
    EXPECT_THROW(model_->expand(5, true, -1.0f, "auto", false, {}), std::invalid_argument);
    const MatrixXd augmented = model_->augment(250, true, {});
    // Training rows come first and unchanged, then the very rows that expand() returns for the
    // same count and weighting.
    EXPECT_EQ(augmented.topRows(700), *X_);
    EXPECT_EQ(augmented.bottomRows(250), a);
}

// Many small partitions (down to a handful of rows) and every strategy: the
// count asked for is the count returned, for either budget weighting, and
// augment adds exactly that many.
TEST(GLEMExpand, ReturnsExactlyTheRowsAskedFor) {
    // 157 is prime, so shares for the partitions rarely come out whole and rounding has to be made
    // up for to reach the exact count.
    const MatrixXd X = gaussian(157, 3, 21);
    for (const char* strategy :
         {"epanechnikov", "multivariate_kde", "bootstrap", "copula", "auto", "simplex_mixup", "laplace"}) {
        glem::GLEMConfig c;
        c.auto_tune = false;
        c.n_partitions = 40;
        c.min_samples_leaf = 2;
        c.generation_strategy = glem::GLEM::parse_generation_strategy(strategy);
        glem::GLEM model(c);
        model.fit(X);
        // Guards the purpose of the test: with few partitions there would be little rounding to
        // get wrong.
        ASSERT_GT(model.unique_partitions().size(), 10u) << strategy;
        for (bool weighted : {false, true}) {
            // Covers no rows at all, fewer rows than partitions, the training size with its two
            // neighbours, and several times that size.
            for (int n : {0, 1, 2, 13, 156, 157, 158, 1001}) {
                const MatrixXd rows = model.expand(n, weighted, std::nullopt, "auto", false, {});
                EXPECT_EQ(rows.rows(), n) << strategy << " weighted " << weighted;
                EXPECT_TRUE(rows.allFinite()) << strategy;
            }
            EXPECT_EQ(model.augment(29, weighted, {}).rows(), 157 + 29) << strategy;
        }
        // A negative count is treated as zero and not as an error.
        EXPECT_EQ(model.expand(-3, false, std::nullopt, "auto", false, {}).rows(), 0);
    }
}

TEST(GLEMExpand, SameSeedSameRowsOtherSeedOtherRows) {
    const MatrixXd X = gaussian(300, 3, 22);
    const auto rows_with_seed = [&](int seed) {
        glem::GLEMConfig c;
        c.random_state = seed;
        c.generation_strategy = glem::GenerationStrategy::UnivariateCopula;
        glem::GLEM model(c);
        model.fit(X);
        return model.expand(100, false, std::nullopt, "auto", false, {});
    };
    const MatrixXd first = rows_with_seed(7);
    EXPECT_EQ(rows_with_seed(7), first);
    const MatrixXd other = rows_with_seed(8);
    Eigen::Index differing = 0;
    // The comparison of two rows is true as soon as one value differs, and adds 1 to the sum.
    for (Eigen::Index r = 0; r < first.rows(); ++r) differing += first.row(r) != other.row(r);
    EXPECT_GT(differing, 90);
}

// A large draw made block by block: each block's seed replaces the model's
// own for that block alone, so blocks differ and the model's draw stays.
TEST(GLEMExpand, ASeedOfTheCallsOwnMovesThatDrawAlone) {
    glem::GLEMConfig c;
    c.random_state = 7;
    glem::GLEM model(c);
    model.fit(gaussian(300, 3, 22));
    const auto draw = [&](std::optional<int> seed) {
        return model.expand(100, false, std::nullopt, "auto", false, {}, seed);
    };
    const MatrixXd own = draw(std::nullopt);
    // The config's random_state is 7, so passing 7 explicitly must repeat the model's own draw.
    EXPECT_EQ(draw(7), own);
    EXPECT_EQ(draw(8), draw(8));
    const MatrixXd other = draw(8);
    Eigen::Index differing = 0;
    for (Eigen::Index r = 0; r < own.rows(); ++r) differing += own.row(r) != other.row(r);
    EXPECT_GT(differing, 90);
    // Repeated after the draws with seed 8: a seed passed to one call must neither replace the
    // stored one nor advance any state kept between calls.
    EXPECT_EQ(draw(std::nullopt), own);
}

// Rows laid out one after another (a C-ordered array) fit as the same
// rows column by column do.
TEST(GLEMFit, RowMajorRowsFitAsTheirColumnMajorCopy) {
    const MatrixXd X = gaussian(9000, 3, 5);  // more than one block of rows copied at a time
    const glem::RowMatrixXd rows = X;
    glem::GLEM by_columns, by_rows;
    by_columns.fit(X);
    // The map hands over the row-ordered memory as it lies. Passing a column-major matrix instead
    // would not test this path.
    by_rows.fit(Eigen::Map<const glem::RowMatrixXd>(rows.data(), rows.rows(), rows.cols()));
    // Comparing the serialised models covers more than partition ids would, down to the last bit
    // of what is stored.
    EXPECT_EQ(by_rows.to_bytes(), by_columns.to_bytes());
}

// A table of an integer count, a two-valued code, a continuous column and a
// category with non-integral codes: synthetic rows keep every kind.
MatrixXd typed_table(Eigen::Index n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    std::poisson_distribution<int> count(4.0);
    MatrixXd X(n, 4);
    for (Eigen::Index i = 0; i < n; ++i) {
        // One z per row drives the first three columns, which ties them together: above 1 it adds
        // 10 to the count, above 0 it sets the code to 1, and it raises the exponent of the third.
        // The fourth cycles through its three codes regardless of z.
        const double z = normal(gen);
        X(i, 0) = count(gen) + (z > 1.0 ? 10 : 0);
        X(i, 1) = z > 0.0 ? 1.0 : 0.0;
        X(i, 2) = std::exp(0.5 * z + 0.3 * normal(gen));  // always positive
        X(i, 3) = i % 3 == 0 ? -2.5 : (i % 3 == 1 ? 0.25 : 7.0);
    }
    return X;
}

TEST(GLEMExpand, SyntheticRowsKeepTheColumnKinds) {
    const MatrixXd X = typed_table(600, 23);
    const std::vector<std::string> kinds = {"integer", "categorical", "continuous", "categorical"};
    for (const char* strategy : {"epanechnikov", "copula", "auto", "laplace", "bootstrap"}) {
        glem::GLEMConfig c;
        c.generation_strategy = glem::GLEM::parse_generation_strategy(strategy);
        glem::GLEM model(c);
        model.fit(X, std::nullopt, kinds);
        EXPECT_EQ(model.feature_types(), kinds);
        const MatrixXd rows = model.expand(700, false, std::nullopt, "auto", false, {});
        ASSERT_EQ(rows.rows(), 700);
        for (Eigen::Index j = 0; j < 4; ++j) {
            // The limits are inclusive because integer and categorical columns can return their
            // extreme values exactly.
            EXPECT_GE(rows.col(j).minCoeff(), X.col(j).minCoeff()) << strategy << " column " << j;
            EXPECT_LE(rows.col(j).maxCoeff(), X.col(j).maxCoeff()) << strategy << " column " << j;
        }
        for (Eigen::Index i = 0; i < rows.rows(); ++i) {
            ASSERT_EQ(rows(i, 0), std::round(rows(i, 0))) << strategy;
            ASSERT_TRUE(rows(i, 1) == 0.0 || rows(i, 1) == 1.0) << strategy << ": " << rows(i, 1);
            ASSERT_TRUE(rows(i, 3) == -2.5 || rows(i, 3) == 0.25 || rows(i, 3) == 7.0) << strategy << ": " << rows(i, 3);
        }
        // Both codes of the binary column come out, near their share.
        const double ones = rows.col(1).mean();
        // The mean of a column of zeros and ones is the share of ones, so this compares the two
        // shares directly.
        EXPECT_NEAR(ones, X.col(1).mean(), 0.1) << strategy;
    }
}

// A continuous column with spikes (40% of rows at a floor, 20% at one
// rounded reading, the rest spread): the copula's rows hit the spikes
// exactly, at about their shares, neither smeared by smoothing nor left a
// few units in the last place off by the standardisation round trip.
TEST(GLEMExpand, CopulaKeepsValuesManyRowsShareExact) {
    std::mt19937_64 gen(25);
    std::uniform_real_distribution<double> spread(7.3, 11.9);
    std::normal_distribution<double> normal;
    const Eigen::Index n = 1000;
    MatrixXd X(n, 2);
    for (Eigen::Index i = 0; i < n; ++i) {
        // Of every five rows two get 6.1, one gets 8.006368 and two are spread over 7.3 to 11.9.
        // The second spike lies inside the spread, so it has neighbours on both sides, while the
        // first lies below it.
        X(i, 0) = i % 5 < 2 ? 6.1 : (i % 5 == 2 ? 8.006368 : spread(gen));
        X(i, 1) = normal(gen) + 0.1 * X(i, 0);
    }
    glem::GLEMConfig c;
    c.auto_tune = false;
    c.n_partitions = 4;
    c.min_samples_leaf = 100;
    c.generation_strategy = glem::GenerationStrategy::UnivariateCopula;
    glem::GLEM model(c);
    model.fit(X);
    const MatrixXd rows = model.expand(2000, false, std::nullopt, "auto", false, {});
    for (const auto& [value, share] : {std::pair{6.1, 0.4}, std::pair{8.006368, 0.2}}) {
        Eigen::Index exact = 0, near_miss = 0;
        for (Eigen::Index i = 0; i < rows.rows(); ++i) {
            exact += rows(i, 0) == value;
            // Counts values within 1e-6 of the spike that are not equal to it, which is what a
            // rounding error would leave. A draw from the spread part lands that close by chance
            // only very rarely.
            near_miss += rows(i, 0) != value && std::abs(rows(i, 0) - value) < 1e-6;
        }
        // In 2000 rows this allows 740 to 860 hits on 6.1 and 340 to 460 on 8.006368.
        EXPECT_NEAR(static_cast<double>(exact) / 2000.0, share, 0.03) << value;
        EXPECT_EQ(near_miss, 0) << value;
    }
}

// Without kinds every column is continuous and still kept within its
// observed range.
TEST(GLEMExpand, UntypedColumnsStayWithinTheirRange) {
    const MatrixXd X = typed_table(400, 24);
    glem::GLEM model;
    model.fit(X);
    EXPECT_EQ(model.feature_types(), std::vector<std::string>(4, "continuous"));
    // A bandwidth of 3.0 smooths more widely than the default of 1.0, which puts more strain on
    // the range limits.
    const MatrixXd rows = model.expand(500, true, 3.0f, "auto", false, {});
    for (Eigen::Index j = 0; j < 4; ++j) {
        EXPECT_GE(rows.col(j).minCoeff(), X.col(j).minCoeff());
        EXPECT_LE(rows.col(j).maxCoeff(), X.col(j).maxCoeff());
    }
}

TEST(GLEMFit, BadKindsOrBandwidthAreRefusedAndTheEarlierFitKept) {
    const MatrixXd X = typed_table(200, 25);
    glem::GLEM model;
    model.fit(X, std::nullopt, std::vector<std::string>{"integer", "categorical", "continuous", "categorical"});
    const MatrixXd before = model.expand(50, false, std::nullopt, "auto", false, {});
    struct Case {
        std::vector<std::string> kinds;
        std::string message;
    };
    // The first case has valid names but one too few, and its message gives both counts. The
    // others have the right length and name the first bad entry by its position from 0; "binary"
    // is not a kind, and "Continuous" fails on its capital letter.
    for (const Case& c : {Case{{"integer", "categorical", "continuous"}, "feature_types has 3 entries for 4 columns"},
                          Case{{"integer", "binary", "continuous", "categorical"},
                               "feature_types[1] is \"binary\"; expected \"continuous\", \"integer\" or \"categorical\""},
                          Case{{"integer", "categorical", "Continuous", "categorical"},
                               "feature_types[2] is \"Continuous\"; expected \"continuous\", \"integer\" or \"categorical\""}}) {
        expect_error<std::invalid_argument>([&] { model.fit(X, std::nullopt, c.kinds); }, c.message);
        EXPECT_TRUE(model.is_fitted());
        // The draw repeats itself for an unchanged model, so equal rows show that the earlier fit,
        // its column kinds and its seed are still in force.
        EXPECT_EQ(model.expand(50, false, std::nullopt, "auto", false, {}), before);
    }
    glem::GLEMConfig bad;
    bad.bandwidth = "wide";
    // Construction accepts the unknown bandwidth word; it is fit() that throws, and the model
    // stays unfitted.
    glem::GLEM unfit(bad);
    EXPECT_THROW(unfit.fit(X), std::invalid_argument);
    EXPECT_FALSE(unfit.is_fitted());
}

}  // namespace

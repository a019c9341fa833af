/*
 * Pins the text and number contract of the settings: the defaults of a fresh GLEMConfig, the
 * integers behind selected enumerators, and the exact strings the two GLEM parsers take. The
 * parser tests run in pairs: a table of accepted spellings goes through each parser, then
 * expect_rejected feeds near misses and compares the whole error message. No test here fits a
 * model or shares state with another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "glem/glem.hpp"

namespace {

using glem::GenerationStrategy;
using glem::GLEM;
using glem::ReductionMethod;

// Exact comparison is fine for the floating-point fields, since 0 and 1 have exact binary forms. A
// changed default has to be changed here too.
TEST(GLEMConfig, DefaultsMatchTheDocumentedValues) {
    const glem::GLEMConfig c;
    EXPECT_EQ(c.n_partitions, 50);
    EXPECT_EQ(c.min_samples_leaf, 20);
    EXPECT_EQ(c.max_depth, 10);
    EXPECT_EQ(c.n_bins, 32);
    EXPECT_EQ(c.n_threads, 4);
    EXPECT_EQ(c.random_state, 42);
    EXPECT_EQ(c.y_weight, 0.0f);
    EXPECT_TRUE(c.auto_tune);
    EXPECT_EQ(c.bandwidth, "auto");
    EXPECT_EQ(c.split_strategy, glem::Best);
    EXPECT_EQ(c.l2_regularization, 0.0);
    EXPECT_EQ(c.l1_regularization, 0.0);
    EXPECT_EQ(c.target_mode, 0);
    // The default strategy is a concrete one; Auto has to be asked for.
    EXPECT_EQ(c.generation_strategy, GenerationStrategy::Epanechnikov);
    EXPECT_FALSE(c.skip_expander);
    EXPECT_EQ(c.feature_fraction, 1.0);
    EXPECT_EQ(c.min_split_gain, 0.0);
}

// Callers that store or pass these options as plain integers depend on the numbers, so an
// enumerator inserted ahead of one of these must not shift it.
TEST(GLEMConfig, EnumValuesAreStable) {
    EXPECT_EQ(static_cast<int>(ReductionMethod::OrthantStratified), 4);
    EXPECT_EQ(static_cast<int>(ReductionMethod::KernelHerding), 5);
    EXPECT_EQ(static_cast<int>(GenerationStrategy::Auto), 4);
    EXPECT_EQ(static_cast<int>(GenerationStrategy::Laplace), 6);
    EXPECT_EQ(static_cast<int>(GenerationStrategy::ConditionalTrees), 7);
    EXPECT_EQ(static_cast<int>(glem::Random), 1);
}

TEST(GLEMModel, KeepsItsOwnCopyOfTheSettings) {
    glem::GLEMConfig c;
    c.n_bins = 16;
    // Expander::prepare refuses texts such as this, but the model is only constructed here and
    // never fitted, so any two distinct strings will do.
    c.bandwidth = "scott";
    GLEM model(c);
    // Changed after construction: a model holding a reference would now report 64 and "silverman"
    // instead of 16 and "scott".
    c.n_bins = 64;
    c.bandwidth = "silverman";
    EXPECT_EQ(model.config().n_bins, 16);
    EXPECT_EQ(model.config().bandwidth, "scott");
    EXPECT_FALSE(model.is_fitted());
}

struct ReductionCase {
    const char* text;
    ReductionMethod expected;
};

TEST(ParseReductionMethod, AcceptsEveryDocumentedSpelling) {
    // VarianceOrdered has three spellings, the short "variance" included; the other methods have
    // two each.
    const ReductionCase cases[] = {
        {"centroid_fps", ReductionMethod::CentroidFPS},
        {"CentroidFPS", ReductionMethod::CentroidFPS},
        {"medoid_fps", ReductionMethod::MedoidFPS},
        {"MedoidFPS", ReductionMethod::MedoidFPS},
        {"variance", ReductionMethod::VarianceOrdered},
        {"variance_ordered", ReductionMethod::VarianceOrdered},
        {"VarianceOrdered", ReductionMethod::VarianceOrdered},
        {"stratified", ReductionMethod::Stratified},
        {"Stratified", ReductionMethod::Stratified},
        {"orthant_stratified", ReductionMethod::OrthantStratified},
        {"OrthantStratified", ReductionMethod::OrthantStratified},
        {"kernel_herding", ReductionMethod::KernelHerding},
        {"KernelHerding", ReductionMethod::KernelHerding},
    };
    for (const auto& c : cases) EXPECT_EQ(GLEM::parse_reduction_method(c.text), c.expected) << c.text;
}

struct GenerationCase {
    const char* text;
    GenerationStrategy expected;
};

TEST(ParseGenerationStrategy, AcceptsEveryDocumentedSpelling) {
    // BootstrapNoise and UnivariateCopula go by the short "bootstrap" and "copula"; their full
    // snake-case forms are rejected further down.
    const GenerationCase cases[] = {
        {"epanechnikov", GenerationStrategy::Epanechnikov},
        {"Epanechnikov", GenerationStrategy::Epanechnikov},
        {"multivariate_kde", GenerationStrategy::MultivariateKDE},
        {"MultivariateKDE", GenerationStrategy::MultivariateKDE},
        {"bootstrap", GenerationStrategy::BootstrapNoise},
        {"BootstrapNoise", GenerationStrategy::BootstrapNoise},
        {"copula", GenerationStrategy::UnivariateCopula},
        {"UnivariateCopula", GenerationStrategy::UnivariateCopula},
        {"auto", GenerationStrategy::Auto},
        {"Auto", GenerationStrategy::Auto},
        {"simplex_mixup", GenerationStrategy::SimplexMixup},
        {"SimplexMixup", GenerationStrategy::SimplexMixup},
        {"laplace", GenerationStrategy::Laplace},
        {"Laplace", GenerationStrategy::Laplace},
        {"conditional_trees", GenerationStrategy::ConditionalTrees},
        {"ConditionalTrees", GenerationStrategy::ConditionalTrees},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GLEM::parse_generation_strategy(c.text), c.expected) << c.text;
}

// A template because the two parsers return different enum types. An exception of another type is
// not caught here and fails the test through GoogleTest.
template <class Parse>
void expect_rejected(Parse parse, const std::string& text, const std::string& prefix) {
    try {
        parse(text);
        // Reached only when parse returned without throwing.
        ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), prefix + text);
    }
}

TEST(ParseOptions, RejectOtherSpellingsWithTheNameInTheMessage) {
    // Matching is exact in case, separator and surrounding spaces. "bootstrap" is valid only for
    // the other parser, which shows that the two vocabularies stay apart.
    for (const char* text : {"Variance", "VARIANCE", "centroid-fps", " centroid_fps", "", "bootstrap"})
        expect_rejected(GLEM::parse_reduction_method, text, "Unknown reduction method: ");
    for (const char* text : {"AUTO", "bootstrap_noise", "univariate_copula", "", "Laplace "})
        expect_rejected(GLEM::parse_generation_strategy, text, "Unknown generation strategy: ");
}

}  // namespace

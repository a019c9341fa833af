/*
 * Checks how a GLEMConfig is written, read and validated through setting names given as text.
 * set_setting refuses unknown names, wrong types, unknown options and integers too wide for the
 * field, while check_settings runs later on the filled config and refuses values out of range. The
 * kEverySetting table drives the round-trip test and also the half of the range test that expects
 * acceptance. Cases start from a fresh config, so no value carries over, and most refusals are
 * compared with the full message text, so rewording a message or adding a setting means updating
 * the tables here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "glem/glem.hpp"
#include "glem/settings.hpp"

namespace {

using glem::GenerationStrategy;
using glem::GLEMConfig;
using glem::SettingValue;

// A non-default value for every setting and the field it must land in.
struct SettingCase {
    const char* name;
    SettingValue value;
    // Looks at the struct field directly, so a setter and getter that agree on the wrong field are
    // still caught.
    bool (*landed)(const GLEMConfig&);
};

// Rows stand in the order of setting_names(), which the round-trip test compares index by index.
// The value 0.5 is exact in binary at float width too, so y_weight reads back equal; 0.01 is not,
// so min_split_gain passes only if its field keeps full double precision.
const SettingCase kEverySetting[] = {
    {"n_partitions", int64_t{7}, [](const GLEMConfig& c) { return c.n_partitions == 7; }},
    {"min_samples_leaf", int64_t{3}, [](const GLEMConfig& c) { return c.min_samples_leaf == 3; }},
    {"max_depth", int64_t{4}, [](const GLEMConfig& c) { return c.max_depth == 4; }},
    {"n_bins", int64_t{16}, [](const GLEMConfig& c) { return c.n_bins == 16; }},
    {"n_threads", int64_t{1}, [](const GLEMConfig& c) { return c.n_threads == 1; }},
    {"random_state", int64_t{-5}, [](const GLEMConfig& c) { return c.random_state == -5; }},
    {"y_weight", 0.5, [](const GLEMConfig& c) { return c.y_weight == 0.5f; }},
    {"auto_tune", false, [](const GLEMConfig& c) { return !c.auto_tune; }},
    {"bandwidth", std::string("scott"), [](const GLEMConfig& c) { return c.bandwidth == "scott"; }},
    {"split_strategy", std::string("random"), [](const GLEMConfig& c) { return c.split_strategy == glem::Random; }},
    {"l2_regularization", 0.25, [](const GLEMConfig& c) { return c.l2_regularization == 0.25; }},
    {"l1_regularization", 0.125, [](const GLEMConfig& c) { return c.l1_regularization == 0.125; }},
    {"target_mode", std::string("pyramid"), [](const GLEMConfig& c) { return c.target_mode == 3; }},
    {"generation_strategy", std::string("copula"),
     [](const GLEMConfig& c) { return c.generation_strategy == GenerationStrategy::UnivariateCopula; }},
    {"skip_expander", true, [](const GLEMConfig& c) { return c.skip_expander; }},
    {"feature_fraction", 0.5, [](const GLEMConfig& c) { return c.feature_fraction == 0.5; }},
    {"min_split_gain", 0.01, [](const GLEMConfig& c) { return c.min_split_gain == 0.01; }},
};

TEST(Settings, EveryFieldIsReachableByNameAndReadsBackAsWritten) {
    // An assertion that stops the test, because the loop indexes setting_names() by table position
    // and would read past a shorter list. It also fails when a setting is added without a row in
    // the table.
    ASSERT_EQ(glem::setting_names().size(), std::size(kEverySetting));
    for (std::size_t i = 0; i < std::size(kEverySetting); ++i) {
        const SettingCase& c = kEverySetting[i];
        EXPECT_EQ(glem::setting_names()[i], c.name);
        GLEMConfig config;
        glem::set_setting(config, c.name, c.value);
        EXPECT_TRUE(c.landed(config)) << c.name;
        // Options come back as text although the field holds a number: "pyramid" is stored as 3
        // and must read back as "pyramid".
        EXPECT_EQ(glem::get_setting(config, c.name), c.value) << c.name;
    }
}

TEST(Settings, FloatSettingsTakeIntsAndOptionsReportTheirFirstName) {
    GLEMConfig config;
    glem::set_setting(config, "l2_regularization", int64_t{2});
    EXPECT_EQ(config.l2_regularization, 2.0);
    // The field keeps the strategy, not the spelling used to set it, so an alias reads back as the
    // first accepted name.
    glem::set_setting(config, "generation_strategy", std::string("UnivariateCopula"));
    EXPECT_EQ(glem::get_setting(config, "generation_strategy"), SettingValue(std::string("copula")));
    // Values the fit treats as another option are reported as that option.
    config.target_mode = 9;
    config.split_strategy = static_cast<glem::SplitStrategy>(7);
    // The fallback is not the default: a fresh config holds mode 0, yet 9 is reported as "sum",
    // the name that parses to 2.
    EXPECT_EQ(glem::get_setting(config, "target_mode"), SettingValue(std::string("sum")));
    EXPECT_EQ(glem::get_setting(config, "split_strategy"), SettingValue(std::string("best")));
}

// Two parsers accept these names, so the loop walks the published list and requires the same enum
// value from both, aliases included.
TEST(Settings, EveryAcceptedStrategyNameParsesAsTheModelsParserDoes) {
    for (const std::string& name : glem::generation_strategy_names()) {
        GLEMConfig config;
        glem::set_setting(config, "generation_strategy", name);
        EXPECT_EQ(config.generation_strategy, glem::GLEM::parse_generation_strategy(name)) << name;
    }
    EXPECT_EQ(glem::reduction_method_names().size(), 13u);
    // Eight strategies with two spellings each. Without a pinned count the loop above would also
    // pass on an empty list.
    EXPECT_EQ(glem::generation_strategy_names().size(), 16u);
}

// Shared by the two refusal tests: in the first the message comes from set_setting, in the next
// from check_settings.
struct RejectedCase {
    const char* name;
    SettingValue value;
    const char* message;
};

TEST(Settings, BadNamesAndValuesAreRejectedWithTheAcceptedOnesListed) {
    // Types convert one way only: a float setting takes an int, but n_bins refuses 16.0 even
    // though it is whole, and a bool does not count as an int. Option names are case-sensitive,
    // and an empty one is reported like any other unknown name. The value 1 << 31 is 2147483648,
    // one above the largest signed 32-bit integer.
    const RejectedCase cases[] = {
        {"n_bin", int64_t{3},
         "Unknown setting: n_bin (accepted: n_partitions, min_samples_leaf, max_depth, n_bins, n_threads, "
         "random_state, y_weight, auto_tune, bandwidth, split_strategy, l2_regularization, "
         "l1_regularization, target_mode, generation_strategy, skip_expander, feature_fraction, "
         "min_split_gain)"},
        {"generation_strategy", std::string("gaussian"),
         "Unknown generation strategy: gaussian (accepted: epanechnikov, Epanechnikov, multivariate_kde, "
         "MultivariateKDE, bootstrap, BootstrapNoise, copula, UnivariateCopula, auto, Auto, simplex_mixup, "
         "SimplexMixup, laplace, Laplace, conditional_trees, ConditionalTrees)"},
        {"split_strategy", std::string("BEST"), "Unknown split strategy: BEST (accepted: best, Best, random, Random)"},
        {"target_mode", std::string(""),
         "Unknown target mode:  (accepted: pairwise, Pairwise, hart, Hart, sum, Sum, pyramid, Pyramid)"},
        {"target_mode", int64_t{1}, "target_mode takes a str, got an int"},
        {"n_bins", 16.0, "n_bins takes an int, got a float"},
        {"n_bins", true, "n_bins takes an int, got a bool"},
        {"n_bins", int64_t{1} << 31, "n_bins 2147483648 does not fit 32 bits"},
        {"y_weight", std::string("1"), "y_weight takes a float, got a str"},
        {"auto_tune", int64_t{1}, "auto_tune takes a bool, got an int"},
        {"bandwidth", 1.0, "bandwidth takes a str, got a float"},
    };
    for (const RejectedCase& c : cases) {
        GLEMConfig config;
        try {
            glem::set_setting(config, c.name, c.value);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.name << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // A refused value must leave the config as it was. These are the defaults of the two
        // fields most cases aim at, so a store made before the check would show here.
        EXPECT_EQ(config.n_bins, 32);
        EXPECT_EQ(config.target_mode, 0);
    }
    EXPECT_THROW(glem::get_setting(GLEMConfig(), "nbins"), std::invalid_argument);
}

// Values of the right kind that no fit can use are refused by name before a
// fit (or a load) starts; every value of kEverySetting passes.
TEST(Settings, CheckRefusesWhatAFitCannotUse) {
    // Several cases sit right at a limit, such as 0 where the minimum is 1. NaN needs its own rows
    // because every ordered comparison with it is false, so a plain "less than 0" test would let
    // it through.
    const RejectedCase cases[] = {
        {"n_partitions", int64_t{0}, "n_partitions must be >= 1, got 0"},
        {"min_samples_leaf", int64_t{-5}, "min_samples_leaf must be >= 1, got -5"},
        {"max_depth", int64_t{0}, "max_depth must be >= 1, got 0"},
        {"max_depth", int64_t{-1}, "max_depth must be >= 1, got -1"},
        {"n_bins", int64_t{300}, "n_bins must be <= 256"},
        {"y_weight", -0.5, "y_weight must be finite and >= 0, got -0.5"},
        {"l2_regularization", -1.0, "l2_regularization must be finite and >= 0, got -1"},
        {"l1_regularization", std::numeric_limits<double>::infinity(),
         "l1_regularization must be finite and >= 0, got inf"},
        {"min_split_gain", std::numeric_limits<double>::quiet_NaN(), "min_split_gain must be finite and >= 0, got nan"},
        {"feature_fraction", std::numeric_limits<double>::quiet_NaN(), "feature_fraction must be in (0, 1], got nan"},
        {"feature_fraction", 1.5, "feature_fraction must be in (0, 1], got 1.5"},
    };
    for (const RejectedCase& c : cases) {
        GLEMConfig config;
        // Stays outside the try block: these values have the right type and width, so set_setting
        // has to accept them, and an exception here fails the test.
        glem::set_setting(config, c.name, c.value);
        try {
            glem::check_settings(config);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Guards against checks that are too strict; a negative random_state of -5, for instance, has
    // to pass.
    for (const SettingCase& c : kEverySetting) {
        GLEMConfig config;
        glem::set_setting(config, c.name, c.value);
        EXPECT_NO_THROW(glem::check_settings(config)) << c.name;
    }
}

TEST(ParseOptions, SplitStrategyAndTargetModeFollowTheParsersRules) {
    EXPECT_EQ(glem::parse_split_strategy("random"), glem::Random);
    EXPECT_EQ(glem::parse_split_strategy("Best"), glem::Best);
    EXPECT_EQ(glem::parse_target_mode("hart"), 1);
    EXPECT_EQ(glem::parse_target_mode("Sum"), 2);
    // Matching is exact: neither case nor a leading space is forgiven. Called directly, the
    // parser's message ends after the offending text, without the list of accepted names that
    // set_setting reports.
    for (const auto& [text, message] : {std::pair{"RANDOM", "Unknown split strategy: RANDOM"},
                                        std::pair{" best", "Unknown split strategy:  best"}}) {
        try {
            glem::parse_split_strategy(text);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // Starting with an accepted name is not enough; the whole text has to match.
    EXPECT_THROW(glem::parse_target_mode("pairwise_target"), std::invalid_argument);
}

}  // namespace

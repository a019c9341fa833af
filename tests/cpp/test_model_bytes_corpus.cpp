// Writes the seed corpus of the model-bytes fuzz target into the build tree:
// the bytes of small models a fit really makes, one per kind of generative
// model and target, so the fuzzer starts from every branch of the loader.
// Few rows keep each input short and each run fast.
// Each seed is checked to restore to the same bytes before it is written.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fuzz_seeds.hpp"
#include "glem/glem.hpp"
#include "glem/settings.hpp"

namespace {

using Eigen::MatrixXd;

struct Seed {
    const char* name;
    Eigen::Index rows, cols;
    bool binary_last;  // the last column coded 0 / 1
    std::vector<std::pair<const char*, glem::SettingValue>> settings;
    bool fitted;
};

MatrixXd seed_data(const Seed& seed) {
    std::mt19937_64 gen(static_cast<uint64_t>(seed.rows * 31 + seed.cols));
    std::normal_distribution<double> normal;
    MatrixXd X(seed.rows, seed.cols);
    for (Eigen::Index j = 0; j < seed.cols; ++j)
        for (Eigen::Index i = 0; i < seed.rows; ++i) X(i, j) = normal(gen) * (j + 1) + j;
    if (seed.binary_last) X.col(seed.cols - 1) = (X.col(seed.cols - 1).array() > seed.cols - 1).cast<double>();
    return X;
}

class ModelBytesSeed : public testing::TestWithParam<Seed> {};

TEST_P(ModelBytesSeed, RestoresToTheSameBytesAndIsWritten) {
    const Seed& seed = GetParam();
    glem::GLEMConfig config;
    config.n_threads = 1;
    config.auto_tune = false;
    config.n_partitions = 4;
    config.min_samples_leaf = 5;
    for (const auto& [name, value] : seed.settings) glem::set_setting(config, name, value);
    glem::GLEM model(config);
    if (seed.fitted) model.fit(seed_data(seed));
    const std::vector<uint8_t> bytes = model.to_bytes();
    EXPECT_EQ(glem::GLEM::from_bytes(bytes).to_bytes(), bytes);
    glem_test::write_seed(GLEM_MODEL_BYTES_SEED_DIR, seed.name, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ModelBytesSeed,
    testing::Values(Seed{"unfitted", 0, 0, false, {}, false},
                    Seed{"defaults", 40, 2, false, {}, true},
                    Seed{"binary_column", 40, 3, true, {}, true},
                    Seed{"copula_sum_target", 40, 3, false,
                         {{"generation_strategy", std::string("copula")}, {"target_mode", std::string("sum")}}, true},
                    Seed{"laplace_random_splits", 40, 2, false,
                         {{"generation_strategy", std::string("laplace")}, {"split_strategy", std::string("random")}},
                         true},
                    Seed{"multivariate_kde", 60, 2, false, {{"generation_strategy", std::string("auto")}}, true},
                    Seed{"bootstrap_hart_target", 40, 2, false,
                         {{"generation_strategy", std::string("bootstrap")}, {"target_mode", std::string("hart")}}, true},
                    Seed{"simplex_mixup_pyramid", 40, 3, false,
                         {{"generation_strategy", std::string("simplex_mixup")},
                          {"target_mode", std::string("pyramid")}},
                         true},
                    Seed{"skip_expander", 40, 2, false, {{"skip_expander", true}}, true},
                    Seed{"one_column_one_partition", 30, 1, false, {{"n_partitions", int64_t{1}}}, true}),
    [](const testing::TestParamInfo<Seed>& info) { return std::string(info.param.name); });

}  // namespace

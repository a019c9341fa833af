// Writes the seed corpus of the tree-bytes fuzz target into the build tree:
// the bytes of trees a fit really makes, of every shape the fuzzer should
// start from. Each seed is checked to restore to the same tree before it is
// written, so the corpus never holds an input the parser refuses.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fuzz_seeds.hpp"
#include "glem/glem.hpp"

namespace {

using Eigen::MatrixXd;

struct Seed {
    const char* name;
    Eigen::Index rows, cols;
    int binary_columns;  // the last ones, coded -1 / 1
    int n_partitions;    // 0: auto-tuned
    int min_samples_leaf;
    int max_depth;
};

MatrixXd seed_data(const Seed& seed) {
    std::mt19937_64 gen(static_cast<uint64_t>(seed.rows * 131 + seed.cols));
    std::normal_distribution<double> normal;
    MatrixXd X(seed.rows, seed.cols);
    for (Eigen::Index j = 0; j < seed.cols; ++j)
        for (Eigen::Index i = 0; i < seed.rows; ++i) X(i, j) = normal(gen);
    for (Eigen::Index j = seed.cols - seed.binary_columns; j < seed.cols; ++j)
        X.col(j) = (X.col(j).array() > 0.2).cast<double>() * 2.0 - 1.0;
    return X;
}

glem::GLEMConfig seed_config(const Seed& seed) {
    glem::GLEMConfig config;
    config.skip_expander = true;
    config.auto_tune = seed.n_partitions == 0;
    if (!config.auto_tune) {
        config.n_partitions = seed.n_partitions;
        config.min_samples_leaf = seed.min_samples_leaf;
        config.max_depth = seed.max_depth;
    }
    return config;
}

void write_seed(const std::string& name, const std::vector<uint8_t>& bytes) {
    glem_test::write_seed(GLEM_TREE_BYTES_SEED_DIR, name, bytes);
}

class TreeBytesSeed : public testing::TestWithParam<Seed> {};

TEST_P(TreeBytesSeed, RestoresToTheFittedTreeAndIsWritten) {
    const Seed& seed = GetParam();
    const MatrixXd X = seed_data(seed);
    glem::GLEM model(seed_config(seed));
    model.fit(X);
    const std::vector<uint8_t> bytes = model.tree().to_bytes();

    glem::PartitionTree restored;
    restored.from_bytes(bytes);
    EXPECT_EQ(restored.to_bytes(), bytes);
    EXPECT_EQ(restored.apply(model.X_z()), model.partition_ids());
    write_seed(seed.name, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TreeBytesSeed,
    testing::Values(Seed{"one_leaf", 50, 2, 0, 1, 20, 10},
                    Seed{"one_split", 200, 1, 0, 2, 20, 10},  // one level: the lookup compiles
                    Seed{"auto_tuned", 600, 3, 0, 0, 0, 0},
                    Seed{"binary_and_continuous", 500, 4, 2, 24, 10, 10},
                    Seed{"only_binary", 300, 3, 3, 8, 5, 10},
                    Seed{"deep", 1500, 2, 0, 300, 2, 14},
                    Seed{"wide", 300, 40, 5, 16, 8, 6}),
    [](const testing::TestParamInfo<Seed>& info) { return std::string(info.param.name); });

TEST(TreeBytesSeed, UnfittedTreeIsWritten) {
    const std::vector<uint8_t> bytes = glem::PartitionTree().to_bytes();
    glem::PartitionTree restored;
    restored.from_bytes(bytes);
    EXPECT_FALSE(restored.is_fitted());
    write_seed("unfitted", bytes);
}

}  // namespace

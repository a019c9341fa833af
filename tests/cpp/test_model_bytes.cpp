#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../src/common/byte_io.hpp"
#include "glem/glem.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using glem::GLEM;

// A fixed seed and a fixed fill order, column by column, give the same matrix on each call. Column
// j has mean j and standard deviation j + 1, so column 2 is drawn as 3 * normal + 2 and the
// columns differ in both centre and scale.
MatrixXd gaussian(Eigen::Index n, Eigen::Index d, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    MatrixXd X(n, d);
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = normal(gen) * (j + 1) + j;
    return X;
}

// Everything a caller can ask of a fitted model, compared exactly.
void expect_same_answers(const GLEM& a, const GLEM& b, const MatrixXd& X) {
    // The shift keeps probes off the training points: in a column rounded to whole numbers, 2
    // becomes 2.25, a value the fit never saw. X must have at least 40 rows.
    const MatrixXd probe = X.topRows(40).array() + 0.25;
    EXPECT_EQ(a.apply(probe), b.apply(probe));
    EXPECT_EQ(a.compute_novelty(probe), b.compute_novelty(probe));
    EXPECT_EQ(a.to_z(probe), b.to_z(probe));
    EXPECT_EQ(a.X_z(), b.X_z());
    EXPECT_EQ(a.feature_types(), b.feature_types());
    EXPECT_EQ(a.partition_ids(), b.partition_ids());
    for (const std::string method : {"centroid_fps", "medoid_fps", "variance", "stratified", "orthant_stratified"})
        EXPECT_EQ(a.reduce(std::nullopt, 0.2, method, true, std::nullopt),
                  b.reduce(std::nullopt, 0.2, method, true, std::nullopt))
            << method;
    EXPECT_EQ(a.augment(123, true, std::nullopt), b.augment(123, true, std::nullopt));
    // A fatal failure here leaves this helper before the loop can index past the shorter list, but
    // the calling test goes on.
    ASSERT_EQ(a.get_partitions().size(), b.get_partitions().size());
    for (std::size_t p = 0; p < a.get_partitions().size(); ++p) {
        EXPECT_EQ(a.get_partitions()[p].size, b.get_partitions()[p].size);
        EXPECT_EQ(a.get_partitions()[p].variance, b.get_partitions()[p].variance);
    }
    EXPECT_EQ(a.tree().feature_importances(), b.tree().feature_importances());
}

struct RoundTripCase {
    const char* label;
    glem::GLEMConfig config;
    bool with_target;
    std::optional<std::vector<std::string>> kinds = std::nullopt;
};

// The thread count is set before the named settings are applied, so a case can still override it,
// as the single-thread case does.
glem::GLEMConfig with(std::initializer_list<std::pair<const char*, glem::SettingValue>> settings) {
    glem::GLEMConfig c;
    c.n_threads = 2;
    for (const auto& [name, value] : settings) glem::set_setting(c, name, value);
    return c;
}

// The target case matters most: its partitions follow y, which the bytes do
// not hold, so a loader that refitted instead of restoring would differ.
TEST(ModelBytes, RestoredModelAnswersExactlyAsTheOriginal) {
    MatrixXd X = gaussian(500, 3, 11);
    X.col(2) = X.col(2).array().round();
    VectorXd y = X.col(0).array().square() - X.col(2).array();
    const RoundTripCase cases[] = {
        {"defaults", with({}), false},
        {"copula, sum target steered by y",
         with({{"generation_strategy", std::string("copula")}, {"target_mode", std::string("sum")},
               {"y_weight", 1.0}}),
         true},
        {"pairwise target steered by y, random splits, laplace",
         with({{"y_weight", 1.0}, {"split_strategy", std::string("random")},
               {"generation_strategy", std::string("laplace")}, {"l2_regularization", 0.5}}),
         true},
        {"multivariate kernel, single thread", with({{"generation_strategy", std::string("auto")}, {"n_threads", int64_t{1}}}),
         false},
        {"copula over typed columns", with({{"generation_strategy", std::string("copula")}}), false,
         std::vector<std::string>{"continuous", "integer", "categorical"}},
        {"conditional trees over typed columns", with({{"generation_strategy", std::string("conditional_trees")}}),
         false, std::vector<std::string>{"continuous", "integer", "categorical"}},
    };
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.label);
        GLEM original(c.config);
        original.fit(X, c.with_target ? std::optional<VectorXd>(y) : std::nullopt, c.kinds);
        const Bytes bytes = original.to_bytes();
        const GLEM restored = GLEM::from_bytes(bytes);
        ASSERT_TRUE(restored.is_fitted());
        EXPECT_EQ(restored.to_bytes(), bytes);
        expect_same_answers(original, restored, X);
    }
}

// Refitting passes only a new y, so the restored model has to supply the training rows and
// settings from its bytes. The bytes are taken before either model is refitted, which lets both
// start from the same state.
TEST(ModelBytes, RestoredModelRefitsAsTheOriginalDoes) {
    const MatrixXd X = gaussian(400, 4, 12);
    const VectorXd y = X.col(1).array().abs();
    GLEM original(with({{"y_weight", 1.0}}));
    original.fit(X);
    GLEM restored = GLEM::from_bytes(original.to_bytes());
    original.refit(y);
    restored.refit(y);
    EXPECT_EQ(restored.partition_ids(), original.partition_ids());
    EXPECT_EQ(restored.expand(50, true, std::nullopt, "auto", false, std::nullopt),
              original.expand(50, true, std::nullopt, "auto", false, std::nullopt));
}

TEST(ModelBytes, UnfittedModelKeepsItsSettingsAndSkippedExpanderStaysSkipped) {
    const glem::GLEMConfig config =
        with({{"bandwidth", std::string("scott")}, {"min_split_gain", 0.25}, {"skip_expander", true},
              {"y_weight", 0.1}});  // not a float32 value: kept exactly
    const GLEM restored = GLEM::from_bytes(GLEM(config).to_bytes());
    EXPECT_FALSE(restored.is_fitted());
    // Looping over the library's own list of names means a setting added to that list is checked
    // here without editing the test.
    for (const std::string& name : glem::setting_names())
        EXPECT_EQ(glem::get_setting(restored.config(), name), glem::get_setting(config, name)) << name;

    GLEM fitted(config);
    fitted.fit(gaussian(100, 2, 3));
    const GLEM again = GLEM::from_bytes(fitted.to_bytes());
    // Loading must not build the expander that the settings skipped, so expanding still throws
    // while reduction, checked next, keeps working.
    EXPECT_THROW(again.expand(5, true, std::nullopt, "auto", false, std::nullopt), std::runtime_error);
    EXPECT_EQ(again.reduce_indices(10, std::nullopt, "centroid_fps", true, std::nullopt),
              fitted.reduce_indices(10, std::nullopt, "centroid_fps", true, std::nullopt));
}

// Byte positions of the format, for forging payloads: header 12 bytes, then
// the settings with bandwidth "auto" (4 bytes), then the fit.
constexpr std::size_t kMaxDepthAt = 12 + 2 * 4;
constexpr std::size_t kNThreadsAt = 12 + 4 * 4;
constexpr std::size_t kYWeightAt = 12 + 6 * 4;
constexpr std::size_t kAutoTuneAt = kYWeightAt + 8;
// A four-byte length at offset 45 comes before the text, so the offsets after it hold only while
// bandwidth is four characters long.
constexpr std::size_t kBandwidthLengthAt = kAutoTuneAt + 1;
// The first 4 is the length, the second the text "auto", and the rest are the fields in between:
// 45 + 32 = 77.
constexpr std::size_t kGenerationStrategyAt = kBandwidthLengthAt + 4 + 4 + 4 + 8 + 8 + 4;
constexpr std::size_t kFeatureFractionAt = kGenerationStrategyAt + 4 + 1;
constexpr std::size_t kFittedAt = kFeatureFractionAt + 8 + 8;
// The fitted flag at 98 is followed by the row count at 99 and the column count at 103, four bytes
// each, which puts the kinds at 107.
constexpr std::size_t kKindsAt = kFittedAt + 1 + 8;
constexpr std::size_t kRowsAt = kKindsAt + 2;  // one kind byte per column of the fixture

// Writes the lowest byte first, so 3 becomes 03 00 00 00. It overwrites in place and does not
// check bounds.
void put_u32(Bytes& bytes, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copying bytes works at any offset; feature_fraction, for one, sits at 82, which is not a
// multiple of 8.
void put_f64(Bytes& bytes, std::size_t at, double v) { std::memcpy(&bytes[at], &v, 8); }

// A forged payload carries a valid checksum, so only the field checks stand
// between it and the model.
Bytes resigned(Bytes bytes) {
    // The last eight bytes hold the checksum, and it covers everything before them, magic and
    // version included.
    const std::size_t body = bytes.size() - 8;
    const uint64_t sum = glem::detail::fnv1a64(bytes.data(), body);
    for (int i = 0; i < 8; ++i) bytes[body + i] = static_cast<uint8_t>(sum >> (8 * i));
    return bytes;
}

// Each test gets freshly made bytes from a default-configured model. With 60 rows and 2 columns,
// the partition ids start at 109 + 8 * 120 = 1069 and the tree at 1069 + 240 + 4 = 1313.
class ModelBytesDamage : public ::testing::Test {
protected:
    static constexpr int kRows = 60;
    static constexpr int kCols = 2;
    void SetUp() override {
        GLEM model;
        model.fit(gaussian(kRows, kCols, 5));
        bytes_ = model.to_bytes();
    }
    static std::size_t ids_at() { return kRowsAt + 8 * kRows * kCols; }
    static std::size_t tree_at() { return ids_at() + 4 * kRows + 4; }
    Bytes bytes_;
};

// Passes only when loading throws invalid_argument with the fragment in its message. Any other
// exception type escapes and fails the test.
void expect_rejected(const Bytes& bytes, const std::string& fragment) {
    try {
        GLEM::from_bytes(bytes);
        ADD_FAILURE() << "accepted; expected: " << fragment;
    } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(fragment), std::string::npos) << message;
    }
}

TEST_F(ModelBytesDamage, EveryFlippedByteAndEveryCutIsRefused) {
    for (std::size_t at = 0; at < bytes_.size(); ++at) {
        Bytes flipped = bytes_;
        // Each FNV-1a step is invertible, so a single changed byte always changes the sum. Flips
        // inside the stored checksum are covered too.
        flipped[at] ^= 0x10;
        EXPECT_THROW(GLEM::from_bytes(flipped), std::invalid_argument) << "byte " << at;
    }
    // Cuts are sampled at every seventh length, starting with an empty payload.
    for (std::size_t length = 0; length < bytes_.size(); length += 7)
        EXPECT_THROW(GLEM::from_bytes(Bytes(bytes_.begin(), bytes_.begin() + length)), std::invalid_argument)
            << "length " << length;
    // Losing one byte leaves the header intact but moves the eight bytes read as the checksum, so
    // the mismatch is what gets reported.
    expect_rejected(Bytes(bytes_.begin(), bytes_.end() - 1), "checksum mismatch");
}

TEST_F(ModelBytesDamage, ForgedFieldsAreRefusedByName) {
    struct Forgery {
        const char* fragment;
        void (*forge)(Bytes&);
    };
    // Ids take four bytes each, so ids_at() + 12 is row 3, and 0xffffffff reads back as -1. The
    // huge counts must be refused for needing more bytes than remain. The extra byte goes in just
    // before the checksum, so it counts as body after the tree. The lambdas capture nothing, as
    // the function pointer requires, and can still call the static offset helpers.
    const Forgery forgeries[] = {
        {"not a glem model", [](Bytes& b) { b[0] = 'X'; }},
        {"format version 3", [](Bytes& b) { put_u32(b, 8, 3); }},
        {"max_depth must be >= 1, got 0", [](Bytes& b) { put_u32(b, kMaxDepthAt, 0); }},
        {"y_weight must be finite and >= 0, got -1", [](Bytes& b) { put_f64(b, kYWeightAt, -1.0); }},
        {"feature_fraction must be in (0, 1], got nan",
         [](Bytes& b) { put_f64(b, kFeatureFractionAt, std::numeric_limits<double>::quiet_NaN()); }},
        {"16777216 leaves in a tree of", [](Bytes& b) { put_u32(b, tree_at() + 8, 1u << 24); }},
        {"auto_tune is 2, not 0 or 1", [](Bytes& b) { b[kAutoTuneAt] = 2; }},
        {"bandwidth needs 4000000000 x 1 bytes", [](Bytes& b) { put_u32(b, kBandwidthLengthAt, 4000000000u); }},
        {"generation_strategy 9 is not a strategy", [](Bytes& b) { put_u32(b, kGenerationStrategyAt, 9); }},
        {"fitted is 3", [](Bytes& b) { b[kFittedAt] = 3; }},
        {"at least 2 rows and 1 column, got 1 by 2", [](Bytes& b) { put_u32(b, kFittedAt + 1, 1); }},
        {"column 1 has kind 3, not 0, 1 or 2", [](Bytes& b) { b[kKindsAt + 1] = 3; }},
        {"training rows needs", [](Bytes& b) { put_u32(b, kFittedAt + 1, 1u << 30); }},
        {"column kinds needs", [](Bytes& b) { put_u32(b, kFittedAt + 5, 1u << 30); }},
        {"not finite",
         [](Bytes& b) {
             const double nan = std::numeric_limits<double>::quiet_NaN();
             std::memcpy(&b[kRowsAt], &nan, 8);
         }},
        {"row 3 has partition id 4096", [](Bytes& b) { put_u32(b, ids_at() + 12, 4096); }},
        {"row 0 has partition id -1", [](Bytes& b) { put_u32(b, ids_at(), 0xffffffffu); }},
        {"Malformed tree bytes", [](Bytes& b) { put_u32(b, tree_at(), 77); }},
        {"1 bytes after the tree", [](Bytes& b) { b.insert(b.end() - 8, 0); }},
    };
    for (const Forgery& f : forgeries) {
        // A fresh copy for each forgery keeps one piece of damage from hiding the next; signing
        // comes last because it hashes the forged body.
        Bytes forged = bytes_;
        f.forge(forged);
        expect_rejected(resigned(forged), f.fragment);
    }
    // The magic and version are read before the checksum, so they name
    // themselves even in a payload that was not re-signed.
    Bytes old_version = bytes_;
    put_u32(old_version, 8, 0);
    expect_rejected(old_version, "format version 0, this build reads versions 1 to 2");
}

// Version 1 has no column kinds (all continuous, as in the fixture) and a
// float32 y_weight, so its bytes load; a forged thread count loads too, and
// is capped where threads are made.
TEST_F(ModelBytesDamage, VersionOneAndAnyThreadCountLoad) {
    const GLEM original = GLEM::from_bytes(bytes_);
    Bytes forged = bytes_;
    // Erasing the two kind bytes shifts only what follows them, so the version and thread count
    // offsets used next still hold.
    forged.erase(forged.begin() + kKindsAt, forged.begin() + kRowsAt);
    put_u32(forged, 8, 1);
    put_u32(forged, kNThreadsAt, 0x7fffffffu);
    const GLEM restored = GLEM::from_bytes(resigned(forged));
    // The configuration keeps the number as stored, and the comparisons below show that results do
    // not depend on it.
    EXPECT_EQ(restored.config().n_threads, 0x7fffffff);
    EXPECT_EQ(restored.expand(40, true, std::nullopt, "auto", false, std::nullopt),
              original.expand(40, true, std::nullopt, "auto", false, std::nullopt));
    EXPECT_EQ(restored.reduce_indices(10, std::nullopt, "centroid_fps", true, std::nullopt),
              original.reduce_indices(10, std::nullopt, "centroid_fps", true, std::nullopt));
}

}  // namespace

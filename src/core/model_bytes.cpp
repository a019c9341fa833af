// The model's byte format: little-endian, version 2, no padding.
//
//   magic "GLEMMODL" (8 bytes), uint32 version
//   settings, every GLEMConfig field in declaration order: int32 n_partitions,
//     min_samples_leaf, max_depth, n_bins, n_threads, random_state; float64
//     y_weight; uint8 auto_tune; uint32 length + bytes of bandwidth; int32
//     split_strategy; float64 l2_regularization, l1_regularization; int32
//     target_mode, generation_strategy; uint8 skip_expander; float64
//     feature_fraction, min_split_gain
//   uint8 fitted; when 1:
//     int32 n, int32 d, d uint8 column kinds (0 continuous, 1 integer,
//     2 categorical), n * d float64 training rows (column by column),
//     n int32 partition ids, uint32 length + bytes of the tree (its own format)
//   uint64 FNV-1a checksum of every byte before it
//
// Only what a fit cannot recompute is stored: the training rows, the column
// kinds (the caller's), the tree and the partition ids (they depend on the caller's target, which the model does
// not keep). Loading replays the rest of the fit on the stored rows with the
// same code (standardisation, bin codes, pairwise sum, generative models), all
// of it deterministic and independent of the thread count, so the restored
// model answers bit for bit as the original did on the same build, and the
// payload holds no derived state that could contradict the rows.
#include <algorithm>
#include <iterator>
#include <new>
#include <string>
#include <utility>

#include "../common/byte_io.hpp"
#include "glem/model.hpp"
#include "glem/settings.hpp"

namespace glem {

namespace {

using detail::ByteCursor;
using detail::ByteWriter;

constexpr char kMagic[8] = {'G', 'L', 'E', 'M', 'M', 'O', 'D', 'L'};
// Version 1 has no column kinds (every column was continuous) and its
// y_weight holds a float32 value widened to float64, which reads the same way.
constexpr uint32_t kFormatVersion = 2;
constexpr uint32_t kOldestReadableVersion = 1;
constexpr std::size_t kChecksumBytes = 8;
constexpr std::size_t kHeaderBytes = sizeof kMagic + 4;
constexpr const char* kErrorPrefix = "Malformed model bytes: ";

void write_text(ByteWriter& out, const std::string& text) {
    out.u32(static_cast<uint32_t>(text.size()));
    out.raw(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string read_text(ByteCursor& in, const char* field) {
    const uint32_t length = in.u32(field);
    const uint8_t* at = in.take(length, 1, field);
    return std::string(reinterpret_cast<const char*>(at), length);
}

bool read_flag(ByteCursor& in, const char* field) {
    const uint8_t v = in.u8(field);
    if (v > 1) in.reject(std::string(field) + " is " + std::to_string(v) + ", not 0 or 1");
    return v == 1;
}

void write_config(ByteWriter& out, const GLEMConfig& c) {
    for (const int32_t v : {c.n_partitions, c.min_samples_leaf, c.max_depth, c.n_bins, c.n_threads, c.random_state})
        out.i32(v);
    out.f64(c.y_weight);
    out.u8(c.auto_tune ? 1 : 0);
    write_text(out, c.bandwidth);
    out.i32(c.split_strategy);
    out.f64(c.l2_regularization);
    out.f64(c.l1_regularization);
    out.i32(c.target_mode);
    out.i32(static_cast<int32_t>(c.generation_strategy));
    out.u8(c.skip_expander ? 1 : 0);
    out.f64(c.feature_fraction);
    out.f64(c.min_split_gain);
}

GLEMConfig read_config(ByteCursor& in) {
    GLEMConfig c;
    c.n_partitions = in.i32("n_partitions");
    c.min_samples_leaf = in.i32("min_samples_leaf");
    c.max_depth = in.i32("max_depth");
    c.n_bins = in.i32("n_bins");
    c.n_threads = in.i32("n_threads");
    c.random_state = in.i32("random_state");
    c.y_weight = in.f64("y_weight");
    c.auto_tune = read_flag(in, "auto_tune");
    c.bandwidth = read_text(in, "bandwidth");
    c.split_strategy = static_cast<SplitStrategy>(in.i32("split_strategy"));
    c.l2_regularization = in.f64("l2_regularization");
    c.l1_regularization = in.f64("l1_regularization");
    c.target_mode = in.i32("target_mode");
    const int32_t strategy = in.i32("generation_strategy");
    if (strategy < 0 || strategy > static_cast<int32_t>(GenerationStrategy::ConditionalTrees))
        in.reject("generation_strategy " + std::to_string(strategy) + " is not a strategy");
    c.generation_strategy = static_cast<GenerationStrategy>(strategy);
    c.skip_expander = read_flag(in, "skip_expander");
    c.feature_fraction = in.f64("feature_fraction");
    c.min_split_gain = in.f64("min_split_gain");
    // Settings from bytes pass the checks settings set by hand pass.
    try {
        check_settings(c);
    } catch (const std::invalid_argument& e) {
        in.reject(e.what());
    }
    return c;
}

// Magic, version and checksum, before any field is trusted.
uint32_t check_envelope(const std::vector<uint8_t>& bytes) {
    const ByteCursor whole(bytes.data(), bytes.size(), kErrorPrefix);
    if (bytes.size() < kHeaderBytes + kChecksumBytes)
        whole.reject("need at least " + std::to_string(kHeaderBytes + kChecksumBytes) + " bytes, got " +
                     std::to_string(bytes.size()));
    if (!std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()))
        whole.reject("not a glem model (the first 8 bytes are not GLEMMODL)");
    ByteCursor version(bytes.data() + sizeof kMagic, 4, kErrorPrefix);
    const uint32_t v = version.u32("version");
    if (v < kOldestReadableVersion || v > kFormatVersion)
        whole.reject("format version " + std::to_string(v) + ", this build reads versions " +
                     std::to_string(kOldestReadableVersion) + " to " + std::to_string(kFormatVersion));
    const std::size_t body = bytes.size() - kChecksumBytes;
    ByteCursor stored(bytes.data() + body, kChecksumBytes, kErrorPrefix);
    if (stored.u64("checksum") != detail::fnv1a64(bytes.data(), body))
        whole.reject("checksum mismatch (the bytes were changed or cut short)");
    return v;
}

}  // namespace

std::vector<uint8_t> GLEM::to_bytes() const {
    const auto lock = lock_.reading();
    const std::vector<uint8_t> tree_bytes = fitted_ ? tree_.to_bytes() : std::vector<uint8_t>();
    ByteWriter out;
    out.reserve(256 + 8 * static_cast<std::size_t>(X_raw().size()) + 4 * static_cast<std::size_t>(partition_ids_.size()) +
                tree_bytes.size());
    out.raw(reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic);
    out.u32(kFormatVersion);
    write_config(out, config_);
    out.u8(fitted_ ? 1 : 0);
    if (fitted_) {
        out.i32(static_cast<int32_t>(X_raw().rows()));
        out.i32(static_cast<int32_t>(X_raw().cols()));
        for (ColumnKind kind : kinds_) out.u8(static_cast<uint8_t>(kind));
        for (Eigen::Index k = 0; k < X_raw().size(); ++k) out.f64(X_raw().data()[k]);
        for (Eigen::Index i = 0; i < partition_ids_.size(); ++i) out.i32(partition_ids_(i));
        out.u32(static_cast<uint32_t>(tree_bytes.size()));
        out.raw(tree_bytes.data(), tree_bytes.size());
    }
    out.u64(detail::fnv1a64(out.bytes().data(), out.bytes().size()));
    return out.take();
}

GLEM GLEM::from_bytes(const std::vector<uint8_t>& bytes) {
    const uint32_t version = check_envelope(bytes);
    ByteCursor in(bytes.data() + kHeaderBytes, bytes.size() - kHeaderBytes - kChecksumBytes, kErrorPrefix);
    GLEM model(read_config(in));
    const bool fitted = read_flag(in, "fitted");
    if (!fitted) {
        if (in.left() != 0) in.reject(std::to_string(in.left()) + " bytes after an unfitted model");
        return model;
    }

    const int32_t n = in.i32("n");
    const int32_t d = in.i32("d");
    if (n < 2 || d < 1)
        in.reject("a fitted model has at least 2 rows and 1 column, got " + std::to_string(n) + " by " +
                  std::to_string(d));
    // Both runs are taken before anything sized by n or d is allocated, so a
    // forged shape fails on the length it claims instead of on memory.
    const uint8_t* kind_bytes = version >= 2 ? in.take(static_cast<uint64_t>(d), 1, "column kinds") : nullptr;
    const uint64_t n_values = static_cast<uint64_t>(n) * static_cast<uint64_t>(d);
    ByteCursor rows(in.take(n_values, 8, "training rows"), n_values * 8, kErrorPrefix);
    std::vector<ColumnKind> kinds(static_cast<std::size_t>(d), ColumnKind::Continuous);
    for (int32_t j = 0; kind_bytes && j < d; ++j) {
        const uint8_t kind = kind_bytes[j];
        if (kind > static_cast<uint8_t>(ColumnKind::Categorical))
            in.reject("column " + std::to_string(j) + " has kind " + std::to_string(kind) +
                      ", not 0, 1 or 2");
        kinds[j] = static_cast<ColumnKind>(kind);
    }
    Eigen::MatrixXd X(n, d);
    for (Eigen::Index k = 0; k < X.size(); ++k) X.data()[k] = rows.f64("training rows");
    if (!X.allFinite()) in.reject("the training rows hold a value that is not finite");

    Eigen::VectorXi partition_ids(n);
    for (Eigen::Index i = 0; i < n; ++i) partition_ids(i) = in.i32("partition ids");
    const uint32_t tree_length = in.u32("tree length");
    const uint8_t* tree_at = in.take(tree_length, 1, "tree");
    if (in.left() != 0) in.reject(std::to_string(in.left()) + " bytes after the tree");

    PartitionTree tree;
    tree.from_bytes(std::vector<uint8_t>(tree_at, tree_at + tree_length));
    if (!tree.is_fitted() || tree.n_features() != d)
        in.reject("the tree is not a fitted tree over " + std::to_string(d) + " columns");
    for (Eigen::Index i = 0; i < n; ++i)
        if (partition_ids(i) < 0 || partition_ids(i) >= tree.n_leaves())
            in.reject("row " + std::to_string(i) + " has partition id " + std::to_string(partition_ids(i)) +
                      " outside 0 .. " + std::to_string(tree.n_leaves() - 1));
    // The replay of the fit may still find the stored rows unusable (a column
    // too wide to standardise); bytes are refused with one kind of error only.
    model.kinds_ = std::move(kinds);
    try {
        model.learn_features(TrainingRows(std::move(X)));
        model.tree_ = std::move(tree);
        model.tree_.build_flat_layout();
        model.partition_ids_ = std::move(partition_ids);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        in.reject(std::string("the stored model cannot be restored: ") + e.what());
    }
    model.fitted_ = true;
    return model;
}

void GLEM::load_bytes(const std::vector<uint8_t>& bytes) {
    GLEM loaded = from_bytes(bytes);
    const auto lock = lock_.writing();
    *this = std::move(loaded);
}

}  // namespace glem

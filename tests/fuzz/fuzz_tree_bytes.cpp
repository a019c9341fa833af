// Fuzz target for the tree byte format. Any byte string must either be
// refused by from_bytes with std::invalid_argument, or give a tree that
//   - writes itself back to bytes that restore to the same bytes,
//   - routes rows (raw and binned) to leaves without reading out of bounds,
//   - answers through a compiled lookup exactly as through the binned walk.
// A broken promise aborts, which libFuzzer and the corpus replay report.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "glem/partition_tree.hpp"

namespace {

using glem::BinnedMatrix;
using glem::PartitionTree;

// Wider inputs would only cost memory: a tree testing a column beyond this is
// checked to refuse a narrower matrix instead.
constexpr int32_t kMaxColumns = 1 << 12;

void require(bool holds, const char* promise) {
    if (holds) return;
    std::fprintf(stderr, "fuzz_tree_bytes: broken promise: %s\n", promise);
    std::abort();
}

template <class Exception, class Call>
void require_throws(Call call, const char* promise) {
    try {
        call();
    } catch (const Exception&) {
        return;
    }
    require(false, promise);
}

int32_t largest_split_feature(const PartitionTree& tree) {
    int32_t largest = -1;
    for (const glem::TreeNode& node : tree.nodes())
        if (!node.is_leaf) largest = std::max(largest, node.feature);
    return largest;
}

void check_round_trip(const PartitionTree& tree, std::size_t input_size) {
    const std::vector<uint8_t> bytes = tree.to_bytes();
    require(bytes.size() == input_size, "to_bytes keeps the length of the accepted input");
    PartitionTree again;
    again.from_bytes(bytes);
    require(again.to_bytes() == bytes, "restoring written bytes gives the same bytes");
}

// Rows that meet every comparison from both sides: zeros, the infinities, NaN
// and, per column, the fuzzed bytes read as values.
Eigen::MatrixXd probe_rows(const uint8_t* data, std::size_t size, Eigen::Index cols) {
    Eigen::MatrixXd X(5, cols);
    X.row(0).setZero();
    X.row(1).setConstant(-std::numeric_limits<double>::infinity());
    X.row(2).setConstant(std::numeric_limits<double>::infinity());
    X.row(3).setConstant(std::numeric_limits<double>::quiet_NaN());
    for (Eigen::Index j = 0; j < cols; ++j) X(4, j) = static_cast<double>(data[j % size]) - 128.0;
    return X;
}

BinnedMatrix probe_codes(const uint8_t* data, std::size_t size, Eigen::Index cols) {
    BinnedMatrix codes(4, cols);
    codes.row(0).setZero();
    codes.row(1).setConstant(255);
    for (Eigen::Index j = 0; j < cols; ++j) {
        codes(2, j) = data[j % size];
        codes(3, j) = static_cast<uint8_t>(~data[(j + 1) % size]);
    }
    return codes;
}

void check_raw_routing(const PartitionTree& tree, const Eigen::MatrixXd& X) {
    const Eigen::VectorXi ids = tree.apply(X);
    for (Eigen::Index i = 0; i < ids.size(); ++i)
        require(ids[i] >= 0 && ids[i] < tree.n_leaves(), "apply gives a partition id");
    require(tree.predict(X).size() == X.rows(), "predict answers every row");
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check_binned_routing(PartitionTree& tree, const BinnedMatrix& codes) {
    Eigen::VectorXd walked;
    tree.predict_binned_into(codes, walked);
    Eigen::VectorXi reached;
    tree.predict_leaf_node_binned_into(codes, reached);
    require(walked.size() == codes.rows() && reached.size() == codes.rows(), "binned prediction answers every row");
    for (Eigen::Index i = 0; i < codes.rows(); ++i) {
        const auto node = static_cast<std::size_t>(reached[i]);
        require(node < tree.nodes().size() && tree.nodes()[node].is_leaf, "the binned walk ends at a leaf");
        require(same_bits(walked[i], tree.nodes()[node].value), "the binned value is the reached leaf's");
    }
    tree.compile_lookup();
    Eigen::VectorXd looked_up;
    tree.predict_lookup_into(codes, looked_up);
    for (Eigen::Index i = 0; i < codes.rows(); ++i)
        require(same_bits(looked_up[i], walked[i]), "the lookup agrees with the binned walk");
}

void check_routing(PartitionTree& tree, const uint8_t* data, std::size_t size) {
    const int32_t largest = largest_split_feature(tree);
    if (largest >= kMaxColumns) {
        require_throws<std::invalid_argument>([&] { tree.apply(Eigen::MatrixXd::Zero(1, kMaxColumns)); },
                                              "apply refuses a matrix without the tested column");
        return;
    }
    // At least one column: Eigen may not take a row of a matrix with none.
    const Eigen::Index cols = std::max(largest + 1, 1);
    check_raw_routing(tree, probe_rows(data, size, cols));
    require(tree.has_flat_layout(), "a tree testing columns below 32768 gets a flat layout");
    check_binned_routing(tree, probe_codes(data, size, cols));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    PartitionTree tree;
    try {
        tree.from_bytes(std::vector<uint8_t>(data, data + size));
    } catch (const std::invalid_argument&) {
        return 0;
    }
    check_round_trip(tree, size);
    tree.build_flat_layout();
    if (!tree.is_fitted()) {
        require_throws<std::runtime_error>([&] { tree.apply(Eigen::MatrixXd::Zero(1, 1)); },
                                           "an unfitted tree refuses to route");
        return 0;
    }
    check_routing(tree, data, size);
    return 0;
}

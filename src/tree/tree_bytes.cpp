// The tree's byte format: little-endian, version 1, no alignment padding
// between fields.
//
//   0  int32 version   4 int32 n_features   8 int32 n_leaves   12 uint8 fitted
//   13 int32 N         17 N node records of 40 bytes
//   17 + 40 N  int32 M     21 + 40 N  M float64 importances
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "glem/partition_tree.hpp"

namespace glem {

namespace {

// Serializes a PartitionTree to a flat byte vector and restores it. Saving streams the header,
// nodes and importances through ByteWriter; loading reads them back through ByteReader, which does
// no bounds checks, so from_bytes proves the length before each group of reads. Loaded nodes then
// pass check_nodes, because the prediction walks follow child indices without checking them.
// Members are assigned only after every check has passed, so rejected input leaves the tree as it
// was. Derived state is not stored: after a load the flat layout is marked not ready and the
// lookup is emptied.
constexpr int32_t kFormatVersion = 1;
constexpr std::size_t kNodeCountOffset = 13;
constexpr std::size_t kNodesOffset = 17;
constexpr std::size_t kNodeRecordBytes = 40;
// The smallest input is the 17 header bytes plus the 4-byte importance count, with no nodes and no
// importances.
constexpr std::size_t kMinimumBytes = 21;

class ByteWriter {
public:
    explicit ByteWriter(std::size_t capacity) { bytes_.reserve(capacity); }

    void u8(uint8_t v) { bytes_.push_back(v); }
    // Going through uint32_t keeps the two's complement bits, so -1 is written as four 0xFF bytes
    // and i32 in the reader turns them back into -1.
    void i32(int32_t v) { unsigned_le(static_cast<uint32_t>(v), 4); }
    // Copies the bit pattern instead of formatting the number, so infinities, NaNs and negative
    // zero are stored bit for bit.
    void f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        unsigned_le(bits, 8);
    }
    // Moves the buffer out, so call it once, after the last write.
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    // Shifts values instead of copying memory, which makes the output independent of the host's
    // byte order: 258 as four bytes is 2, 1, 0, 0.
    void unsigned_le(uint64_t v, int n_bytes) {
        for (int i = 0; i < n_bytes; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }

    std::vector<uint8_t> bytes_;
};

// Reads at offsets the caller has already checked against the length.
class ByteReader {
public:
    // Keeps a reference, not a copy, so the vector must outlive the reader.
    explicit ByteReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    uint8_t u8(std::size_t at) const { return bytes_[at]; }
    int32_t i32(std::size_t at) const { return static_cast<int32_t>(static_cast<uint32_t>(unsigned_le(at, 4))); }
    double f64(std::size_t at) const {
        const uint64_t bits = unsigned_le(at, 8);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

private:
    uint64_t unsigned_le(std::size_t at, int n_bytes) const {
        uint64_t v = 0;
        // The byte is widened before the shift; as a plain int, a shift by up to 56 bits would be
        // undefined.
        for (int i = 0; i < n_bytes; ++i) v |= static_cast<uint64_t>(bytes_[at + i]) << (8 * i);
        return v;
    }

    const std::vector<uint8_t>& bytes_;
};

[[noreturn]] void reject(const std::string& why) { throw std::invalid_argument("Malformed tree bytes: " + why); }

// Field order and widths must match the offsets in read_node: two doubles, five int32 and four
// single bytes make 16 + 20 + 4 = 40.
void write_node(ByteWriter& out, const TreeNode& node) {
    out.f64(node.threshold);
    out.f64(node.value);
    out.i32(node.feature);
    out.i32(node.threshold_bin);
    out.i32(node.left);
    out.i32(node.right);
    out.i32(node.leaf_id);
    out.u8(node.is_binary ? 1 : 0);
    out.u8(node.is_leaf ? 1 : 0);
    out.u8(0);  // padding, written as zeros so equal trees give equal bytes
    out.u8(0);
}

TreeNode read_node(const ByteReader& in, std::size_t at) {
    TreeNode node;
    node.threshold = in.f64(at);
    node.value = in.f64(at + 8);
    node.feature = in.i32(at + 16);
    node.threshold_bin = in.i32(at + 20);
    node.left = in.i32(at + 24);
    node.right = in.i32(at + 28);
    node.leaf_id = in.i32(at + 32);
    node.is_binary = in.u8(at + 36) != 0;
    node.is_leaf = in.u8(at + 37) != 0;
    return node;
}

// Counts are later cast to unsigned types for sizes and offsets, where -1 would become a huge
// number, so negatives are refused here.
int32_t read_count(const ByteReader& in, std::size_t at, const char* what) {
    const int32_t count = in.i32(at);
    if (count < 0) reject(std::string("negative ") + what + " " + std::to_string(count));
    return count;
}

// Every walk from the root must end at a leaf within the array and every leaf
// id must be a partition: children come after their parent (so no walk can
// loop) and belong to one parent only (so the nodes form a tree), and split
// features are columns the tree was built on. The leaves carry the ids
// 0 .. n_leaves - 1 once each, so the leaf count, which sizes everything kept
// per partition, is never larger than the nodes present.
void check_nodes(const std::vector<TreeNode>& nodes, int32_t n_features, int32_t n_leaves) {
    const auto n = static_cast<int64_t>(nodes.size());
    // Must come before leaf_seen is allocated, so a huge n_leaves in a short input cannot request
    // a huge buffer.
    if (n_leaves > n)
        reject(std::to_string(n_leaves) + " leaves in a tree of " + std::to_string(n) + " nodes");
    std::vector<bool> has_parent(nodes.size(), false);
    std::vector<bool> leaf_seen(static_cast<std::size_t>(n_leaves), false);
    int64_t leaves = 0;
    for (int64_t i = 0; i < n; ++i) {
        const TreeNode& node = nodes[static_cast<std::size_t>(i)];
        const std::string where = "node " + std::to_string(i) + " ";
        if (node.is_leaf) {
            if (node.leaf_id < 0 || node.leaf_id >= n_leaves)
                reject(where + "has leaf id " + std::to_string(node.leaf_id) + " outside 0 .. n_leaves - 1");
            if (leaf_seen[static_cast<std::size_t>(node.leaf_id)])
                reject(where + "repeats leaf id " + std::to_string(node.leaf_id));
            leaf_seen[static_cast<std::size_t>(node.leaf_id)] = true;
            ++leaves;
            continue;
        }
        if (node.feature < 0 || node.feature >= n_features)
            reject(where + "splits on feature " + std::to_string(node.feature) + " outside 0 .. n_features - 1");
        // In a 5-node tree, node 2 may only name children 3 and 4. A node whose left and right are
        // equal is caught by has_parent on the second pass.
        for (const int32_t child : {node.left, node.right}) {
            if (child <= i || child >= n)
                reject(where + "has child index " + std::to_string(child) + " outside " + std::to_string(i + 1) +
                       " .. " + std::to_string(n - 1));
            if (has_parent[static_cast<std::size_t>(child)])
                reject(where + "shares child " + std::to_string(child) + " with another node");
            has_parent[static_cast<std::size_t>(child)] = true;
        }
    }
    // The ids seen are distinct and in range, so equal counts mean none is missing: ids 0 and 2
    // with n_leaves 3 give 2 leaves and are refused.
    if (leaves != n_leaves)
        reject(std::to_string(leaves) + " leaf nodes, but n_leaves is " + std::to_string(n_leaves));
}

}  // namespace

std::vector<uint8_t> PartitionTree::to_bytes() const {
    const std::size_t payload =
        kMinimumBytes + kNodeRecordBytes * nodes_.size() + sizeof(double) * feature_importances_.size();
    ByteWriter out(payload + 64);
    out.i32(kFormatVersion);
    out.i32(n_features_);
    out.i32(n_leaves_);
    out.u8(fitted_ ? 1 : 0);
    out.i32(static_cast<int32_t>(nodes_.size()));
    for (const TreeNode& node : nodes_) write_node(out, node);
    out.i32(static_cast<int32_t>(feature_importances_.size()));
    for (const double importance : feature_importances_) out.f64(importance);
    return out.take();
}

void PartitionTree::from_bytes(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < kMinimumBytes)
        reject("need at least " + std::to_string(kMinimumBytes) + " bytes, got " + std::to_string(bytes.size()));
    const ByteReader in(bytes);
    const int32_t version = in.i32(0);
    if (version != kFormatVersion) reject("unsupported format version " + std::to_string(version));
    const int32_t n_features = read_count(in, 4, "n_features");
    const int32_t n_leaves = read_count(in, 8, "n_leaves");
    const bool fitted = in.u8(12) != 0;
    const int32_t n_nodes = read_count(in, kNodeCountOffset, "node count");

    // 64-bit offsets: 40 N cannot overflow them.
    const uint64_t importances_count_at = kNodesOffset + kNodeRecordBytes * static_cast<uint64_t>(n_nodes);
    // Makes the read of the importance count legal: 3 nodes put it at 17 + 120 = 137, so at least
    // 141 bytes are needed.
    if (bytes.size() < importances_count_at + 4)
        reject(std::to_string(n_nodes) + " nodes need at least " + std::to_string(importances_count_at + 4) +
               " bytes, got " + std::to_string(bytes.size()));
    const int32_t n_importances = read_count(in, importances_count_at, "importance count");
    const uint64_t expected = importances_count_at + 4 + sizeof(double) * static_cast<uint64_t>(n_importances);
    // The size must match exactly, so trailing bytes are refused too: 3 nodes and 2 importances
    // take 141 + 16 = 157. Passing this also bounds the allocations below by the input's own
    // length.
    if (bytes.size() != expected)
        reject(std::to_string(n_nodes) + " nodes and " + std::to_string(n_importances) + " importances take " +
               std::to_string(expected) + " bytes, got " + std::to_string(bytes.size()));
    // Prediction on a fitted tree starts at node 0 without testing that it exists.
    if (fitted && n_nodes == 0) reject("a fitted tree needs at least one node");

    std::vector<TreeNode> nodes(static_cast<std::size_t>(n_nodes));
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i] = read_node(in, kNodesOffset + kNodeRecordBytes * i);
    check_nodes(nodes, n_features, n_leaves);
    std::vector<double> importances(static_cast<std::size_t>(n_importances));
    for (std::size_t k = 0; k < importances.size(); ++k)
        importances[k] = in.f64(importances_count_at + 4 + sizeof(double) * k);

    nodes_ = std::move(nodes);
    feature_importances_ = std::move(importances);
    n_features_ = n_features;
    n_leaves_ = n_leaves;
    fitted_ = fitted;
    // The flat arrays still describe the previous tree, so binned prediction must throw until
    // build_flat_layout runs again.
    flat_ready_ = false;
    // predict_lookup_into uses the table whenever it is non-empty, so a leftover one would answer
    // for the old tree.
    clear_lookup();
}

}  // namespace glem

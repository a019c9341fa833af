/*
 * Checks a PartitionTree from training to stored bytes against numbers worked out by hand and
 * against plain reimplementations of its rules. Training problems are split into binary and
 * continuous columns, coded by a Binner and handed to build, after which the tests read nodes,
 * leaf ids, edges and leaf values. Trees of a chosen shape skip training: their nodes are
 * serialised and loaded through from_bytes. Such a loaded tree answers raw queries at once but
 * needs build_flat_layout before binned prediction, and compile_lookup comes after that. Most
 * expected values follow from one gain, sum_left^2 / n_left + sum_right^2 / n_right - sum^2 / n.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../src/common/openmp.hpp"
#include "glem/glem.hpp"

namespace {

using glem::BinnedMatrix;
using glem::PartitionTree;
using glem::TreeNode;

// A comparison x <= threshold is false for NaN, so raw routing sends a missing value to the right
// child.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Everything a build reads besides the configuration.
struct TreeInputs {
    // Holds all columns, binary and continuous, and is indexed by the feature number a node
    // stores.
    Eigen::MatrixXd X;
    // Has one column per continuous feature: column p codes feature continuous[p], which is
    // feature p only while no binary column comes earlier.
    BinnedMatrix codes;
    // Maps a position in the codes to a column of X, in ascending order as filled by coded_inputs.
    std::vector<int32_t> continuous;
    // These columns have no codes; their splits compare the raw value with 0.
    std::vector<int32_t> binary;
    Eigen::VectorXd target;

    // Returns the leaf id of each training row and, if values is given, fills it with the leaf
    // value of each row. It is const, so one set of inputs can serve several trees and
    // configurations.
    Eigen::VectorXi build(PartitionTree& tree, const glem::GLEMConfig& config,
                          Eigen::VectorXd* values = nullptr) const {
        // The empty vector stands in the hessian's place. A hessian whose length differs from the
        // row count is ignored, so leaves hold plain means of the target.
        return tree.build(X, codes, continuous, binary, target, config, Eigen::VectorXd(), values);
    }
};

// Splits the columns into binary and continuous and codes the continuous
// ones, as a fit does.
TreeInputs coded_inputs(const Eigen::MatrixXd& X, const Eigen::VectorXd& target, int n_bins = 32) {
    // The codes start with the full row count and no columns. That is already the right shape for
    // a table without continuous columns, because build checks both the rows of the codes and one
    // column per continuous feature.
    TreeInputs in{X, BinnedMatrix(X.rows(), 0), {}, {}, target};
    const std::vector<bool> flags = glem::Binner::detect_binary(X);
    for (int32_t j = 0; j < X.cols(); ++j) (flags[j] ? in.binary : in.continuous).push_back(j);
    // A matrix of binary columns only has nothing to bin, so the Binner is not called on zero
    // columns.
    if (in.continuous.empty()) return in;
    // The Binner sees the continuous columns packed side by side, so column p here and column p of
    // the codes both belong to feature continuous[p].
    Eigen::MatrixXd continuous_columns(X.rows(), static_cast<Eigen::Index>(in.continuous.size()));
    for (std::size_t p = 0; p < in.continuous.size(); ++p)
        continuous_columns.col(static_cast<Eigen::Index>(p)) = X.col(in.continuous[p]);
    // The edges come from the same columns that are then coded, so fit must run before transform.
    // A caller that passes its own n_bins has to keep the n_bins of the build configuration at
    // least as large as the codes, since build rejects a code above it.
    glem::Binner binner;
    binner.fit(continuous_columns, n_bins);
    in.codes = binner.transform(continuous_columns);
    return in;
}

// A configuration in which the given limits are the ones that apply. Fields not set here keep the
// GLEMConfig defaults, including n_bins, so tests that depend on the bin count set it themselves.
glem::GLEMConfig manual_config(int n_partitions, int min_samples_leaf, int max_depth = 10) {
    glem::GLEMConfig config;
    // With auto tuning on, n_partitions and min_samples_leaf would be derived from the table size
    // and the two arguments would not decide the tree.
    config.auto_tune = false;
    config.n_partitions = n_partitions;
    config.min_samples_leaf = min_samples_leaf;
    config.max_depth = max_depth;
    return config;
}

// The seed fixes the draws within one standard library, but the standard does not prescribe the
// algorithm of normal_distribution. Tests built on this should therefore assert properties or
// clear margins, not particular values.
Eigen::MatrixXd normal_matrix(Eigen::Index n, Eigen::Index d, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd X(n, d);
    // Filling column by column means that adding rows changes the later columns, while adding
    // columns leaves the earlier ones as they were.
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = normal(rng);
    return X;
}

// The Map only views the list, but returning a VectorXd copies it, so a temporary list may be
// passed. An empty list gives a vector of length 0, which the hessian cases use for "no hessian".
Eigen::VectorXd vector_of(const std::vector<double>& values) {
    return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

// A random problem with an interaction target, continuous and binary columns.
TreeInputs random_inputs(Eigen::Index n, uint64_t seed) {
    // With d = 4, columns 0 to 2 stay continuous and column 3 becomes binary, so the codes have
    // three columns and position p is also feature p.
    Eigen::MatrixXd X = normal_matrix(n, 4, seed);
    X.col(3) = (X.col(3).array() > 0.3).cast<double>() * 2.0 - 1.0;  // binary, split at 0
    // The product of columns 0 and 1 has no clear effect through either column alone, so the tree
    // has to split repeatedly to follow it. The linear terms give the continuous column 2 and the
    // binary column 3 a signal of their own.
    const Eigen::VectorXd y = X.col(0).cwiseProduct(X.col(1)) + 0.5 * X.col(2) + 0.7 * X.col(3);
    return coded_inputs(X, y);
}

// The test's own writer of the byte layout, to make trees of a chosen shape.
class TreeBytes {
public:
    // The header takes 17 bytes: version, n_features and n_leaves at 0, 4 and 8, the fitted flag
    // at 12 and the node count at 13. Then come 40 bytes per node, a 4-byte importance count and 8
    // bytes per importance. Five nodes and two importances thus take 17 + 200 + 4 + 16 = 237
    // bytes.
    TreeBytes(int32_t n_features, int32_t n_leaves, bool fitted, const std::vector<TreeNode>& nodes,
              const std::vector<double>& importances) {
        i32(1);
        i32(n_features);
        i32(n_leaves);
        bytes.push_back(fitted ? 1 : 0);
        i32(static_cast<int32_t>(nodes.size()));
        // Within a node the threshold is at offset 0, the value at 8, the five integers at 16, 20,
        // 24, 28 and 32, and the two flags at 36 and 37. The tests that overwrite single fields
        // rely on these offsets.
        for (const TreeNode& node : nodes) {
            f64(node.threshold);
            f64(node.value);
            for (int32_t v : {node.feature, node.threshold_bin, node.left, node.right, node.leaf_id}) i32(v);
            bytes.push_back(node.is_binary ? 1 : 0);
            bytes.push_back(node.is_leaf ? 1 : 0);
            // Two padding bytes round the node up from 38 to 40 bytes.
            bytes.push_back(0);
            bytes.push_back(0);
        }
        i32(static_cast<int32_t>(importances.size()));
        for (double v : importances) f64(v);
    }

    void put_i32(std::size_t at, int32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
    }

    // Public so that a test can hand the vector to from_bytes or copy it and damage the copy.
    std::vector<uint8_t> bytes;

private:
    // Appends the low byte first whatever the byte order of the machine. The shift works on the
    // unsigned value, so a negative number gives its two's complement bytes: -1 becomes four bytes
    // of 255.
    void i32(int32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    }
    void f64(double v) {
        // memcpy takes the bit pattern without breaking the aliasing rules, so NaN, infinities and
        // the sign of zero keep their exact bits.
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
};

// The inverse of the i32 writer: bytes 3, 0, 0, 0 give 3. The caller must make sure that four
// bytes exist from `at` on, since nothing is checked here.
int32_t read_i32(const std::vector<uint8_t>& bytes, std::size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    return static_cast<int32_t>(v);
}

// The right child is placed directly after the left one, so callers must lay out siblings next to
// each other and after their parent. The default threshold suits trees that are only routed by
// codes, because codes are compared with the bin alone.
TreeNode split_node(int32_t feature, int32_t bin, int32_t left, double threshold = 0.0) {
    TreeNode node;
    node.feature = feature;
    node.threshold_bin = bin;
    node.threshold = threshold;
    node.left = left;
    node.right = left + 1;
    return node;
}

// Leaf ids across a tree must be distinct and run from 0 to n_leaves - 1, or from_bytes refuses
// the nodes.
TreeNode leaf_node(int32_t leaf_id, double value) {
    TreeNode node;
    node.is_leaf = true;
    node.leaf_id = leaf_id;
    node.value = value;
    return node;
}

// Supplies the n_leaves of the header, which from_bytes compares with the number of leaf nodes.
int32_t count_leaves(const std::vector<TreeNode>& nodes) {
    return static_cast<int32_t>(std::count_if(nodes.begin(), nodes.end(), [](const TreeNode& n) { return n.is_leaf; }));
}

// A fitted tree with the given nodes and its flat layout.
PartitionTree tree_from_nodes(const std::vector<TreeNode>& nodes, int32_t n_features) {
    PartitionTree tree;
    // Loading through from_bytes puts hand-made nodes through the same checks as stored ones, so a
    // badly shaped test tree throws here instead of giving odd predictions later.
    tree.from_bytes(TreeBytes(n_features, count_leaves(nodes), true, nodes, std::vector<double>(n_features, 0.0)).bytes);
    // from_bytes alone leaves the tree without a flat layout, and the binned predictions and the
    // lookup need one.
    tree.build_flat_layout();
    return tree;
}

// Passes only if the call throws the given type with exactly this message. An exception of an
// unrelated type is not caught here and fails the test by leaving it, while a call that returns
// normally records a failure and the test goes on.
template <class Exception>
void expect_error(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// ---------------------------------------------------------------- tuning

TEST(PartitionTreeTuning, AutoTuneParams) {
    struct Case {
        int n, d;
        bool flag;
        int n_partitions, min_samples_leaf;
    };
    // With the flag set, min_samples_leaf is 80 d / 3 in integer arithmetic, so d = 16 gives 1280
    // / 3 = 426; without it, it is the larger of sqrt(n) and d + 2. The partitions are 3 n / (2
    // min_samples_leaf), held between 30 and 1500: 30000 / 160 = 187. For n = 2000000000 the
    // product 3 n is 6000000000, more than a 32-bit integer holds.
    for (const Case& c : {
             Case{1000, 3, true, 30, 80},           // 3000 / 160 = 18, raised to 30
             Case{10000, 3, true, 187, 80},
             Case{100000, 3, true, 1500, 80},       // 1875, lowered to 1500
             Case{1000, 0, true, 300, 5},           // no features
             Case{1000000, 16, true, 1500, 426},
             Case{10000, 5, false, 150, 100},       // sqrt(10000) beats d + 2
             Case{100, 5, false, 30, 10},
             Case{10, 20, false, 30, 22},           // d + 2 beats sqrt(10)
             Case{2000000000, 1, true, 1500, 26},   // 3 n does not overflow
         }) {
        const auto [n_partitions, min_samples_leaf] = PartitionTree::auto_tune_params(c.n, c.d, c.flag);
        EXPECT_EQ(n_partitions, c.n_partitions) << c.n << "x" << c.d << " " << c.flag;
        EXPECT_EQ(min_samples_leaf, c.min_samples_leaf) << c.n << "x" << c.d << " " << c.flag;
    }
}

// ---------------------------------------------------------------- build

// A root that cannot split holds the (regularised) mean of the target.
TEST(PartitionTreeBuild, RootLeafHoldsTheRegularisedMean) {
    struct Case {
        const char* name;
        int n_partitions, max_depth;
        double l2, l1;
        std::vector<double> hessian;
        double value;
    };
    // The target sums to 12 over 4 rows. L2 is added to the divisor, while L1 is taken off the
    // quotient and not off the sum: 12 / 4 - 0.5 = 2.5, where (12 - 0.5) / 4 would give 2.875. An
    // L1 of 5 exceeds the mean of 3, so the value stops at 0 instead of changing sign.
    const std::vector<Case> cases = {
        {"one partition", 1, 10, 0, 0, {}, 3.0},
        {"zero partitions", 0, 10, 0, 0, {}, 3.0},
        {"max_depth 0", 50, 0, 0, 0, {}, 3.0},
        {"l2", 1, 10, 2.0, 0, {}, 2.0},            // 12 / (4 + 2)
        {"l1 shrinks", 1, 10, 0, 0.5, {}, 2.5},
        {"l1 stops at zero", 1, 10, 0, 5.0, {}, 0.0},
        {"hessian", 1, 10, 0, 0, {2, 2, 2, 2}, 1.5},  // 12 / 8
        {"hessian of another length is ignored", 1, 10, 0, 0, {2, 2}, 3.0},
    };
    const TreeInputs in = coded_inputs(normal_matrix(4, 2, 1), vector_of({1, 2, 3, 6}));
    for (const Case& c : cases) {
        // With min_samples_leaf 1 the four rows could be split, so it is the partition limit or
        // the depth limit of the case that keeps the root a leaf.
        glem::GLEMConfig config = manual_config(c.n_partitions, 1, c.max_depth);
        config.l2_regularization = c.l2;
        config.l1_regularization = c.l1;
        PartitionTree tree;
        Eigen::VectorXd values;
        const Eigen::VectorXi ids = tree.build(in.X, in.codes, in.continuous, in.binary, in.target, config,
                                               vector_of(c.hessian), &values);
        EXPECT_EQ(ids, Eigen::VectorXi::Zero(4)) << c.name;
        // Stops the test before nodes()[0] is read from a tree of another shape.
        ASSERT_EQ(tree.nodes().size(), 1u) << c.name;
        EXPECT_EQ(tree.n_leaves(), 1) << c.name;
        EXPECT_DOUBLE_EQ(tree.nodes()[0].value, c.value) << c.name;
        EXPECT_EQ(values, Eigen::VectorXd::Constant(4, c.value)) << c.name;
    }
}

TEST(PartitionTreeBuild, L1ShrinksNegativeValuesTowardsZero) {
    const TreeInputs in = coded_inputs(normal_matrix(4, 1, 1), vector_of({-1, -2, -3, -6}));
    glem::GLEMConfig config = manual_config(1, 1);
    config.l1_regularization = 0.5;
    PartitionTree tree;
    in.build(tree, config);
    // The mean is -12 / 4 = -3. L1 moves it towards zero to -2.5; subtracting 0.5 regardless of
    // sign would give -3.5.
    EXPECT_DOUBLE_EQ(tree.nodes()[0].value, -2.5);
}

// With histograms the child with fewer rows is queued first (the left one on
// a tie), so it takes the lower leaf id.
TEST(PartitionTreeBuild, SmallerChildIsNumberedFirst) {
    struct Case {
        const char* name;
        std::vector<double> x;
        int step;  // target is 1 from this row on
        bool left_first;
    };
    std::vector<double> range(40);
    for (int i = 0; i < 40; ++i) range[i] = i;
    const std::vector<Case> cases = {
        {"left smaller", range, 8, true},
        {"right smaller", range, 32, false},
        // codes 0 | 1 1 1 1 1 1 1 1: the only candidate routes {0, 1} | {2}, 5 and 5 rows
        {"tie goes left", {0, 0, 1, 1, 1, 2, 2, 2, 2, 2}, 5, true},
    };
    for (const Case& c : cases) {
        Eigen::VectorXd y = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(c.x.size()));
        // Rows from `step` on get target 1, so the best cut lies at the step: step 8 of 40 rows
        // leaves 8 on the left and 32 on the right.
        y.tail(y.size() - c.step).setOnes();
        const TreeInputs in = coded_inputs(vector_of(c.x), y);
        PartitionTree tree;
        // Depth 1 allows just the root split, which gives three nodes: the root, its left child at
        // 1 and its right child at 2.
        const Eigen::VectorXi ids = in.build(tree, manual_config(50, 1, 1));
        ASSERT_EQ(tree.nodes().size(), 3u) << c.name;
        // The children keep their places in the node array, left at 1 and right at 2, even when
        // the right one is numbered first. Only the leaf ids change with the sizes.
        EXPECT_EQ(tree.nodes()[1].leaf_id, c.left_first ? 0 : 1) << c.name;
        EXPECT_EQ(tree.nodes()[2].leaf_id, c.left_first ? 1 : 0) << c.name;
        const double threshold = tree.nodes()[0].threshold;
        for (std::size_t i = 0; i < c.x.size(); ++i)
            EXPECT_EQ(ids[i], c.x[i] <= threshold ? tree.nodes()[1].leaf_id : tree.nodes()[2].leaf_id) << c.name;
    }
}

// Replays the numbering from the finished tree: first in, first out, children
// queued smaller first when the tree has continuous features, else left first.
std::vector<int32_t> replayed_leaf_ids(const PartitionTree& tree, const Eigen::MatrixXd& X, bool smaller_first) {
    const std::vector<TreeNode>& nodes = tree.nodes();
    // Recounts how many training rows pass through each node by routing them on raw values,
    // because the smaller-first rule needs the sizes of both children.
    std::vector<int64_t> rows_through(nodes.size(), 0);
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        int32_t node = 0;
        for (;;) {
            ++rows_through[node];
            if (nodes[node].is_leaf) break;
            node = X(i, nodes[node].feature) <= nodes[node].threshold ? nodes[node].left : nodes[node].right;
        }
    }
    // Split nodes keep -1, and the caller compares these entries too, so a split node of a built
    // tree must carry leaf_id -1.
    std::vector<int32_t> ids(nodes.size(), -1);
    std::deque<int32_t> queue{0};
    int32_t next_id = 0;
    while (!queue.empty()) {
        const int32_t node = queue.front();
        queue.pop_front();
        // A leaf gets its id when it leaves the queue, not when it enters it. If the root has a
        // leaf and a split as children, that leaf is numbered before the two leaves below the
        // split.
        if (nodes[node].is_leaf) {
            ids[node] = next_id++;
            continue;
        }
        const int32_t left = nodes[node].left;
        const int32_t right = nodes[node].right;
        // The strict comparison keeps the left child first when both have the same number of rows.
        const bool right_first = smaller_first && rows_through[right] < rows_through[left];
        queue.push_back(right_first ? right : left);
        queue.push_back(right_first ? left : right);
    }
    return ids;
}

TEST(PartitionTreeBuild, LeafIdsFollowTheQueueOrder) {
    struct Case {
        const char* name;
        bool binary_only;
    };
    for (const Case& c : {Case{"continuous and binary", false}, Case{"binary only", true}}) {
        TreeInputs in = random_inputs(3000, 5);
        if (c.binary_only) {
            // sign() turns the three normal columns into -1 and 1, and column 3 holds these values
            // already, so no continuous column is left and the left child is always queued first.
            Eigen::MatrixXd signs = in.X.array().sign();
            in = coded_inputs(signs, in.target);
            ASSERT_TRUE(in.continuous.empty());
        }
        PartitionTree tree;
        in.build(tree, manual_config(40, 20));
        // With very few leaves the two queue orders could agree by chance, so the tree has to be
        // larger for the comparison to mean something.
        ASSERT_GT(tree.n_leaves(), 4) << c.name;
        const std::vector<int32_t> expected = replayed_leaf_ids(tree, in.X, !c.binary_only);
        for (std::size_t i = 0; i < tree.nodes().size(); ++i)
            EXPECT_EQ(tree.nodes()[i].leaf_id, expected[i]) << c.name << ", node " << i;
    }
}

// On equal gain the continuous split wins; the binary one needs a strictly
// larger gain. Integer targets keep both gains exact.
TEST(PartitionTreeBuild, BinarySplitMustBeStrictlyBetter) {
    struct Case {
        const char* name;
        bool shuffle_continuous;
        bool expect_binary;
    };
    for (const Case& c : {Case{"equal gains", false, false}, Case{"binary better", true, true}}) {
        Eigen::MatrixXd X(20, 2);
        Eigen::VectorXd y(20);
        for (int i = 0; i < 20; ++i) {
            // Unshuffled, both columns can cut the rows 10 | 10 with gain 10^2 / 10 - 10^2 / 20 =
            // 5. Multiplying by 7 modulo 20 permutes 0 to 19, since 7 and 20 share no factor, and
            // the first ten rows then get 0, 7, 14, 1, 8, 15, 2, 9, 16, 3. No threshold separates
            // those, so only the binary column reaches 5.
            X(i, 0) = c.shuffle_continuous ? (i * 7) % 20 : i;
            X(i, 1) = i < 10 ? -1.0 : 1.0;
            y[i] = i < 10 ? 0.0 : 1.0;
        }
        const TreeInputs in = coded_inputs(X, y);
        PartitionTree tree;
        in.build(tree, manual_config(2, 1));
        const TreeNode& root = tree.nodes()[0];
        EXPECT_EQ(root.is_binary, c.expect_binary) << c.name;
        EXPECT_EQ(root.feature, c.expect_binary ? 1 : 0) << c.name;
        if (c.expect_binary) {
            EXPECT_EQ(root.threshold, 0.0);
            // A binary split has no bin, which is marked by -1; its threshold is fixed at 0.
            EXPECT_EQ(root.threshold_bin, -1);
        }
    }
}

// A nearly constant binary column whose one set row carries an outlier target
// scores the largest gain, but that split leaves one row on a side. It must
// not be chosen over the admissible continuous split, which would make the
// root a leaf: integer-valued tables with rare pixels got one partition so.
TEST(PartitionTreeBuild, InadmissibleBinarySplitDoesNotStopTheTree) {
    Eigen::MatrixXd X(40, 2);
    Eigen::VectorXd y(40);
    for (int i = 0; i < 40; ++i) {
        X(i, 0) = i;
        X(i, 1) = i == 39 ? 1.0 : 0.0;
        // The target sums to 119. Cutting off row 39 gains 100^2 / 1 + 19^2 / 39 - 119^2 / 40,
        // about 9655, but leaves one row where five are required. The best admissible continuous
        // cut takes the last five rows: 104^2 / 5 + 15^2 / 35 - 119^2 / 40, about 1816.
        y[i] = i == 39 ? 100.0 : (i < 20 ? 0.0 : 1.0);
    }
    const TreeInputs in = coded_inputs(X, y);
    // The case only means something if column 1 is searched as binary and column 0 through its
    // histogram.
    ASSERT_EQ(in.binary, std::vector<int32_t>{1});
    PartitionTree tree;
    const Eigen::VectorXi ids = in.build(tree, manual_config(2, 5));
    EXPECT_EQ(tree.n_leaves(), 2);
    EXPECT_FALSE(tree.nodes()[0].is_binary);
    EXPECT_EQ(tree.nodes()[0].feature, 0);
    EXPECT_NE(ids[0], ids[39]);
}

TEST(PartitionTreeBuild, RawRoutingSendsNaNRight) {
    Eigen::MatrixXd X(40, 1);
    Eigen::VectorXd y(40);
    for (int i = 0; i < 40; ++i) {
        X(i, 0) = i;
        y[i] = i < 20 ? 0.0 : 1.0;
    }
    X(3, 0) = kNaN;  // a low row whose value is missing
    const TreeInputs in = coded_inputs(X, y);
    PartitionTree tree;
    const Eigen::VectorXi ids = in.build(tree, manual_config(2, 1));
    const TreeNode& root = tree.nodes()[0];
    // The ids are read through the root's children because numbering depends on child size: the
    // missing value moves a row to the right, so which side gets id 0 is not fixed by position.
    const int32_t left_id = tree.nodes()[root.left].leaf_id;
    const int32_t right_id = tree.nodes()[root.right].leaf_id;
    EXPECT_EQ(ids[3], right_id);
    EXPECT_EQ(ids[0], left_id);

    Eigen::MatrixXd probe(3, 1);
    // The last two probes are the threshold and the next double above it, which pins the boundary:
    // equality goes left and the smallest possible excess goes right.
    probe << kNaN, root.threshold, std::nextafter(root.threshold, 100.0);
    const Eigen::VectorXi probe_ids = tree.apply(probe);
    EXPECT_EQ(probe_ids[0], right_id);
    EXPECT_EQ(probe_ids[1], left_id);
    EXPECT_EQ(probe_ids[2], right_id);
}

// A rows x 1 step problem whose codes agree with the tree's thresholds:
// codes 0 .. 3 are the rows with x <= 4, the value the 0..9 edge table puts
// at e_4, so histogram and routing see the same 5 | 5 split of gain 2.5.
TreeInputs step_inputs(int rows) {
    // The ten codes skip 5 and put x = 0 and 1 together in code 0. Codes up to 3 cover x = 0 to 4,
    // so the cut after bin 3 takes entry 4 of the edge table, the value 4. The list has ten
    // entries, so `rows` must not exceed 10.
    const std::vector<uint8_t> codes = {0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
    TreeInputs in{Eigen::MatrixXd(rows, 1), BinnedMatrix(rows, 1), {0}, {}, Eigen::VectorXd(rows)};
    for (int i = 0; i < rows; ++i) {
        in.X(i, 0) = i;
        in.codes(i, 0) = codes[i];
        in.target[i] = i < 5 ? 0.0 : 1.0;
    }
    return in;
}

TEST(PartitionTreeBuild, SplitLimits) {
    struct Case {
        const char* name;
        int rows, min_samples_leaf;
        double min_split_gain;
        bool splits;
    };
    // With ten rows the right side sums to 5, so the gain is 25 / 5 - 25 / 10 = 2.5, exact in
    // binary, and a gain equal to min_split_gain is accepted. Nine rows leave only 4 on the right
    // of the step and cannot give two children of 5.
    for (const Case& c : {
             Case{"exactly 2 x min_samples_leaf", 10, 5, 0.0, true},
             Case{"one row fewer", 9, 5, 0.0, false},
             Case{"gain equal to min_split_gain", 10, 5, 2.5, true},
             Case{"gain below min_split_gain", 10, 5, 2.5000001, false},
         }) {
        const TreeInputs in = step_inputs(c.rows);
        glem::GLEMConfig config = manual_config(50, c.min_samples_leaf);
        config.min_split_gain = c.min_split_gain;
        // The codes reach 9 and build rejects codes above n_bins, so 10 is enough; it also lets
        // the edge table have an entry for each of the ten values.
        config.n_bins = 10;
        PartitionTree tree;
        in.build(tree, config);
        EXPECT_EQ(tree.n_leaves(), c.splits ? 2 : 1) << c.name;
        if (c.splits) {
            EXPECT_DOUBLE_EQ(tree.nodes()[0].threshold, 4.0) << c.name;
        }
    }
}

// A split scores codes 0 .. b against the rest; routing by the raw threshold
// must send exactly those rows left, so the scored 5 | 5 split holds even
// when min_samples_leaf leaves no slack.
TEST(PartitionTreeBuild, RoutingSendsLeftExactlyTheRowsTheHistogramCounted) {
    Eigen::MatrixXd X(10, 1);
    Eigen::VectorXd y(10);
    for (int i = 0; i < 10; ++i) {
        X(i, 0) = i;
        y[i] = i < 5 ? 0.0 : 1.0;
    }
    const TreeInputs in = coded_inputs(X, y);
    // With 5 the balanced cut is the only admissible one, so a single row routed differently from
    // its bin would break the limit. With 4 other cuts are allowed, but 5 | 5 still has the
    // largest gain.
    for (int min_samples_leaf : {5, 4}) {
        PartitionTree tree;
        const Eigen::VectorXi ids = in.build(tree, manual_config(50, min_samples_leaf, 1));
        ASSERT_EQ(tree.n_leaves(), 2) << min_samples_leaf;
        EXPECT_EQ(tree.nodes()[0].threshold, 4.0);
        EXPECT_EQ((ids.array() == tree.nodes()[1].leaf_id).count(), 5);
    }
}

// Columns full of ties (small integers) are where raw thresholds and bin
// codes could disagree: at every split of the grown tree, each training row
// must go where its code says.
TEST(PartitionTreeBuild, RawRoutingAgreesWithTheCodesOnTiedColumns) {
    std::mt19937_64 rng(21);
    std::poisson_distribution<int> counts(3.0);
    const Eigen::Index n = 3000;
    Eigen::MatrixXd X(n, 3);
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // The factor j + 1 gives the columns different spacings, 1, 2 and 3, while keeping the
        // many ties.
        for (int j = 0; j < 3; ++j) X(i, j) = counts(rng) * (j + 1);
        y[i] = X(i, 0) * X(i, 1) - X(i, 2);
    }
    // Eight bins are meant to be fewer than the distinct values, so that some bins hold several
    // values and the threshold must be the largest of them.
    const TreeInputs in = coded_inputs(X, y, 8);
    // With all three columns continuous, code column and feature number coincide, which the loop
    // below uses when it reads in.codes(i, node.feature).
    ASSERT_EQ(in.continuous.size(), 3u);
    PartitionTree tree;
    in.build(tree, manual_config(40, 20));
    EXPECT_GT(tree.n_leaves(), 10);
    for (const glem::TreeNode& node : tree.nodes()) {
        if (node.is_leaf || node.is_binary) continue;
        // The agreement is checked for all rows, not just those that reach the node, since the
        // threshold comes from an edge table for the whole column.
        for (Eigen::Index i = 0; i < n; ++i)
            ASSERT_EQ(X(i, node.feature) <= node.threshold, in.codes(i, node.feature) <= node.threshold_bin)
                << "row " << i << " feature " << node.feature;
    }
}

TEST(PartitionTreeBuild, FeatureFractionKeepsAFixedWindowOfPositions) {
    struct Case {
        double feature_fraction;
        int random_state;
        int32_t root_feature;
        std::vector<int32_t> unused;
    };
    const Eigen::MatrixXd X = normal_matrix(2000, 4, 3);
    // The weights 8, 2, 1 and 4 differ clearly, so the root feature reveals which columns were
    // kept: it is the heaviest of them.
    const Eigen::VectorXd y = 8 * X.col(0) + 2 * X.col(1) + X.col(2) + 4 * X.col(3);
    const TreeInputs in = coded_inputs(X, y);
    // The number of dropped positions times random_state, modulo 4, gives the first dropped
    // position, and the dropped run wraps around. With fraction 0.25 and state 42 three are
    // dropped from offset 2, namely 2, 3 and 0, which leaves 1.
    for (const Case& c : {
             Case{1.0, 42, 0, {}},
             Case{0.5, 42, 3, {0, 1}},    // drop 2, offset 84 mod 4 = 0: keep 2 and 3
             Case{0.5, 1, 0, {2, 3}},     // offset 2: keep 0 and 1
             Case{0.25, 42, 1, {0, 2, 3}},  // drop 3, offset 126 mod 4 = 2: keep 1
         }) {
        glem::GLEMConfig config = manual_config(8, 20);
        config.feature_fraction = c.feature_fraction;
        config.random_state = c.random_state;
        PartitionTree tree;
        in.build(tree, config);
        EXPECT_EQ(tree.nodes()[0].feature, c.root_feature) << c.feature_fraction << " " << c.random_state;
        for (int32_t f : c.unused) EXPECT_EQ(tree.feature_importances()[f], 0.0) << c.feature_fraction;
    }
}

TEST(PartitionTreeBuild, ImportancesAreNormalisedUnlessEveryGainIsZero) {
    TreeInputs in = random_inputs(2000, 9);
    PartitionTree tree;
    in.build(tree, manual_config(20, 20));
    double total = 0.0;
    for (double v : tree.feature_importances()) {
        EXPECT_GE(v, 0.0);
        total += v;
    }
    EXPECT_NEAR(total, 1.0, 1e-12);

    // A constant target makes each gain zero, and 0.25 is a power of two, so the sums are exact.
    // Dividing by a total gain of zero would give NaN; the importances must stay zero instead.
    in.target.setConstant(0.25);
    // The same tree is built again, so importances of the first build must not carry over into the
    // second.
    in.build(tree, manual_config(20, 20));
    EXPECT_GT(tree.n_leaves(), 1);  // zero-gain splits are still taken
    EXPECT_EQ(tree.feature_importances(), std::vector<double>(4, 0.0));
}

// Whatever the settings, every training row gets the leaf apply gives it, the
// leaf values are the leaf means, and the size limits hold.
TEST(PartitionTreeBuild, TrainingRowsAgreeWithPrediction) {
    struct Case {
        const char* name;
        glem::GLEMConfig config;
        int min_leaf_rows;
        int max_leaves;
    };
    glem::GLEMConfig random_splits = manual_config(25, 30);
    random_splits.split_strategy = glem::Random;
    const std::vector<Case> cases = {
        {"manual", manual_config(25, 30), 30, 25},
        {"random strategy", random_splits, 30, 25},
        {"auto tune", glem::GLEMConfig(), 106, 42},  // d = 4: (80 * 4) / 3 = 106, 9000 / 212 = 42
    };
    const TreeInputs in = random_inputs(3000, 21);
    for (const Case& c : cases) {
        PartitionTree tree;
        Eigen::VectorXd values;
        const Eigen::VectorXi ids = in.build(tree, c.config, &values);
        // build routes rows while growing and apply routes them through the finished tree;
        // equality shows that both use the same comparison and the same leaf numbering.
        EXPECT_EQ(tree.apply(in.X), ids) << c.name;
        EXPECT_EQ(tree.predict(in.X), values) << c.name;
        EXPECT_LE(tree.n_leaves(), c.max_leaves) << c.name;
        // Collects the row count and target sum of each leaf id. A new entry starts at zero for
        // both, as operator[] value-initialises it.
        std::map<int32_t, std::pair<int, double>> per_leaf;
        for (Eigen::Index i = 0; i < ids.size(); ++i) {
            per_leaf[ids[i]].first += 1;
            per_leaf[ids[i]].second += in.target[i];
        }
        // A leaf that no training row reaches would be absent from the map, so equal sizes rule
        // out empty leaves.
        ASSERT_EQ(static_cast<int32_t>(per_leaf.size()), tree.n_leaves()) << c.name;
        for (const auto& [id, stats] : per_leaf) {
            EXPECT_GE(stats.first, c.min_leaf_rows) << c.name;
            // Finds the first row of the leaf, whose entry in values is the leaf value. The search
            // succeeds because each id in the map was taken from ids.
            const auto row = std::find(ids.data(), ids.data() + ids.size(), id) - ids.data();
            EXPECT_NEAR(values[row], stats.second / stats.first, 1e-12) << c.name;
        }
    }
}

TEST(PartitionTreeBuild, RejectsInputsThatDoNotFitTogether) {
    const TreeInputs good = random_inputs(200, 2);
    struct Case {
        const char* name;
        // Damages a copy of good inputs or the configuration in one respect, so that the expected
        // message belongs to that check.
        std::function<void(TreeInputs&, glem::GLEMConfig&)> spoil;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"n_bins", [](TreeInputs&, glem::GLEMConfig& c) { c.n_bins = 1; }, "n_bins must be >= 2"},
        {"code rows", [](TreeInputs& in, glem::GLEMConfig&) { in.codes.conservativeResize(199, Eigen::NoChange); },
         "X_binned has fewer rows than X"},
        {"code columns", [](TreeInputs& in, glem::GLEMConfig&) { in.continuous.pop_back(); },
         "X_binned must have one column per continuous feature"},
        {"target", [](TreeInputs& in, glem::GLEMConfig&) { in.target.conservativeResize(199); },
         "target has fewer entries than X has rows"},
        {"continuous index", [](TreeInputs& in, glem::GLEMConfig&) { in.continuous[0] = 4; },
         "continuous feature index 4 is not a column of X"},
        {"binary index", [](TreeInputs& in, glem::GLEMConfig&) { in.binary.push_back(-1); },
         "binary feature index -1 is not a column of X"},
        {"code above n_bins", [](TreeInputs& in, glem::GLEMConfig& c) { c.n_bins = 8; in.codes(7, 1) = 9; },
         "X_binned holds a code above n_bins"},
    };
    for (const Case& c : cases) {
        PartitionTree tree;
        // A successful build comes first so that the tree holds something a refused build could
        // destroy.
        good.build(tree, manual_config(10, 10));
        const std::vector<uint8_t> before = tree.to_bytes();
        TreeInputs in = good;
        glem::GLEMConfig config = manual_config(10, 10);
        c.spoil(in, config);
        expect_error<std::invalid_argument>([&] { in.build(tree, config); }, c.message);
        // Equal bytes before and after mean that the checks run before build changes the stored
        // state of the tree.
        EXPECT_EQ(tree.to_bytes(), before) << c.name;
    }
}

// ---------------------------------------------------------------- edge table

// Entry 0 is the minimum, entry b + 1 the largest value coded at most b; the
// table has min(distinct values, n_bins) + 1 entries.
TEST(PartitionTreeEdges, EachThresholdIsTheLargestValueOfItsBins) {
    struct Case {
        const char* name;
        std::vector<double> x;
        int n_bins;
        // For 0..9 in 4 bins the bins end at 1, 4, 6 and 9, and with the minimum 0 in front there
        // are min(10, 4) + 1 = 5 entries. An empty bin repeats the entry before it: in the ties
        // case bin 2 holds nothing, so 3 appears twice.
        std::vector<double> edges;
    };
    std::vector<double> range(10);
    // Descending rows make sure that the table does not depend on the data being sorted.
    for (int i = 0; i < 10; ++i) range[i] = 9 - i;
    const std::vector<Case> cases = {
        // bins 0..8 hold 0..7 and {8, 9}
        {"0..9, 32 bins", range, 32, {0, 0, 1, 2, 3, 4, 5, 6, 7, 9, 9}},
        // bin edges (0, 2, 5, 7, 9): bins {0,1} {2,3,4} {5,6} {7,8,9}
        {"0..9, 4 bins", range, 4, {0, 1, 4, 6, 9}},
        // bin edges (1, 2, 3): bins {1} {2, 3}
        {"ties", {2, 1, 3, 1, 2, 1}, 32, {1, 1, 3, 3}},
        // bin edges (0, 1, 2): bins {0} {1, 2, NaN}
        {"NaN is never a threshold", {0, kNaN, 2, 1}, 32, {0, 0, 2, 2}},
    };
    for (const Case& c : cases) {
        const TreeInputs in = coded_inputs(vector_of(c.x), Eigen::VectorXd::Zero(static_cast<Eigen::Index>(c.x.size())),
                                           c.n_bins);
        // One partition keeps the root a leaf. The edge table is built all the same, so the test
        // needs no splits.
        glem::GLEMConfig config = manual_config(1, 1);
        config.n_bins = c.n_bins;
        PartitionTree tree;
        in.build(tree, config);
        ASSERT_EQ(tree.bin_edges().size(), 1u);
        EXPECT_EQ(tree.bin_edges()[0], c.edges) << c.name;
    }
}

// The edge rule written the plain way: count the distinct values, then take
// the running maximum of each code's largest value.
std::vector<double> reference_tree_edges(const double* values, const BinnedMatrix& codes, Eigen::Index p,
                                         Eigen::Index n, int n_bins) {
    std::vector<double> distinct;
    // A missing value is not counted as distinct, so it does not lengthen the table.
    for (Eigen::Index i = 0; i < n; ++i)
        if (!std::isnan(values[i])) distinct.push_back(values[i]);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const int nb = std::min(static_cast<int>(distinct.size()), n_bins);
    // The first entry is the minimum, so the column must hold at least one value that is not NaN.
    std::vector<double> edges{distinct.front()};
    for (int b = 0; b < nb; ++b) {
        // Starting from the previous entry keeps the table ascending and makes an empty bin repeat
        // it. A NaN in the bin is passed over because it compares false with `largest`.
        double largest = edges.back();
        for (Eigen::Index i = 0; i < n; ++i)
            if (codes(i, p) <= b && values[i] > largest) largest = values[i];
        edges.push_back(largest);
    }
    return edges;
}

TEST(PartitionTreeEdges, MatchThePlainRuleOnVariedColumns) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    const Eigen::Index n = 20000;
    Eigen::MatrixXd X(n, 5);
    for (Eigen::Index i = 0; i < n; ++i) {
        X(i, 0) = normal(rng) * 1e3;
        X(i, 1) = std::round(normal(rng) * 4) / 8;                       // heavy ties
        X(i, 2) = 1.0 + normal(rng) * 1e-12;                             // shares its upper bits
        // Every 101st row is infinite, negative for even i and positive for odd i: row 0 is -inf
        // and row 101 is +inf. The minimum and the last entries of this table are therefore
        // infinities.
        X(i, 3) = i % 101 == 0 ? std::numeric_limits<double>::infinity() * (i % 2 ? 1 : -1) : normal(rng);
        X(i, 4) = -std::exp(normal(rng) * 20);                           // many binades, all negative
    }
    // The bin counts run from the smallest that build accepts to 255, where codes still fit in a
    // byte.
    for (int n_bins : {2, 32, 255}) {
        const TreeInputs in = coded_inputs(X, Eigen::VectorXd::Zero(n), n_bins);
        ASSERT_EQ(in.continuous.size(), 5u);
        glem::GLEMConfig config = manual_config(1, 1);
        config.n_bins = n_bins;
        PartitionTree tree;
        in.build(tree, config);
        // A column of an Eigen matrix is contiguous in its default column-major storage, so data()
        // can be read as a plain array. Column j of X is also column j of the codes because no
        // column is binary.
        for (Eigen::Index j = 0; j < 5; ++j)
            EXPECT_EQ(tree.bin_edges()[j], reference_tree_edges(X.col(j).data(), in.codes, j, n, n_bins))
                << j << " " << n_bins;
    }
}

// The cached table serves a rebuild on the same data only: new data of the
// same width, or another n_bins, gets its own thresholds.
TEST(PartitionTreeEdges, CacheServesOnlyTheSameData) {
    const TreeInputs first = random_inputs(500, 1);
    const TreeInputs second = random_inputs(500, 2);
    const TreeInputs second_in_4_bins = coded_inputs(second.X, second.target, 4);
    // Both tables have the same shape and the same continuous columns, so a cache that looked at
    // the width alone would return the thresholds of the first table.
    ASSERT_EQ(first.continuous, second.continuous);
    const auto config_with_bins = [](int n_bins) {
        glem::GLEMConfig config = manual_config(10, 10);
        config.n_bins = n_bins;
        return config;
    };
    // A new tree has nothing cached, so its table is the reference for what the reused tree must
    // hold.
    const auto fresh_edges = [&](const TreeInputs& in, int n_bins) {
        PartitionTree fresh;
        in.build(fresh, config_with_bins(n_bins));
        return fresh.bin_edges();
    };
    PartitionTree tree;
    first.build(tree, config_with_bins(32));
    EXPECT_EQ(tree.bin_edges(), fresh_edges(first, 32));
    second.build(tree, config_with_bins(32));
    EXPECT_EQ(tree.bin_edges(), fresh_edges(second, 32));
    second_in_4_bins.build(tree, config_with_bins(4));
    EXPECT_EQ(tree.bin_edges(), fresh_edges(second_in_4_bins, 4));
    // Four bins over 500 continuous draws give min(distinct, 4) + 1 = 5 entries, so no table of
    // the 32-bin build can be left.
    for (const auto& edges : tree.bin_edges()) EXPECT_EQ(edges.size(), 5u);
}

// ---------------------------------------------------------------- split search

// The histogram of a node, computed the plain way.
PartitionTree::HistogramData naive_histogram(const std::vector<int32_t>& samples, const BinnedMatrix& codes,
                                             const Eigen::VectorXd& target, int n_bins) {
    // Each position owns n_bins + 1 cells, so codes from 0 to n_bins inclusive stay inside its
    // block. With 32 bins the stride is 33, and code 5 at position 1 lands in cell 1 * 33 + 5 =
    // 38.
    const auto stride = static_cast<std::size_t>(n_bins) + 1;
    PartitionTree::HistogramData h;
    h.sum.assign(codes.cols() * stride, 0.0);
    h.sum_sq.assign(codes.cols() * stride, 0.0);
    h.count.assign(codes.cols() * stride, 0);
    for (int32_t row : samples) {
        // The totals are added once per row, outside the loop over positions, because each
        // position describes the same rows.
        h.total_sum += target[row];
        h.total_sum_sq += target[row] * target[row];
        for (Eigen::Index p = 0; p < codes.cols(); ++p) {
            const std::size_t k = p * stride + codes(row, p);
            h.sum[k] += target[row];
            h.sum_sq[k] += target[row] * target[row];
            h.count[k] += 1;
        }
    }
    return h;
}

// Parallel accumulation starts at 10000 samples; either way the counts are
// exact, the sums agree to rounding and the chosen split is the same.
TEST(PartitionTreeSearch, HistogramMatchesThePlainSumsAtEverySize) {
    const TreeInputs in = random_inputs(40000, 4);
    PartitionTree tree;
    // This build only supplies the edge table for the searches below; the tree's own splits are
    // not used.
    in.build(tree, manual_config(2, 10));
    for (const std::size_t n_samples : {0u, 1u, 9999u, 10000u, 25000u}) {
        std::vector<int32_t> samples;
        // Steps by 2 from multiples of 3 and by 1 otherwise, giving 0, 2, 3, 5, 6, 8 and so on.
        // The rows are not contiguous, so using the loop index in place of the row number would
        // show. Two rows in three are taken, so 25000 samples stay well within the 40000 rows.
        for (int32_t i = 0; samples.size() < n_samples; i += 1 + (i % 3 == 0)) samples.push_back(i);
        PartitionTree::HistogramData h;
        // The three null histogram pointers make the search accumulate its own histogram, which it
        // hands back through h.
        const glem::SplitCandidate split = PartitionTree::evaluate_continuous_splits(
            samples, in.codes, in.continuous, in.target, tree.bin_edges(), 32, 10, glem::Best, 0, nullptr, nullptr,
            nullptr, 0.0, 0.0, nullptr, &h);
        const PartitionTree::HistogramData expected = naive_histogram(samples, in.codes, in.target, 32);
        EXPECT_EQ(h.count, expected.count) << n_samples;
        EXPECT_NEAR(h.total_sum, expected.total_sum, 1e-9) << n_samples;
        for (std::size_t k = 0; k < h.sum.size(); ++k) {
            ASSERT_NEAR(h.sum[k], expected.sum[k], 1e-9) << n_samples;
            ASSERT_NEAR(h.sum_sq[k], expected.sum_sq[k], 1e-9) << n_samples;
        }
        // The same search again, now scoring the plain histogram it is given, so a difference in
        // the split can only come from the accumulation.
        const glem::SplitCandidate from_plain = PartitionTree::evaluate_continuous_splits(
            samples, in.codes, in.continuous, in.target, tree.bin_edges(), 32, 10, glem::Best, 0, &expected.sum,
            &expected.sum_sq, &expected.count, expected.total_sum, expected.total_sum_sq, nullptr, nullptr);
        // Both children need 10 rows, so the runs with 0 and 1 samples find nothing and still have
        // to agree in their remaining fields.
        EXPECT_EQ(split.found, n_samples >= 20) << n_samples;
        EXPECT_EQ(split.feature, from_plain.feature) << n_samples;
        EXPECT_EQ(split.threshold_bin, from_plain.threshold_bin) << n_samples;
        EXPECT_NEAR(split.gain, from_plain.gain, 1e-9) << n_samples;
    }
}

// Two positions over four bins, one sample per bin, targets 1 0 0 1: bins 0
// and 2 tie for the best gain (1/3), bin 1 scores 0.
class HandMadeHistogram : public ::testing::Test {
protected:
    static constexpr int kBins = 4;

    // Passes the ready histogram with its totals: the targets 1 0 0 1 give a sum of 2 and a sum of
    // squares of 2. The codes and targets are all zero and would yield no admissible split for a
    // minimum of 1, so a search that ignored the histogram would be noticed.
    glem::SplitCandidate search(glem::SplitStrategy strategy, uint64_t seed, int32_t min_samples_leaf = 1) const {
        return PartitionTree::evaluate_continuous_splits(samples, codes, continuous, target, edges, kBins,
                                                         min_samples_leaf, strategy, seed, &sum, &sum_sq, &count,
                                                         2.0, 2.0, nullptr, nullptr);
    }

    // Moves all four samples of a position into bin 0 and keeps the totals at 2 and 4, so the
    // position stays consistent with the other one but has no cut with samples on both sides.
    void put_all_samples_in_one_bin(int position) {
        for (int k = 0; k <= kBins; ++k) {
            sum[position * (kBins + 1) + k] = k == 0 ? 2.0 : 0.0;
            sum_sq[position * (kBins + 1) + k] = k == 0 ? 2.0 : 0.0;
            count[position * (kBins + 1) + k] = k == 0 ? 4 : 0;
        }
    }

    std::vector<int32_t> samples{0, 1, 2, 3};
    BinnedMatrix codes = BinnedMatrix::Zero(4, 2);
    // The feature numbers differ from the positions 0 and 1, so returning a position instead of a
    // feature is visible.
    std::vector<int32_t> continuous{5, 7};
    Eigen::VectorXd target = Eigen::VectorXd::Zero(4);
    // The two tables differ, so the threshold also tells which position it was read from.
    std::vector<std::vector<double>> edges{{0, 10, 20, 30, 40}, {0, 11, 21, 31, 41}};
    // Two blocks of kBins + 1 = 5 cells, one per position; the fifth cell of each stays empty.
    std::vector<double> sum{1, 0, 0, 1, 0, 1, 0, 0, 1, 0};
    // Targets of 0 and 1 equal their squares. The member is initialised from sum, so it has to be
    // declared after it.
    std::vector<double> sum_sq = sum;
    std::vector<int32_t> count{1, 1, 1, 1, 0, 1, 1, 1, 1, 0};
};

TEST_F(HandMadeHistogram, FirstMaximumWins) {
    const glem::SplitCandidate split = search(glem::Best, 0);
    EXPECT_TRUE(split.found);
    EXPECT_EQ(split.feature, 5);  // earlier position
    EXPECT_EQ(split.threshold_bin, 0);  // lower bin
    EXPECT_EQ(split.threshold, 10.0);   // e_(b+1)
    EXPECT_FALSE(split.is_binary);
    // Cutting after bin 0 gives 1^2 / 1 + 1^2 / 3 - 2^2 / 4 = 1/3, and cutting after bin 2 gives
    // the same with the sides swapped. After bin 1 it is 1/2 + 1/2 - 1 = 0.
    EXPECT_NEAR(split.gain, 1.0 / 3.0, 1e-15);
}

TEST_F(HandMadeHistogram, NoAdmissibleCandidateMeansNoSplit) {
    put_all_samples_in_one_bin(0);
    put_all_samples_in_one_bin(1);
    EXPECT_FALSE(search(glem::Best, 0).found);
    // With min_samples_leaf 0 a one-sided candidate is admissible and scores 0.
    const glem::SplitCandidate split = search(glem::Best, 0, 0);
    EXPECT_TRUE(split.found);
    // An empty side must count as 0 and not as 0 / 0: the gain is 2^2 / 4 + 0 - 2^2 / 4 = 0.
    EXPECT_EQ(split.gain, 0.0);
}

// One step of the linear congruential generator with the MMIX constants. Unsigned overflow wraps
// modulo 2^64 as intended, and the shift keeps the upper 31 bits, which are the better mixed ones.
// The state advances before the value is taken.
uint64_t mmix_draw(uint64_t& state) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
}

// Random scores the j-th admissible bin, j = draw mod K, one draw per position
// that has candidates; a position without any draws nothing.
TEST_F(HandMadeHistogram, RandomStrategyDrawsOncePerPositionWithCandidates) {
    // Three candidates, because cutting after bin 3 would leave nothing on the right.
    const double gain_of_bin[3] = {1.0 / 3.0, 0.0, 1.0 / 3.0};
    for (uint64_t seed : {0ULL, 1ULL, 42ULL, 2654435761ULL}) {
        // The state is made odd, so seeds 0 and 1 give the same sequence.
        uint64_t state = seed | 1;
        // The draws must be taken in position order, since both come from one state.
        const auto first = static_cast<int32_t>(mmix_draw(state) % 3);
        const auto second = static_cast<int32_t>(mmix_draw(state) % 3);
        const glem::SplitCandidate split = search(glem::Random, seed);
        // A tie stays with the earlier position, as in the search for the best split.
        const bool second_wins = gain_of_bin[second] > gain_of_bin[first];
        EXPECT_EQ(split.feature, second_wins ? 7 : 5) << seed;
        EXPECT_EQ(split.threshold_bin, second_wins ? second : first) << seed;
    }
    put_all_samples_in_one_bin(0);
    for (uint64_t seed = 0; seed < 16; ++seed) {
        uint64_t state = seed | 1;
        const glem::SplitCandidate split = search(glem::Random, seed);
        EXPECT_EQ(split.feature, 7);
        // Position 0 has no candidates and takes no draw, so the first number of the sequence
        // belongs to position 1.
        EXPECT_EQ(split.threshold_bin, static_cast<int32_t>(mmix_draw(state) % 3)) << seed;
    }
}

TEST(PartitionTreeSearch, BinarySplitAtZero) {
    Eigen::MatrixXd X(6, 3);
    X << -1, 1, 0,   //
        -1, 1, kNaN,  //
        -1, 1, 0,    //
        1, 1, 5,     //
        1, 1, 5,     //
        1, 1, 5;
    const Eigen::VectorXd y = vector_of({0, 0, 0, 1, 1, 1});
    const std::vector<int32_t> all{0, 1, 2, 3, 4, 5};
    // An unfitted tree is enough here: the search works from its arguments.
    PartitionTree tree;
    struct Case {
        std::vector<int32_t> binary;
        int32_t feature;
        double gain;
    };
    // The target sums to 3 over 6 rows. Column 0 gains 3^2 / 3 - 3^2 / 6 = 1.5. In column 2 the
    // missing value joins the right side, so the gain is 3^2 / 4 - 3^2 / 6 = 0.75.
    for (const Case& c : {Case{{0, 1, 2}, 0, 1.5},   // perfect split first
                          Case{{1}, 1, 0.0},         // all > 0: found with gain 0
                          Case{{2}, 2, 0.75}}) {  // NaN goes right: {0, 0} | {NaN, 5, 5, 5}
        const glem::SplitCandidate split = tree.evaluate_binary_splits(all, X, c.binary, y);
        EXPECT_TRUE(split.found);
        EXPECT_TRUE(split.is_binary);
        EXPECT_EQ(split.feature, c.feature);
        EXPECT_EQ(split.threshold, 0.0);
        EXPECT_EQ(split.threshold_bin, -1);
        EXPECT_NEAR(split.gain, c.gain, 1e-12) << c.feature;
    }
    EXPECT_FALSE(tree.evaluate_binary_splits(all, X, {}, y).found);
}

// ---------------------------------------------------------------- prediction

TEST(PartitionTreePredict, UnfittedTreeRefusesEveryPrediction) {
    PartitionTree tree;
    const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(2, 2);
    const BinnedMatrix codes = BinnedMatrix::Zero(2, 2);
    // Five entries of 7 against inputs of two rows: a resize or a write before the refusal would
    // both show.
    Eigen::VectorXd out = Eigen::VectorXd::Constant(5, 7.0);
    Eigen::VectorXi nodes_out;
    expect_error<std::runtime_error>([&] { tree.apply(X); }, "PartitionTree not fitted");
    expect_error<std::runtime_error>([&] { tree.predict(X); }, "PartitionTree not fitted");
    expect_error<std::runtime_error>([&] { tree.predict_into(X, out); }, "PartitionTree not fitted");
    expect_error<std::runtime_error>([&] { tree.predict_binned_into(codes, out); },
                                     "Tree not fitted or flat layout missing");
    expect_error<std::runtime_error>([&] { tree.predict_leaf_node_binned_into(codes, nodes_out); },
                                     "Tree not fitted or flat layout missing");
    EXPECT_EQ(out, Eigen::VectorXd::Constant(5, 7.0));  // untouched by the failed calls
    expect_error<std::runtime_error>([&] { tree.predict_lookup_into(codes, out); },
                                     "Tree not fitted or flat layout missing");
}

// root: feature 0 <= 1.5 (bin 3); right child: binary feature 1 at 0.
std::vector<TreeNode> two_split_nodes() {
    // The binary split is node 2 and its children are nodes 3 and 4. Bin -1 marks it as having no
    // bin, and the default threshold of 0 is the one binary splits use.
    TreeNode binary_split = split_node(1, -1, 3);
    binary_split.is_binary = true;
    return {split_node(0, 3, 1, 1.5), leaf_node(0, 10.0), binary_split, leaf_node(1, 20.0), leaf_node(2, 30.0)};
}

TEST(PartitionTreePredict, RawAndBinnedRouting) {
    const PartitionTree tree = tree_from_nodes(two_split_nodes(), 2);
    struct Case {
        double x0, x1;
        uint8_t code0, code1;
        int32_t leaf_id;
        // The index in the node array, which differs from the leaf id as soon as split nodes lie
        // before the leaf: leaf 1 is node 3.
        int32_t node;
        double value;
    };
    const std::vector<Case> cases = {
        {1.5, 0, 3, 0, 0, 1, 10.0},    // value equal to the threshold / code equal to the bin: left
        {1.6, 0, 4, 0, 1, 3, 20.0},    // right, then binary code 0 left
        {1.6, 0.2, 4, 1, 2, 4, 30.0},  // binary code above bin 0: right
        {kNaN, -1, 255, 0, 1, 3, 20.0},
    };
    Eigen::MatrixXd X(static_cast<Eigen::Index>(cases.size()), 2);
    // For prediction the codes have one column per feature, binary ones included, and are indexed
    // by feature number. This differs from the codes given to build, which hold continuous columns
    // only.
    BinnedMatrix codes(static_cast<Eigen::Index>(cases.size()), 2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        X.row(i) << cases[i].x0, cases[i].x1;
        codes.row(i) << cases[i].code0, cases[i].code1;
    }
    const Eigen::VectorXi ids = tree.apply(X);
    const Eigen::VectorXd values = tree.predict(X);
    Eigen::VectorXd binned_values;
    Eigen::VectorXi leaf_nodes;
    tree.predict_binned_into(codes, binned_values);
    tree.predict_leaf_node_binned_into(codes, leaf_nodes);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(ids[i], cases[i].leaf_id) << i;
        EXPECT_EQ(values[i], cases[i].value) << i;
        EXPECT_EQ(binned_values[i], cases[i].value) << i;
        EXPECT_EQ(leaf_nodes[i], cases[i].node) << i;
    }
    // The tree splits on column 1, so at least two columns are needed; the check keeps the walk
    // from reading beyond the row.
    expect_error<std::invalid_argument>([&] { tree.apply(Eigen::MatrixXd::Zero(1, 1)); },
                                        "X has 1 columns but the tree splits on column 1");
    expect_error<std::invalid_argument>([&] { tree.predict_binned_into(BinnedMatrix::Zero(1, 1), binned_values); },
                                        "X has 1 columns but the tree splits on column 1");
}

TEST(PartitionTreePredict, SingleLeafTree) {
    const PartitionTree tree = tree_from_nodes({leaf_node(0, 4.0)}, 3);
    Eigen::VectorXi leaf_nodes;
    tree.predict_leaf_node_binned_into(BinnedMatrix::Constant(3, 3, 9), leaf_nodes);
    EXPECT_EQ(leaf_nodes, Eigen::VectorXi::Zero(3));
    // No split reads a column, so even a matrix without columns is accepted and each row gets leaf
    // 0.
    EXPECT_EQ(tree.apply(Eigen::MatrixXd::Zero(3, 0)), Eigen::VectorXi::Zero(3));
    PartitionTree compiled = tree;
    compiled.compile_lookup();
    // Depth 0 means that no lookup was compiled.
    EXPECT_EQ(compiled.lookup_depth(), 0);
}

// ---------------------------------------------------------------- lookup

// Complete oblivious tree: level 0 tests feature 0 at bin 3, level 1 feature 1
// at bin 5; leaves 10, 11, 12, 13 left to right.
std::vector<TreeNode> oblivious_depth_two(uint8_t right_child_bin = 5) {
    // Children of node i sit at 2i + 1 and 2i + 2. A right_child_bin other than 5 makes the two
    // splits of level 1 test different bins, so one comparison per level no longer decides the
    // path.
    return {split_node(0, 3, 1), split_node(1, 5, 3), split_node(1, right_child_bin, 5), leaf_node(0, 10),
            leaf_node(1, 11), leaf_node(2, 12), leaf_node(3, 13)};
}

// A chain: the split of level k sits at 2k, its left child is a leaf at
// 2k + 1 and its right child the split of the next level (a leaf at the end).
std::vector<TreeNode> chain_of_depth(int depth) {
    std::vector<TreeNode> nodes;
    for (int level = 0; level < depth; ++level) {
        // The bin grows with the level, so code 3 goes right at levels 0 to 2 and left at level 3,
        // into leaf 3. Each level holds a single split, which leaves the depth as the only reason
        // for refusing a chain.
        nodes.push_back(split_node(0, level, 2 * level + 1));
        nodes.push_back(leaf_node(level, level));
    }
    nodes.push_back(leaf_node(depth, depth));
    return nodes;
}

// Enumerates the codes 0 to 7 for both features, row 8a + b holding (a, b). That covers both sides
// of bins 2 to 6, which the small test trees use.
BinnedMatrix every_code_pair() {
    BinnedMatrix codes(64, 2);
    for (int i = 0; i < 64; ++i) codes.row(i) << static_cast<uint8_t>(i / 8), static_cast<uint8_t>(i % 8);
    return codes;
}

// Takes the node walk as the reference. Both ways return stored leaf values without arithmetic, so
// equality is exact.
void expect_lookup_agrees_with_walk(const PartitionTree& tree, const BinnedMatrix& codes) {
    Eigen::VectorXd walked;
    Eigen::VectorXd looked_up;
    tree.predict_binned_into(codes, walked);
    tree.predict_lookup_into(codes, looked_up);
    EXPECT_EQ(looked_up, walked);
}

TEST(PartitionTreeLookup, CompilesAnObliviousTree) {
    PartitionTree tree = tree_from_nodes(oblivious_depth_two(), 2);
    tree.compile_lookup();
    EXPECT_EQ(tree.lookup_depth(), 2);
    // The index has one bit per level with the root's bit highest, and 1 stands for right, so the
    // table lists the leaves from left to right.
    EXPECT_EQ(tree.lookup_table(), (std::vector<double>{10, 11, 12, 13}));
    BinnedMatrix row(1, 2);
    row << 4, 2;  // right at the root, left below: code 0b10
    Eigen::VectorXd out;
    tree.predict_lookup_into(row, out);
    EXPECT_EQ(out[0], 12.0);
    expect_lookup_agrees_with_walk(tree, every_code_pair());
}

TEST(PartitionTreeLookup, ShallowLeafFillsEveryCodeBelowIt) {
    // depth 3: the root's left child is a leaf at level 1
    const std::vector<TreeNode> nodes = {split_node(0, 2, 1), leaf_node(0, -1.0),   split_node(1, 4, 3),
                                         split_node(0, 6, 5), split_node(0, 6, 7),  leaf_node(1, 1.0),
                                         leaf_node(2, 2.0),   leaf_node(3, 3.0),    leaf_node(4, 4.0)};
    PartitionTree tree = tree_from_nodes(nodes, 2);
    tree.compile_lookup();
    EXPECT_EQ(tree.lookup_depth(), 3);
    // Going left at the root fixes the top bit to 0, and the other two bits do not matter, so
    // entries 000 to 011 all hold -1. The four deeper leaves fill 100 to 111. Feature 0 may be
    // tested at two levels, since each level has one feature and one bin.
    EXPECT_EQ(tree.lookup_table(), (std::vector<double>{-1, -1, -1, -1, 1, 2, 3, 4}));
    expect_lookup_agrees_with_walk(tree, every_code_pair());
}

TEST(PartitionTreeLookup, RefusesTreesItCannotCompile) {
    struct Case {
        const char* name;
        std::vector<TreeNode> nodes;
    };
    for (const Case& c : {Case{"one level tests two bins", oblivious_depth_two(6)},
                          Case{"depth 13", chain_of_depth(13)}, Case{"single leaf", {leaf_node(0, 1.0)}}}) {
        // Start from a compiled lookup of another tree: it must not answer
        // for the new one.
        PartitionTree tree = tree_from_nodes(oblivious_depth_two(), 2);
        tree.compile_lookup();
        ASSERT_EQ(tree.lookup_depth(), 2);
        tree.from_bytes(TreeBytes(2, count_leaves(c.nodes), true, c.nodes, {0, 0}).bytes);
        tree.build_flat_layout();
        tree.compile_lookup();
        EXPECT_EQ(tree.lookup_depth(), 0) << c.name;
        EXPECT_TRUE(tree.lookup_table().empty()) << c.name;
        // Without a compiled lookup, predict_lookup_into still answers, with the results of the
        // walk.
        expect_lookup_agrees_with_walk(tree, every_code_pair());
    }
    EXPECT_EQ(chain_of_depth(12).size(), 25u);
    PartitionTree deepest_allowed = tree_from_nodes(chain_of_depth(12), 1);
    deepest_allowed.compile_lookup();
    // Depth 12 means a table of 2^12 = 4096 entries, the largest that is compiled; depth 13 is
    // refused above.
    EXPECT_EQ(deepest_allowed.lookup_depth(), 12);
}

TEST(PartitionTreeLookup, ABuildDropsTheLookupOfTheEarlierTree) {
    const TreeInputs in = random_inputs(2000, 8);
    PartitionTree tree;
    // At depth 1 the only level has one split, so it tests one bin whatever the data, and the
    // lookup is sure to compile.
    glem::GLEMConfig config = manual_config(4, 20, 1);
    in.build(tree, config);
    tree.compile_lookup();
    ASSERT_EQ(tree.lookup_depth(), 1);
    config.max_depth = 3;
    config.n_partitions = 8;
    in.build(tree, config);
    // A table kept from the first build would give the old leaf values, so it must be gone until
    // compile_lookup runs again.
    EXPECT_EQ(tree.lookup_depth(), 0);
}

// ---------------------------------------------------------------- bytes

TEST(PartitionTreeBytes, LayoutSizes) {
    const std::vector<uint8_t> empty = PartitionTree().to_bytes();
    // 21 bytes are the 17-byte header and the 4-byte importance count. Apart from the version 1 in
    // the first byte all of them are zero, and this is also the shortest length from_bytes
    // accepts.
    EXPECT_EQ(empty, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    const TreeInputs in = coded_inputs(normal_matrix(50, 3, 4), Eigen::VectorXd::LinSpaced(50, 0, 1));
    PartitionTree one_leaf;
    in.build(one_leaf, manual_config(1, 5));
    const std::vector<uint8_t> bytes = one_leaf.to_bytes();
    ASSERT_EQ(bytes.size(), 85u);  // 21 + 40 + 3 * 8
    EXPECT_EQ(read_i32(bytes, 4), 3);
    EXPECT_EQ(read_i32(bytes, 8), 1);
    EXPECT_EQ(bytes[12], 1);
    EXPECT_EQ(read_i32(bytes, 13), 1);
    EXPECT_EQ(bytes[17 + 37], 1);  // is_leaf of node 0
    // The importance count follows the single node at 17 + 40 = 57, and there is one importance
    // per feature.
    EXPECT_EQ(read_i32(bytes, 57), 3);
    PartitionTree restored;
    restored.from_bytes(bytes);
    EXPECT_EQ(restored.apply(in.X), Eigen::VectorXi::Zero(50));
}

TEST(PartitionTreeBytes, RoundTripGivesTheSameTree) {
    const TreeInputs in = random_inputs(3000, 13);
    PartitionTree tree;
    in.build(tree, manual_config(30, 25));
    const std::vector<uint8_t> bytes = tree.to_bytes();
    PartitionTree restored;
    restored.from_bytes(bytes);
    EXPECT_EQ(restored.to_bytes(), bytes);
    EXPECT_EQ(restored.apply(in.X), tree.apply(in.X));
    EXPECT_EQ(restored.predict(in.X), tree.predict(in.X));
    EXPECT_EQ(restored.feature_importances(), tree.feature_importances());

    // Full width, one column per feature, as binned prediction expects. The codes are 0 or 7 by
    // the sign of the value, which sends rows to both sides of bins 0 to 6.
    BinnedMatrix full_width_codes(in.X.rows(), in.X.cols());
    for (Eigen::Index j = 0; j < in.X.cols(); ++j)
        full_width_codes.col(j) = (in.X.col(j).array() > 0).cast<uint8_t>() * 7;
    Eigen::VectorXd out;
    // Raw prediction already worked above on the bytes alone; the flat layout is not stored and
    // has to be rebuilt after loading.
    expect_error<std::runtime_error>([&] { restored.predict_binned_into(full_width_codes, out); },
                                     "Tree not fitted or flat layout missing");
    restored.build_flat_layout();
    Eigen::VectorXd expected;
    Eigen::VectorXd actual;
    tree.predict_binned_into(full_width_codes, expected);
    restored.predict_binned_into(full_width_codes, actual);
    EXPECT_EQ(actual, expected);
    Eigen::VectorXi expected_nodes;
    Eigen::VectorXi actual_nodes;
    tree.predict_leaf_node_binned_into(full_width_codes, expected_nodes);
    restored.predict_leaf_node_binned_into(full_width_codes, actual_nodes);
    EXPECT_EQ(actual_nodes, expected_nodes);
}

// Malformed vectors are refused with a message naming the fault, without
// reading past their end, and the tree keeps what it had.
TEST(PartitionTreeBytes, RejectsMalformedInput) {
    const std::vector<TreeNode> nodes = two_split_nodes();
    const TreeBytes valid(2, 3, true, nodes, {0.25, 0.75});
    // The five nodes take 200 bytes, so the importance count starts at 217.
    const std::size_t importances_at = 17 + 40 * nodes.size();
    // Gives the byte position of a field: node 2 starts at 17 + 80 = 97, so its right child, at
    // offset 28, is at 125.
    const auto node_field = [](int node, int offset) { return static_cast<std::size_t>(17 + 40 * node + offset); };
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
        std::string message;
    };
    const auto set_i32 = [](std::vector<uint8_t>& bytes, std::size_t at, int32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
    };
    // Each case spoils one thing in the valid 237 bytes and names the check that must catch it.
    // The node count 2^30 needs 17 + 40 * 2^30 + 4 = 42949672981 bytes, beyond 32 bits, so the
    // required length has to be computed in a wider type before it is compared.
    const std::vector<Case> cases = {
        {"empty", [](auto& b) { b.clear(); }, "Malformed tree bytes: need at least 21 bytes, got 0"},
        {"20 bytes", [](auto& b) { b.resize(20); }, "Malformed tree bytes: need at least 21 bytes, got 20"},
        {"version", [&](auto& b) { set_i32(b, 0, 2); }, "Malformed tree bytes: unsupported format version 2"},
        {"negative features", [&](auto& b) { set_i32(b, 4, -1); }, "Malformed tree bytes: negative n_features -1"},
        {"negative leaves", [&](auto& b) { set_i32(b, 8, -2); }, "Malformed tree bytes: negative n_leaves -2"},
        {"negative node count", [&](auto& b) { set_i32(b, 13, -1); },
         "Malformed tree bytes: negative node count -1"},
        {"node count past the end", [&](auto& b) { set_i32(b, 13, 1 << 30); },
         "Malformed tree bytes: 1073741824 nodes need at least 42949672981 bytes, got 237"},
        {"negative importance count", [&](auto& b) { set_i32(b, importances_at, -1); },
         "Malformed tree bytes: negative importance count -1"},
        {"truncated importances", [](auto& b) { b.pop_back(); },
         "Malformed tree bytes: 5 nodes and 2 importances take 237 bytes, got 236"},
        {"trailing byte", [](auto& b) { b.push_back(0); },
         "Malformed tree bytes: 5 nodes and 2 importances take 237 bytes, got 238"},
        {"child past the end", [&](auto& b) { set_i32(b, node_field(2, 28), 5); },
         "Malformed tree bytes: node 2 has child index 5 outside 3 .. 4"},
        {"child before its parent", [&](auto& b) { set_i32(b, node_field(2, 24), 0); },
         "Malformed tree bytes: node 2 has child index 0 outside 3 .. 4"},
        {"shared child", [&](auto& b) { set_i32(b, node_field(0, 28), 3); },
         "Malformed tree bytes: node 2 shares child 3 with another node"},
        {"leaf id out of range", [&](auto& b) { set_i32(b, node_field(4, 32), 3); },
         "Malformed tree bytes: node 4 has leaf id 3 outside 0 .. n_leaves - 1"},
        {"leaf count beyond the nodes", [&](auto& b) { set_i32(b, 8, 1 << 24); },
         "Malformed tree bytes: 16777216 leaves in a tree of 5 nodes"},
        {"leaf count above the leaves", [&](auto& b) { set_i32(b, 8, 4); },
         "Malformed tree bytes: 3 leaf nodes, but n_leaves is 4"},
        {"repeated leaf id", [&](auto& b) { set_i32(b, node_field(4, 32), 0); },
         "Malformed tree bytes: node 4 repeats leaf id 0"},
        {"feature out of range", [&](auto& b) { set_i32(b, node_field(2, 16), 2); },
         "Malformed tree bytes: node 2 splits on feature 2 outside 0 .. n_features - 1"},
        {"fitted without nodes", [](auto& b) { b = TreeBytes(0, 0, true, {}, {}).bytes; },
         "Malformed tree bytes: a fitted tree needs at least one node"},
    };
    for (const Case& c : cases) {
        // The tree starts out valid and with a flat layout, so a refused load can be seen to leave
        // both the nodes and the layout in place.
        PartitionTree tree = tree_from_nodes(oblivious_depth_two(), 2);
        const std::vector<uint8_t> before = tree.to_bytes();
        std::vector<uint8_t> bytes = valid.bytes;
        c.spoil(bytes);
        expect_error<std::invalid_argument>([&] { tree.from_bytes(bytes); }, c.message);
        EXPECT_EQ(tree.to_bytes(), before) << c.name;
        EXPECT_TRUE(tree.has_flat_layout()) << c.name;
    }
}

// Corrupting bytes of a valid tree either gets the vector rejected or yields a
// tree every operation can walk without leaving its arrays.
TEST(PartitionTreeBytes, CorruptedBytesAreRejectedOrSafe) {
    const TreeInputs in = random_inputs(1000, 17);
    PartitionTree source;
    in.build(source, manual_config(12, 20));
    const std::vector<uint8_t> valid = source.to_bytes();
    // One code column per feature, all with the same code, is enough: what matters is that the
    // walk stays inside the arrays, not which leaf it finds.
    const BinnedMatrix codes = BinnedMatrix::Constant(in.X.rows(), in.X.cols(), 3);
    std::mt19937_64 rng(99);
    int accepted = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<uint8_t> bytes = valid;
        // Each trial overwrites one to three bytes. Odd trials write random values; even ones copy
        // another byte of the same vector, which more often gives plausible counts and indices
        // that get past the first checks.
        for (int flips = 1 + trial % 3; flips > 0; --flips)
            bytes[rng() % bytes.size()] = static_cast<uint8_t>(trial % 2 ? rng() : bytes[rng() % bytes.size()]);
        PartitionTree tree;
        try {
            // Only invalid_argument counts as a rejection; an exception of another kind leaves the
            // test and fails it.
            tree.from_bytes(bytes);
        } catch (const std::invalid_argument&) {
            continue;
        }
        ++accepted;
        // Padding and flag bytes are written back normalised, after which a
        // round trip is exact.
        const std::vector<uint8_t> normalised = tree.to_bytes();
        PartitionTree again;
        again.from_bytes(normalised);
        EXPECT_EQ(again.to_bytes(), normalised);
        // A changed header can yield an unfitted tree, which refuses prediction, or more features
        // than X has columns, in which case a split could ask for a column that does not exist.
        // Neither can be walked with these inputs.
        if (!tree.is_fitted() || tree.n_features() > in.X.cols()) continue;
        // The layout comes first because the lookup prediction needs it. compile_lookup may refuse
        // the tree, and then the prediction falls back to the walk.
        tree.build_flat_layout();
        tree.compile_lookup();
        Eigen::VectorXd values;
        tree.apply(in.X);
        tree.predict_lookup_into(codes, values);
    }
    // If each trial were rejected, the checks on accepted trees would not have run at all.
    EXPECT_GT(accepted, 0);
}

// The Binner's edges and codes and the tree's partitions do not depend on the
// number of threads (histogram sums may differ in their last bits, which would
// only matter for an exact tie).
TEST(ThreadCount, ResultsDoNotDependOnIt) {
    // 30000 rows are above the 10000 samples from which histograms are accumulated in parallel, so
    // the larger teams do run.
    const Eigen::MatrixXd X = normal_matrix(30000, 5, 31);
    const Eigen::VectorXd y = X.col(0).cwiseProduct(X.col(1)) + X.col(4);
    const int threads_before = omp_get_max_threads();
    struct Result {
        std::vector<std::vector<double>> edges;
        BinnedMatrix codes;
        Eigen::VectorXi ids;
    };
    std::vector<Result> results;
    for (int threads : {1, 2, 3}) {
        // Set before the Binner so that edges, codes and tree are all computed with this team
        // size.
        omp_set_num_threads(threads);
        glem::Binner binner;
        binner.fit(X, 32);
        const BinnedMatrix codes = binner.transform(X);
        PartitionTree tree;
        // All five columns are continuous, so the codes of the whole matrix fit the feature list 0
        // to 4 position by position.
        const Eigen::VectorXi ids = tree.build(X, codes, {0, 1, 2, 3, 4}, {}, y, manual_config(40, 50));
        results.push_back({binner.edges(), codes, ids});
    }
    // The OpenMP setting outlives the test, so it is put back for the tests that follow in the
    // same process.
    omp_set_num_threads(threads_before);
    // Result 0 is the single-threaded run and serves as the reference for the others.
    for (std::size_t r = 1; r < results.size(); ++r) {
        EXPECT_EQ(results[r].edges, results[0].edges);
        EXPECT_EQ(results[r].codes, results[0].codes);
        EXPECT_EQ(results[r].ids, results[0].ids);
    }
}

}  // namespace

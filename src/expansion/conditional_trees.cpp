// Column trees of the conditional-tree strategy: their growth on the binner's
// codes with the shared histogram split search, and the column-by-column
// draw of synthetic rows through them.
#include "glem/conditional_trees.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "../common/openmp.hpp"
#include "../tree/tree_detail.hpp"
#include "glem/binner.hpp"
#include "glem/expander.hpp"

namespace glem {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using HistogramData = PartitionTree::HistogramData;

// A label column with more values than this is split on the indicators of
// its most frequent ones: the rest share the remainder, and every indicator
// costs one more histogram pass per node.
constexpr std::size_t kMaxIndicators = 12;

// A node whose best split removes less than this share of a row's variance
// (in standardised units, per row) is pure enough to be a leaf.
constexpr double kMinGainPerRow = 1e-9;

// The training rows' columns and the partition id as one matrix, with their
// binner codes and the raw thresholds of every bin: what every column tree
// splits on.
struct SplitFeatures {
    MatrixXd values;  // columns of X_z, then the partition id
    BinnedMatrix codes;
    std::vector<std::vector<double>> edges;
    std::vector<int32_t> columns;  // position p holds column p
    std::vector<uint8_t> few_values;  // per position: at most n_bins distinct values
};

// The distinct values of a column, ascending, when it has at most `cap`;
// empty otherwise (a continuous column stops within a few dozen reads).
std::vector<double> few_distinct_values(const double* column, Index n, std::size_t cap) {
    std::vector<double> seen;
    for (Index i = 0; i < n; ++i) {
        const auto at = std::lower_bound(seen.begin(), seen.end(), column[i]);
        if (at != seen.end() && *at == column[i]) continue;
        if (seen.size() == cap) return {};
        seen.insert(at, column[i]);
    }
    return seen;
}

SplitFeatures split_features(const MatrixXd& X_z, const Eigen::VectorXi& partition_ids, int32_t n_bins) {
    SplitFeatures features;
    features.values.resize(X_z.rows(), X_z.cols() + 1);
    features.values.leftCols(X_z.cols()) = X_z;
    features.values.col(X_z.cols()) = partition_ids.cast<double>();
    Binner binner;
    binner.fit(features.values, n_bins);
    features.codes = binner.transform(features.values);
    // The binner's end bins each hold two values of a column of few values
    // (m edges make m - 1 bins); a label or a count of up to n_bins values
    // is coded by its value's rank instead, so every pair of neighbouring
    // values can be split apart (a price set by the lowest two weeks).
    features.few_values.assign(static_cast<std::size_t>(features.values.cols()), 0);
    for (Index j = 0; j < features.values.cols(); ++j) {
        const double* column = features.values.col(j).data();
        const std::vector<double> values = few_distinct_values(column, X_z.rows(), static_cast<std::size_t>(n_bins));
        if (values.empty()) continue;
        features.few_values[j] = 1;
        for (Index i = 0; i < X_z.rows(); ++i)
            features.codes(i, j) = static_cast<uint8_t>(std::lower_bound(values.begin(), values.end(), column[i]) -
                                                        values.begin());
    }
    features.columns = detail::all_positions(static_cast<std::size_t>(features.values.cols()));
    features.edges = detail::compute_edge_table(features.values, features.codes, features.columns, n_bins);
    return features;
}

// The targets column j's tree reduces the variance of: the column itself, or
// for a label column the indicators of its values but the least frequent
// (which the others imply), at most kMaxIndicators of them.
std::vector<VectorXd> column_targets(const MatrixXd& X_z, Index j, bool categorical) {
    const auto column = X_z.col(j);
    if (!categorical) return {column};
    std::vector<double> sorted(column.data(), column.data() + column.size());
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::pair<Index, double>> counted;  // (count, value)
    for (std::size_t r = 0; r < sorted.size(); ++r) {
        if (r == 0 || sorted[r] != sorted[r - 1]) counted.emplace_back(0, sorted[r]);
        ++counted.back().first;
    }
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    const std::size_t n_targets = std::min(counted.empty() ? 0 : counted.size() - 1, kMaxIndicators);
    std::vector<VectorXd> targets;
    for (std::size_t k = 0; k < n_targets; ++k)
        targets.emplace_back((column.array() == counted[k].second).cast<double>().matrix());
    return targets;
}

// The calling thread's OpenMP team size held at one for the guard's life: a
// tree grown on a pool worker histograms its nodes serially, so every tree
// adds the same numbers in the same order whatever the thread count.
class SerialHistograms {
public:
    SerialHistograms() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~SerialHistograms() { omp_set_num_threads(saved_); }
    SerialHistograms(const SerialHistograms&) = delete;
    SerialHistograms& operator=(const SerialHistograms&) = delete;

private:
    int saved_;
};

// Rows a tree is grown on, at most: a larger table's trees are grown on
// this many of its rows, evenly spaced, and their leaves then take every
// row. At 10^6 x 16 on two threads, expansion (preparation and draw) took
// 4.6 times the copula's time grown on every row, 2.0 times on 2^17 rows
// and 1.7 times on 2^16.
constexpr Index kMaxGrowthRows = Index{1} << 16;

std::vector<int32_t> growth_rows(Index n) {
    const Index k = std::min(n, kMaxGrowthRows);
    std::vector<int32_t> rows(static_cast<std::size_t>(k));
    for (Index i = 0; i < k; ++i) rows[i] = static_cast<int32_t>(i * n / k);
    return rows;
}

// Number of distinct values among the ascending [first, last).
int64_t distinct_sorted(const double* first, const double* last) {
    int64_t distinct = first == last ? 0 : 1;
    for (const double* at = first; at + 1 < last; ++at) distinct += at[0] != at[1];
    return distinct;
}

// Whether at most a quarter of the column's values are distinct. A half
// would take a column whose missing cells (filled with values it holds)
// repeat values: every column of such a table then drawn as observed
// values, its rows copy training rows, and the copies' redraws skew
// which cells are missing (an 80% share of a group's missing cells
// fell to 58%).
bool repeats_most_values(const Eigen::Ref<const VectorXd>& column) {
    std::vector<double> sorted(column.data(), column.data() + column.size());
    std::sort(sorted.begin(), sorted.end());
    return 4 * distinct_sorted(sorted.data(), sorted.data() + sorted.size()) <= column.size();
}

// Grows the tree of column j (see ConditionalTrees::fit).
class ColumnTreeGrower {
public:
    ColumnTreeGrower(const SplitFeatures& features, const MatrixXd& X_z, Index j, bool categorical,
                     const ConditionalTreeLimits& limits)
        : features_(features),
          column_(X_z.col(j)),
          targets_(column_targets(X_z, j, categorical)),
          histograms_(targets_.size()),
          limits_(limits) {
        // The partition id, then the columns drawn before j.
        positions_.push_back(static_cast<int32_t>(X_z.cols()));
        for (Index k = 0; k < j; ++k) positions_.push_back(static_cast<int32_t>(k));
    }

    ConditionalTrees::ColumnTree grow(bool observed) {
        tree_.observed = observed;
        tree_.nodes.emplace_back();
        std::vector<Task> stack;
        stack.push_back(Task{0, growth_rows(column_.size()), 0});
        while (!stack.empty()) {
            Task task = std::move(stack.back());
            stack.pop_back();
            const SplitCandidate split = best_split(task);
            if (!split.found) {
                make_leaf(task);
                continue;
            }
            const auto left_node = static_cast<int32_t>(tree_.nodes.size());
            tree_.nodes[task.node] = ConditionalTrees::Node{split.threshold, split.feature, left_node, left_node + 1};
            tree_.nodes.emplace_back();
            tree_.nodes.emplace_back();
            std::vector<int32_t> left;
            std::vector<int32_t> right;
            for (const int32_t row : task.samples)
                (features_.codes(row, split.feature) <= split.threshold_bin ? left : right).push_back(row);
            stack.push_back(Task{left_node + 1, std::move(right), task.depth + 1});
            stack.push_back(Task{left_node, std::move(left), task.depth + 1});
        }
        fill_leaves();
        return std::move(tree_);
    }

private:
    struct Task {
        int32_t node;
        std::vector<int32_t> samples;  // increasing row indices
        int32_t depth;
    };

    SplitCandidate best_split(const Task& task) {
        const auto n = static_cast<int64_t>(task.samples.size());
        if (targets_.empty() || n < 2 * static_cast<int64_t>(limits_.min_samples_leaf) ||
            task.depth >= limits_.max_depth)
            return {};
        for (std::size_t k = 0; k < targets_.size(); ++k)
            detail::fill_histogram(task.samples, features_.codes, positions_, targets_[k], limits_.n_bins,
                                   histograms_[k]);
        SplitCandidate split = detail::search_summed_splits(histograms_, n, features_.columns, positions_,
                                                            features_.edges, limits_.n_bins,
                                                            limits_.min_samples_leaf);
        if (split.gain <= kMinGainPerRow * static_cast<double>(n)) split.found = false;
        return split;
    }

    void make_leaf(const Task& task) {
        ConditionalTrees::Node& node = tree_.nodes[task.node];
        node.feature = -1;
        node.left = n_leaves_++;
    }

    // Every training row's value of the column into the leaf it reaches,
    // each leaf's values ascending: a tree grown on a sample of the rows
    // still draws from all of them.
    void fill_leaves() {
        const Index n = column_.size();
        std::vector<int32_t> leaf_of(static_cast<std::size_t>(n));
        std::vector<int64_t> begin(static_cast<std::size_t>(n_leaves_) + 1, 0);
        for (Index r = 0; r < n; ++r) {
            const ConditionalTrees::Node* node = &tree_.nodes[0];
            while (node->feature >= 0)
                node = &tree_.nodes[features_.values(r, node->feature) <= node->threshold ? node->left : node->right];
            leaf_of[r] = node->left;
            ++begin[node->left + 1];
        }
        std::partial_sum(begin.begin(), begin.end(), begin.begin());
        tree_.values.resize(static_cast<std::size_t>(n));
        std::vector<int64_t> next(begin.begin(), begin.end() - 1);
        for (Index r = 0; r < n; ++r) tree_.values[next[leaf_of[r]]++] = column_(r);
        tree_.leaf_observed.resize(static_cast<std::size_t>(n_leaves_));
        for (int32_t k = 0; k < n_leaves_; ++k) {
            double* first = tree_.values.data() + begin[k];
            double* last = tree_.values.data() + begin[k + 1];
            std::sort(first, last);
            // A leaf at most half of whose values are distinct draws them as
            // they are, like a column flagged so: a point mass beside a few
            // other values, or the cells a missing value was filled with
            // (they repeat values of the whole column).
            const int64_t distinct = distinct_sorted(first, last);
            tree_.leaf_observed[k] = tree_.observed || 2 * distinct <= last - first;
            tree_.repeats = tree_.repeats || distinct < last - first;
        }
        tree_.leaf_begin = std::move(begin);
    }

    const SplitFeatures& features_;
    Eigen::Ref<const VectorXd> column_;
    std::vector<VectorXd> targets_;
    std::vector<HistogramData> histograms_;
    std::vector<int32_t> positions_;
    const ConditionalTreeLimits& limits_;
    ConditionalTrees::ColumnTree tree_;
    int32_t n_leaves_ = 0;
};

// The value drawn at level u in (0, 1) from the ascending values [first, last).
double leaf_value(const double* first, const double* last, bool observed, double u) {
    const auto m = static_cast<int64_t>(last - first);
    if (observed || m == 1) return first[std::min<int64_t>(m - 1, static_cast<int64_t>(u * static_cast<double>(m)))];
    const double position = u * static_cast<double>(m - 1);
    const auto below = std::min<int64_t>(m - 2, static_cast<int64_t>(position));
    const double low = first[below];
    const double high = first[below + 1];
    // Equal neighbours give their value exactly: a point mass stays one.
    return low == high ? low : low + (position - static_cast<double>(below)) * (high - low);
}

}  // namespace

void ConditionalTrees::fit(const MatrixXd& X_z, const Eigen::VectorXi& partition_ids,
                           const std::vector<uint8_t>& categorical, const std::vector<uint8_t>& observed,
                           const ConditionalTreeLimits& limits, ThreadPool* pool) {
    const auto d = static_cast<std::size_t>(X_z.cols());
    if (categorical.size() != d || observed.size() != d)
        throw std::invalid_argument("conditional trees need one categorical and one observed flag per column");
    if (partition_ids.size() != X_z.rows()) throw std::invalid_argument("partition_ids size must match X_z rows");
    std::vector<ColumnTree> trees(d);
    std::vector<int32_t> shared;
    if (X_z.rows() > 0) {
        const SplitFeatures features = split_features(X_z, partition_ids, limits.n_bins);
        const auto grow_one = [&](int j) {
            const SerialHistograms serial;
            // A column of at most n_bins values is drawn as observed values
            // too (a rating in half steps), and so is one at most a quarter
            // of whose values are distinct: its repeated values are point
            // masses a classifier finds when the draws smear them (wage's
            // 2,400 training rows repeat a few hundred amounts: two-sample
            // AUC 0.624 smoothed, 0.569 as observed, mean of three seeds).
            trees[j] = ColumnTreeGrower(features, X_z, j, categorical[j] != 0, limits)
                           .grow(categorical[j] || observed[j] || features.few_values[j] ||
                                 repeats_most_values(X_z.col(j)));
        };
        if (pool != nullptr && pool->size() >= 2) {
            run_all_on_pool(*pool, static_cast<std::ptrdiff_t>(d), grow_one);
        } else {
            for (std::size_t j = 0; j < d; ++j) grow_one(static_cast<int>(j));
        }
        for (std::size_t j = 0; j < d; ++j)
            if (trees[j].repeats) shared.push_back(static_cast<int32_t>(j));
    }
    trees_ = std::move(trees);
    shared_value_columns_ = std::move(shared);
    fitted_ = true;
}

void ConditionalTrees::draw(int32_t partition, const PointSet& points, Index row_offset, MatrixXd& out) const {
    const std::size_t d = trees_.size();
    // The row drawn so far, its partition id last, as the trees read it.
    std::vector<double> row(d + 1);
    row[d] = static_cast<double>(partition);
    for (Index i = 0; i < points.n_points(); ++i) {
        for (std::size_t j = 0; j < d; ++j) {
            const ColumnTree& column_tree = tree(j);
            if (column_tree.values.empty()) {
                row[j] = 0.0;
            } else {
                const Node* node = &column_tree.nodes[0];
                while (node->feature >= 0)
                    node = &column_tree.nodes[row[static_cast<std::size_t>(node->feature)] <= node->threshold
                                                  ? node->left
                                                  : node->right];
                const double* values = column_tree.values.data();
                row[j] = leaf_value(values + column_tree.leaf_begin[node->left],
                                    values + column_tree.leaf_begin[node->left + 1],
                                    column_tree.leaf_observed[node->left] != 0,
                                    points.uniform(i, static_cast<int64_t>(j)));
            }
            out(row_offset + i, static_cast<Index>(j)) = row[j];
        }
    }
}

}  // namespace glem

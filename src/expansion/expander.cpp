// Preparation (grouping rows by partition and fitting one model each, on the
// expander's pool or inline) and generation (drawing, separating and laying
// out the synthetic rows).
#include "glem/expander.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>

#include "../common/random_generators.hpp"
#include "samplers.hpp"

namespace glem {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;

void check_labels(const MatrixXd& X_z, const Eigen::VectorXi& partition_ids) {
    if (partition_ids.size() != X_z.rows()) {
        throw std::invalid_argument("partition_ids size must match X_z rows");
    }
    if (partition_ids.size() > 0 && partition_ids.minCoeff() < 0) {
        throw std::invalid_argument("partition ids must be non-negative");
    }
}

void check_columns(const MatrixXd& X_z, const std::vector<int32_t>& cols, const char* which) {
    for (int32_t c : cols) {
        if (c < 0 || c >= X_z.cols()) {
            throw std::invalid_argument(std::string(which) + " column index out of range");
        }
    }
}

// Where every row goes: its partition's size so far, counted in row order,
// is its row within the partition; the final counts are the sizes.
struct RowPlacement {
    std::vector<Index> sizes;    // rows per partition
    std::vector<int32_t> slot;   // row of each training row within its partition
};

RowPlacement place_rows(const Eigen::VectorXi& partition_ids, Index n_partitions) {
    RowPlacement placement{std::vector<Index>(static_cast<std::size_t>(n_partitions), 0),
                           std::vector<int32_t>(static_cast<std::size_t>(partition_ids.size()))};
    for (Index i = 0; i < partition_ids.size(); ++i) {
        placement.slot[i] = static_cast<int32_t>(placement.sizes[partition_ids(i)]++);
    }
    return placement;
}

// The columns `cols` of every partition's rows, in ascending row order, one
// matrix per partition. One sequential pass per column: partitions scatter
// across the whole matrix, so gathering each partition on its own would
// read every cache line of X once per partition that touches it.
std::vector<MatrixXd> split_columns(const MatrixXd& X, const Eigen::VectorXi& partition_ids,
                                    const RowPlacement& placement, const std::vector<int32_t>& cols) {
    std::vector<MatrixXd> parts;
    parts.reserve(placement.sizes.size());
    for (Index size : placement.sizes) parts.emplace_back(size, static_cast<Index>(cols.size()));
    for (std::size_t k = 0; k < cols.size(); ++k) {
        const double* source = X.col(cols[k]).data();
        for (Index i = 0; i < X.rows(); ++i) {
            parts[partition_ids(i)](placement.slot[i], static_cast<Index>(k)) = source[i];
        }
    }
    return parts;
}

// Per column of X_z, 1 when `cols` lists it.
std::vector<uint8_t> column_flags(const MatrixXd& X_z, const std::vector<int32_t>& cols) {
    std::vector<uint8_t> flags(static_cast<std::size_t>(X_z.cols()), 0);
    for (const int32_t c : cols) flags[static_cast<std::size_t>(c)] = 1;
    return flags;
}

// One well-mixed 64-bit value from two (the splitmix64 finaliser), so seeds
// that differ in one bit give unrelated shifts.
uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The continuous columns whose quantile table, in some partition, repeats a
// value: a value several of its rows share, which the copula draws exactly.
std::vector<int32_t> columns_with_shared_values(const std::vector<PartitionKDEParams>& records,
                                                const std::vector<int32_t>& continuous_cols) {
    std::vector<int32_t> shared;
    for (std::size_t k = 0; k < continuous_cols.size(); ++k) {
        const bool repeats = std::any_of(records.begin(), records.end(), [k](const PartitionKDEParams& rec) {
            if (k >= rec.quantile_values.size()) return false;
            const std::vector<double>& values = rec.quantile_values[k];
            return std::adjacent_find(values.begin(), values.end()) != values.end();
        });
        if (repeats) shared.push_back(continuous_cols[k]);
    }
    return shared;
}

}  // namespace

PointSet::PointSet(int64_t n_points, int64_t n_dims, uint64_t seed)
    : n_points_(n_points), keys_(static_cast<std::size_t>(std::max<int64_t>(n_dims, 0)), 0) {
    Pcg64 generator(seed);
    first_shift_ = generator.uniform();
    for (uint64_t& key : keys_) key = mix64(generator.next());
}

uint64_t partition_seed(int seed, int partition_id) {
    return mix64(mix64(static_cast<uint64_t>(static_cast<uint32_t>(seed))) ^
                 static_cast<uint64_t>(static_cast<uint32_t>(partition_id)));
}

double parse_bandwidth_scale(const std::string& bandwidth) {
    if (bandwidth.empty() || bandwidth == "auto" || bandwidth == "scott") return 1.0;
    const char* text = bandwidth.c_str();
    char* end = nullptr;
    const double scale = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(scale) || !(scale >= 0.0)) {
        throw std::invalid_argument("bandwidth must be \"auto\" or a number >= 0 (a factor on each "
                                    "partition's smoothing width), got \"" + bandwidth + "\"");
    }
    return scale;
}

GenerationStrategy Expander::auto_select_strategy(int n, int d) {
    return n >= std::max(2 * d, 15) ? GenerationStrategy::MultivariateKDE
                                    : GenerationStrategy::Epanechnikov;
}

void Expander::ensure_pool(int n_threads) {
    if (pool_ && pool_->size() == static_cast<std::size_t>(n_threads)) return;
    std::unique_ptr<ThreadPool> replacement = std::make_unique<ThreadPool>(n_threads);
    // The new pool is installed before the old one, now in `replacement`, is
    // stopped and joined at the end of this scope.
    pool_.swap(replacement);
}

void Expander::prepare(const MatrixXd& X_z, const Eigen::VectorXi& partition_ids,
                       const std::vector<int32_t>& continuous_cols,
                       const std::vector<int32_t>& categorical_cols, GenerationStrategy strategy,
                       const std::string& bandwidth, int n_threads,
                       const std::vector<int32_t>& discrete_cols) {
    check_labels(X_z, partition_ids);
    check_columns(X_z, continuous_cols, "continuous");
    check_columns(X_z, categorical_cols, "categorical");
    const double bandwidth_scale = parse_bandwidth_scale(bandwidth);
    std::vector<uint8_t> discrete(continuous_cols.size(), 0);
    for (std::size_t k = 0; k < continuous_cols.size(); ++k) {
        discrete[k] = std::find(discrete_cols.begin(), discrete_cols.end(), continuous_cols[k]) !=
                      discrete_cols.end();
    }
    // Labels are int32, so the count is taken in 64 bits: a label of
    // INT32_MAX must fail to allocate, not overflow.
    const Index n_partitions = partition_ids.size() > 0 ? Index{partition_ids.maxCoeff()} + 1 : 0;
    const RowPlacement placement = place_rows(partition_ids, n_partitions);
    if (strategy == GenerationStrategy::ConditionalTrees) {
        if (n_threads >= 2) ensure_pool(n_threads);
        auto trees = std::make_unique<ConditionalTrees>();
        trees->fit(X_z, partition_ids, column_flags(X_z, categorical_cols), column_flags(X_z, discrete_cols),
                   ConditionalTreeLimits{}, n_threads >= 2 ? pool_.get() : nullptr);
        std::vector<PartitionKDEParams> records(static_cast<std::size_t>(n_partitions));
        for (Index p = 0; p < n_partitions; ++p) {
            records[p].partition_id = static_cast<int32_t>(p);
            records[p].n_samples = static_cast<int32_t>(placement.sizes[p]);
            records[p].strategy = strategy;
        }
        std::vector<int32_t> shared = trees->shared_value_columns();
        install(std::move(records), std::move(trees), std::move(shared), X_z, continuous_cols, categorical_cols,
                bandwidth_scale);
        return;
    }
    std::vector<MatrixXd> continuous = split_columns(X_z, partition_ids, placement, continuous_cols);
    std::vector<MatrixXd> categorical = split_columns(X_z, partition_ids, placement, categorical_cols);

    // Records are fitted into a fresh array and installed only when all
    // succeeded, so a failure never leaves records of two preparations (of
    // possibly different widths) side by side. Each job frees its rows once
    // its record holds them.
    std::vector<PartitionKDEParams> fitted(static_cast<std::size_t>(n_partitions));
    const auto fit_one = [&](int p) {
        fitted[p] = fit_partition(continuous[p], categorical[p], p, strategy, discrete);
        continuous[p] = MatrixXd();
        categorical[p] = MatrixXd();
    };
    if (n_threads >= 2) {
        ensure_pool(n_threads);
        run_all_on_pool(*pool_, n_partitions, fit_one);
    } else {
        for (Index p = 0; p < n_partitions; ++p) fit_one(static_cast<int>(p));
    }

    std::vector<int32_t> shared = columns_with_shared_values(fitted, continuous_cols);
    install(std::move(fitted), nullptr, std::move(shared), X_z, continuous_cols, categorical_cols, bandwidth_scale);
}

void Expander::install(std::vector<PartitionKDEParams> records, std::unique_ptr<const ConditionalTrees> trees,
                       std::vector<int32_t> shared_value_columns, const MatrixXd& X_z,
                       const std::vector<int32_t>& continuous_cols, const std::vector<int32_t>& categorical_cols,
                       double bandwidth_scale) {
    // The column lists are copied first: a copy that throws leaves nothing changed.
    std::vector<int32_t> continuous = continuous_cols;
    std::vector<int32_t> categorical = categorical_cols;
    params_ = std::move(records);
    conditional_trees_ = std::move(trees);
    shared_value_columns_ = std::move(shared_value_columns);
    continuous_cols_ = std::move(continuous);
    categorical_cols_ = std::move(categorical);
    n_features_ = static_cast<int32_t>(X_z.cols());
    n_continuous_ = static_cast<int32_t>(continuous_cols_.size());
    bandwidth_scale_ = bandwidth_scale;
    fitted_ = true;
}

// Categories drawn independently of the continuous features, each from its
// own dimension of the point set.
void Expander::write_categories(const PartitionKDEParams& rec, const PointSet& points,
                                Index row_offset, MatrixXd& out) const {
    const std::size_t n_lists = std::min(categorical_cols_.size(), rec.category_probs.size());
    for (std::size_t m = 0; m < n_lists; ++m) {
        const auto& frequencies = rec.category_probs[m];
        if (frequencies.empty()) continue;
        const int64_t dimension = detail::category_dimension(rec, static_cast<int64_t>(m));
        auto column = out.col(categorical_cols_[m]);
        for (Index i = 0; i < points.n_points(); ++i) {
            column(row_offset + i) = detail::pick_category(frequencies, points.uniform(i, dimension));
        }
    }
}

void Expander::draw_partition(const PartitionKDEParams& rec, const PointSet& points,
                              double bandwidth_scale, Index row_offset, MatrixXd& out) const {
    const Index n_rows = points.n_points();
    RowMatrixXd draws(n_rows, static_cast<Index>(rec.feature_std.size()));
    RowMatrixXd categories(n_rows, static_cast<Index>(rec.category_probs.size()));
    const bool copula_drew = detail::draw_rows(rec, points, bandwidth_scale, draws, categories);
    // The copula's rows are not centred on real rows, and its marginals put
    // values many rows share exactly where they are: pushing its rows off the
    // training rows would only smear those values.
    if (!copula_drew) separate_from_data(draws, rec.data, min_distance_factor_ * rec.mean_nn_distance);
    for (Index k = 0; k < draws.cols(); ++k) {
        out.col(continuous_cols_[k]).segment(row_offset, n_rows) = draws.col(k);
    }
    if (!copula_drew) return write_categories(rec, points, row_offset, out);
    const Index n_lists = std::min<Index>(static_cast<Index>(categorical_cols_.size()), categories.cols());
    for (Index m = 0; m < n_lists; ++m) {
        out.col(categorical_cols_[m]).segment(row_offset, n_rows) = categories.col(m);
    }
}

MatrixXd Expander::generate(const Eigen::VectorXi& budgets, int seed,
                            std::optional<double> bandwidth_scale) const {
    if (!fitted_) throw std::runtime_error("Expander not fitted");
    if (bandwidth_scale && !(std::isfinite(*bandwidth_scale) && *bandwidth_scale >= 0.0)) {
        throw std::invalid_argument("bandwidth must be a number >= 0 (a factor on each partition's "
                                    "smoothing width), got " + std::to_string(*bandwidth_scale));
    }
    const double scale = bandwidth_scale ? *bandwidth_scale : bandwidth_scale_;
    // Only positive budgets take rows; a negative entry must not shrink the
    // output below the rows the other partitions write.
    Index total_rows = 0;
    for (Index p = 0; p < budgets.size(); ++p) total_rows += std::max(budgets(p), 0);
    MatrixXd out = MatrixXd::Zero(total_rows, n_features_);
    // Each partition's rows come from its own point set into its own block
    // of rows, so the partitions are drawn in any order, on any number of
    // threads, with the same result.
    std::vector<Index> row_offset(static_cast<std::size_t>(budgets.size()), 0);
    for (Index p = 0, offset = 0; p < budgets.size(); ++p) {
        row_offset[p] = offset;
        offset += std::max(budgets(p), 0);
    }
    const auto draw_one = [&](int p) {
        // Partitions without rows, and budget entries past the prepared
        // partitions, leave their rows at zero.
        const Index n_rows = budgets(p);
        if (n_rows <= 0 || p >= static_cast<int>(params_.size()) || params_[p].n_samples == 0) return;
        const PartitionKDEParams& rec = params_[p];
        if (conditional_trees_) {
            const PointSet points(n_rows, conditional_trees_->point_dims(), partition_seed(seed, p));
            return conditional_trees_->draw(p, points, row_offset[p], out);
        }
        const PointSet points(n_rows, detail::point_dims(rec), partition_seed(seed, p));
        draw_partition(rec, points, scale, row_offset[p], out);
    };
    if (pool_ && pool_->size() >= 2) {
        run_all_on_pool(*pool_, budgets.size(), draw_one);
    } else {
        for (Index p = 0; p < budgets.size(); ++p) draw_one(static_cast<int>(p));
    }
    return out;
}

}  // namespace glem

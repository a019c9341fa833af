// Per-partition generative models and the synthetic rows drawn from them.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glem/conditional_trees.hpp"
#include "glem/config.hpp"
#include "glem/thread_pool.hpp"

namespace glem {

// Row-major working matrix of generation: every sampler and the separation
// step touch one synthetic row across all its features at a time.
using RowMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The uniforms of one partition's draws: n_points points in the
// n_dims-dimensional unit cube. Coordinate 0 of point i is the centre of
// stratum i, (i + 0.5) / n_points, moved by a shift mod 1 drawn from the
// seed. Every other coordinate is a uniform hashed from the seed, the
// dimension and the point, so no coordinate is a function of another, each
// one spreads over [0, 1) however few the points (a Kronecker sequence in
// many dimensions has steps so close to 1 that 30 points cover a third of
// the interval), and any point is read in any order at the same cost.
// Another seed gives another point set.
class PointSet {
public:
    PointSet(int64_t n_points, int64_t n_dims, uint64_t seed);

    int64_t n_points() const noexcept { return n_points_; }
    int64_t n_dims() const noexcept { return static_cast<int64_t>(keys_.size()); }

    // Coordinate j of point i, in [0, 1).
    double fraction(int64_t i, int64_t j) const {
        if (j != 0) return hashed_fraction(keys_[j] ^ (static_cast<uint64_t>(i) * 0xD1B54A32D192ED03ULL));
        const double x = first_shift_ + (static_cast<double>(i) + 0.5) / static_cast<double>(n_points_);
        // Non-negative and far below 2^52: truncation is the floor.
        return x - static_cast<double>(static_cast<int64_t>(x));
    }

    // The coordinate kept strictly inside (0, 1) so quantile functions stay
    // finite.
    double uniform(int64_t i, int64_t j) const {
        const double t = fraction(i, j);
        return t < 1e-12 ? 1e-12 : (t > 0.999999999999 ? 0.999999999999 : t);
    }

private:
    // The splitmix64 finaliser of x, its top 53 bits as a fraction.
    static double hashed_fraction(uint64_t x) {
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
        x ^= x >> 31;
        return static_cast<double>(x >> 11) * 0x1.0p-53;
    }

    int64_t n_points_;
    double first_shift_ = 0.0;
    std::vector<uint64_t> keys_;  // one per dimension; entry 0 unused
};

// The seed of partition p's point set under a caller's seed: partitions get
// unrelated shifts, so their draws are not aligned with each other.
uint64_t partition_seed(int seed, int partition_id);

// Scale of the smoothing widths from the bandwidth setting: "auto" (or
// "scott", or empty) is 1, the rule-of-thumb width of each partition; a
// number >= 0 multiplies it (0: no kernel noise). Anything else throws
// std::invalid_argument naming the text.
double parse_bandwidth_scale(const std::string& bandwidth);

// Level of entry k of a copula quantile table of `size` (at least two)
// entries: the evenly spaced k / (size - 1).
inline double quantile_level(std::size_t k, std::size_t size) {
    return static_cast<double>(k) / static_cast<double>(size - 1);
}

// The generative model of one partition. Which fields are filled depends on
// `strategy`; an empty model field makes generation fall back to the
// Epanechnikov sampler.
struct PartitionKDEParams {
    int32_t partition_id = -1;
    int32_t n_samples = 0;
    std::vector<double> feature_std;    // sqrt(population variance + 1e-8)
    std::vector<double> laplace_scale;  // Laplace: 1.4826 * MAD, at least 1e-8
    Eigen::VectorXd feature_mean;       // Laplace
    Eigen::MatrixXd kde_cholesky;       // MultivariateKDE: lower factor, bandwidth-scaled
    Eigen::MatrixXd data;               // the partition's continuous rows; empty for a fitted copula
    // UnivariateCopula, per continuous column: its quantile function at the
    // levels quantile_level(k, size), k = 0 .. size - 1. The levels are the
    // same for every column, so none is stored: a wide partition would hold
    // one copy per column, and a draw would read it from memory.
    std::vector<std::vector<double>> quantile_values;
    // UnivariateCopula: lower factor of the normal-score correlation of the
    // continuous columns followed by the categorical ones. Empty when the
    // partition has no more rows than such columns: `copula_factor` holds
    // the model then.
    Eigen::MatrixXd copula_cholesky;
    // UnivariateCopula on a partition of n rows and w >= n columns (the
    // same columns as above): the w x n factor B whose product B B^T is
    // their normal-score correlation, column i being row i's centred
    // scores, each scaled by 1 / sqrt((n - 1) (variance + 1e-8)). A draw is
    // B g for n standard normals g: O(n w) per row and in memory, where the
    // w x w factor costs O(w^2) and its fit O(w^3). Empty otherwise.
    Eigen::MatrixXd copula_factor;
    // Per categorical column: the observed values ascending, with their
    // relative frequencies. Values are kept exactly, so any numeric code
    // comes back as itself.
    std::vector<std::vector<std::pair<double, double>>> category_probs;
    // UnivariateCopula, per continuous column: 1 when its draws take only
    // observed values (the copula inverts its empirical distribution instead
    // of interpolating between order statistics): the column was flagged
    // discrete, or at most half its values are distinct.
    std::vector<uint8_t> discrete;
    // UnivariateCopula: the columns drawn jointly (two or more continuous
    // columns whose values mostly repeat, not flagged discrete); per such
    // column its distinct values ascending with their mid-rank levels
    // (mean rank + 0.5) / n; and the distinct combinations of their values
    // among the partition's rows: one row per combination, ascending in the
    // first column's level, its columns' levels in `joint_levels` and values
    // in `joint_values`. Empty when fewer than two columns qualify.
    std::vector<int32_t> joint_columns;
    std::vector<std::vector<std::pair<double, double>>> joint_value_levels;
    RowMatrixXd joint_levels;
    RowMatrixXd joint_values;
    double bandwidth_factor = 1.0;  // n^(-1/(d+4))
    GenerationStrategy strategy = GenerationStrategy::Auto;
    // Mean distance from each row of `data` to its nearest other row; 0 below
    // two rows, and for a fitted copula, whose rows are not separated. Kept
    // here so generation need not repeat the O(n^2) search.
    double mean_nn_distance = 0.0;
};

// Groups the standardised training rows by partition, fits one model per
// partition and draws synthetic rows from those models. Every uniform is a
// point of a low-discrepancy set moved by the caller's seed: the same seed
// gives the same rows.
class Expander {
public:
    Expander() = default;
    ~Expander() = default;
    Expander(Expander&&) = default;
    Expander& operator=(Expander&&) = default;
    Expander(const Expander&) = delete;
    Expander& operator=(const Expander&) = delete;

    // Fits one record per partition id 0 .. max(partition_ids). With two or
    // more threads the fits run on the expander's own pool, otherwise inline.
    // `bandwidth` scales every partition's smoothing width (see
    // parse_bandwidth_scale). `discrete_cols`, a subset of continuous_cols,
    // names the columns whose draws should keep to observed values where the
    // sampler can (the copula). Throws std::invalid_argument when
    // partition_ids does not hold one non-negative label per row, a column
    // index is not a column of X_z or the bandwidth is not understood. On
    // any failure the previous preparation stays in force unchanged.
    // ConditionalTrees fits no model per partition: it grows one tree per
    // column of X_z over the whole table (see ConditionalTrees), each
    // partition's record holding only its id and row count.
    void prepare(const Eigen::MatrixXd& X_z, const Eigen::VectorXi& partition_ids,
                 const std::vector<int32_t>& continuous_cols,
                 const std::vector<int32_t>& categorical_cols, GenerationStrategy strategy,
                 const std::string& bandwidth, int n_threads,
                 const std::vector<int32_t>& discrete_cols = {});

    // MultivariateKDE when a partition has enough rows to estimate a full
    // covariance (n >= max(2d, 15)), otherwise Epanechnikov.
    static GenerationStrategy auto_select_strategy(int n, int d);

    // Model of one partition from its continuous and categorical columns
    // (X_cont must have at least one row). Reads no member of the expander.
    // `discrete` flags the columns of X_cont whose copula marginal keeps to
    // observed values; empty means none.
    PartitionKDEParams fit_partition(const Eigen::MatrixXd& X_cont, const Eigen::MatrixXd& X_cat,
                                     int partition_id, GenerationStrategy strategy,
                                     const std::vector<uint8_t>& discrete = {}) const;

    // budgets[p] rows from partition p, grouped by partition in ascending p,
    // n_features() columns. Non-positive budgets draw nothing; partitions
    // without rows (or beyond the prepared ones) give zero rows. The seed
    // moves the point set the draws come from; `bandwidth_scale`, when
    // given, replaces the scale of the preparation's bandwidth setting.
    // Throws std::runtime_error "Expander not fitted" before a preparation.
    Eigen::MatrixXd generate(const Eigen::VectorXi& budgets, int seed,
                             std::optional<double> bandwidth_scale = std::nullopt) const;

    bool is_fitted() const noexcept { return fitted_; }
    double bandwidth_scale() const noexcept { return bandwidth_scale_; }
    int32_t n_features() const noexcept { return n_features_; }
    const std::vector<PartitionKDEParams>& params() const noexcept { return params_; }
    // Columns (of X_z) whose draws can repeat a value several training rows
    // of a partition share exactly, as the copula's marginals do: the only
    // columns where a synthetic value can land on a training value.
    const std::vector<int32_t>& shared_value_columns() const noexcept { return shared_value_columns_; }
    // The preparation pool, or null when none was ever needed.
    const ThreadPool* pool() const noexcept { return pool_.get(); }

private:
    void ensure_pool(int n_threads);
    // Puts a completed preparation in force, all of it at once (records,
    // column trees or none, and the columns it was made for), so a failed one
    // leaves the previous in force.
    void install(std::vector<PartitionKDEParams> records, std::unique_ptr<const ConditionalTrees> trees,
                 std::vector<int32_t> shared_value_columns, const Eigen::MatrixXd& X_z,
                 const std::vector<int32_t>& continuous_cols, const std::vector<int32_t>& categorical_cols,
                 double bandwidth_scale);
    // Draws, separates and lays out the rows of one partition.
    void draw_partition(const PartitionKDEParams& rec, const PointSet& points,
                        double bandwidth_scale, Eigen::Index row_offset, Eigen::MatrixXd& out) const;
    void write_categories(const PartitionKDEParams& rec, const PointSet& points,
                          Eigen::Index row_offset, Eigen::MatrixXd& out) const;

    std::vector<PartitionKDEParams> params_;
    // The column trees under ConditionalTrees, otherwise null.
    std::unique_ptr<const ConditionalTrees> conditional_trees_;
    std::vector<int32_t> continuous_cols_;
    std::vector<int32_t> categorical_cols_;
    std::vector<int32_t> shared_value_columns_;
    int32_t n_features_ = 0;
    int32_t n_continuous_ = 0;
    bool fitted_ = false;
    double min_distance_factor_ = 0.3;
    double bandwidth_scale_ = 1.0;
    std::unique_ptr<ThreadPool> pool_;
};

// Inverse of the standard normal distribution function by Winitzki's
// closed-form approximation (a = 0.147), accurate to a few thousandths;
// p is clamped into [1e-12, 1 - 1e-12] first.
double normal_quantile(double p);

// The golden-ratio conjugate (sqrt(5) - 1) / 2: its multiples mod 1 are as
// evenly spread as any sequence can be.
inline constexpr double kGoldenConjugate = 0.6180339887498949;

// Fractional part of j * phi + (i + 0.5) / n_draws (phi the golden-ratio
// conjugate): point i of a rank-1 lattice of n_draws points, coordinate j.
// Only a direction for points that sit exactly on a real row; draws come
// from PointSet.
inline double lattice_fraction(int64_t i, int64_t j, int64_t n_draws) {
    const double x = static_cast<double>(j) * kGoldenConjugate +
                     (static_cast<double>(i) + 0.5) / static_cast<double>(n_draws);
    // x is non-negative and far below 2^52, so truncation gives its floor and
    // the subtraction is exact: the same value as fmod(x, 1) at a fraction
    // of its cost.
    return x - static_cast<double>(static_cast<int64_t>(x));
}

// Quantile of the Epanechnikov kernel on [-1, 1] at u, by at most five
// Newton steps from 2u - 1.
double epanechnikov_quantile(double u);

// Mean over the rows of `data` of the Euclidean distance to the nearest other
// row; 0 for fewer than two rows.
double mean_nearest_neighbor_distance(const Eigen::MatrixXd& data);

// Moves every row of `synthetic` whose nearest row of `data` (first row on
// ties) lies strictly closer than `radius` out to distance `radius` from it;
// a row that coincides with a data row is pushed along a lattice direction.
// Rows are never compared with each other or checked again once moved.
void separate_from_data(RowMatrixXd& synthetic, const Eigen::MatrixXd& data, double radius);

}  // namespace glem

// The model facade: fits the partition of a data set and answers every
// question about it (partitions of new rows, novelty, reduction, expansion).
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "glem/binner.hpp"
#include "glem/built_once.hpp"
#include "glem/config.hpp"
#include "glem/expander.hpp"
#include "glem/partition_tree.hpp"
#include "glem/reduction.hpp"
#include "glem/whitener.hpp"

namespace glem {

namespace detail {
class KdTree;
}

// Summary of one partition of the training rows.
struct PartitionInfo {
    int32_t id = 0;
    int32_t size = 0;
    double mean_abs_z = 0.0;  // mean over rows of the row's mean |z|
    double variance = 0.0;    // population variance of the rows' norms in z-space
};

// What values a column holds, and so what values its synthetic draws may
// take: any value within the observed range, integers within it, or only
// the observed values.
enum class ColumnKind : uint8_t { Continuous = 0, Integer = 1, Categorical = 2 };

// Tree settings that auto-tuning would pick for a matrix shape.
struct ParamRecommendation {
    int32_t n_partitions = 0;
    int32_t min_samples_leaf = 0;
};

// The model's reader-writer lock. Queries share it; fit, refit and loading
// into a live model hold it alone, so a query never sees half of a fit.
// Every taker passes a turnstile first, and a writer keeps it while it waits
// for the queries in flight: a steady stream of queries cannot starve a fit
// (the platform's lock may let readers overtake a waiting writer forever).
// Moving a model moves its state only: a lock belongs to one object, and the
// moved-to object starts with a free lock of its own.
class StateLock {
public:
    StateLock() = default;
    StateLock(StateLock&&) noexcept {}
    StateLock& operator=(StateLock&&) noexcept { return *this; }

    std::shared_lock<std::shared_mutex> reading() const {
        const std::lock_guard<std::mutex> turn(turnstile_);
        return std::shared_lock(mutex_);
    }
    std::unique_lock<std::shared_mutex> writing() const {
        const std::lock_guard<std::mutex> turn(turnstile_);
        return std::unique_lock(mutex_);
    }

private:
    mutable std::mutex turnstile_;
    mutable std::shared_mutex mutex_;
};

// A model's training rows, column after column: its own copy, or memory a
// caller lent it (a read-only array from Python), which `owner` keeps alive
// for as long as the model reads it, so that a large table is held once.
class TrainingRows {
public:
    using View = Eigen::Map<const Eigen::MatrixXd>;
    TrainingRows() = default;
    explicit TrainingRows(Eigen::MatrixXd rows);
    TrainingRows(std::shared_ptr<const void> owner, const double* data, Eigen::Index n_rows, Eigen::Index n_cols)
        : owner_(std::move(owner)), data_(data), n_rows_(n_rows), n_cols_(n_cols) {}
    View view() const noexcept { return View(data_, n_rows_, n_cols_); }

private:
    std::shared_ptr<const void> owner_;
    const double* data_ = nullptr;
    Eigen::Index n_rows_ = 0;
    Eigen::Index n_cols_ = 0;
};

// Every public member takes the model's lock (queries shared, fit and refit
// alone), so any number of threads may use one model at once. The reference
// accessors at the end are the exception: they are for a caller that knows
// no fit runs meanwhile; `read` runs a function under the shared lock.
class GLEM {
public:
    // The model keeps its own copy of the settings; it does no work until fit.
    explicit GLEM(GLEMConfig config = GLEMConfig());
    GLEM(GLEM&&) noexcept;
    GLEM& operator=(GLEM&&) noexcept;
    ~GLEM();

    // Exact, case-sensitive names; anything else throws std::invalid_argument.
    static ReductionMethod parse_reduction_method(const std::string& s);
    static GenerationStrategy parse_generation_strategy(const std::string& s);

    // Learns the partition of X. The generative models of expansion are not
    // fitted here but by the first expand or augment (or prepare_expander).
    // y steers the target only when y_weight > 0 and it has one value per
    // row. feature_types gives each column's kind, "continuous", "integer"
    // or "categorical" (absent: all continuous); synthetic rows keep to it.
    // Bad arguments throw before anything changes, among them a non-finite
    // value in X or in a y that would be used, an unknown kind or bandwidth;
    // a failure further in leaves the model unfitted rather than half of two
    // fits. X may be a view: the model copies it once, into the rows it
    // keeps, and checks that copy.
    GLEM& fit(const Eigen::Ref<const Eigen::MatrixXd>& X, std::optional<Eigen::VectorXd> y = std::nullopt,
              std::optional<std::vector<std::string>> feature_types = std::nullopt);
    // The same for rows laid out one after another, as a C-ordered array
    // holds them: copied straight into the model's rows, never through a
    // column-major copy of the whole table first.
    GLEM& fit(const Eigen::Map<const RowMatrixXd>& X, std::optional<Eigen::VectorXd> y = std::nullopt,
              std::optional<std::vector<std::string>> feature_types = std::nullopt);
    // The same on rows the caller lends instead of copies: the model reads
    // them in place, checks them as fit does, and holds them (through their
    // owner) until a later fit or its end. The caller must not change them
    // meanwhile; a model restored from its bytes holds its own copy.
    GLEM& fit(TrainingRows rows, std::optional<Eigen::VectorXd> y = std::nullopt,
              std::optional<std::vector<std::string>> feature_types = std::nullopt);
    // Rebuilds target, tree and (when the partitions change) the generative
    // models on the stored data; cheap because the pairwise sum is kept.
    GLEM& refit(std::optional<Eigen::VectorXd> y = std::nullopt);

    // Queries. All but unique_partitions and recommend_params need a fit;
    // matrices of new rows must have the fitted number of columns.
    Eigen::VectorXi apply(const Eigen::MatrixXd& X) const;
    Eigen::MatrixXd to_z(const Eigen::MatrixXd& X) const;
    std::vector<int32_t> unique_partitions() const;
    std::vector<PartitionInfo> get_partitions() const;
    // Distance in z-space from each row to its nearest training row; NaN for
    // a row holding NaN.
    Eigen::VectorXd compute_novelty(const Eigen::MatrixXd& X) const;
    static ParamRecommendation recommend_params(const Eigen::MatrixXd& X);

    // Products. Counts: n wins over ratio; neither means half the rows.
    // `covering` (centroid_fps and medoid_fps only) seeds every partition by
    // the method's rule and then picks, over all of them, the row farthest
    // from every row picked so far (see reduce_covering), in place of
    // per-partition budgets.
    std::vector<int> reduce_indices(std::optional<int> n, std::optional<double> ratio,
                                    const std::string& method, bool variance_weighted,
                                    std::optional<int> n_parts, bool covering = false) const;
    Eigen::MatrixXd reduce(std::optional<int> n, std::optional<double> ratio,
                           const std::string& method, bool variance_weighted,
                           std::optional<int> n_parts, bool covering = false) const;
    // The rows reduce_indices returns (exactly k distinct ones, fewer only
    // when n_parts leaves out rows) with the number of training rows each
    // stands for, so that weighted statistics of the subset estimate the
    // data's whatever the budgets.
    WeightedSubset reduce_subset(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                                 bool variance_weighted, std::optional<int> n_parts,
                                 bool covering = false) const;
    // k rows (as reduce_indices counts them) reduced group by group: the
    // groups (one label per training row, say the classes of a target)
    // share k by glem::group_budgets with `floor`, and each keeps its share
    // by `method`; weights add up to each group's rows.
    WeightedSubset reduce_by_group(const Eigen::VectorXi& groups, std::optional<int> n, std::optional<double> ratio,
                                   int floor, GroupShares shares, const std::string& method) const;
    // Rows of the training data, in the caller's units, in the order named;
    // std::out_of_range for a number that is not a training row.
    Eigen::MatrixXd training_rows(const std::vector<int>& rows) const;
    // reduce_subset and the rows it names, both from one state of the model.
    std::pair<WeightedSubset, Eigen::MatrixXd> reduce_with_rows(std::optional<int> n, std::optional<double> ratio,
                                                                const std::string& method, bool variance_weighted,
                                                                std::optional<int> n_parts,
                                                                bool covering = false) const;
    // Exactly n synthetic rows (none for n <= 0), drawn with the strategy of
    // the settings the model was fitted with and moved by their
    // random_state; `bandwidth`, when given, is the factor on each
    // partition's smoothing width in place of the settings' one. Every value
    // lies within its column's observed range; integer columns hold
    // integers and categorical columns observed values only. The strategy,
    // adaptive_bandwidth and n_parts arguments are accepted for
    // compatibility and not read.
    // `seed`, when given, replaces random_state for this draw alone, so that
    // a caller drawing a large n block by block gets other rows in each.
    Eigen::MatrixXd expand(int n, bool variance_weighted, std::optional<float> bandwidth,
                           const std::string& generation_strategy, bool adaptive_bandwidth,
                           std::optional<int> n_parts, std::optional<int> seed = std::nullopt) const;
    Eigen::MatrixXd augment(int n, bool variance_weighted, std::optional<int> n_parts) const;
    // Fits the generative models now rather than on the first expansion, for
    // callers who want that cost up front; nothing with skip_expander. Safe
    // to call from several threads at once, and alongside expand.
    void prepare_expander() const;

    // The model as bytes: little-endian, versioned and checksummed; see
    // model_bytes.cpp for the layout. from_bytes throws std::invalid_argument
    // naming the fault on bytes it did not write, and restores a model whose
    // every query, reduction and expansion answers as the original's did.
    std::vector<uint8_t> to_bytes() const;
    static GLEM from_bytes(const std::vector<uint8_t>& bytes);
    // Replaces this model's settings and state by those of the bytes, under
    // the exclusive lock; on failure the model is unchanged.
    void load_bytes(const std::vector<uint8_t>& bytes);

    // Calls f(model) with the shared lock held, for reading several members
    // as one consistent state.
    template <class F>
    auto read(F&& f) const {
        const auto lock = lock_.reading();
        return f(*this);
    }

    const GLEMConfig& config() const noexcept { return config_; }
    bool is_fitted() const {
        return read([](const GLEM& model) { return model.fitted_; });
    }
    const Eigen::MatrixXd& X_z() const noexcept { return X_z_; }
    const Eigen::VectorXi& partition_ids() const noexcept { return partition_ids_; }
    const PartitionTree& tree() const noexcept { return tree_; }
    PartitionTree& tree() noexcept { return tree_; }
    const std::vector<int32_t>& continuous_features() const noexcept { return continuous_features_; }
    const std::vector<int32_t>& binary_features() const noexcept { return binary_features_; }
    const std::vector<ColumnKind>& column_kinds() const noexcept { return kinds_; }
    // The kinds by name, one per column of the fitted data.
    std::vector<std::string> feature_types() const;
    static const char* kind_name(ColumnKind kind);

private:
    void check_fitted() const;
    WeightedSubset select_subset(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                                 bool variance_weighted, std::optional<int> n_parts,
                                 bool covering) const;
    Eigen::MatrixXd rows_of(const std::vector<int>& rows) const;
    Eigen::MatrixXd synthesize(int n, bool variance_weighted, std::optional<float> bandwidth,
                               std::optional<int> seed = std::nullopt) const;
    void learn_features(TrainingRows rows);
    TrainingRows::View X_raw() const noexcept { return X_raw_.view(); }
    template <class Rows>
    GLEM& fit_copy(const Rows& X, std::optional<Eigen::VectorXd> y, std::optional<std::vector<std::string>> feature_types);
    Eigen::VectorXd target_for(const std::optional<Eigen::VectorXd>& y) const;
    Eigen::VectorXi build_tree(const Eigen::VectorXd& target);
    const Expander& prepared_expander() const;
    const detail::KdTree& training_rows_index() const;
    const std::vector<std::vector<double>>& shared_values() const;
    void keep_to_kinds(Eigen::MatrixXd& rows) const;


    StateLock lock_;
    GLEMConfig config_;
    Whitener whitener_;
    Binner binner_;
    PartitionTree tree_;
    // Built by the first call that needs them (expand or augment, novelty),
    // not by every fit: a model fitted only to reduce never pays for them.
    // Fit and refit, which run alone on the model, discard them.
    mutable BuiltOnce<Expander> expander_;
    mutable BuiltOnce<std::unique_ptr<const detail::KdTree>> training_index_;
    // Per column, ascending, the values several training rows share, for the
    // continuous columns whose synthetic values can land on them (empty for
    // the others); built with the expander.
    mutable BuiltOnce<std::vector<std::vector<double>>> shared_values_;
    Eigen::MatrixXd X_z_;
    TrainingRows X_raw_;
    Eigen::VectorXi partition_ids_;
    bool fitted_ = false;
    BinnedMatrix X_binned_;
    std::vector<int32_t> continuous_features_;
    std::vector<int32_t> binary_features_;
    Eigen::VectorXd pairwise_sum_;
    std::vector<ColumnKind> kinds_;
    // Per column, from X_raw: observed minimum and maximum, and for
    // categorical columns the observed values ascending (empty otherwise).
    Eigen::RowVectorXd column_min_;
    Eigen::RowVectorXd column_max_;
    std::vector<std::vector<double>> category_values_;
};

}  // namespace glem

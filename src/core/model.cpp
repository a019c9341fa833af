#include "glem/model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "../common/kd_tree.hpp"
#include "../common/openmp.hpp"
#include "glem/reduction.hpp"
#include "glem/settings.hpp"
#include "glem/targets.hpp"

#include <unistd.h>

namespace glem {

namespace {

Eigen::MatrixXd gather_columns(const Eigen::MatrixXd& X, const std::vector<int32_t>& columns) {
    Eigen::MatrixXd out(X.rows(), static_cast<Eigen::Index>(columns.size()));
    for (std::size_t p = 0; p < columns.size(); ++p) out.col(p) = X.col(columns[p]);
    return out;
}

// The caller's target counts only when it is switched on and has one value
// per row; anything else is ignored silently.
bool target_usable(const std::optional<Eigen::VectorXd>& y, Eigen::Index n, double y_weight) {
    return y && y->size() == n && y_weight > 0.0;
}

// Standardisation spreads one non-number over its whole column, so training
// data must be finite. The messages name the first offending value in
// storage order (column by column) so the caller can find it.
std::string non_finite_name(double v) { return std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf"; }

// Rows of a novelty query handed to a thread at a time, and the fewest rows
// a query shares among threads.
constexpr Eigen::Index kNoveltyBatchRows = 16;
[[maybe_unused]] constexpr Eigen::Index kParallelNoveltyRows = 256;

bool parallel_columns(const Eigen::Ref<const Eigen::MatrixXd>& X) {
    return static_cast<std::size_t>(X.rows()) >= detail::kParallelColumnRows;
}

bool all_finite(const Eigen::Ref<const Eigen::MatrixXd>& X) {
    int non_finite_columns = 0;
#pragma omp parallel for schedule(static) reduction(+ : non_finite_columns) if (parallel_columns(X))
    for (Eigen::Index j = 0; j < X.cols(); ++j) non_finite_columns += X.col(j).allFinite() ? 0 : 1;
    return non_finite_columns == 0;
}

void check_finite_matrix(const Eigen::Ref<const Eigen::MatrixXd>& X, const char* name) {
    if (all_finite(X)) return;
    for (Eigen::Index j = 0; j < X.cols(); ++j)
        for (Eigen::Index i = 0; i < X.rows(); ++i)
            if (!std::isfinite(X(i, j)))
                throw std::invalid_argument(std::string(name) + " holds a non-finite value (" +
                                            non_finite_name(X(i, j)) + ") in column " + std::to_string(j) +
                                            ", row " + std::to_string(i));
}

void check_finite_vector(const Eigen::VectorXd& v, const char* name) {
    if (v.allFinite()) return;
    for (Eigen::Index i = 0; i < v.size(); ++i)
        if (!std::isfinite(v(i)))
            throw std::invalid_argument(std::string(name) + " holds a non-finite value (" + non_finite_name(v(i)) +
                                        ") in row " + std::to_string(i));
}

// n wins over ratio; neither means half the rows. The result is clamped to
// [1, N]; the ratio is clamped before the conversion to int so that a huge
// or non-finite ratio cannot overflow it.
int requested_count(std::optional<int> n, std::optional<double> ratio, int N) {
    if (n) return std::clamp(*n, 1, N);
    if (!ratio) return std::max(N / 2, 1);
    const double k = std::round(static_cast<double>(N) * *ratio);
    if (!(k >= 1.0)) return 1;
    return k >= N ? N : static_cast<int>(k);
}

constexpr ColumnKind kKinds[] = {ColumnKind::Continuous, ColumnKind::Integer, ColumnKind::Categorical};

// One kind per column from the caller's names; none means all continuous.
std::vector<ColumnKind> parse_kinds(const std::optional<std::vector<std::string>>& types, Eigen::Index d) {
    if (!types) return std::vector<ColumnKind>(static_cast<std::size_t>(d), ColumnKind::Continuous);
    if (static_cast<Eigen::Index>(types->size()) != d)
        throw std::invalid_argument("feature_types has " + std::to_string(types->size()) + " entries for " +
                                    std::to_string(d) + " columns");
    std::vector<ColumnKind> kinds;
    kinds.reserve(types->size());
    for (std::size_t j = 0; j < types->size(); ++j) {
        const std::string& name = (*types)[j];
        const auto* kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                        [&name](ColumnKind k) { return name == GLEM::kind_name(k); });
        if (kind == std::end(kKinds))
            throw std::invalid_argument("feature_types[" + std::to_string(j) + "] is \"" + name +
                                        "\"; expected \"continuous\", \"integer\" or \"categorical\"");
        kinds.push_back(*kind);
    }
    return kinds;
}

// The indices of the columns of one kind, ascending.
std::vector<int32_t> columns_of_kind(const std::vector<ColumnKind>& kinds, ColumnKind wanted) {
    std::vector<int32_t> columns;
    for (std::size_t j = 0; j < kinds.size(); ++j)
        if (kinds[j] == wanted) columns.push_back(static_cast<int32_t>(j));
    return columns;
}

// Relative error, on the scale of a column's values, that standardising a
// value and back can add: a few units in the last place.
constexpr double kRoundTripTolerance = 1e-12;

// The observed value nearest to v (the lower one on a tie); `values` is
// ascending and not empty.
double nearest_value(const std::vector<double>& values, double v) {
    const auto above = std::lower_bound(values.begin(), values.end(), v);
    if (above == values.begin()) return values.front();
    if (above == values.end()) return values.back();
    const double below = *(above - 1);
    return v - below <= *above - v ? below : *above;
}

// An allocation failure deep inside a request says neither what was asked
// nor why it cannot be had; this one says both, and is still an allocation
// failure to the caller.
class RequestTooLarge : public std::bad_alloc {
public:
    explicit RequestTooLarge(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

double physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(pages) * static_cast<double>(page_size);
}

// Synthetic rows are held about this many times at once: drawn in the
// standardised space, mapped back, and the generator's working copy.
constexpr double kSyntheticCopies = 3.0;

// Refuses, before any work, synthetic rows that could not be held: more
// values than a matrix can index, or more memory than the machine has.
void check_synthetic_size(int64_t rows, int64_t cols) {
    const double values = static_cast<double>(rows) * static_cast<double>(cols);
    const double bytes = kSyntheticCopies * values * sizeof(double);
    const double memory = physical_memory_bytes();
    if (values < static_cast<double>(std::numeric_limits<Eigen::Index>::max()) && bytes <= memory) return;
    std::ostringstream message;
    message.precision(3);
    message << rows << " synthetic rows of " << cols << " columns need about " << bytes / 1e9
            << " GB, more than this machine's " << memory / 1e9 << " GB of memory; ask for fewer rows";
    throw RequestTooLarge(message.str());
}

// Synthetic values may reach a little beyond the training rows; for a column
// whose values lie next to the largest double that can leave the range of
// doubles, and such a result is refused rather than handed out.
void check_synthetic_finite(const Eigen::MatrixXd& rows) {
    if (rows.allFinite()) return;
    for (Eigen::Index j = 0; j < rows.cols(); ++j)
        if (!rows.col(j).allFinite())
            throw std::range_error("synthetic values of column " + std::to_string(j) +
                                   " exceed the range of doubles; rescale the column");
}

Eigen::VectorXd closed_form_target(const Eigen::MatrixXd& M, int32_t target_mode) {
    switch (target_mode) {
        case 1: return compute_hart_target(M);
        case 3: return compute_pyramid_target(M);
        default: return compute_sum_target(M);
    }
}

}  // namespace

GLEM::GLEM(GLEMConfig config) : config_(std::move(config)) {}
GLEM::GLEM(GLEM&&) noexcept = default;
GLEM& GLEM::operator=(GLEM&&) noexcept = default;
GLEM::~GLEM() = default;

void GLEM::check_fitted() const {
    if (!fitted_) throw std::runtime_error("GLEM not fitted");
}

const char* GLEM::kind_name(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::Integer: return "integer";
        case ColumnKind::Categorical: return "categorical";
        default: return "continuous";
    }
}

std::vector<std::string> GLEM::feature_types() const {
    std::vector<std::string> names;
    names.reserve(kinds_.size());
    for (ColumnKind kind : kinds_) names.emplace_back(kind_name(kind));
    return names;
}

GLEM& GLEM::fit(const Eigen::Ref<const Eigen::MatrixXd>& X, std::optional<Eigen::VectorXd> y,
                std::optional<std::vector<std::string>> feature_types) {
    return fit_copy(X, std::move(y), std::move(feature_types));
}

GLEM& GLEM::fit(const Eigen::Map<const RowMatrixXd>& X, std::optional<Eigen::VectorXd> y,
                std::optional<std::vector<std::string>> feature_types) {
    return fit_copy(X, std::move(y), std::move(feature_types));
}

namespace {

// Rows copied a block at a time: whichever the source's layout, a block of
// rows of every column stays in cache while it is copied.
constexpr Eigen::Index kCopyBlockRows = 4096;

}  // namespace

template <class Rows>
GLEM& GLEM::fit_copy(const Rows& X, std::optional<Eigen::VectorXd> y,
                     std::optional<std::vector<std::string>> feature_types) {
    detail::limit_teams_to_usable_cpus();
    // The one copy of X the model keeps, taken first and checked itself: X
    // may be a view of memory that its owner could still change.
    Eigen::MatrixXd rows(X.rows(), X.cols());
    const Eigen::Index n_blocks = (X.rows() + kCopyBlockRows - 1) / kCopyBlockRows;
#pragma omp parallel for schedule(static) if (static_cast<std::size_t>(X.rows()) >= detail::kParallelColumnRows)
    for (Eigen::Index b = 0; b < n_blocks; ++b) {
        const Eigen::Index start = b * kCopyBlockRows, size = std::min(kCopyBlockRows, X.rows() - start);
        rows.middleRows(start, size) = X.middleRows(start, size);
    }
    return fit(TrainingRows(std::move(rows)), std::move(y), std::move(feature_types));
}

TrainingRows::TrainingRows(Eigen::MatrixXd rows) {
    auto owned = std::make_shared<const Eigen::MatrixXd>(std::move(rows));
    data_ = owned->data();
    n_rows_ = owned->rows();
    n_cols_ = owned->cols();
    owner_ = std::move(owned);
}

GLEM& GLEM::fit(TrainingRows rows, std::optional<Eigen::VectorXd> y,
                std::optional<std::vector<std::string>> feature_types) {
    const auto lock = lock_.writing();
    detail::limit_teams_to_usable_cpus();
    const TrainingRows::View X = rows.view();
    if (X.rows() < 2) throw std::invalid_argument("Need at least 2 samples");
    if (X.cols() < 1) throw std::invalid_argument("Need at least 1 feature");
    check_settings(config_);
    std::vector<ColumnKind> kinds = parse_kinds(feature_types, X.cols());
    check_finite_matrix(X, "X");
    Whitener::check_standardisable(X);
    if (target_usable(y, X.rows(), config_.y_weight)) check_finite_vector(*y, "y");

    // From here on the old fit is being replaced: until the new one is
    // complete the model must not answer as fitted.
    fitted_ = false;
    expander_.discard();
    shared_values_.discard();
    training_index_.discard();
    kinds_ = std::move(kinds);
    learn_features(std::move(rows));
    partition_ids_ = build_tree(target_for(y));
    fitted_ = true;
    return *this;
}

// Everything a fit derives from X alone: the standardisation, the binary and
// continuous columns, the bin codes, the pairwise sum and the ranges and
// observed categories the synthetic rows keep to. A model restored from bytes
// replays it on the stored rows, so it is a pure function of X, the settings
// and the column kinds.
void GLEM::learn_features(TrainingRows rows) {
    X_raw_ = std::move(rows);
    const TrainingRows::View X = X_raw();
    const Eigen::Index d = X.cols();
    column_min_.resize(d);
    column_max_.resize(d);
#pragma omp parallel for schedule(static) if (parallel_columns(X))
    for (Eigen::Index j = 0; j < d; ++j) {
        column_min_(j) = X.col(j).minCoeff();
        column_max_(j) = X.col(j).maxCoeff();
    }
    category_values_.assign(static_cast<std::size_t>(d), {});
    for (int32_t j : columns_of_kind(kinds_, ColumnKind::Categorical)) {
        std::vector<double>& values = category_values_[j];
        values.assign(X.col(j).data(), X.col(j).data() + X.rows());
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
    }
    whitener_.fit(X, std::vector<bool>(static_cast<std::size_t>(d), false));
    X_z_ = whitener_.transform(X);

    const std::vector<bool> binary_flags = Binner::detect_binary(X_z_);
    std::vector<int32_t> continuous, binary;
    for (Eigen::Index j = 0; j < d; ++j)
        (binary_flags[j] ? binary : continuous).push_back(static_cast<int32_t>(j));

    BinnedMatrix codes(X.rows(), 0);
    if (!continuous.empty()) {
        // Usually every column is continuous: bin X_z in place rather than
        // holding a second n-by-d copy at the fit's peak.
        const bool all_continuous = continuous.size() == static_cast<std::size_t>(d);
        const Eigen::MatrixXd gathered =
            all_continuous ? Eigen::MatrixXd() : gather_columns(X_z_, continuous);
        const Eigen::MatrixXd& continuous_columns = all_continuous ? X_z_ : gathered;
        binner_.fit(continuous_columns, config_.n_bins);
        codes = binner_.transform(continuous_columns);
    }

    pairwise_sum_ = config_.target_mode == 0 ? compute_pairwise_sum(X_z_) : Eigen::VectorXd();
    X_binned_ = std::move(codes);
    continuous_features_ = std::move(continuous);
    binary_features_ = std::move(binary);
}

GLEM& GLEM::refit(std::optional<Eigen::VectorXd> y) {
    const auto lock = lock_.writing();
    detail::limit_teams_to_usable_cpus();
    if (!fitted_) throw std::runtime_error("GLEM::refit() called before fit()");
    if (target_usable(y, X_z_.rows(), config_.y_weight)) check_finite_vector(*y, "y");
    const Eigen::VectorXd target = target_for(y);
    fitted_ = false;
    Eigen::VectorXi previous = std::move(partition_ids_);
    partition_ids_ = build_tree(target);
    if (partition_ids_ != previous) {
        expander_.discard();
        shared_values_.discard();
    }
    fitted_ = true;
    return *this;
}

// The fit target: the kept pairwise sum (plus one product per column with
// the caller's standardised target), or a closed-form target of X_z with that
// target appended as a column.
Eigen::VectorXd GLEM::target_for(const std::optional<Eigen::VectorXd>& y) const {
    const Eigen::Index n = X_z_.rows();
    const bool use_y = target_usable(y, n, config_.y_weight);
    const Eigen::VectorXd yz = use_y ? zscore(*y) : Eigen::VectorXd();
    if (pairwise_sum_.size() > 0) {
        Eigen::VectorXd t = pairwise_sum_;
        if (use_y)
            for (Eigen::Index j = 0; j < X_z_.cols(); ++j) t += zscore(yz.cwiseProduct(X_z_.col(j)));
        return zscore(t);
    }
    if (!use_y) return closed_form_target(X_z_, config_.target_mode);
    Eigen::MatrixXd M(n, X_z_.cols() + 1);
    M << X_z_, yz;
    return closed_form_target(M, config_.target_mode);
}

Eigen::VectorXi GLEM::build_tree(const Eigen::VectorXd& target) {
    return tree_.build(X_z_, X_binned_, continuous_features_, binary_features_, target, config_,
                       Eigen::VectorXd(), nullptr);
}

// With skip_expander the expander stays unprepared, and generation reports
// it. Categorical columns take the expander's categorical path (observed
// values at each partition's frequencies); integer columns are modelled with
// the continuous ones and flagged discrete, so a sampler that can keeps them
// to observed values.
const Expander& GLEM::prepared_expander() const {
    return expander_.get([this] {
        Expander expander;
        if (config_.skip_expander) return expander;
        std::vector<int32_t> numeric_columns;
        for (std::size_t j = 0; j < kinds_.size(); ++j)
            if (kinds_[j] != ColumnKind::Categorical) numeric_columns.push_back(static_cast<int32_t>(j));
        expander.prepare(X_z_, partition_ids_, numeric_columns, columns_of_kind(kinds_, ColumnKind::Categorical),
                         config_.generation_strategy, config_.bandwidth, capped_thread_count(config_.n_threads),
                         columns_of_kind(kinds_, ColumnKind::Integer));
        return expander;
    });
}

namespace {

// The values of `column` that occur more than once, ascending.
std::vector<double> repeated_values(const double* column, Eigen::Index n) {
    std::vector<double> sorted(column, column + n);
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> repeated;
    for (std::size_t r = 1; r < sorted.size(); ++r)
        if (sorted[r] == sorted[r - 1] && (repeated.empty() || repeated.back() != sorted[r]))
            repeated.push_back(sorted[r]);
    return repeated;
}

}  // namespace

const std::vector<std::vector<double>>& GLEM::shared_values() const {
    return shared_values_.get([this] {
        std::vector<std::vector<double>> values(kinds_.size());
        for (const int32_t j : prepared_expander().shared_value_columns())
            if (kinds_[j] == ColumnKind::Continuous) values[j] = repeated_values(X_raw().col(j).data(), X_raw().rows());
        return values;
    });
}

const detail::KdTree& GLEM::training_rows_index() const {
    return *training_index_.get([this] { return std::make_unique<const detail::KdTree>(X_z_); });
}

void GLEM::prepare_expander() const {
    const auto lock = lock_.reading();
    check_fitted();
    prepared_expander();
}

// Synthetic rows back in the caller's units keep to what each column can
// hold: its observed range, whole numbers for integer columns, the observed
// values for categorical ones (the standardisation round trip can move a
// category's code in its last bits). For the same reason a continuous value
// within rounding error of a value many rows share (a floor at 0, a rounded
// measurement) becomes that value exactly.
void GLEM::keep_to_kinds(Eigen::MatrixXd& rows) const {
    const std::vector<std::vector<double>>& shared = shared_values();
    for (Eigen::Index j = 0; j < rows.cols(); ++j) {
        auto column = rows.col(j);
        const double low = column_min_(j);
        const double high = column_max_(j);
        switch (kinds_[j]) {
            case ColumnKind::Categorical:
                for (Eigen::Index i = 0; i < column.size(); ++i)
                    column(i) = nearest_value(category_values_[j], column(i));
                break;
            case ColumnKind::Integer:
                for (Eigen::Index i = 0; i < column.size(); ++i)
                    column(i) = std::clamp(std::round(column(i)), std::ceil(low), std::floor(high));
                break;
            default: {
                const double tolerance = kRoundTripTolerance * (std::abs(low) + std::abs(high));
                for (Eigen::Index i = 0; i < column.size(); ++i) {
                    column(i) = std::clamp(column(i), low, high);
                    if (shared[j].empty()) continue;
                    const double nearest = nearest_value(shared[j], column(i));
                    if (std::abs(nearest - column(i)) <= tolerance) column(i) = nearest;
                }
            }
        }
    }
}

Eigen::VectorXi GLEM::apply(const Eigen::MatrixXd& X) const {
    const auto lock = lock_.reading();
    detail::limit_teams_to_usable_cpus();
    check_fitted();
    return tree_.apply(whitener_.transform(X));
}

Eigen::MatrixXd GLEM::to_z(const Eigen::MatrixXd& X) const {
    const auto lock = lock_.reading();
    detail::limit_teams_to_usable_cpus();
    check_fitted();
    return whitener_.transform(X);
}

std::vector<int32_t> GLEM::unique_partitions() const {
    const auto lock = lock_.reading();
    const std::set<int32_t> ids(partition_ids_.data(), partition_ids_.data() + partition_ids_.size());
    return {ids.begin(), ids.end()};
}

std::vector<PartitionInfo> GLEM::get_partitions() const {
    const auto lock = lock_.reading();
    check_fitted();
    const Eigen::Index n = X_z_.rows();
    const Eigen::Index d = X_z_.cols();
    const std::size_t P = static_cast<std::size_t>(partition_ids_.maxCoeff()) + 1;
    std::vector<PartitionInfo> info(P);
    std::vector<double> sum_mean_abs(P, 0.0), sum_sq_norm(P, 0.0), sum_norm(P, 0.0);
    for (std::size_t p = 0; p < P; ++p) info[p].id = static_cast<int32_t>(p);
    for (Eigen::Index i = 0; i < n; ++i) {
        const std::size_t p = static_cast<std::size_t>(partition_ids_(i));
        const auto z = X_z_.row(i);
        info[p].size += 1;
        sum_mean_abs[p] += z.cwiseAbs().sum() / static_cast<double>(d);
        const double s = z.squaredNorm();
        sum_sq_norm[p] += s;
        sum_norm[p] += std::sqrt(s);
    }
    for (std::size_t p = 0; p < P; ++p) {
        if (info[p].size == 0) continue;
        const double count = info[p].size;
        const double mean_norm = sum_norm[p] / count;
        info[p].mean_abs_z = sum_mean_abs[p] / count;
        info[p].variance = sum_sq_norm[p] / count - mean_norm * mean_norm;
    }
    return info;
}

Eigen::VectorXd GLEM::compute_novelty(const Eigen::MatrixXd& X) const {
    const auto lock = lock_.reading();
    detail::limit_teams_to_usable_cpus();
    check_fitted();
    const Eigen::MatrixXd Z = whitener_.transform(X);
    const detail::KdTree& index = training_rows_index();
    Eigen::VectorXd novelty(Z.rows());
    // Rows far from the training data search longer: they are handed out in
    // small batches. A team holds no more threads than batches, and a few
    // rows take none: every thread that queries a model would otherwise
    // keep a whole team of its own waiting (eight querying threads, eight
    // teams of every core) for a query of a few microseconds.
    const Eigen::Index batches = (Z.rows() + kNoveltyBatchRows - 1) / kNoveltyBatchRows;
    // Unused where OpenMP is compiled out.
    [[maybe_unused]] const int team =
        static_cast<int>(std::min<Eigen::Index>(omp_get_max_threads(), std::max<Eigen::Index>(batches, 1)));
#pragma omp parallel num_threads(team) if (Z.rows() >= kParallelNoveltyRows)
    {
        Eigen::RowVectorXd row(Z.cols());
#pragma omp for schedule(dynamic, kNoveltyBatchRows)
        for (Eigen::Index i = 0; i < Z.rows(); ++i) {
            row = Z.row(i);
            // A non-number is at no known distance from anything. A row with
            // an infinite coordinate is infinitely far from every row.
            novelty(i) = row.hasNaN() ? std::numeric_limits<double>::quiet_NaN()
                                      : std::sqrt(index.nearest(row.data()).distance2);
        }
    }
    return novelty;
}

ParamRecommendation GLEM::recommend_params(const Eigen::MatrixXd& X) {
    const auto [n_partitions, min_samples_leaf] = PartitionTree::auto_tune_params(
        static_cast<int>(X.rows()), static_cast<int>(X.cols()), true);
    return {n_partitions, min_samples_leaf};
}

WeightedSubset GLEM::reduce_subset(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                                   bool variance_weighted, std::optional<int> n_parts, bool covering) const {
    const auto lock = lock_.reading();
    return select_subset(n, ratio, method, variance_weighted, n_parts, covering);
}

std::vector<int> GLEM::reduce_indices(std::optional<int> n, std::optional<double> ratio,
                                      const std::string& method, bool variance_weighted,
                                      std::optional<int> n_parts, bool covering) const {
    const auto lock = lock_.reading();
    return select_subset(n, ratio, method, variance_weighted, n_parts, covering).indices;
}

Eigen::MatrixXd GLEM::reduce(std::optional<int> n, std::optional<double> ratio,
                             const std::string& method, bool variance_weighted,
                             std::optional<int> n_parts, bool covering) const {
    const auto lock = lock_.reading();
    return rows_of(select_subset(n, ratio, method, variance_weighted, n_parts, covering).indices);
}

std::pair<WeightedSubset, Eigen::MatrixXd> GLEM::reduce_with_rows(std::optional<int> n, std::optional<double> ratio,
                                                                  const std::string& method, bool variance_weighted,
                                                                  std::optional<int> n_parts, bool covering) const {
    const auto lock = lock_.reading();
    WeightedSubset subset = select_subset(n, ratio, method, variance_weighted, n_parts, covering);
    Eigen::MatrixXd rows = rows_of(subset.indices);
    return {std::move(subset), std::move(rows)};
}

WeightedSubset GLEM::reduce_by_group(const Eigen::VectorXi& groups, std::optional<int> n,
                                     std::optional<double> ratio, int floor, GroupShares shares,
                                     const std::string& method) const {
    const auto lock = lock_.reading();
    check_fitted();
    const ReductionMethod parsed = parse_reduction_method(method);
    if (groups.size() != X_z_.rows()) throw std::invalid_argument("groups must have one label per training row");
    const int k = requested_count(n, ratio, static_cast<int>(X_z_.rows()));
    return glem::reduce_by_group(X_z_, partition_ids_, groups, group_budgets(groups, k, floor, shares), parsed,
                                 config_.random_state, capped_thread_count(config_.n_threads));
}

Eigen::MatrixXd GLEM::training_rows(const std::vector<int>& rows) const {
    const auto lock = lock_.reading();
    return rows_of(rows);
}

// The driver keeps its budget rule (a floor of one row per partition, sizes
// as caps) and so may return more or fewer rows than asked, or a row twice;
// the subset is settled here to exactly k distinct rows, shared out like k
// itself without the floor.
WeightedSubset GLEM::select_subset(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                                   bool variance_weighted, std::optional<int> n_parts, bool covering) const {
    check_fitted();
    if (n_parts && *n_parts < 1)
        throw std::invalid_argument("n_parts must be >= 1 (or None for every partition), got " +
                                    std::to_string(*n_parts));
    const ReductionMethod parsed = parse_reduction_method(method);
    const int k = requested_count(n, ratio, static_cast<int>(X_z_.rows()));
    const int n_threads = capped_thread_count(config_.n_threads);
    const WeightedSubset picked =
        covering ? WeightedSubset{glem::reduce_covering(X_z_, partition_ids_, k, parsed, n_parts, n_threads), {}}
                 : glem::reduce_with_weights(X_z_, partition_ids_, k, parsed, variance_weighted, n_parts,
                                             config_.random_state, n_threads);
    const Eigen::VectorXi shares = compute_budgets(partition_ids_, k, 0, variance_weighted, X_z_, true);
    return exact_subset(picked.indices, picked.weights, partition_ids_, k, shares, n_parts, config_.random_state);
}

Eigen::MatrixXd GLEM::rows_of(const std::vector<int>& rows) const {
    for (int row : rows) {
        if (row < 0 || row >= X_raw().rows())
            throw std::out_of_range("row " + std::to_string(row) + " is not a training row");
    }
    Eigen::MatrixXd out(static_cast<Eigen::Index>(rows.size()), X_raw().cols());
    for (std::size_t r = 0; r < rows.size(); ++r) out.row(r) = X_raw().row(rows[r]);
    return out;
}

Eigen::MatrixXd GLEM::expand(int n, bool variance_weighted, std::optional<float> bandwidth,
                             const std::string& /*generation_strategy*/,
                             bool /*adaptive_bandwidth*/, std::optional<int> /*n_parts*/,
                             std::optional<int> seed) const {
    const auto lock = lock_.reading();
    return synthesize(n, variance_weighted, bandwidth, seed);
}

Eigen::MatrixXd GLEM::synthesize(int n, bool variance_weighted, std::optional<float> bandwidth,
                                 std::optional<int> seed) const {
    check_fitted();
    if (config_.skip_expander)
        throw std::runtime_error(
            "expand and augment need the generative models, and this model was fitted with skip_expander set");
    check_synthetic_size(std::max(n, 0), X_z_.cols());
    const Eigen::VectorXi budgets =
        compute_budgets(partition_ids_, std::max(n, 0), 0, variance_weighted, X_z_, false);
    const std::optional<double> scale = bandwidth ? std::optional<double>(*bandwidth) : std::nullopt;
    Eigen::MatrixXd rows =
        whitener_.inverse_transform(prepared_expander().generate(budgets, seed.value_or(config_.random_state), scale));
    check_synthetic_finite(rows);
    keep_to_kinds(rows);
    return rows;
}

Eigen::MatrixXd GLEM::augment(int n, bool variance_weighted, std::optional<int> /*n_parts*/) const {
    const auto lock = lock_.reading();
    check_synthetic_size(static_cast<int64_t>(X_raw().rows()) + std::max(n, 0), X_raw().cols());
    const Eigen::MatrixXd synthetic = synthesize(n, variance_weighted, std::nullopt);
    Eigen::MatrixXd out(X_raw().rows() + synthetic.rows(), X_raw().cols());
    out << X_raw(), synthetic;
    return out;
}

}  // namespace glem

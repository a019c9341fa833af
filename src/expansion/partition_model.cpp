// Fitting one partition's generative model: the statistics every sampler
// shares plus the extra model of the Laplace, multivariate-kernel and copula
// strategies.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <vector>

#include "glem/expander.hpp"

namespace glem {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;

constexpr std::size_t kQuantileTableSize = 2000;
constexpr double kEigenvalueFloor = 1e-6;

std::vector<double> population_spreads(const MatrixXd& X) {
    const double n = static_cast<double>(X.rows());
    std::vector<double> spreads(X.cols());
    for (Index j = 0; j < X.cols(); ++j) {
        const double mean = X.col(j).sum() / n;
        const double variance = (X.col(j).array() - mean).square().sum() / n;
        spreads[j] = std::sqrt(variance + 1e-8);
    }
    return spreads;
}

// Element of rank floor(n/2) in ascending order, by selection; for even n
// that is the upper of the two middle elements. Reorders `values`.
double upper_median(std::vector<double>& values) {
    const auto middle = values.begin() + values.size() / 2;
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

void fit_laplace(const MatrixXd& X, PartitionKDEParams& rec) {
    const Index n = X.rows();
    rec.feature_mean = X.colwise().sum().transpose() / static_cast<double>(n);
    rec.laplace_scale.resize(X.cols());
    std::vector<double> column(n);
    for (Index j = 0; j < X.cols(); ++j) {
        std::copy(X.col(j).data(), X.col(j).data() + n, column.begin());
        const double median = upper_median(column);
        for (double& x : column) x = std::abs(x - median);
        rec.laplace_scale[j] = std::max(1.4826 * upper_median(column), 1e-8);
    }
}

MatrixXd sample_covariance(const MatrixXd& X) {
    const MatrixXd centred = X.rowwise() - X.colwise().mean();
    return (centred.transpose() * centred) / static_cast<double>(X.rows() - 1);
}

// Lower Cholesky factor of `symmetric` after raising its eigenvalues to the
// floor, so singular and slightly indefinite estimates still factorise;
// `fallback` when the factorisation fails nonetheless.
MatrixXd floored_cholesky(const MatrixXd& symmetric, MatrixXd fallback) {
    const Eigen::SelfAdjointEigenSolver<MatrixXd> eigen(symmetric);
    const Eigen::VectorXd floored = eigen.eigenvalues().cwiseMax(kEigenvalueFloor);
    const MatrixXd rebuilt =
        eigen.eigenvectors() * floored.asDiagonal() * eigen.eigenvectors().transpose();
    const Eigen::LLT<MatrixXd> llt(rebuilt);
    if (llt.info() != Eigen::Success) return fallback;
    return llt.matrixL();
}

MatrixXd kde_factor(const MatrixXd& X, double bandwidth_factor) {
    const Index d = X.cols();
    const MatrixXd scaled = (bandwidth_factor * bandwidth_factor) * sample_covariance(X);
    return floored_cholesky(scaled, bandwidth_factor * MatrixXd::Identity(d, d));
}

// The column's quantile function at the fixed levels quantile_level(k,
// size), from its ascending values: linear between order statistics (entry 0
// the minimum, the last entry the maximum), or, for a discrete column, the
// inverted empirical distribution, the smallest value whose cumulative
// share reaches the level, so the table holds observed values only.
void quantile_table(const std::vector<double>& sorted, bool discrete, std::vector<double>& values) {
    const Index n = static_cast<Index>(sorted.size());
    values.resize(kQuantileTableSize);
    for (std::size_t k = 0; k < kQuantileTableSize; ++k) {
        const double level = quantile_level(k, kQuantileTableSize);
        if (discrete) {
            const Index rank = static_cast<Index>(std::ceil(level * static_cast<double>(n))) - 1;
            values[k] = sorted[std::clamp<Index>(rank, 0, n - 1)];
            continue;
        }
        const double position = level * static_cast<double>(n - 1);
        const Index i = static_cast<Index>(std::floor(position));
        const double fraction = position - static_cast<double>(i);
        const Index next = std::min(i + 1, n - 1);
        values[k] = sorted[i] + fraction * (sorted[next] - sorted[i]);
    }
}

MatrixXd correlation_from_covariance(const MatrixXd& S) {
    const Eigen::VectorXd sd = S.diagonal().cwiseSqrt();
    MatrixXd R(S.rows(), S.cols());
    for (Index c = 0; c < S.cols(); ++c) {
        for (Index r = 0; r < S.rows(); ++r) R(r, c) = S(r, c) / (sd(r) * sd(c) + 1e-8);
    }
    R.diagonal().setOnes();
    return R;
}

// Whether a copula over `width` columns of a partition of n rows keeps the
// low-rank factor of its correlation instead of the full one. The n centred
// rows of scores span at most n - 1 dimensions, so for n <= width the
// correlation is singular: the floored eigen-decomposition would add nothing
// but the floor along its width - n + 1 or more null directions, at O(width^3)
// time and O(width^2) memory, and every draw would cost O(width^2). From
// n = width + 1 on the correlation can have full rank, and the full factor
// draws exactly what it always did.
bool low_rank_copula(Index n, Index width) { return n <= width; }

// The width x n factor B with B B^T the correlation of the normal scores:
// row c is column c's centred scores over sqrt((n - 1) (S_cc + 1e-8)), with
// the means and the sample variance S_cc that sample_covariance gives. Off
// the diagonal B B^T holds S_rc / sqrt((S_rr + 1e-8) (S_cc + 1e-8)), within a
// relative 1e-8 of correlation_from_covariance's S_rc / (sd_r sd_c + 1e-8)
// (and equal to it but for rounding when the variances are equal, as those
// of untied scores are); on it S_cc / (S_cc + 1e-8), 1 to within 1e-8 for any
// column that varies and 0 for a constant one, whose marginal and category
// list hold a single value whatever its score.
//
// The eigenvalue floor of the full factor is not added. It is there so that
// a singular matrix factorises, and nothing is factorised here; its share of
// a draw would be independent noise of standard deviation 1e-3 on scores of
// unit variance, and the sampler keeps only each column's ranks among its
// draws, which such noise changes only between draws closer than 1e-3.
// Adding it would cost a normal per column and row, more than B g itself.
MatrixXd normal_score_factor(const MatrixXd& scores) {
    const Index n = scores.rows();
    const MatrixXd centred = scores.rowwise() - scores.colwise().mean();
    MatrixXd factor(scores.cols(), n);
    for (Index c = 0; c < scores.cols(); ++c) {
        const double variance = centred.col(c).squaredNorm() / static_cast<double>(n - 1);
        const double scale = 1.0 / std::sqrt(static_cast<double>(n - 1) * (variance + 1e-8));
        factor.row(c) = scale * centred.col(c).transpose();
    }
    return factor;
}

// Calls run(first, last) for every run of equal values of an ascending
// column, in order: ties share what is computed for their run.
template <typename Run>
void for_each_run(const std::vector<double>& sorted, Run&& run) {
    const std::size_t n = sorted.size();
    for (std::size_t first = 0; first < n;) {
        std::size_t last = first;
        while (last + 1 < n && sorted[last + 1] == sorted[first]) ++last;
        run(first, last);
        first = last + 1;
    }
}

// Mean rank (0-based) of every row's value of `column` into `ranks`, and the
// column's values in ascending order into `sorted`. Tied values share the
// mean of their ranks: a discrete column must not get a spread of ranks, in
// arbitrary order, for one value.
void mean_ranks(const Eigen::Ref<const Eigen::VectorXd>& column, std::vector<Index>& order,
                std::vector<double>& sorted, std::vector<double>& ranks) {
    const Index n = column.size();
    std::iota(order.begin(), order.end(), Index{0});
    std::sort(order.begin(), order.end(), [&column](Index a, Index b) { return column(a) < column(b); });
    for (Index r = 0; r < n; ++r) sorted[r] = column(order[r]);
    for_each_run(sorted, [&](std::size_t first, std::size_t last) {
        const double mean_rank = 0.5 * static_cast<double>(first + last);
        for (std::size_t r = first; r <= last; ++r) ranks[order[r]] = mean_rank;
    });
}

// Normal scores of the pseudo-observations (rank + 1) / (n + 1).
void rank_scores(const std::vector<double>& ranks, Eigen::Ref<Eigen::VectorXd> scores) {
    const double n = static_cast<double>(ranks.size());
    for (Index i = 0; i < scores.size(); ++i) scores(i) = normal_quantile((ranks[i] + 1.0) / (n + 1.0));
}

// True when at most half as many distinct values as rows: values repeat so
// often that they are atoms of the column (rounded measurements, codes),
// which draws between them would give away.
bool mostly_repeated(const std::vector<double>& sorted) {
    std::size_t distinct = sorted.empty() ? 0 : 1;
    for (std::size_t r = 1; r < sorted.size(); ++r) distinct += sorted[r] != sorted[r - 1];
    return 2 * distinct <= sorted.size();
}

// The distinct values of an ascending column with their mid-rank levels
// (mean rank + 0.5) / n.
std::vector<std::pair<double, double>> value_levels(const std::vector<double>& sorted) {
    const double n = static_cast<double>(sorted.size());
    std::vector<std::pair<double, double>> levels;
    for_each_run(sorted, [&](std::size_t first, std::size_t last) {
        levels.emplace_back(sorted[first], (0.5 * static_cast<double>(first + last) + 0.5) / n);
    });
    return levels;
}

// The distinct combinations of the joint columns' values among the
// partition's rows, with their mid-rank levels (rank + 0.5) / n, ordered by
// their levels (the first column's first). `ranks` holds the mean ranks of
// the joint columns in its first columns. Fewer than two joint columns leave
// nothing to draw jointly: each such column alone already keeps to its
// observed values.
void fit_joint_combinations(const MatrixXd& X_cont, const MatrixXd& ranks, PartitionKDEParams& rec) {
    const Index g = static_cast<Index>(rec.joint_columns.size());
    if (g < 2) {
        rec.joint_columns.clear();
        rec.joint_value_levels.clear();
        return;
    }
    const Index n = X_cont.rows();
    RowMatrixXd levels = (ranks.leftCols(g).array() + 0.5) / static_cast<double>(n);
    std::vector<Index> rows(static_cast<std::size_t>(n));
    std::iota(rows.begin(), rows.end(), Index{0});
    const auto before = [&levels, g](Index a, Index b) {
        for (Index c = 0; c < g; ++c) {
            if (levels(a, c) != levels(b, c)) return levels(a, c) < levels(b, c);
        }
        return false;
    };
    std::sort(rows.begin(), rows.end(), before);
    // Equal levels mean equal values: one row per combination.
    rows.erase(std::unique(rows.begin(), rows.end(), [&before](Index a, Index b) { return !before(a, b); }),
               rows.end());
    const Index k = static_cast<Index>(rows.size());
    rec.joint_levels.resize(k, g);
    rec.joint_values.resize(k, g);
    for (Index r = 0; r < k; ++r) {
        for (Index c = 0; c < g; ++c) {
            rec.joint_levels(r, c) = levels(rows[r], c);
            rec.joint_values(r, c) = X_cont(rows[r], rec.joint_columns[c]);
        }
    }
}

// Marginal quantile tables of the continuous columns plus the correlation of
// the normal scores of every column, continuous ones first, then the
// categorical ones (whose marginals are their frequency lists). A column
// flagged discrete, or whose values mostly repeat, keeps to observed values;
// rec.discrete records which did. Mostly repeated columns that were not
// flagged discrete are drawn jointly: on such columns (rounded measurements
// that come in fixed combinations) a Gaussian copula puts rows on
// combinations the data never holds.
void fit_copula(const MatrixXd& X_cont, const MatrixXd& X_cat, const std::vector<uint8_t>& discrete,
                PartitionKDEParams& rec) {
    const Index n = X_cont.rows();
    const Index d = X_cont.cols();
    rec.quantile_values.resize(d);
    rec.discrete.assign(static_cast<std::size_t>(d), 0);
    MatrixXd normal_scores(n, d + X_cat.cols());
    std::vector<Index> order(n);
    std::vector<double> sorted(n);
    std::vector<double> ranks(n);
    MatrixXd joint_ranks(n, d);
    rec.joint_columns.clear();
    rec.joint_value_levels.clear();
    for (Index j = 0; j < d; ++j) {
        mean_ranks(X_cont.col(j), order, sorted, ranks);
        rank_scores(ranks, normal_scores.col(j));
        const bool flagged = !discrete.empty() && discrete[j];
        const bool repeated = mostly_repeated(sorted);
        rec.discrete[j] = flagged || repeated;
        quantile_table(sorted, rec.discrete[j], rec.quantile_values[j]);
        if (repeated && !flagged) {
            joint_ranks.col(static_cast<Index>(rec.joint_columns.size())) =
                Eigen::Map<const Eigen::VectorXd>(ranks.data(), n);
            rec.joint_columns.push_back(static_cast<int32_t>(j));
            rec.joint_value_levels.push_back(value_levels(sorted));
        }
    }
    fit_joint_combinations(X_cont, joint_ranks, rec);
    for (Index m = 0; m < X_cat.cols(); ++m) {
        mean_ranks(X_cat.col(m), order, sorted, ranks);
        rank_scores(ranks, normal_scores.col(d + m));
    }
    const Index width = normal_scores.cols();
    if (low_rank_copula(n, width)) {
        rec.copula_factor = normal_score_factor(normal_scores);
        return;
    }
    const MatrixXd correlation = correlation_from_covariance(sample_covariance(normal_scores));
    rec.copula_cholesky = floored_cholesky(correlation, MatrixXd::Identity(width, width));
}

std::vector<std::vector<std::pair<double, double>>> category_frequencies(const MatrixXd& X_cat) {
    const double n = static_cast<double>(X_cat.rows());
    std::vector<std::vector<std::pair<double, double>>> lists(X_cat.cols());
    for (Index j = 0; j < X_cat.cols(); ++j) {
        // An ordered map gives the values in ascending order for free.
        std::map<double, Index> counts;
        for (Index i = 0; i < X_cat.rows(); ++i) ++counts[X_cat(i, j)];
        lists[j].reserve(counts.size());
        for (const auto& [value, count] : counts) {
            lists[j].emplace_back(value, static_cast<double>(count) / n);
        }
    }
    return lists;
}

}  // namespace

PartitionKDEParams Expander::fit_partition(const MatrixXd& X_cont, const MatrixXd& X_cat,
                                           int partition_id, GenerationStrategy strategy,
                                           const std::vector<uint8_t>& discrete) const {
    PartitionKDEParams rec;
    rec.partition_id = partition_id;
    const Index n = X_cont.rows();
    const Index d = X_cont.cols();
    if (n == 0) return rec;  // a partition without rows keeps the default record
    rec.n_samples = static_cast<int32_t>(n);
    rec.bandwidth_factor = std::pow(static_cast<double>(n), -1.0 / (static_cast<double>(d) + 4.0));
    if (strategy == GenerationStrategy::Auto) {
        strategy = auto_select_strategy(static_cast<int>(n), static_cast<int>(d));
    }
    rec.strategy = strategy;
    rec.feature_std = population_spreads(X_cont);
    if (strategy == GenerationStrategy::Laplace) fit_laplace(X_cont, rec);
    if (strategy == GenerationStrategy::MultivariateKDE && d >= 1 && n >= 2) {
        rec.kde_cholesky = kde_factor(X_cont, rec.bandwidth_factor);
    }
    if (strategy == GenerationStrategy::UnivariateCopula && d + X_cat.cols() >= 1 && n >= 3) {
        fit_copula(X_cont, X_cat, discrete, rec);
    }
    rec.category_probs = category_frequencies(X_cat);
    // A fitted copula draws from its quantile tables and factor alone: the
    // partition's rows, as large as the table once summed over partitions,
    // are kept only for the samplers that draw around them. Only the
    // separation step reads the distance, and rows the copula draws skip it.
    const bool copula = rec.copula_cholesky.rows() > 0 || rec.copula_factor.cols() > 0;
    if (!copula) {
        rec.data = X_cont;
        rec.mean_nn_distance = mean_nearest_neighbor_distance(X_cont);
    }
    return rec;
}

}  // namespace glem

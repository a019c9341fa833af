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

constexpr int kQuantileTableSize = 2000;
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

// Linear interpolation between order statistics at the fixed levels
// k / (size - 1), so entry 0 is the minimum and the last entry the maximum.
void quantile_table(const std::vector<double>& sorted, std::vector<double>& values,
                    std::vector<double>& levels) {
    const Index n = static_cast<Index>(sorted.size());
    values.resize(kQuantileTableSize);
    levels.resize(kQuantileTableSize);
    for (int k = 0; k < kQuantileTableSize; ++k) {
        const double level = static_cast<double>(k) / (kQuantileTableSize - 1);
        const double position = level * static_cast<double>(n - 1);
        const Index i = static_cast<Index>(std::floor(position));
        const double fraction = position - static_cast<double>(i);
        const Index next = std::min(i + 1, n - 1);
        values[k] = sorted[i] + fraction * (sorted[next] - sorted[i]);
        levels[k] = level;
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

// Marginal quantile tables plus the correlation of the normal scores of the
// rank-based pseudo-observations. One index sort per column serves both.
void fit_copula(const MatrixXd& X, PartitionKDEParams& rec) {
    const Index n = X.rows();
    const Index d = X.cols();
    rec.quantile_values.resize(d);
    rec.quantile_levels.resize(d);
    MatrixXd normal_scores(n, d);
    std::vector<Index> order(n);
    std::vector<double> sorted(n);
    for (Index j = 0; j < d; ++j) {
        const auto column = X.col(j);
        std::iota(order.begin(), order.end(), Index{0});
        std::sort(order.begin(), order.end(),
                  [&column](Index a, Index b) { return column(a) < column(b); });
        for (Index r = 0; r < n; ++r) {
            sorted[r] = column(order[r]);
            const double pseudo_observation =
                static_cast<double>(r + 1) / static_cast<double>(n + 1);
            normal_scores(order[r], j) = normal_quantile(pseudo_observation);
        }
        quantile_table(sorted, rec.quantile_values[j], rec.quantile_levels[j]);
    }
    const MatrixXd correlation = correlation_from_covariance(sample_covariance(normal_scores));
    rec.copula_cholesky = floored_cholesky(correlation, MatrixXd::Identity(d, d));
}

std::vector<std::vector<std::pair<int32_t, double>>> category_frequencies(const MatrixXd& X_cat) {
    const double n = static_cast<double>(X_cat.rows());
    std::vector<std::vector<std::pair<int32_t, double>>> lists(X_cat.cols());
    for (Index j = 0; j < X_cat.cols(); ++j) {
        // An ordered map gives the categories in ascending order for free.
        std::map<int32_t, Index> counts;
        for (Index i = 0; i < X_cat.rows(); ++i) {
            ++counts[static_cast<int32_t>(std::round(X_cat(i, j)))];
        }
        lists[j].reserve(counts.size());
        for (const auto& [category, count] : counts) {
            lists[j].emplace_back(category, static_cast<double>(count) / n);
        }
    }
    return lists;
}

}  // namespace

PartitionKDEParams Expander::fit_partition(const MatrixXd& X_cont, const MatrixXd& X_cat,
                                           int partition_id, GenerationStrategy strategy) const {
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
    rec.data = X_cont;
    if (strategy == GenerationStrategy::MultivariateKDE && d >= 1 && n >= 2) {
        rec.kde_cholesky = kde_factor(X_cont, rec.bandwidth_factor);
    }
    if (strategy == GenerationStrategy::UnivariateCopula && d >= 1 && n >= 3) {
        fit_copula(X_cont, rec);
    }
    rec.category_probs = category_frequencies(X_cat);
    rec.mean_nn_distance = mean_nearest_neighbor_distance(X_cont);
    return rec;
}

}  // namespace glem

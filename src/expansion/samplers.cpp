// The samplers of generation. Every uniform is a coordinate of the
// partition's point set: sample i reads point i, each quantity its own
// dimension, so the draws depend on nothing but the record and the points.
#include "samplers.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace glem {

namespace {

using Eigen::Index;
using detail::category_dimension;
using detail::pick_category;

constexpr double kSqrt2 = 1.4142135623730951;

double epanechnikov_cdf(double x) { return 0.5 + 0.75 * x * (1.0 - x * x / 3.0); }

// Epanechnikov quantiles of u[0 .. count-1] by at most five Newton steps
// each, taken step by step across all values so the independent solves
// overlap in the processor. A solve that stops (flat slope, or clamped to
// +-1 where the slope is exactly 0) fails the slope test again at every
// later step, so each value ends exactly as if solved on its own.
void epanechnikov_quantiles(const double* u, double* x, Index count) {
    for (Index k = 0; k < count; ++k) x[k] = 2.0 * u[k] - 1.0;
    for (int step = 0; step < 5; ++step) {
        for (Index k = 0; k < count; ++k) {
            const double slope = 0.75 * (1.0 - x[k] * x[k]);
            if (slope < 1e-12) continue;
            const double next = x[k] - (epanechnikov_cdf(x[k]) - u[k]) / slope;
            x[k] = next < -1.0 ? -1.0 : (next > 1.0 ? 1.0 : next);
        }
    }
}

// Standard normal draws of point i in the given dimensions.
void normal_draws(const PointSet& points, Index i, const std::vector<int64_t>& dims,
                  std::vector<double>& z) {
    for (std::size_t k = 0; k < dims.size(); ++k) z[k] = normal_quantile(points.uniform(i, dims[k]));
}

std::vector<int64_t> first_dims(Index d) {
    std::vector<int64_t> dims(static_cast<std::size_t>(d));
    for (Index j = 0; j < d; ++j) dims[j] = j;
    return dims;
}

// Row j of lower * z, reading only the lower triangle.
double lower_row_times(const Eigen::MatrixXd& lower, Index j, const std::vector<double>& z) {
    double sum = 0.0;
    for (Index k = 0; k <= j; ++k) sum += lower(j, k) * z[k];
    return sum;
}

// Interpolation between two real rows (the base cycles through the data, the
// partner sits a golden-ratio step further on) plus Epanechnikov kernel noise.
void epanechnikov_rows(const PartitionKDEParams& rec, const PointSet& points, double scale,
                       RowMatrixXd& G) {
    const Eigen::MatrixXd& data = rec.data;
    const Index n = data.rows();
    const Index n_draws = G.rows();
    const Index d = G.cols();
    const Index step =
        std::max<Index>(1, static_cast<Index>(static_cast<double>(n) * kGoldenConjugate));
    std::vector<double> width(d);
    for (Index j = 0; j < d; ++j) width[j] = scale * rec.bandwidth_factor * rec.feature_std[j];
    std::vector<double> uniforms(d);
    std::vector<double> noise(d);
    for (Index i = 0; i < n_draws; ++i) {
        const Index base = i % n;
        Index partner = (base + step) % n;
        if (partner == base) partner = (base + 1) % n;
        const double lambda = points.uniform(i, d);
        for (Index j = 0; j < d; ++j) uniforms[j] = points.uniform(i, j);
        epanechnikov_quantiles(uniforms.data(), noise.data(), d);
        for (Index j = 0; j < d; ++j) {
            const double x_base = data(base, j);
            G(i, j) = x_base + lambda * (data(partner, j) - x_base) + noise[j] * width[j];
        }
    }
}

void multivariate_kde_rows(const PartitionKDEParams& rec, const PointSet& points, double scale,
                           RowMatrixXd& G) {
    const Index n = rec.data.rows();
    const std::vector<int64_t> dims = first_dims(G.cols());
    std::vector<double> z(G.cols());
    for (Index i = 0; i < G.rows(); ++i) {
        normal_draws(points, i, dims, z);
        for (Index j = 0; j < G.cols(); ++j) {
            G(i, j) = rec.data(i % n, j) + scale * lower_row_times(rec.kde_cholesky, j, z);
        }
    }
}

void bootstrap_noise_rows(const PartitionKDEParams& rec, const PointSet& points, double scale,
                          RowMatrixXd& G) {
    const Index n = rec.data.rows();
    for (Index i = 0; i < G.rows(); ++i) {
        for (Index j = 0; j < G.cols(); ++j) {
            const double z = normal_quantile(points.uniform(i, j));
            G(i, j) = rec.data(i % n, j) + scale * 0.1 * rec.feature_std[j] * z;
        }
    }
}

// Inverse of feature j's tabulated marginal at probability v: linear between
// table entries, or, for a discrete feature, the first entry at or above v,
// so that only observed values come out.
struct MarginalDraw {
    double value;
    bool on_atom;  // v fell inside a run of equal entries: a value many rows share
};

// The index of the first of the evenly spaced levels quantile_level(k,
// size) that is at least v, as a binary search over them finds it:
// computed, then corrected by a step for rounding, so a draw reads two
// neighbouring entries instead of a dozen scattered over a table that does
// not stay in cache.
std::size_t first_level_at_or_above(std::size_t size, double v) {
    const double last = static_cast<double>(size - 1);
    std::size_t pos = v <= 0.0 ? 0 : (v >= 1.0 ? size - 1 : static_cast<std::size_t>(std::ceil(v * last)));
    while (pos > 0 && quantile_level(pos - 1, size) >= v) --pos;
    while (pos < size && quantile_level(pos, size) < v) ++pos;
    return pos;
}

MarginalDraw marginal_quantile(const PartitionKDEParams& rec, Index j, double v) {
    const std::vector<double>& values = rec.quantile_values[j];
    const std::size_t size = values.size();
    const std::size_t pos = first_level_at_or_above(size, v);
    if (pos == 0) return {values.front(), true};
    if (pos == size) return {values.back(), true};
    if (values[pos - 1] == values[pos]) return {values[pos], true};
    if (!rec.discrete.empty() && rec.discrete[j]) return {values[pos], true};
    const double below = quantile_level(pos - 1, size);
    const double weight = (v - below) / (quantile_level(pos, size) - below + 1e-15);
    return {values[pos - 1] + weight * (values[pos] - values[pos - 1]), false};
}

double normal_cdf(double y) {
    return std::clamp(0.5 * (1.0 + std::erf(y / kSqrt2)), 1e-6, 0.999999);
}

// The point-set dimensions of the copula's normal scores: the continuous
// columns' own, then the categorical columns'.
std::vector<int64_t> copula_dims(const PartitionKDEParams& rec, Index width) {
    const Index d = static_cast<Index>(rec.feature_std.size());
    std::vector<int64_t> dims = first_dims(d);
    for (Index m = 0; m < width - d; ++m) dims.push_back(category_dimension(rec, m));
    return dims;
}

// Copula uniforms of every row: the correlated normal scores of the
// continuous and categorical columns through the normal distribution
// function, one column per score.
RowMatrixXd copula_uniforms(const PartitionKDEParams& rec, const PointSet& points, Index width) {
    std::vector<int64_t> dims = copula_dims(rec, width);
    RowMatrixXd V(points.n_points(), width);
    const Eigen::MatrixXd& factor = rec.copula_factor;
    if (factor.cols() > 0) {
        // The low-rank factor mixes one normal per training row; they take
        // the first of the columns' own dimensions (there are at least as
        // many columns as rows), so the draw reads no other dimension.
        dims.resize(static_cast<std::size_t>(factor.cols()));
        std::vector<double> z(dims.size());
        Eigen::VectorXd scores(width);
        for (Index i = 0; i < V.rows(); ++i) {
            normal_draws(points, i, dims, z);
            // Column by column of the factor, in a fixed order: each score
            // sums its terms in the same order however it is vectorised.
            scores.setZero();
            for (Index k = 0; k < factor.cols(); ++k) scores += z[k] * factor.col(k);
            for (Index c = 0; c < width; ++c) V(i, c) = normal_cdf(scores(c));
        }
        return V;
    }
    std::vector<double> z(dims.size());
    for (Index i = 0; i < V.rows(); ++i) {
        normal_draws(points, i, dims, z);
        for (Index c = 0; c < width; ++c) V(i, c) = normal_cdf(lower_row_times(rec.copula_cholesky, c, z));
    }
    return V;
}

// Scratch of the per-column ordering, sized once per partition.
struct ColumnOrder {
    explicit ColumnOrder(Index n)
        : bucket(static_cast<std::size_t>(n)), ends(static_cast<std::size_t>(n)), rows(static_cast<std::size_t>(n)) {}
    std::vector<Index> bucket;  // bucket of every row
    std::vector<Index> ends;    // bucket boundaries
    std::vector<Index> rows;    // the rows in ascending order
};

// Rows in ascending order of column c of `V` (uniforms in [0, 1]), ties by
// row, into order.rows: the rows go into n buckets of equal width in row
// order, and each bucket is sorted on its own. The copula's uniforms spread
// evenly, so the buckets hold a row or two and the pass takes linear time.
void order_by_column(const RowMatrixXd& V, Index c, ColumnOrder& order) {
    const Index n = V.rows();
    std::fill(order.ends.begin(), order.ends.end(), Index{0});
    for (Index i = 0; i < n; ++i) {
        order.bucket[i] = std::min(n - 1, static_cast<Index>(V(i, c) * static_cast<double>(n)));
        ++order.ends[order.bucket[i]];
    }
    for (Index b = 1; b < n; ++b) order.ends[b] += order.ends[b - 1];
    // Filled from the back, so each bucket holds its rows in ascending order.
    for (Index i = n - 1; i >= 0; --i) order.rows[--order.ends[order.bucket[i]]] = i;
    for (Index b = 0; b < n; ++b) {
        const Index first = order.ends[b];
        const Index last = b + 1 < n ? order.ends[b + 1] : n;
        if (last - first < 2) continue;
        std::sort(order.rows.begin() + first, order.rows.begin() + last, [&V, c](Index x, Index y) {
            return V(x, c) < V(y, c) || (V(x, c) == V(y, c) && x < y);
        });
    }
}

// Each column's uniforms replaced by stratified levels in the same order:
// the row of rank r gets (r + u) / n, u its own coordinate of the point
// set. The ranks keep the copula's dependence; the levels spread every
// column of the partition's rows evenly over its marginal, where n
// independent uniforms would leave gaps and clumps that a sample of a few
// hundred rows shows in its distribution.
void stratify_columns(RowMatrixXd& V, const PointSet& points, int64_t first_dimension) {
    const Index n = V.rows();
    ColumnOrder order(n);
    for (Index c = 0; c < V.cols(); ++c) {
        order_by_column(V, c, order);
        for (Index r = 0; r < n; ++r) {
            const Index i = order.rows[r];
            V(i, c) = (static_cast<double>(r) + points.uniform(i, first_dimension + c)) / static_cast<double>(n);
        }
    }
}

// Index of the combination of rec.joint_levels nearest (squared distance,
// ties to the lower index) to the levels `v`. The combinations ascend in
// their first level, so the search walks out both ways from v's first level
// and stops on each side once that level alone is farther than the best.
Index nearest_combination(const RowMatrixXd& levels, const double* v) {
    const Index k = levels.rows();
    const Index g = levels.cols();
    const auto distance = [&levels, v, g](Index r) {
        double sum = 0.0;
        for (Index c = 0; c < g; ++c) {
            const double gap = levels(r, c) - v[c];
            sum += gap * gap;
        }
        return sum;
    };
    Index low = 0;
    Index high = k;
    while (low < high) {
        const Index mid = low + (high - low) / 2;
        if (levels(mid, 0) < v[0]) low = mid + 1; else high = mid;
    }
    Index best = -1;
    double best_distance = 0.0;
    const auto consider = [&](Index r) {
        const double gap = levels(r, 0) - v[0];
        if (best >= 0 && gap * gap > best_distance) return false;
        const double dist = distance(r);
        if (best < 0 || dist < best_distance || (dist == best_distance && r < best)) {
            best = r;
            best_distance = dist;
        }
        return true;
    };
    for (Index r = low; r < k && consider(r); ++r) {}
    for (Index r = low - 1; r >= 0 && consider(r); --r) {}
    return best;
}

// Mid-rank level of a drawn value of a joint column: the drawn values are
// observed ones, so the search finds the value itself.
double value_level(const std::vector<std::pair<double, double>>& value_levels, double value) {
    const auto at = std::lower_bound(value_levels.begin(), value_levels.end(), value,
                                     [](const std::pair<double, double>& entry, double v) { return entry.first < v; });
    return at == value_levels.end() ? value_levels.back().second : at->second;
}

// The joint columns of every row replaced by the observed combination of
// their values nearest to the row's drawn values (on the mid-rank scale, so
// a drawn combination the data holds stays as it is).
void draw_joint_columns(const PartitionKDEParams& rec, RowMatrixXd& G) {
    const Index g = static_cast<Index>(rec.joint_columns.size());
    if (g == 0) return;
    std::vector<double> levels(static_cast<std::size_t>(g));
    for (Index i = 0; i < G.rows(); ++i) {
        for (Index c = 0; c < g; ++c) levels[c] = value_level(rec.joint_value_levels[c], G(i, rec.joint_columns[c]));
        const Index r = nearest_combination(rec.joint_levels, levels.data());
        for (Index c = 0; c < g; ++c) G(i, rec.joint_columns[c]) = rec.joint_values(r, c);
    }
}

// Correlated normal scores of the continuous and categorical columns,
// stratified column by column, each mapped through its own marginal:
// interpolated quantiles (plus a one-dimensional kernel smoothing of the
// scaled rule-of-thumb width, except on values many rows share) for
// continuous features, the inverted empirical distribution for discrete
// features and categories; columns drawn jointly take the observed
// combination nearest to their levels. Not centred on any real row.
void copula_rows(const PartitionKDEParams& rec, const PointSet& points, double scale,
                 RowMatrixXd& G, RowMatrixXd& categories) {
    const Index d = G.cols();
    const Index n_categories = categories.cols();
    RowMatrixXd V = copula_uniforms(rec, points, d + n_categories);
    stratify_columns(V, points, detail::stratum_dimension(rec, 0));
    const int64_t first_smoothing = category_dimension(rec, n_categories);
    // One-dimensional rule of thumb: the marginal is smoothed on its own.
    const double n_factor = std::pow(static_cast<double>(rec.n_samples), -0.2);
    // Column by column: every value is a function of its own column's table
    // and uniforms, and one table stays in cache while all the column's
    // draws read it, where row by row a wide partition's tables, together
    // far larger than the cache, would have each value fetch its entry from
    // memory.
    for (Index j = 0; j < d; ++j) {
        const bool discrete = !rec.discrete.empty() && rec.discrete[j];
        const double width = discrete ? 0.0 : scale * n_factor * rec.feature_std[j];
        for (Index i = 0; i < G.rows(); ++i) {
            const MarginalDraw draw = marginal_quantile(rec, j, V(i, j));
            // A value that many rows share (a floor at 0, a rounded
            // measurement) stays exact: smoothing would smear its spike.
            G(i, j) = draw.on_atom || width == 0.0
                          ? draw.value
                          : draw.value + width * epanechnikov_quantile(points.uniform(i, first_smoothing + j));
        }
    }
    for (Index m = 0; m < n_categories; ++m) {
        for (Index i = 0; i < G.rows(); ++i) categories(i, m) = pick_category(rec.category_probs[m], V(i, d + m));
    }
    draw_joint_columns(rec, G);
}

// Points on the segment between two distinct real rows, at a position kept
// away from both ends. Every choice reads the point set, so the rows move
// with the seed like every other sampler's: the base from the stratified
// coordinate 0 (each row is a base about equally often), the partner's
// offset from the base and the position from dimensions of their own.
void mixup_rows(const PartitionKDEParams& rec, const PointSet& points, RowMatrixXd& G) {
    const Eigen::MatrixXd& data = rec.data;
    const Index n = data.rows();
    const Index d = G.cols();
    if (d == 0) return;
    const int64_t partner_dimension = detail::mixup_partner_dimension(rec);
    for (Index i = 0; i < G.rows(); ++i) {
        // uniform() stays below 1, but a product may still round up to n.
        const Index base = std::min<Index>(n - 1, static_cast<Index>(points.uniform(i, 0) * static_cast<double>(n)));
        const Index offset = 1 + std::min<Index>(n - 2, static_cast<Index>(points.uniform(i, partner_dimension) *
                                                                              static_cast<double>(n - 1)));
        const Index partner = (base + offset) % n;
        const double lambda = 0.1 + 0.8 * points.uniform(i, d);
        for (Index j = 0; j < d; ++j) {
            const double x_base = data(base, j);
            G(i, j) = x_base + lambda * (data(partner, j) - x_base);
        }
    }
}

// Independent Laplace draws around the partition means; the 1e-15 keeps the
// logarithm finite at the clamped ends of the point set.
void laplace_rows(const PartitionKDEParams& rec, const PointSet& points, RowMatrixXd& G) {
    for (Index i = 0; i < G.rows(); ++i) {
        for (Index j = 0; j < G.cols(); ++j) {
            const double u = points.uniform(i, j);
            const double sign = u > 0.5 ? 1.0 : -1.0;
            G(i, j) = rec.feature_mean(j) -
                      sign * rec.laplace_scale[j] * std::log(1.0 - 2.0 * std::abs(u - 0.5) + 1e-15);
        }
    }
}

}  // namespace

double normal_quantile(double p) {
    constexpr double kA = 0.147;
    constexpr double kTwoOverPiA = 4.330746750799873;
    p = std::clamp(p, 1e-12, 0.999999999999);
    const double x = 2.0 * p - 1.0;
    const double L = std::log(1.0 - x * x);
    const double t = kTwoOverPiA + L / 2.0;
    const double y = std::sqrt(std::sqrt(t * t - L / kA) - t);
    return kSqrt2 * (x < 0.0 ? -y : y);
}

double epanechnikov_quantile(double u) {
    double x;
    epanechnikov_quantiles(&u, &x, 1);
    return x;
}

namespace detail {

double pick_category(const std::vector<std::pair<double, double>>& frequencies, double u) {
    double cumulative = 0.0;
    for (const auto& [value, frequency] : frequencies) {
        cumulative += frequency;
        if (u <= cumulative) return value;
    }
    return frequencies.back().first;
}

bool draw_rows(const PartitionKDEParams& rec, const PointSet& points, double bandwidth_scale,
               RowMatrixXd& draws, RowMatrixXd& categories) {
    switch (rec.strategy) {
        case GenerationStrategy::MultivariateKDE:
            if (rec.kde_cholesky.rows() >= 1) {
                multivariate_kde_rows(rec, points, bandwidth_scale, draws);
                return false;
            }
            break;
        case GenerationStrategy::BootstrapNoise:
            bootstrap_noise_rows(rec, points, bandwidth_scale, draws);
            return false;
        case GenerationStrategy::UnivariateCopula:
            if (rec.copula_cholesky.rows() >= 1 || rec.copula_factor.cols() >= 1) {
                copula_rows(rec, points, bandwidth_scale, draws, categories);
                return true;
            }
            break;
        case GenerationStrategy::SimplexMixup:
            if (rec.data.rows() >= 2) {
                mixup_rows(rec, points, draws);
                return false;
            }
            break;
        case GenerationStrategy::Laplace:
            laplace_rows(rec, points, draws);
            return false;
        default:
            break;
    }
    epanechnikov_rows(rec, points, bandwidth_scale, draws);
    return false;
}

}  // namespace detail

}  // namespace glem

#include "glem/targets.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "min_scale.hpp"

namespace glem {

Eigen::VectorXd zscore(const Eigen::VectorXd& v) {
    const detail::Spread s = detail::spread_of(v);
    return (v.array() - s.mean) / detail::usable_scale(s.sd);
}

namespace {

// Rows per block of the pairwise pass: 2048 rows of 16 columns fill 256 KB,
// so every column pair of a block is formed from cache. The block size is
// fixed (not derived from the thread count) and partial sums are combined in
// block order, so the result does not depend on the number of threads.
constexpr Eigen::Index kPairBlockRows = 2048;

struct ColumnPair {
    Eigen::Index j, k;
};

std::vector<ColumnPair> column_pairs(Eigen::Index d) {
    std::vector<ColumnPair> pairs;
    for (Eigen::Index j = 0; j + 1 < d; ++j)
        for (Eigen::Index k = j + 1; k < d; ++k) pairs.push_back({j, k});
    return pairs;
}

// Pairs whose sums are carried side by side through a block: each pair's sum
// is one chain of additions in row order, and eight chains at once keep the
// adder busy where one would wait on its own previous result.
constexpr std::size_t kPairsAtOnce = 8;

// Per-pair sum over all rows of f(pair index, x_j * x_k), computed per block
// and combined in block order.
template <class Term>
std::vector<double> sum_over_pairs(const Eigen::MatrixXd& X, const std::vector<ColumnPair>& pairs,
                                   Term term) {
    const Eigen::Index n = X.rows();
    const std::size_t n_pairs = pairs.size();
    const Eigen::Index n_blocks = (n + kPairBlockRows - 1) / kPairBlockRows;
    std::vector<double> partial(static_cast<std::size_t>(n_blocks) * n_pairs, 0.0);
#pragma omp parallel for schedule(static) if (n_blocks > 1)
    for (Eigen::Index b = 0; b < n_blocks; ++b) {
        const Eigen::Index start = b * kPairBlockRows;
        const Eigen::Index len = std::min(kPairBlockRows, n - start);
        double* sums = partial.data() + static_cast<std::size_t>(b) * n_pairs;
        for (std::size_t first = 0; first < n_pairs; first += kPairsAtOnce) {
            // A last group short of pairs repeats its last pair in the spare
            // chains, whose sums are dropped.
            std::size_t pair[kPairsAtOnce];
            const double* xj[kPairsAtOnce];
            const double* xk[kPairsAtOnce];
            for (std::size_t q = 0; q < kPairsAtOnce; ++q) {
                pair[q] = std::min(first + q, n_pairs - 1);
                xj[q] = X.col(pairs[pair[q]].j).data() + start;
                xk[q] = X.col(pairs[pair[q]].k).data() + start;
            }
            double s[kPairsAtOnce] = {};
            for (Eigen::Index i = 0; i < len; ++i)
                for (std::size_t q = 0; q < kPairsAtOnce; ++q) s[q] += term(pair[q], xj[q][i] * xk[q][i]);
            for (std::size_t q = 0; q < kPairsAtOnce && first + q < n_pairs; ++q) sums[first + q] = s[q];
        }
    }
    std::vector<double> total(n_pairs, 0.0);
    for (Eigen::Index b = 0; b < n_blocks; ++b)
        for (std::size_t p = 0; p < n_pairs; ++p)
            total[p] += partial[static_cast<std::size_t>(b) * n_pairs + p];
    return total;
}

// Per-row power sums used by the closed-form targets: S = sum x, A = sum |x|,
// Q = sum x^2, T = sum x^3.
struct RowPowerSums {
    Eigen::ArrayXd S, A, Q, T;
};

RowPowerSums row_power_sums(const Eigen::MatrixXd& X) {
    const Eigen::Index n = X.rows();
    RowPowerSums r{Eigen::ArrayXd::Zero(n), Eigen::ArrayXd::Zero(n), Eigen::ArrayXd::Zero(n),
                   Eigen::ArrayXd::Zero(n)};
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        const auto x = X.col(j).array();
        r.S += x;
        r.A += x.abs();
        r.Q += x.square();
        r.T += x.cube();
    }
    return r;
}

double median(Eigen::VectorXd v) {
    const std::size_t n = static_cast<std::size_t>(v.size());
    double* first = v.data();
    std::nth_element(first, first + n / 2, first + n);
    const double upper = first[n / 2];
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(first, first + n / 2);
    return 0.5 * (lower + upper);
}

}  // namespace

Eigen::VectorXd compute_pairwise_sum(const Eigen::MatrixXd& X) {
    const Eigen::Index n = X.rows();
    const std::vector<ColumnPair> pairs = column_pairs(X.cols());
    if (pairs.empty()) return Eigen::VectorXd::Zero(n);

    const double rows = static_cast<double>(n);
    std::vector<double> mean = sum_over_pairs(X, pairs, [](std::size_t, double v) { return v; });
    for (double& m : mean) m /= rows;
    std::vector<double> sd = sum_over_pairs(X, pairs, [&mean](std::size_t p, double v) {
        const double dev = v - mean[p];
        return dev * dev;
    });
    for (double& s : sd) s = detail::usable_scale(std::sqrt(s / rows));

    // Each row adds its pairs' standardised products in pair order, exactly
    // as acc + zscore(x_j * x_k) taken pair by pair would.
    Eigen::VectorXd acc = Eigen::VectorXd::Zero(n);
    const Eigen::Index n_blocks = (n + kPairBlockRows - 1) / kPairBlockRows;
#pragma omp parallel for schedule(static) if (n_blocks > 1)
    for (Eigen::Index b = 0; b < n_blocks; ++b) {
        const Eigen::Index start = b * kPairBlockRows;
        const Eigen::Index len = std::min(kPairBlockRows, n - start);
        double* out = acc.data() + start;
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            const double* xj = X.col(pairs[p].j).data() + start;
            const double* xk = X.col(pairs[p].k).data() + start;
            for (Eigen::Index i = 0; i < len; ++i) out[i] += (xj[i] * xk[i] - mean[p]) / sd[p];
        }
    }
    return acc;
}

Eigen::VectorXd compute_pairwise_target(const Eigen::MatrixXd& X) {
    return zscore(compute_pairwise_sum(X));
}

Eigen::VectorXd compute_sum_target(const Eigen::MatrixXd& X) {
    return zscore(X.rowwise().sum());
}

Eigen::VectorXd compute_hart_target(const Eigen::MatrixXd& X) {
    const RowPowerSums r = row_power_sums(X);
    return zscore((0.5 * (r.A.square() - r.Q)).matrix());
}

Eigen::VectorXd compute_pyramid_target(const Eigen::MatrixXd& X) {
    const RowPowerSums r = row_power_sums(X);
    return zscore((r.S.abs() - r.A).matrix());
}

Eigen::VectorXd compute_e3_target(const Eigen::MatrixXd& X) {
    const RowPowerSums r = row_power_sums(X);
    return zscore(((r.S.cube() - 3.0 * r.S * r.Q + 2.0 * r.T) / 6.0).matrix());
}

Eigen::VectorXd blend_target(const Eigen::VectorXd& g, const Eigen::VectorXd& y, double w,
                             bool interaction) {
    const Eigen::Index n = y.size();
    const double lo = y.minCoeff();
    const double range = y.maxCoeff() - lo;
    const Eigen::VectorXd u = range < detail::kMinScale
                                  ? Eigen::VectorXd::Zero(n)
                                  : Eigen::VectorXd((y.array() - lo) / range);
    const double med = median(u);
    const Eigen::VectorXd a = zscore((u.array() - med).abs().matrix());
    const Eigen::VectorXd b = zscore(g);
    Eigen::VectorXd out = w * a + (1.0 - w) * b;
    if (interaction) out += w * zscore(a.cwiseProduct(b));
    return zscore(out);
}

Eigen::VectorXd compute_selective_target(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                         int k) {
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    if (n <= 2 || d <= 1) return zscore(y);
    const Eigen::Index n_pairs = d * (d - 1) / 2;
    if (k <= 0) k = d * (d - 1) > 39 ? static_cast<int>(d * (d - 1) / 8) : 5;
    if (n_pairs <= k) return compute_pairwise_target(X);

    struct ScoredPair {
        Eigen::Index j, k;
        double score;
    };
    const Eigen::VectorXd yz = zscore(y);
    std::vector<ScoredPair> scored;
    scored.reserve(static_cast<std::size_t>(n_pairs));
    for (const ColumnPair& pair : column_pairs(d)) {
        const Eigen::VectorXd z = zscore(X.col(pair.j).cwiseProduct(X.col(pair.k)));
        const double r = z.dot(yz) / static_cast<double>(n - 1);
        scored.push_back({pair.j, pair.k, std::min(std::abs(r), 1.0)});
    }
    std::partial_sort(scored.begin(), scored.begin() + k, scored.end(),
                      [](const ScoredPair& a, const ScoredPair& b) { return a.score > b.score; });

    Eigen::VectorXd acc = Eigen::VectorXd::Zero(n);
    for (int c = 0; c < k; ++c) acc += zscore(X.col(scored[c].j).cwiseProduct(X.col(scored[c].k)));
    return zscore(acc);
}

}  // namespace glem

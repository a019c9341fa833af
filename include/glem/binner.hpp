// Quantile binning of standardised features into one-byte codes, the input of
// the partition tree's histogram split search.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace glem {

// Row-major so the codes of one sample are contiguous: the tree's histogram
// pass reads a whole row per sample.
using BinnedMatrix = Eigen::Matrix<uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Learns per-feature edges at quantiles of the training data and recognises
// features with at most two distinct values (binary features).
class Binner {
public:
    // Codes are one byte, so a feature can have at most 256 bins.
    static constexpr int kMaxBins = 256;

    // Throws std::invalid_argument unless 2 <= n_bins <= 256; lets a caller
    // reject a bad count before it changes any state of its own.
    static void check_n_bins(int n_bins);

    // Learns the edges and binary flags of every column of X and returns the
    // flags. Throws std::invalid_argument when n_bins is outside [2, 256] or X
    // has columns but no rows; the previous fit is then kept.
    std::vector<bool> fit(const Eigen::MatrixXd& X, int n_bins);

    // The binary flags fit would return, without learning any edges: the
    // cheap answer when only the flags are needed.
    static std::vector<bool> detect_binary(const Eigen::MatrixXd& X);

    // n-by-d codes. Binary features code 0 or 1; a continuous feature with m
    // edges codes 0 .. m - 2, values beyond either end going to the end bins
    // and NaN to the top bin. Throws std::runtime_error before a fit and
    // std::invalid_argument when X does not have the fitted number of columns.
    BinnedMatrix transform(const Eigen::MatrixXd& X) const;

    // Cut value between bin b and bin b + 1 of feature f. Throws
    // std::runtime_error before a fit and std::out_of_range for a feature or
    // bin that does not exist.
    double get_threshold(int f, int b) const;

    int32_t n_bins() const noexcept { return n_bins_; }
    // Strictly increasing per feature; (lo, (lo + hi) / 2, hi) for a binary one.
    const std::vector<std::vector<double>>& edges() const noexcept { return edges_; }
    const std::vector<bool>& is_binary() const noexcept { return is_binary_; }
    bool is_fitted() const noexcept { return fitted_; }

private:
    void check_fitted() const;

    int32_t n_bins_ = 32;
    std::vector<std::vector<double>> edges_;
    std::vector<bool> is_binary_;
    bool fitted_ = false;
};

}  // namespace glem

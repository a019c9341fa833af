// Split scoring on one node: bin histograms for continuous features, a direct
// pass for binary ones.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <numeric>
#include <stdexcept>

#include "../common/openmp.hpp"
#include "../common/random_generators.hpp"
#include "tree_detail.hpp"

namespace glem::detail {

namespace {

// Bins of one position: codes 0 .. n_bins, all admissible as histogram indices.
std::size_t histogram_stride(int32_t n_bins) { return static_cast<std::size_t>(n_bins) + 1; }

// Using assign sets the size as well as the zeros, so a histogram that already holds another
// node's bins can be passed in. The totals are cleared with the bins because accumulate_samples
// adds to both.
void reset_histogram(HistogramData& hist, std::size_t n_entries) {
    hist.sum.assign(n_entries, 0.0);
    hist.sum_sq.assign(n_entries, 0.0);
    hist.count.assign(n_entries, 0);
    hist.total_sum = 0.0;
    hist.total_sum_sq = 0.0;
}

// Accumulates samples[begin, end) into `hist` in sample order. A sample's
// codes are one contiguous row, and bin_offset[q] = positions[q] * stride is
// hoisted so the inner loop is a load and three adds per position.
void accumulate_samples(const int32_t* samples, std::size_t begin, std::size_t end,
                        const BinnedMatrix& X_binned, const std::vector<int32_t>& positions,
                        const std::vector<std::size_t>& bin_offset, const double* target,
                        HistogramData& hist) {
    const uint8_t* codes = X_binned.data();
    const auto row_stride = static_cast<std::size_t>(X_binned.cols());
    const std::size_t n_positions = positions.size();
    double* sum = hist.sum.data();
    double* sum_sq = hist.sum_sq.data();
    int32_t* count = hist.count.data();
    // The totals are gathered in locals and added to hist once after the loop. They are taken per
    // sample and not per position, so they do not grow with the number of positions scanned.
    double total_sum = 0.0;
    double total_sum_sq = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        // The bound keeps the look-ahead from reading a sample index past the end of this chunk.
        // The rows of a node are scattered over the data, so both the target entry and the row's
        // codes are requested early.
        if (i + kPrefetchAhead < end) {
            const auto ahead = static_cast<std::size_t>(samples[i + kPrefetchAhead]);
            __builtin_prefetch(target + ahead);
            __builtin_prefetch(codes + ahead * row_stride);
        }
        const auto row = static_cast<std::size_t>(samples[i]);
        const double y = target[row];
        const double y_sq = y * y;
        total_sum += y;
        total_sum_sq += y_sq;
        const uint8_t* row_codes = codes + row * row_stride;
        for (std::size_t q = 0; q < n_positions; ++q) {
            // With n_bins = 4 the stride is 5, so position 2 with code 3 lands in bin 2 * 5 + 3 =
            // 13. A code above n_bins would spill into the bins of the next position, which is why
            // codes are checked before a search gets here.
            const std::size_t bin = bin_offset[q] + row_codes[positions[q]];
            sum[bin] += y;
            sum_sq[bin] += y_sq;
            count[bin] += 1;
        }
    }
    hist.total_sum += total_sum;
    hist.total_sum_sq += total_sum_sq;
}

// hist = combine(hist, part), bin by bin and for the totals.
template <class Combine>
void combine_histogram(HistogramData& hist, const HistogramData& part, Combine combine) {
    // The loop runs over the size of hist, so part must have been laid out for the same number of
    // columns and the same n_bins.
    for (std::size_t k = 0; k < hist.sum.size(); ++k) {
        hist.sum[k] = combine(hist.sum[k], part.sum[k]);
        hist.sum_sq[k] = combine(hist.sum_sq[k], part.sum_sq[k]);
        // The untyped std::plus<> and std::minus<> work on int32_t as well as double, so counts
        // stay exact integers while the sums carry floating-point rounding.
        hist.count[k] = combine(hist.count[k], part.count[k]);
    }
    hist.total_sum = combine(hist.total_sum, part.total_sum);
    hist.total_sum_sq = combine(hist.total_sum_sq, part.total_sum_sq);
}

// Each thread histograms one contiguous chunk of the samples (the first
// N mod T threads one sample more) into its own arrays; the partial
// histograms are then added in thread order, so a given team size always
// gives the same sums.
void fill_histogram_parallel(const std::vector<int32_t>& samples, const BinnedMatrix& X_binned,
                             const std::vector<int32_t>& positions,
                             const std::vector<std::size_t>& bin_offset, const double* target,
                             HistogramData& hist) {
    // One partial histogram is prepared for each thread that could join. If the runtime grants a
    // smaller team, the unused ones stay zero and add nothing in the final merge.
    const int max_threads = omp_get_max_threads();
    std::vector<HistogramData> partial(static_cast<std::size_t>(max_threads));
    for (HistogramData& p : partial) reset_histogram(p, hist.sum.size());
    const std::size_t n = samples.size();
#pragma omp parallel num_threads(max_threads)
    {
        const auto t = static_cast<std::size_t>(omp_get_thread_num());
        const auto team = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t chunk = n / team;
        const std::size_t extra = n % team;
        // The min term shifts each chunk by the extra samples handed to earlier threads. For 10
        // samples and 4 threads, chunk and extra are both 2, and the ranges are [0, 3), [3, 6),
        // [6, 8) and [8, 10).
        const std::size_t begin = t * chunk + std::min(t, extra);
        const std::size_t end = begin + chunk + (t < extra ? 1 : 0);
        // A thread writes to its own partial[t] and to nothing else that is shared, so the loop
        // needs no locks or atomics.
        accumulate_samples(samples.data(), begin, end, X_binned, positions, bin_offset, target, partial[t]);
    }
    for (const HistogramData& p : partial) combine_histogram(hist, p, std::plus<>());
}

// Squared deviation from the mean, computed from the count n, the sum s and the sum of squares q.
// The values 1 and 3 give 10 - 4 * 4 / 2 = 2. The caller must keep n above zero.
double sse(double n, double s, double q) { return q - s * s / n; }

// Reduction of the summed squared deviation when n_left of the n samples go
// left; 0 unless both sides are non-empty.
double split_gain(int64_t n, double s, double q, int64_t n_left, double s_left, double q_left) {
    // This guard keeps both child counts, which are divisors in sse, above zero. For targets 1, 1,
    // 5, 5 split in the middle, the node has 52 - 144 / 4 = 16 and both children have 0, so the
    // gain is 16.
    if (n_left <= 0 || n_left >= n) return 0.0;
    return sse(static_cast<double>(n), s, q) - sse(static_cast<double>(n_left), s_left, q_left) -
           sse(static_cast<double>(n - n_left), s - s_left, q - q_left);
}

// Left-side statistics of candidate bin b: the cumulative sums over codes 0 .. b.
struct LeftSide {
    int64_t count = 0;
    double sum = 0.0;
    double sum_sq = 0.0;
};

// Calls visit(b, left) for every admissible candidate of one position, in
// increasing b, and returns how many there were. Candidates are b = 0 .. E - 3
// for E edges: the top bin always stays on the right.
template <class Visit>
int64_t for_each_admissible(const HistogramData& hist, std::size_t first_bin, std::size_t n_edges,
                            int64_t n_samples, int32_t min_samples_leaf, Visit visit) {
    int64_t admissible = 0;
    LeftSide left;
    // The bound is written as b + 3 <= n_edges because n_edges - 3 would wrap around for a
    // position with fewer than three edges. Such a position has no candidates; one with 5 edges
    // has b = 0, 1 and 2.
    for (std::size_t b = 0; b + 3 <= n_edges; ++b) {
        // The bin is added before the test and even when the test fails, since left must cover
        // codes 0 .. b for the later candidates too.
        left.count += hist.count[first_bin + b];
        left.sum += hist.sum[first_bin + b];
        left.sum_sq += hist.sum_sq[first_bin + b];
        // Both sides are tested on counts alone. With 100 samples and a minimum of 20, the
        // candidates that pass are those with 20 to 80 samples on the left.
        if (left.count >= min_samples_leaf && n_samples - left.count >= min_samples_leaf) {
            visit(static_cast<int32_t>(b), left);
            ++admissible;
        }
    }
    return admissible;
}

// The running best of a search: a candidate replaces it only when strictly
// better, so the first maximum in scan order wins.
struct BestSplit {
    SplitCandidate candidate;

    void offer(double gain, int32_t feature, double threshold, int32_t threshold_bin, bool is_binary) {
        // The negated comparison also turns away a NaN gain, which gain <= candidate.gain would
        // let through.
        if (!(gain > candidate.gain)) return;
        candidate.found = true;
        candidate.gain = gain;
        candidate.feature = feature;
        candidate.threshold = threshold;
        candidate.threshold_bin = threshold_bin;
        candidate.is_binary = is_binary;
    }
};

// The three arrays count as a histogram only together. If one is missing, the search ignores the
// others and builds its own from the samples.
bool has_precomputed(const std::vector<double>* hist_sum, const std::vector<double>* hist_sum_sq,
                     const std::vector<int32_t>* hist_count) {
    return hist_sum != nullptr && hist_sum_sq != nullptr && hist_count != nullptr;
}

}  // namespace

std::vector<int32_t> all_positions(std::size_t m) {
    std::vector<int32_t> positions(m);
    std::iota(positions.begin(), positions.end(), 0);
    return positions;
}

// The arrays are sized for all columns of X_binned, even when positions lists just some of them;
// the bins of the rest stay zero. A position's bins therefore start at the same offset whatever
// the subset, which lets a child's histogram be subtracted from its parent's entry by entry.
void fill_histogram(const std::vector<int32_t>& samples, const BinnedMatrix& X_binned,
                    const std::vector<int32_t>& positions, const Eigen::VectorXd& target,
                    int32_t n_bins, HistogramData& hist) {
    const std::size_t stride = histogram_stride(n_bins);
    reset_histogram(hist, static_cast<std::size_t>(X_binned.cols()) * stride);
    std::vector<std::size_t> bin_offset(positions.size());
    for (std::size_t q = 0; q < positions.size(); ++q)
        bin_offset[q] = static_cast<std::size_t>(positions[q]) * stride;
    // Small nodes stay on one thread, where clearing and merging one histogram per thread would
    // outweigh the counting. The two paths add the targets in a different grouping, so their sums
    // may differ in the last bits.
    if (samples.size() >= kParallelHistogramSamples) {
        fill_histogram_parallel(samples, X_binned, positions, bin_offset, target.data(), hist);
    } else {
        accumulate_samples(samples.data(), 0, samples.size(), X_binned, positions, bin_offset,
                           target.data(), hist);
    }
}

// Turns a parent's histogram into that of one child, in place, given the other child's. part must
// cover a subset of the samples in hist, with the same n_bins and filled positions: a bin counting
// 10 in the parent and 4 in one child leaves 6 for the other.
void subtract_histogram(HistogramData& hist, const HistogramData& part) {
    combine_histogram(hist, part, std::minus<>());
}

// Takes or builds the node's histogram, scans the chosen positions for the best split, then hands
// the histogram to out_histogram. It does not validate its inputs: the tree build checks them once
// up front, and evaluate_continuous_splits checks them on each call.
SplitCandidate search_continuous_splits(
    const std::vector<int32_t>& samples, const BinnedMatrix& X_binned,
    const std::vector<int32_t>& continuous, const Eigen::VectorXd& target,
    const std::vector<std::vector<double>>& bin_edges, int32_t n_bins, int32_t min_samples_leaf,
    SplitStrategy strategy, uint64_t seed, const std::vector<double>* hist_sum,
    const std::vector<double>* hist_sum_sq, const std::vector<int32_t>* hist_count,
    double hist_total_sum, double hist_total_sum_sq, const std::vector<int32_t>* feature_subset,
    HistogramData* out_histogram) {
    // This return leaves out_histogram untouched. The tree growth passes in a fresh one and,
    // finding it still empty, queues the children without histograms.
    if ((feature_subset != nullptr && feature_subset->empty()) || continuous.empty()) return {};

    const std::vector<int32_t> every_position = all_positions(continuous.size());
    const std::vector<int32_t>& scanned = feature_subset != nullptr ? *feature_subset : every_position;

    HistogramData hist;
    if (has_precomputed(hist_sum, hist_sum_sq, hist_count)) {
        // The arrays are copied because the result may be moved to out_histogram and later reduced
        // to a child's histogram, which must not alter the caller's data.
        hist.sum = *hist_sum;
        hist.sum_sq = *hist_sum_sq;
        hist.count = *hist_count;
        hist.total_sum = hist_total_sum;
        hist.total_sum_sq = hist_total_sum_sq;
    } else {
        // Without a subset all positions are filled. With one, just the scanned positions are,
        // unless hist_sum was passed in an incomplete set, which also asks for the full histogram.
        const bool histogram_all = hist_sum != nullptr || feature_subset == nullptr;
        fill_histogram(samples, X_binned, histogram_all ? every_position : scanned, target, n_bins, hist);
    }

    const auto n_samples = static_cast<int64_t>(samples.size());
    const std::size_t stride = histogram_stride(n_bins);
    const bool random = strategy == Random;
    Mmix64 generator(seed);  // fresh per search, so a node's draws depend on its seed alone
    BestSplit best;
    for (const int32_t p : scanned) {
        // p is a position in the continuous list. It indexes the edges, the codes and the
        // histogram, while continuous[p] is the column of X that the split reports.
        const std::vector<double>& edges = bin_edges[p];
        const std::size_t first_bin = static_cast<std::size_t>(p) * stride;
        auto score = [&](int32_t b, const LeftSide& left) {
            const double gain = split_gain(n_samples, hist.total_sum, hist.total_sum_sq, left.count,
                                           left.sum, left.sum_sq);
            // The first edge is the column's minimum, so the threshold for sending codes 0 .. b
            // left is edges[b + 1]. If codes 0, 1 and 2 hold the values {1, 2}, {5} and {9}, the
            // edges are 1, 2, 5, 9 and b = 0 gives the threshold 2.
            best.offer(gain, continuous[p], edges[b + 1], b, false);
        };
        if (!random) {
            for_each_admissible(hist, first_bin, edges.size(), n_samples, min_samples_leaf, score);
            continue;
        }
        // One draw per position with candidates; positions without any draw
        // nothing, so they do not shift the draws of later positions.
        const int64_t n_admissible = for_each_admissible(hist, first_bin, edges.size(), n_samples,
                                                         min_samples_leaf, [](int32_t, const LeftSide&) {});
        if (n_admissible == 0) continue;
        // The draw picks among the admissible candidates counted by the first pass. With 5 of
        // them, a draw of 12 gives 12 % 5 = 2, the third in bin order.
        const auto chosen = static_cast<int64_t>(generator.next31() % static_cast<uint64_t>(n_admissible));
        int64_t index = 0;
        for_each_admissible(hist, first_bin, edges.size(), n_samples, min_samples_leaf,
                            [&](int32_t b, const LeftSide& left) {
                                // index advances once per admissible candidate and not once per
                                // bin, so it matches the way chosen was drawn. The scores of
                                // different positions still compete in best.
                                if (index++ == chosen) score(b, left);
                            });
    }

    // The move has to wait until the scan is over, because score reads hist by reference.
    if (out_histogram != nullptr) *out_histogram = std::move(hist);
    return best.candidate;
}

// Finds one split to be shared by several histograms, such that the sum of their gains is largest.
// The histograms must describe the same n_samples samples under the same n_bins. If two of them
// gain 3 and 1 at b = 0 but 0 and 5 at b = 1, the sums are 4 and 5 and b = 1 wins.
SplitCandidate search_summed_splits(const std::vector<HistogramData>& histograms, int64_t n_samples,
                                    const std::vector<int32_t>& continuous,
                                    const std::vector<int32_t>& positions,
                                    const std::vector<std::vector<double>>& bin_edges, int32_t n_bins,
                                    int32_t min_samples_leaf) {
    BestSplit best;
    // Returns early because histograms.front() below needs at least one element.
    if (histograms.empty()) return best.candidate;
    const std::size_t stride = histogram_stride(n_bins);
    std::vector<double> gains;
    for (const int32_t p : positions) {
        const std::vector<double>& edges = bin_edges[p];
        const std::size_t first_bin = static_cast<std::size_t>(p) * stride;
        // Cleared for each position so that gains do not carry over. One slot per edge is enough,
        // as candidates stop two short of the last index.
        gains.assign(edges.size(), 0.0);
        for (const HistogramData& hist : histograms) {
            for_each_admissible(hist, first_bin, edges.size(), n_samples, min_samples_leaf,
                                [&](int32_t b, const LeftSide& left) {
                                    gains[b] += split_gain(n_samples, hist.total_sum, hist.total_sum_sq,
                                                           left.count, left.sum, left.sum_sq);
                                });
        }
        // Admissibility depends on the counts alone, which every histogram shares.
        for_each_admissible(histograms.front(), first_bin, edges.size(), n_samples, min_samples_leaf,
                            [&](int32_t b, const LeftSide&) {
                                // Offers are made in a separate pass because a bin's gain can be
                                // compared only after each histogram has added its share.
                                best.offer(gains[b], continuous[p], edges[b + 1], b, false);
                            });
    }
    return best.candidate;
}

// Tries one split per binary column, with values up to 0 going left. The node totals are summed
// once, and split_gain derives the right side from them, so each column needs just its left-side
// sums.
SplitCandidate search_binary_splits(const std::vector<int32_t>& samples, const Eigen::MatrixXd& X,
                                    const std::vector<int32_t>& binary, const Eigen::VectorXd& target,
                                    int32_t min_samples_leaf) {
    BestSplit best;
    if (binary.empty()) return best.candidate;
    double total_sum = 0.0;
    double total_sum_sq = 0.0;
    for (const int32_t row : samples) {
        total_sum += target[row];
        total_sum_sq += target[row] * target[row];
    }
    const auto n_samples = static_cast<int64_t>(samples.size());
    for (const int32_t f : binary) {
        const double* column = X.col(f).data();
        LeftSide left;
        for (const int32_t row : samples) {
            // NaN fails the test and goes right, as in routing.
            if (!(column[row] <= 0.0)) continue;
            ++left.count;
            left.sum += target[row];
            left.sum_sq += target[row] * target[row];
        }
        // This is the same leaf-size rule that for_each_admissible applies to continuous
        // candidates. With a minimum of 0 a constant column passes it, and split_gain then returns
        // 0 for the empty side.
        if (left.count < min_samples_leaf || n_samples - left.count < min_samples_leaf) continue;
        // The threshold 0.0 makes routing by value <= threshold repeat the test used above. The
        // bin is -1 because a binary column has no codes.
        best.offer(split_gain(n_samples, total_sum, total_sum_sq, left.count, left.sum, left.sum_sq), f,
                   0.0, -1, true);
    }
    return best.candidate;
}

}  // namespace glem::detail

namespace glem {

namespace {

// A null array passes, but one that is given must fit even if the set is incomplete. For 3
// features and n_bins = 4 that means 15 entries.
void check_precomputed_size(const std::vector<double>* hist_sum, const std::vector<double>* hist_sum_sq,
                            const std::vector<int32_t>* hist_count, std::size_t n_entries) {
    const bool fits = (hist_sum == nullptr || hist_sum->size() == n_entries) &&
                      (hist_sum_sq == nullptr || hist_sum_sq->size() == n_entries) &&
                      (hist_count == nullptr || hist_count->size() == n_entries);
    if (!fits) throw std::invalid_argument("precomputed histogram must have m * (n_bins + 1) entries");
}

void check_edge_table(const std::vector<std::vector<double>>& bin_edges, std::size_t m, int32_t n_bins) {
    bool fits = bin_edges.size() == m;
    // Testing fits in the loop condition keeps bin_edges[p] from being read when the outer size is
    // already wrong. The limit on the edges keeps the candidate scan within the n_bins + 1 bins of
    // its position.
    for (std::size_t p = 0; fits && p < m; ++p)
        fits = bin_edges[p].size() <= static_cast<std::size_t>(n_bins) + 1;
    if (!fits)
        throw std::invalid_argument("bin_edges must hold at most n_bins + 1 edges per continuous feature");
}

// A null subset stands for all positions. An empty one passes too, and the search then returns
// without a split.
void check_subset(const std::vector<int32_t>* feature_subset, std::size_t m) {
    if (feature_subset == nullptr) return;
    for (const int32_t p : *feature_subset)
        if (p < 0 || static_cast<std::size_t>(p) >= m)
            throw std::invalid_argument("feature subset position out of range");
}

// Codes of the given samples only, as those are all the search reads.
void check_sample_codes(const std::vector<int32_t>& samples, const BinnedMatrix& X_binned, int32_t n_bins) {
    // A code equal to n_bins is accepted, since each position has n_bins + 1 bins. The rows are
    // used as indices here, so check_sample_rows has to run first.
    for (const int32_t row : samples)
        for (Eigen::Index p = 0; p < X_binned.cols(); ++p)
            if (X_binned(row, p) > n_bins) throw std::invalid_argument("X_binned holds a code above n_bins");
}

}  // namespace

SplitCandidate PartitionTree::evaluate_continuous_splits(
    const std::vector<int32_t>& samples, const BinnedMatrix& X_binned,
    const std::vector<int32_t>& continuous, const Eigen::VectorXd& target,
    const std::vector<std::vector<double>>& bin_edges, int32_t n_bins, int32_t min_samples_leaf,
    SplitStrategy strategy, uint64_t seed, const std::vector<double>* hist_sum,
    const std::vector<double>* hist_sum_sq, const std::vector<int32_t>* hist_count,
    double hist_total_sum, double hist_total_sum_sq, const std::vector<int32_t>* feature_subset,
    HistogramData* out_histogram) {
    const std::size_t m = continuous.size();
    detail::check_bin_count(n_bins);
    if (static_cast<std::size_t>(X_binned.cols()) != m)
        throw std::invalid_argument("X_binned must have one column per continuous feature");
    // Each sample indexes both X_binned and target, so the shorter of the two sets the limit.
    detail::check_sample_rows(samples, std::min<Eigen::Index>(X_binned.rows(), target.size()));
    check_edge_table(bin_edges, m, n_bins);
    check_subset(feature_subset, m);
    // The bin count was checked earlier, so the cast cannot turn a negative n_bins into a huge
    // size.
    check_precomputed_size(hist_sum, hist_sum_sq, hist_count, m * (static_cast<std::size_t>(n_bins) + 1));
    // Codes are read only when the histogram has to be built, so a complete precomputed one saves
    // this pass over samples times columns.
    if (!detail::has_precomputed(hist_sum, hist_sum_sq, hist_count)) check_sample_codes(samples, X_binned, n_bins);
    return detail::search_continuous_splits(samples, X_binned, continuous, target, bin_edges, n_bins,
                                            min_samples_leaf, strategy, seed, hist_sum, hist_sum_sq,
                                            hist_count, hist_total_sum, hist_total_sum_sq, feature_subset,
                                            out_histogram);
}

SplitCandidate PartitionTree::evaluate_binary_splits(const std::vector<int32_t>& samples,
                                                     const Eigen::MatrixXd& X,
                                                     const std::vector<int32_t>& binary,
                                                     const Eigen::VectorXd& target) const {
    detail::check_feature_list(binary, X.cols(), "binary");
    detail::check_sample_rows(samples, std::min<Eigen::Index>(X.rows(), target.size()));
    // A minimum of 0 means no leaf-size limit applies here, unlike in the tree growth, which
    // passes its own min_samples_leaf.
    return detail::search_binary_splits(samples, X, binary, target, 0);
}

}  // namespace glem

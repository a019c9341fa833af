#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "../common/random_generators.hpp"
#include "reduction_internal.hpp"

namespace glem {
namespace detail {
namespace {

// Frequencies of the table's sketch: its features are their cosines and
// sines, so a feature vector has twice as many entries.
constexpr int kSketchFrequencies = 256;
// A pick may move to one of this many rows nearest it in its block: herding
// already put it in the right place at its block's scale, and a short move
// changes the subset's kernel mean by little, so many such moves add up.
constexpr int kSwapCandidates = 32;
constexpr int kSketchSwapPasses = 3;
// Rows projected at once while the table's sketch is summed: the chunk's
// angles stay in the second-level cache.
constexpr Eigen::Index kSketchChunkRows = 2048;
// The sums of the table's sketch are split into at most this many jobs,
// however many threads run them, so they add up in the same order.
constexpr int kSketchJobs = 64;
// Blocks whose candidates are prepared together, in parallel, while the
// swaps of the group before run in order: it bounds the candidates'
// features held at once (two groups' worth).
constexpr int kBlocksPerGroup = 32;

using RowMajorXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Standard normal values from a fixed seed, the same on every platform
// (the standard library's distributions are not): the library's generator
// through the Box-Muller transform.
class NormalStream {
public:
    explicit NormalStream(std::uint64_t seed) : generator_(seed) {}

    double next() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        // In (0, 1]: the logarithm stays finite.
        const double u = 1.0 - generator_.uniform();
        const double v = generator_.uniform();
        const double radius = std::sqrt(-2.0 * std::log(u));
        constexpr double kTwoPi = 6.283185307179586;
        spare_ = radius * std::sin(kTwoPi * v);
        has_spare_ = true;
        return radius * std::cos(kTwoPi * v);
    }

private:
    Pcg64 generator_;
    double spare_ = 0.0;
    bool has_spare_ = false;
};

// sin(2 pi u) for u in [-1/4, 1/4], by its Taylor series to degree 11
// (error below 1e-6 there), written so that loops over it vectorise.
inline float sin_quarter_turn(float u) {
    const float x = u * 6.28318531f;
    const float x2 = x * x;
    float p = -1.0f / 39916800.0f;
    p = p * x2 + 1.0f / 362880.0f;
    p = p * x2 - 1.0f / 5040.0f;
    p = p * x2 + 1.0f / 120.0f;
    p = p * x2 - 1.0f / 6.0f;
    p = p * x2 + 1.0f;
    return p * x;
}

// Sketch features per frequency: a cosine, then a sine.
constexpr float kFeatureNorm = 0.0625f;  // 1 / sqrt(kSketchFrequencies)
static_assert(kSketchFrequencies == 256, "kFeatureNorm is 1 / sqrt(256)");

// The cosine and sine features of angles[0 .. count) (in turns) into
// cosines[] and sines[], value by value.
void angle_features_baseline(const float* angles, int count, float* cosines, float* sines) {
#pragma omp simd
    for (int f = 0; f < count; ++f) {
        // Angles are clamped so that their whole turns fit an int;
        // features of angles that far out are noise anyway.
        const float angle = angles[f];
        const float low = angle < -1e9f ? -1e9f : angle;
        const float clamped = low > 1e9f ? 1e9f : low;
        float y = clamped - static_cast<float>(static_cast<int>(clamped));
        y = y > 0.5f ? y - 1.0f : (y < -0.5f ? y + 1.0f : y);  // in [-1/2, 1/2]
        const float magnitude = y < 0.0f ? -y : y;
        cosines[f] = kFeatureNorm * sin_quarter_turn(0.25f - magnitude);
        const float sine = sin_quarter_turn(magnitude < 0.5f - magnitude ? magnitude : 0.5f - magnitude);
        sines[f] = y < 0.0f ? -kFeatureNorm * sine : kFeatureNorm * sine;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// sin_quarter_turn eight values at a time, the same operations in the same
// order, none fused.
__attribute__((target("avx2"))) inline __m256 sin_quarter_turn_avx2(__m256 u) {
    const __m256 x = _mm256_mul_ps(u, _mm256_set1_ps(6.28318531f));
    const __m256 x2 = _mm256_mul_ps(x, x);
    __m256 p = _mm256_set1_ps(-1.0f / 39916800.0f);
    p = _mm256_add_ps(_mm256_mul_ps(p, x2), _mm256_set1_ps(1.0f / 362880.0f));
    p = _mm256_sub_ps(_mm256_mul_ps(p, x2), _mm256_set1_ps(1.0f / 5040.0f));
    p = _mm256_add_ps(_mm256_mul_ps(p, x2), _mm256_set1_ps(1.0f / 120.0f));
    p = _mm256_sub_ps(_mm256_mul_ps(p, x2), _mm256_set1_ps(1.0f / 6.0f));
    p = _mm256_add_ps(_mm256_mul_ps(p, x2), _mm256_set1_ps(1.0f));
    return _mm256_mul_ps(p, x);
}

// The same features eight at a time, written out: the compiler turns the
// baseline's selections into branches at this width. Every selection
// and operation is the baseline's, so the features are its bits and never
// change a move. `count` is a multiple of 8.
__attribute__((target("avx2"))) void angle_features_avx2(const float* angles, int count, float* cosines,
                                                         float* sines) {
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    const __m256 norm = _mm256_set1_ps(kFeatureNorm), negative_norm = _mm256_set1_ps(-kFeatureNorm);
    for (int f = 0; f < count; f += 8) {
        const __m256 angle = _mm256_loadu_ps(angles + f);
        // max(a, b) is a > b ? a : b, min(a, b) a < b ? a : b: the baseline's clamps.
        const __m256 clamped = _mm256_min_ps(_mm256_set1_ps(1e9f), _mm256_max_ps(_mm256_set1_ps(-1e9f), angle));
        __m256 y = _mm256_sub_ps(clamped, _mm256_cvtepi32_ps(_mm256_cvttps_epi32(clamped)));
        const __m256 raised = _mm256_blendv_ps(y, _mm256_add_ps(y, one), _mm256_cmp_ps(y, _mm256_set1_ps(-0.5f), _CMP_LT_OQ));
        y = _mm256_blendv_ps(raised, _mm256_sub_ps(y, one), _mm256_cmp_ps(y, half, _CMP_GT_OQ));
        const __m256 below = _mm256_cmp_ps(y, zero, _CMP_LT_OQ);
        const __m256 magnitude = _mm256_blendv_ps(y, _mm256_sub_ps(zero, y), below);
        _mm256_storeu_ps(cosines + f,
                         _mm256_mul_ps(norm, sin_quarter_turn_avx2(_mm256_sub_ps(_mm256_set1_ps(0.25f), magnitude))));
        const __m256 rest = _mm256_sub_ps(half, magnitude);
        const __m256 sine =
            sin_quarter_turn_avx2(_mm256_blendv_ps(rest, magnitude, _mm256_cmp_ps(magnitude, rest, _CMP_LT_OQ)));
        _mm256_storeu_ps(sines + f, _mm256_blendv_ps(_mm256_mul_ps(norm, sine), _mm256_mul_ps(negative_norm, sine), below));
    }
}

using AngleFeatures = void (*)(const float*, int, float*, float*);

AngleFeatures fastest_angle_features() {
    static const AngleFeatures fastest = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? angle_features_avx2 : angle_features_baseline;
    }();
    return fastest;
}
#else
using AngleFeatures = void (*)(const float*, int, float*, float*);

AngleFeatures fastest_angle_features() { return angle_features_baseline; }
#endif

// Row i of `out` (count x 2F) is the feature vector of row rows[i] of X
// under the frequencies `turns` (columns x F, in turns).
void sketch_features(const HerdingPoints& X, const RowMajorXf& turns, const int* rows, Eigen::Index count,
                     RowMajorXf& out) {
    RowMajorXf gathered(count, X.cols());
    for (Eigen::Index r = 0; r < count; ++r) gathered.row(r) = X.row(rows[r]);
    RowMajorXf angles(count, kSketchFrequencies);
    angles.noalias() = gathered * turns;
    out.resize(count, 2 * kSketchFrequencies);
    const AngleFeatures features = fastest_angle_features();
    for (Eigen::Index r = 0; r < count; ++r) {
        float* cosines = out.row(r).data();
        features(angles.row(r).data(), kSketchFrequencies, cosines, cosines + kSketchFrequencies);
    }
}

// What the swaps of one block's picks read: the feature vectors of the rows
// they may move to, and for each slot that may move, its candidates (the
// current pick first) as positions among those rows.
struct BlockCandidates {
    std::vector<int> rows;
    RowMajorXf features;
    std::vector<int> slots;
    std::vector<std::vector<int>> candidates;
};

// The kSwapCandidates rows of `block` nearest each unlocked pick, and the
// features of every row named.
BlockCandidates block_candidates(const HerdingPoints& X, const RowMajorXf& turns, const HerdingBlock& block,
                                 const PickedRows& picked, const std::vector<char>& locked) {
    BlockCandidates out;
    const Eigen::Index n = static_cast<Eigen::Index>(block.rows.size());
    ColumnMajorXf A(n, X.cols());
    for (Eigen::Index r = 0; r < n; ++r) A.row(r) = X.row(block.rows[r]);
    std::vector<int> position(block.rows.size(), -1);
    const auto named = [&](int local) {
        if (position[local] < 0) {
            position[local] = static_cast<int>(out.rows.size());
            out.rows.push_back(block.rows[local]);
        }
        return position[local];
    };
    std::vector<std::pair<float, int>> distances(block.rows.size());
    std::vector<float> squared(block.rows.size());
    const Eigen::Index nearest = std::min<Eigen::Index>(kSwapCandidates, n - 1);
    for (int slot = 0; slot < static_cast<int>(picked.rows.size()); ++slot) {
        if (locked[slot] || nearest <= 0) continue;
        const int pick = static_cast<int>(
            std::lower_bound(block.rows.begin(), block.rows.end(), picked.rows[slot]) - block.rows.begin());
        squared_distances(A, pick, squared.data());
        for (Eigen::Index r = 0; r < n; ++r) distances[r] = {squared[r], static_cast<int>(r)};
        // The pick itself, at distance 0, comes first; ties go to the lower row.
        std::partial_sort(distances.begin(), distances.begin() + nearest + 1, distances.end());
        std::vector<int> listed = {named(pick)};
        for (Eigen::Index c = 0; c <= nearest; ++c)
            if (distances[c].second != pick) listed.push_back(named(distances[c].second));
        out.slots.push_back(slot);
        out.candidates.push_back(std::move(listed));
    }
    sketch_features(X, turns, out.rows.data(), static_cast<Eigen::Index>(out.rows.size()), out.features);
    return out;
}

// Moves each of a block's unlocked picks to the candidate that brings the
// subset's sketch mean nearest the table's, given the current `residual`
// (subset mean minus table mean), which each move updates. With b picks,
// moving s to c changes the squared distance by
//   2 (phi_c - phi_s) . residual / b + |phi_c - phi_s|^2 / b^2.
int swap_in_block(BlockCandidates& block, PickedRows& picked, std::vector<char>& taken, Eigen::VectorXd& residual,
                  double picks) {
    int moves = 0;
    Eigen::VectorXf residual_f = residual.cast<float>();
    for (std::size_t i = 0; i < block.slots.size(); ++i) {
        std::vector<int>& listed = block.candidates[i];
        const int current = listed.front();
        const auto from = block.features.row(current);
        const double stay = static_cast<double>(from.dot(residual_f));
        int best = -1;
        double best_change = -1e-6 / (picks * picks);
        for (std::size_t c = 1; c < listed.size(); ++c) {
            if (taken[block.rows[listed[c]]]) continue;
            const auto to = block.features.row(listed[c]);
            const double change = 2.0 * (static_cast<double>(to.dot(residual_f)) - stay) / picks +
                                  static_cast<double>((to - from).squaredNorm()) / (picks * picks);
            if (change < best_change) {
                best_change = change;
                best = static_cast<int>(c);
            }
        }
        if (best < 0) continue;
        const auto to = block.features.row(listed[best]);
        residual += ((to - from).transpose().cast<double>()) / picks;
        residual_f = residual.cast<float>();
        const int slot = block.slots[i];
        taken[picked.rows[slot]] = 0;
        picked.rows[slot] = block.rows[listed[best]];
        taken[picked.rows[slot]] = 1;
        std::swap(listed.front(), listed[best]);
        ++moves;
    }
    return moves;
}

// Frequencies in turns (w / 2 pi, so angles need no reduction by pi),
// w ~ N(0, 2 gamma I), from a fixed seed.
RowMajorXf sketch_frequencies(Eigen::Index n_columns, double gamma) {
    RowMajorXf turns(n_columns, kSketchFrequencies);
    const double scale = std::sqrt(2.0 * gamma) / 6.283185307179586;
    NormalStream normal(0x5eed5ca1eULL);
    for (Eigen::Index j = 0; j < n_columns; ++j)
        for (Eigen::Index f = 0; f < kSketchFrequencies; ++f) turns(j, f) = static_cast<float>(scale * normal.next());
    return turns;
}

}  // namespace

void sketch_angle_features(const float* angles, int count, float* cosines, float* sines, bool wide) {
    (wide ? fastest_angle_features() : angle_features_baseline)(angles, count, cosines, sines);
}

TableSketch::TableSketch(const HerdingPoints& X, double gamma, int n_threads)
    : X_(X), n_threads_(n_threads), turns_(sketch_frequencies(X.cols(), gamma)) {
    table_mean_ = weighted_sum(ascending_rows(X.rows()), nullptr) / static_cast<double>(std::max<Eigen::Index>(X.rows(), 1));
}

Eigen::VectorXd TableSketch::weighted_sum(const std::vector<int>& rows, const std::vector<double>* weights) const {
    const Eigen::Index count = static_cast<Eigen::Index>(rows.size());
    const Eigen::Index chunks = (count + kSketchChunkRows - 1) / kSketchChunkRows;
    const int jobs = static_cast<int>(std::min<Eigen::Index>(chunks, kSketchJobs));
    std::vector<Eigen::VectorXd> partial(static_cast<std::size_t>(jobs), Eigen::VectorXd::Zero(2 * kSketchFrequencies));
    // Jobs cover fixed chunks and add up in order, so the sum is the same
    // for any thread count.
    run_jobs(jobs, [&](int job) {
        RowMajorXf phi;
        for (Eigen::Index chunk = job * chunks / jobs; chunk < (job + 1) * chunks / jobs; ++chunk) {
            const Eigen::Index first = chunk * kSketchChunkRows, size = std::min(kSketchChunkRows, count - first);
            sketch_features(X_, turns_, rows.data() + first, size, phi);
            // Row after row: each row is contiguous.
            for (Eigen::Index r = 0; r < size; ++r)
                partial[job] += (weights ? (*weights)[first + r] : 1.0) * phi.row(r).transpose().cast<double>();
        }
    }, n_threads_);
    Eigen::VectorXd total = Eigen::VectorXd::Zero(2 * kSketchFrequencies);
    for (const Eigen::VectorXd& part : partial) total += part;
    return total;
}

void TableSketch::swap_picks(const std::vector<HerdingBlock>& blocks, std::vector<PickedRows>& picks,
                             const std::vector<std::vector<char>>& locked,
                             const std::function<void(int)>& settled) const {
    const PickedRows all = joined(picks);
    if (all.rows.empty()) {
        for (int b = 0; b < static_cast<int>(blocks.size()); ++b) settled(b);
        return;
    }
    const double b = static_cast<double>(all.rows.size());
    Eigen::VectorXd residual = weighted_sum(all.rows, nullptr) / b - table_mean_;
    std::vector<char> taken(static_cast<std::size_t>(X_.rows()), 0);
    for (int row : all.rows) taken[row] = 1;
    const int n_blocks = static_cast<int>(blocks.size());
    // A block's candidates read only its own picks, which the swaps of
    // earlier groups leave alone: the next group's are prepared in the pool
    // while the calling thread runs this group's swaps.
    const auto prepare = [&](int first, std::vector<BlockCandidates>& group, int g) {
        const int block = first + g;
        if (picks[block].rows.size() < blocks[block].rows.size())
            group[g] = block_candidates(X_, turns_, blocks[block], picks[block], locked[block]);
    };
    const auto group_size = [&](int first) { return std::min(kBlocksPerGroup, n_blocks - first); };
    std::vector<BlockCandidates> current(static_cast<std::size_t>(group_size(0))), next;
    run_jobs(group_size(0), [&](int g) { prepare(0, current, g); }, n_threads_);
    for (int first = 0; first < n_blocks; first += kBlocksPerGroup) {
        const int following = first + kBlocksPerGroup;
        std::vector<std::future<void>> preparing;
        if (following < n_blocks) {
            next.assign(static_cast<std::size_t>(group_size(following)), BlockCandidates{});
            if (n_threads_ > 1) {
                ThreadPool& pool = reduction_pool(n_threads_);
                for (int g = 0; g < group_size(following); ++g)
                    preparing.push_back(pool.submit([&, following, g] { prepare(following, next, g); }));
            }
        }
        try {
            // The moves read and update one residual, so they run in block order.
            for (int pass = 0; pass < kSketchSwapPasses; ++pass) {
                int moves = 0;
                for (int g = 0; g < group_size(first); ++g)
                    moves += swap_in_block(current[g], picks[first + g], taken, residual, b);
                if (moves == 0) break;
            }
        } catch (...) {
            // The jobs still read the picks.
            for (std::future<void>& job : preparing) job.wait();
            throw;
        }
        wait_in_order(preparing);
        for (int g = 0; g < group_size(first); ++g) settled(first + g);
        if (following < n_blocks && n_threads_ <= 1)
            for (int g = 0; g < group_size(following); ++g) prepare(following, next, g);
        current.swap(next);
    }
}

void TableSketch::blend_weights(std::vector<PickedRows>& picks) const {
    const PickedRows all = joined(picks);
    double total = 0.0;
    for (double w : all.weights) total += w;
    if (all.rows.empty() || !(total > 0.0)) return;
    const Eigen::VectorXd equal = weighted_sum(all.rows, nullptr) / static_cast<double>(all.rows.size());
    const Eigen::VectorXd fitted = weighted_sum(all.rows, &all.weights) / total;
    // The share a of the way from equal to fitted weights that brings the
    // mean nearest the table's: |equal + a (fitted - equal) - table|^2 is a
    // parabola in a, its lowest point clamped to [0, 1].
    const Eigen::VectorXd step = fitted - equal;
    const double length = step.squaredNorm();
    const double share = length > 0.0 ? std::clamp((table_mean_ - equal).dot(step) / length, 0.0, 1.0) : 1.0;
    const double equal_weight = total / static_cast<double>(all.rows.size());
    for (PickedRows& group : picks)
        for (double& w : group.weights) w = share * w + (1.0 - share) * equal_weight;
}

}  // namespace detail
}  // namespace glem

// Nearest real rows, exactly as a plain scan over the rows finds them (the
// smallest squared distance summed over the features in order, the lowest
// row among equals): the mean nearest-neighbour distance of a partition's
// rows and the separation step of generation.
//
// The mean nearest-neighbour distance screens every pair in single
// precision and checks the few close calls exactly: in this many dimensions
// a nearest row is rarely much nearer than the rest, so a k-d tree prunes
// little there (measured 4x slower on 50,000 Gaussian rows in 16 columns).
// The separation step looks only within a small radius, where the k-d tree
// prunes nearly everything.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "../common/kd_tree.hpp"
#include "distance_screen.hpp"
#include "glem/expander.hpp"

namespace glem {

namespace {

using detail::ScreenedRows;
using Eigen::Index;

constexpr int kPoints = ScreenedRows::kPoints;
constexpr Index kChunk = ScreenedRows::kChunk;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The float at or above x, so a float comparison never drops a value a
// comparison in double would keep.
float round_up_to_float(double x) {
    const float f = static_cast<float>(x);
    return static_cast<double>(f) >= x ? f : std::nextafter(f, kInfinity);
}

// One point under search. Rows whose screened value is at most `limit` are
// reported to the search policy; `excluded_row` (the point itself, when it
// is one of the rows) never is.
struct PointSearch {
    Index index = 0;                // which point
    const double* point = nullptr;  // its coordinates, in double
    double norm2 = 0.0;             // |centred point|^2
    Index excluded_row = -1;
    float limit = kInfinity;
};

// Streams every row past the points, kPoints at a time, and asks the policy
//   start(slot, state)                   to set the limit of a new point,
//   lower_limit(slot, state, lowest)     with the lowest screened value of a
//                                        chunk that reaches the limit, before
//                                        the chunk is read,
//   visit(slot, state, row, screened)    for each row at or below the limit
//                                        (which a visit does not change), in
//                                        ascending row order,
//   finish(slot, state)                  once all rows were seen.
template <class Policy>
void search_points(const ScreenedRows& rows, const Eigen::Ref<const RowMatrixXd>& points, Policy& policy) {
    std::vector<float> centred(static_cast<std::size_t>(kPoints * rows.dims()));
    std::array<PointSearch, kPoints> states;
    std::array<float, kPoints * kChunk> values;
    std::array<float, kPoints> chunk_min;
    for (Index block = 0; block < points.rows(); block += kPoints) {
        const int count = static_cast<int>(std::min<Index>(kPoints, points.rows() - block));
        std::fill(centred.begin(), centred.end(), 0.0f);
        for (int p = 0; p < count; ++p) {
            states[p] = PointSearch{block + p, points.row(block + p).data()};
            states[p].norm2 = rows.centre_point(states[p].point, centred.data() + p * rows.dims());
            policy.start(p, states[p]);
        }
        for (Index first = 0; first < rows.size(); first += kChunk) {
            rows.screen_chunk(first, centred.data(), values.data(), chunk_min.data());
            const Index chunk_end = std::min(kChunk, rows.size() - first);
            for (int p = 0; p < count; ++p) {
                float* screened = values.data() + p * kChunk;
                const Index excluded = states[p].excluded_row - first;
                if (excluded >= 0 && excluded < chunk_end) {
                    screened[excluded] = kInfinity;
                    chunk_min[p] = Eigen::Map<const Eigen::ArrayXf>(screened, kChunk).minCoeff();
                }
                if (!(chunk_min[p] <= states[p].limit)) continue;
                policy.lower_limit(p, states[p], chunk_min[p]);
                // Hits are few: a branch-free count lets the scan for them
                // stop at the last one.
                const float limit = states[p].limit;
                int hits = 0;
                for (Index t = 0; t < chunk_end; ++t) hits += screened[t] <= limit;
                for (Index t = 0; hits > 0; ++t) {
                    if (!(screened[t] <= limit)) continue;
                    --hits;
                    if (first + t != states[p].excluded_row) {
                        policy.visit(p, states[p], first + t, screened[t]);
                    }
                }
            }
        }
        for (int p = 0; p < count; ++p) policy.finish(p, states[p]);
    }
}

// The nearest other row of every row: a row is a candidate while its
// screened value is within twice the screening error of the lowest seen so
// far; the exact distances of the final candidates decide.
class NearestNeighbourSearch {
public:
    NearestNeighbourSearch(const ScreenedRows& screened_rows, const RowMatrixXd& rows)
        : screened_rows_(screened_rows), rows_(rows) {}

    void start(int slot, PointSearch& state) {
        state.excluded_row = state.index;
        slack_[slot] = 2.0 * screened_rows_.error_bound(std::sqrt(state.norm2));
        candidates_[slot].clear();
    }

    void lower_limit(int slot, PointSearch& state, float lowest) {
        state.limit = std::min(state.limit, round_up_to_float(static_cast<double>(lowest) + slack_[slot]));
    }

    void visit(int slot, const PointSearch&, Index row, float screened) {
        candidates_[slot].emplace_back(row, screened);
    }

    void finish(int slot, const PointSearch& state) {
        double best2 = std::numeric_limits<double>::infinity();
        for (const auto& [row, screened] : candidates_[slot]) {
            if (screened <= state.limit && best2 > 0.0) {
                best2 = std::min(best2, detail::row_distance2(state.point, rows_.row(row).data(), rows_.cols()));
            }
        }
        distance_sum_ += std::sqrt(best2);
    }

    double distance_sum() const { return distance_sum_; }

private:
    const ScreenedRows& screened_rows_;
    const RowMatrixXd& rows_;
    std::array<double, kPoints> slack_{};
    // Reused from point to point, so the search allocates only while warming up.
    std::array<std::vector<std::pair<Index, float>>, kPoints> candidates_;
    double distance_sum_ = 0.0;
};

constexpr double kMaxDirection = 0.999999999998;

// Unit-free lattice direction for a point that sits exactly on a real row:
// each coordinate in (-1, 1), so the move stays within the radius.
double coincident_direction(Index g, Index j, Index n_rows) {
    const double t = lattice_fraction(g, j, n_rows);
    if (t < 1e-12) return -kMaxDirection;
    if (t > 0.999999999999) return kMaxDirection;
    return 2.0 * (t - 0.5);
}

// Moves a synthetic point that lies `distance` (< radius) from real row x
// out to the radius.
void push_out(double* point, const double* x, Index d, double distance, double radius, Index g,
              Index n_rows) {
    const double root_d = std::sqrt(static_cast<double>(d));
    if (distance >= 1e-15) {
        const double stretch = radius / distance;
        for (Index j = 0; j < d; ++j) point[j] = x[j] + (point[j] - x[j]) * stretch;
        return;
    }
    bool stays = true;
    for (Index j = 0; j < d; ++j) {
        const double w = coincident_direction(g, j, n_rows);
        stays = stays && w == 0.0;
        point[j] = x[j] + w * radius / root_d;
    }
    // With one feature the middle draw of an odd count has a zero lattice
    // direction; step it out rather than leave it on the row.
    if (stays && d > 0) point[0] = x[0] + kMaxDirection * radius / root_d;
}

}  // namespace

double mean_nearest_neighbor_distance(const Eigen::MatrixXd& data) {
    const Index n = data.rows();
    if (n < 2 || data.cols() == 0) return 0.0;  // without features every row coincides
    const RowMatrixXd rows = data;
    const ScreenedRows screened_rows(data);
    NearestNeighbourSearch search(screened_rows, rows);
    search_points(screened_rows, rows, search);
    return search.distance_sum() / static_cast<double>(n);
}

// The radius is a fraction of the mean nearest-neighbour distance, so the
// tree prunes all but the few boxes around each point: unlike the mean
// nearest-neighbour distance itself, which looks much farther.
void separate_from_data(RowMatrixXd& synthetic, const Eigen::MatrixXd& data, double radius) {
    if (data.rows() < 2 || synthetic.rows() == 0 || radius < 1e-12) return;
    const detail::KdTree index(data);
    const RowMatrixXd rows = data;
    for (Index g = 0; g < synthetic.rows(); ++g) {
        double* point = synthetic.row(g).data();
        const detail::KdTree::Hit hit = index.nearest_within(point, radius * radius);
        if (hit.row < 0) continue;
        push_out(point, rows.row(hit.row).data(), rows.cols(), std::sqrt(hit.distance2), radius, g,
                 synthetic.rows());
    }
}

}  // namespace glem

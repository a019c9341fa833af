// Nearest real rows, exactly as a plain scan over the rows finds them (the
// smallest squared distance summed over the features in order, the lowest
// row among equals), but screened in single precision first: the mean
// nearest-neighbour distance of a partition's rows and the separation step
// of generation. In this many dimensions a nearest row is rarely much nearer
// than the rest, so space-partitioning trees prune little; a fast scan of
// every row with an exact check of the few close calls wins.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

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

// Search state of one point: rows whose screened value reaches `limit` are
// handed to the search's visitor, which may lower the limit.
struct PointSearch {
    const double* point = nullptr;  // the point itself, in double
    double norm2 = 0.0;             // |centred point|^2
    float limit = kInfinity;
};

// Streams every chunk of rows past up to kPoints points at once and calls
// visit(p, row, screened) for each row at or below point p's current limit,
// in ascending row order.
template <class Visit>
void scan_rows(const ScreenedRows& rows, const float* centred_points, std::array<PointSearch, kPoints>& points,
               int count, Visit&& visit) {
    std::array<float, kPoints * kChunk> values;
    std::array<float, kPoints> chunk_min;
    for (Index first = 0; first < rows.size(); first += kChunk) {
        rows.screen_chunk(first, centred_points, values.data(), chunk_min.data());
        const Index chunk_end = std::min(kChunk, rows.size() - first);
        for (int p = 0; p < count; ++p) {
            if (!(chunk_min[p] <= points[p].limit)) continue;
            for (Index t = 0; t < chunk_end; ++t) {
                const float screened = values[p * kChunk + t];
                if (screened <= points[p].limit) visit(p, first + t, screened);
            }
        }
    }
}

// Runs `search` over consecutive blocks of up to kPoints points: prepare(p,
// i, state) sets up point i in slot p (the centred copy is made here), then
// scan_rows visits, then finish(p, i, state) concludes it.
template <class Prepare, class Visit, class Finish>
void search_points(const ScreenedRows& rows, Index n_points, const Eigen::Ref<const RowMatrixXd>& points,
                   Prepare&& prepare, Visit&& visit, Finish&& finish) {
    std::vector<float> centred(static_cast<std::size_t>(kPoints * rows.dims()), 0.0f);
    std::array<PointSearch, kPoints> states;
    for (Index first = 0; first < n_points; first += kPoints) {
        const int count = static_cast<int>(std::min<Index>(kPoints, n_points - first));
        std::fill(centred.begin(), centred.end(), 0.0f);
        for (int p = 0; p < count; ++p) {
            PointSearch& state = states[p];
            state.point = points.row(first + p).data();
            state.norm2 = rows.centre_point(state.point, centred.data() + p * rows.dims());
            prepare(p, first + p, state);
        }
        scan_rows(rows, centred.data(), states, count,
                  [&](int p, Index row, float screened) { visit(p, first + p, states[p], row, screened); });
        for (int p = 0; p < count; ++p) finish(p, first + p, states[p]);
    }
}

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
    const Index d = data.cols();
    if (n < 2 || d == 0) return 0.0;  // without features every row coincides
    const RowMatrixXd rows = data;
    const ScreenedRows screened_rows(data);
    // Per point: its screening slack and every row that was at most the
    // lowest screened value so far plus that slack when it was seen; the
    // final window is a subset of those.
    std::array<double, kPoints> slack;
    std::array<float, kPoints> lowest;
    std::array<std::vector<std::pair<Index, float>>, kPoints> candidates;
    double sum = 0.0;
    search_points(
        screened_rows, n, rows,
        [&](int p, Index, PointSearch& state) {
            slack[p] = 2.0 * screened_rows.error_bound(std::sqrt(state.norm2));
            lowest[p] = kInfinity;
            state.limit = kInfinity;
            candidates[p].clear();
        },
        [&](int p, Index a, PointSearch& state, Index b, float screened) {
            if (b == a) return;
            candidates[p].emplace_back(b, screened);
            if (screened < lowest[p]) {
                lowest[p] = screened;
                state.limit = round_up_to_float(static_cast<double>(screened) + slack[p]);
            }
        },
        [&](int p, Index, PointSearch& state) {
            double best2 = std::numeric_limits<double>::infinity();
            for (const auto& [b, screened] : candidates[p]) {
                if (screened <= state.limit && best2 > 0.0) {
                    best2 = std::min(best2, detail::row_distance2(state.point, rows.row(b).data(), d));
                }
            }
            sum += std::sqrt(best2);
        });
    return sum / static_cast<double>(n);
}

void separate_from_data(RowMatrixXd& synthetic, const Eigen::MatrixXd& data, double radius) {
    if (data.rows() < 2 || synthetic.rows() == 0 || radius < 1e-12) return;
    const Index d = synthetic.cols();
    const Index n_draws = synthetic.rows();
    const double radius2 = radius * radius;
    const RowMatrixXd rows = data;
    const ScreenedRows screened_rows(data);
    // Per point: the nearest row strictly inside the radius so far.
    std::array<Index, kPoints> nearest;
    std::array<double, kPoints> nearest2;
    search_points(
        screened_rows, n_draws, synthetic,
        [&](int p, Index, PointSearch& state) {
            const double reach =
                radius2 + screened_rows.error_bound(std::sqrt(state.norm2)) - state.norm2;
            state.limit = round_up_to_float(reach);
            nearest[p] = -1;
            nearest2[p] = radius2;
        },
        [&](int p, Index, PointSearch& state, Index b, float) {
            // Rows arrive in ascending order, so the strict comparison keeps
            // the first of equally near rows.
            const double distance2 = detail::row_distance2(state.point, rows.row(b).data(), d);
            if (distance2 < nearest2[p]) {
                nearest[p] = b;
                nearest2[p] = distance2;
            }
        },
        [&](int p, Index g, PointSearch&) {
            if (nearest[p] < 0) return;
            push_out(synthetic.row(g).data(), rows.row(nearest[p]).data(), d, std::sqrt(nearest2[p]),
                     radius, g, n_draws);
        });
}

}  // namespace glem

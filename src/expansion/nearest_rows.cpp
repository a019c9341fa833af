// Nearest real rows, exactly as a plain scan over the rows finds them (the
// smallest squared distance summed over the features in order, the lowest
// row among equals): the mean nearest-neighbour distance of a partition's
// rows and the separation step of generation.
//
// The mean nearest-neighbour distance screens every pair once, in single
// precision and checks the few close calls exactly: in this many dimensions
// a nearest row is rarely much nearer than the rest, so a k-d tree prunes
// little there (measured 4x slower on 50,000 Gaussian rows in 16 columns).
// The separation step looks only within a small radius, where a k-d tree
// prunes well once a partition is large.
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
// Partitions of at least this many rows separate through a k-d tree.
constexpr Index kTreeRows = 8192;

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

// The nearest other row of every row, each pair screened once for both its
// rows: while row a is the point under search it meets only the rows after
// it, and the rows before it met a when they were. A row keeps as
// candidates the pairs whose screened distance was within twice the
// screening error of the lowest it had seen by then; the exact distances of
// the candidates still within that window at the end decide.
class AllNearestNeighbours {
public:
    AllNearestNeighbours(const ScreenedRows& screened, const Eigen::MatrixXd& data)
        : screened_(screened),
          rows_(data),
          n_(data.rows()),
          dims_(data.cols()),
          centred_(static_cast<std::size_t>(n_ * dims_)),
          norm2_(static_cast<std::size_t>(n_)),
          slack_(static_cast<std::size_t>(n_)),
          limit_(static_cast<std::size_t>(n_), std::numeric_limits<double>::infinity()),
          // Past the last row: -inf, so padding never passes the float test.
          row_test_(static_cast<std::size_t>((n_ + kChunk - 1) / kChunk * kChunk), -kInfinity) {
        double largest_norm2 = 0.0;
        for (Index a = 0; a < n_; ++a) {
            norm2_[a] = screened_.centre_point(rows_.row(a).data(), centred_.data() + a * dims_);
            slack_[a] = 2.0 * screened_.error_bound(std::sqrt(norm2_[a]));
            largest_norm2 = std::max(largest_norm2, norm2_[a]);
            row_test_[a] = kInfinity;
        }
        // The float tests below add a point's norm to a screened value in
        // float; their rounding stays under this margin (every screened
        // distance is below 4 x the largest squared norm), so the tests
        // never drop a pair the exact comparison keeps.
        float_margin_ = std::ldexp(5.0 * largest_norm2, -21);
    }

    // Sum over rows, in row order, of the distance to the nearest other row.
    double distance_sum() {
        std::vector<float> points(static_cast<std::size_t>(kPoints * dims_));
        for (Index block = 0; block < n_; block += kPoints) {
            const int count = static_cast<int>(std::min<Index>(kPoints, n_ - block));
            std::fill(points.begin(), points.end(), 0.0f);
            std::copy_n(centred_.data() + block * dims_, count * dims_, points.data());
            for (Index first = block / kChunk * kChunk; first < n_; first += kChunk) {
                screened_.screen_chunk(first, points.data(), values_.data(), chunk_min_.data());
                for (int p = 0; p < count; ++p) meet(block + p, first, values_.data() + p * kChunk, chunk_min_[p]);
            }
        }
        return exact_sum();
    }

private:
    // Point a against the rows of one chunk after it.
    void meet(Index a, Index first, float* screened, float chunk_min) {
        const Index chunk_end = std::min(kChunk, n_ - first);
        const Index start = std::max<Index>(0, a + 1 - first);
        if (start >= chunk_end) return;
        if (start > 0) {
            std::fill(screened, screened + start, kInfinity);
            chunk_min = *std::min_element(screened, screened + chunk_end);
        }
        // The chunk's nearest row is a candidate of a: bounding a's window by
        // it first keeps the rest of the chunk from flooding in.
        lower_limit(a, norm2_[a] + chunk_min);
        const float norm_a = static_cast<float>(norm2_[a]);
        float point_test = float_test(limit_[a] - norm2_[a]);
        const float* row_test = row_test_.data() + first;
        int hits = 0;
#pragma omp simd reduction(+ : hits)
        for (Index t = start; t < chunk_end; ++t)
            hits += static_cast<int>(screened[t] <= point_test) | static_cast<int>(screened[t] + norm_a <= row_test[t]);
        for (Index t = start; hits > 0 && t < chunk_end; ++t) {
            if (!(screened[t] <= point_test || screened[t] + norm_a <= row_test[t])) continue;
            --hits;
            const Index b = first + t;
            const double distance = norm2_[a] + static_cast<double>(screened[t]);
            offer(a, b, distance);
            offer(b, a, distance);
            point_test = float_test(limit_[a] - norm2_[a]);
        }
    }

    float float_test(double limit) const { return round_up_to_float(limit + float_margin_); }

    void lower_limit(Index row, double distance) {
        if (distance + slack_[row] < limit_[row]) {
            limit_[row] = distance + slack_[row];
            row_test_[row] = float_test(limit_[row]);
        }
    }

    void offer(Index row, Index other, double distance) {
        if (!(distance <= limit_[row])) return;
        candidates_.push_back(Candidate{static_cast<int32_t>(row), static_cast<int32_t>(other), distance});
        lower_limit(row, distance);
    }

    double exact_sum() const {
        std::vector<double> best2(static_cast<std::size_t>(n_), std::numeric_limits<double>::infinity());
        for (const Candidate& c : candidates_) {
            if (c.screened <= limit_[c.row] && best2[c.row] > 0.0) {
                best2[c.row] = std::min(best2[c.row], detail::row_distance2(rows_.row(c.row).data(),
                                                                            rows_.row(c.other).data(), dims_));
            }
        }
        double sum = 0.0;
        for (double b2 : best2) sum += std::sqrt(b2);
        return sum;
    }

    struct Candidate {
        int32_t row;
        int32_t other;
        double screened;
    };

    const ScreenedRows& screened_;
    const RowMatrixXd rows_;
    const Index n_;
    const Index dims_;
    std::vector<float> centred_;  // every row centred and rounded as a screened point
    std::vector<double> norm2_;
    std::vector<double> slack_;
    std::vector<double> limit_;     // lowest screened distance seen plus the slack
    std::vector<float> row_test_;   // the limit as a float test, past the end -inf
    double float_margin_ = 0.0;
    std::vector<Candidate> candidates_;
    std::array<float, kPoints * kChunk> values_;
    std::array<float, kPoints> chunk_min_;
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

// The nearest row strictly inside the radius of every synthetic point, and
// the move out to the radius.
class SeparationSearch {
public:
    SeparationSearch(const ScreenedRows& screened_rows, const RowMatrixXd& rows, RowMatrixXd& synthetic,
                     double radius)
        : screened_rows_(screened_rows), rows_(rows), synthetic_(synthetic), radius_(radius) {}

    void start(int slot, PointSearch& state) {
        const double radius2 = radius_ * radius_;
        state.limit = round_up_to_float(radius2 + screened_rows_.error_bound(std::sqrt(state.norm2)) -
                                        state.norm2);
        nearest_[slot] = -1;
        nearest2_[slot] = radius2;
    }

    void lower_limit(int, PointSearch&, float) {}

    // Rows arrive in ascending order, so the strict comparison keeps the
    // first of equally near rows.
    void visit(int slot, const PointSearch& state, Index row, float) {
        const double distance2 = detail::row_distance2(state.point, rows_.row(row).data(), rows_.cols());
        if (distance2 < nearest2_[slot]) {
            nearest_[slot] = row;
            nearest2_[slot] = distance2;
        }
    }

    void finish(int slot, const PointSearch& state) {
        if (nearest_[slot] < 0) return;
        push_out(synthetic_.row(state.index).data(), rows_.row(nearest_[slot]).data(), rows_.cols(),
                 std::sqrt(nearest2_[slot]), radius_, state.index, synthetic_.rows());
    }

private:
    const ScreenedRows& screened_rows_;
    const RowMatrixXd& rows_;
    RowMatrixXd& synthetic_;
    double radius_;
    std::array<Index, kPoints> nearest_{};
    std::array<double, kPoints> nearest2_{};
};

}  // namespace

double mean_nearest_neighbor_distance(const Eigen::MatrixXd& data) {
    const Index n = data.rows();
    if (n < 2 || data.cols() == 0) return 0.0;  // without features every row coincides
    const ScreenedRows screened_rows(data);
    AllNearestNeighbours search(screened_rows, data);
    return search.distance_sum() / static_cast<double>(n);
}

// The radius is a fraction of the mean nearest-neighbour distance. Over a
// large partition a k-d tree finds the rows within it faster than a scan,
// which wins below kTreeRows rows (measured on Gaussian rows in 16
// columns: even at 8,000 rows, 3.3x faster at 2,000, 2.2x slower at
// 30,000). Both give the scan's answer.
void separate_from_data(RowMatrixXd& synthetic, const Eigen::MatrixXd& data, double radius) {
    if (data.rows() < 2 || synthetic.rows() == 0 || radius < 1e-12) return;
    const RowMatrixXd rows = data;
    if (data.rows() < kTreeRows) {
        const ScreenedRows screened_rows(data);
        SeparationSearch search(screened_rows, rows, synthetic, radius);
        search_points(screened_rows, synthetic, search);
        return;
    }
    const detail::KdTree index(data);
    for (Index g = 0; g < synthetic.rows(); ++g) {
        double* point = synthetic.row(g).data();
        const detail::KdTree::Hit hit = index.nearest_within(point, radius * radius);
        if (hit.row < 0) continue;
        push_out(point, rows.row(hit.row).data(), rows.cols(), std::sqrt(hit.distance2), radius, g,
                 synthetic.rows());
    }
}

}  // namespace glem

// Timing shared by the C++ benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>

namespace glem_bench {

// Best of `repeats` runs: the machines are shared, and the fastest run is the
// one least disturbed by others.
template <class Work>
double best_seconds(int repeats, Work&& work) {
    using Clock = std::chrono::steady_clock;
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeats; ++r) {
        const Clock::time_point start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace glem_bench

// The OpenMP runtime calls the library and its tests make. Builds that
// compile OpenMP out (the ThreadSanitizer build, whose runtime cannot see
// into the compiler's OpenMP library) get single-thread stand-ins, matching
// the ignored pragmas: every parallel region runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "glem/thread_pool.hpp"

#ifdef _OPENMP
#include <omp.h>
#else
inline int omp_get_max_threads() { return 1; }
inline int omp_get_num_threads() { return 1; }
inline int omp_get_thread_num() { return 0; }
inline void omp_set_num_threads(int) {}
#endif

namespace glem::detail {

// Columns shorter than this are worked on by the calling thread alone: waking
// a team of threads would cost more than the work.
constexpr std::size_t kParallelColumnRows = 8192;

// Teams of the parallel regions the calling thread opens next hold at most
// the CPUs the process may use: the runtime's own default counts the
// affinity mask but not a container's CPU quota, and threads beyond the
// quota only queue for it. A count the caller set (OMP_NUM_THREADS, or a
// smaller one of its own) stays.
inline void limit_teams_to_usable_cpus() {
    static const bool set_by_caller = std::getenv("OMP_NUM_THREADS") != nullptr;
    if (set_by_caller) return;
    const int usable = usable_cpu_count();
    if (omp_get_max_threads() > usable) omp_set_num_threads(usable);
}

}  // namespace glem::detail

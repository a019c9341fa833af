// The OpenMP runtime calls the library and its tests make. Builds that
// compile OpenMP out (the ThreadSanitizer build, whose runtime cannot see
// into the compiler's OpenMP library) get single-thread stand-ins, matching
// the ignored pragmas: every parallel region runs on the calling thread.
#pragma once

#include <cstddef>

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

}  // namespace glem::detail

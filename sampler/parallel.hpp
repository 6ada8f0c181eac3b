// The parallel loops over a sweep's particles: OpenMP threads taking
// particles as they come free, since one simulation can end at its first
// event and another run 20001 events. The body gets the particle and the
// thread's number, so each thread works in its own simulator workspace.
#pragma once

#include <cstdint>

#include <omp.h>

namespace abc {

// body(p, thread) for p = first .. last - 1, on `threads` threads, one at a
// time in that order: for particles ordered by their cost, the dearest
// first, so that the longest start early.
template <class Body>
void parallel_particles(std::int32_t first, std::int32_t last, std::int32_t threads, Body&& body)
{
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (std::int32_t p = first; p < last; ++p) {
        body(p, omp_get_thread_num());
    }
}

// The same for slots of no known order: the threads take them in runs that
// shrink as the slots run out (a share of those left), so that short
// simulations do not queue on one counter slot by slot and the last ones
// still even out the threads' ends.
template <class Body>
void parallel_slots(std::int32_t first, std::int32_t last, std::int32_t threads, Body&& body)
{
#pragma omp parallel for num_threads(threads) schedule(guided)
    for (std::int32_t p = first; p < last; ++p) {
        body(p, omp_get_thread_num());
    }
}

}  // namespace abc

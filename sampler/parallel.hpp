// The parallel loop over a sweep's particles: OpenMP threads taking
// particles one at a time as they come free, since one simulation can end
// at its first event and another run 20001 events. The body gets the
// particle and the thread's number, so each thread works in its own
// simulator workspace.
#pragma once

#include <cstdint>

#include <omp.h>

namespace abc {

// body(p, thread) for p = first .. last - 1, on `threads` threads.
template <class Body>
void parallel_particles(std::int32_t first, std::int32_t last, std::int32_t threads, Body&& body)
{
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (std::int32_t p = first; p < last; ++p) {
        body(p, omp_get_thread_num());
    }
}

}  // namespace abc

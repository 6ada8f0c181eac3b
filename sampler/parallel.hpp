// The parallel loops over a sweep's particles: OpenMP threads taking
// particles as they come free, since one simulation can end at its first
// event and another run 20001 events. The body gets the particle and the
// thread's number, so each thread works in its own simulator workspace.
// Beside them, batches that hang on the batches before them, which the
// threads run one after another in one parallel region.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include <omp.h>

namespace abc {

// A counter on a cache line of its own: one that several threads write
// shares no line with anything another thread reads or writes.
struct alignas(64) line_counter {
    std::atomic<std::int64_t> value{0};
};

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

// The least run of slots pipelined_batches hands a thread (fewer only
// where the batch has fewer left): a claim costs about as much as a short
// simulation, and the last slots of a batch need not even out the threads'
// ends, since they go on to the next batch.
inline constexpr std::int64_t pipelined_least_run = 8;

// Batches of `size` slots each, batch b drawn from what the batches up to
// b - 2 left: it may start once fold(b - 2) has returned, so the threads
// go on to batch b + 1 while the last slots of batch b end and fold(b)
// runs, and no thread waits at the end of a batch for the others or for the
// fold. draw(b, p, thread) runs slot p of batch b; fold(b) runs once every
// slot of batch b has ended, for each batch in order, one at a time (on the
// thread that ended the batch, or the one after it), and says whether batch
// b + 2 is to run: once it says no, batch b + 1 is the last (its fold still
// runs). Batches 0 and 1 start at once; at most `most` run. A stop() that
// holds sends every thread away after its slot, its batches unfolded.
// So whatever the threads, each batch is drawn from the same folds before
// it, and the folds see the same batches in the same order.
template <class Draw, class Fold, class Stop>
void pipelined_batches(std::int32_t size, std::int32_t most, std::int32_t threads, Draw&& draw,
                       Fold&& fold, Stop&& stop)
{
    if (size <= 0 || most <= 0) {
        return;
    }
    const std::int64_t n = size;
    // Each counter every thread writes sits on a cache line of its own, and
    // apart from the bounds every thread reads before each run of slots:
    // sharing one line, the threads' claims on `next` made every other
    // thread's next read of `open` miss.
    // Slots are numbered b * size + p across the batches; [next, open) are
    // those still to hand out, and none from `end` on will run.
    line_counter next;
    struct alignas(64) bounds {
        std::atomic<std::int64_t> open;
        std::atomic<std::int64_t> end;
    } bound{{std::min(most, 2) * n}, {most * n}};
    // Batches b, b + 1 and b + 2 may be in hand at once (b + 2 only once b
    // ended), so three counters of ended slots serve every batch in turn.
    std::array<line_counter, 3> ended{};
    struct alignas(64) fold_state {
        std::mutex folding;
        std::array<bool, 3> whole{};  // under `folding`: ended, not yet folded
        std::int32_t folded = 0;
    } folds;
    const auto batch_ended = [&](std::int32_t b) {
        const std::lock_guard<std::mutex> lock(folds.folding);
        folds.whole[static_cast<std::size_t>(b % 3)] = true;
        while (folds.whole[static_cast<std::size_t>(folds.folded % 3)]) {
            const std::int32_t f = folds.folded;
            folds.whole[static_cast<std::size_t>(f % 3)] = false;
            ended[static_cast<std::size_t>(f % 3)].value.store(0, std::memory_order_relaxed);
            const bool more = fold(f);
            folds.folded = f + 1;
            if (static_cast<std::int64_t>(f + 2) * n
                >= bound.end.load(std::memory_order_relaxed)) {
                continue;
            }
            if (more) {
                bound.open.store(static_cast<std::int64_t>(f + 3) * n, std::memory_order_release);
            } else {
                bound.end.store(static_cast<std::int64_t>(f + 2) * n, std::memory_order_release);
            }
        }
    };
#pragma omp parallel num_threads(threads)
    {
        const std::int32_t thread = omp_get_thread_num();
        std::int32_t idle = 0;
        while (!stop()) {
            std::int64_t g = next.value.load(std::memory_order_relaxed);
            if (g >= bound.end.load(std::memory_order_acquire)) {
                break;
            }
            if (g >= bound.open.load(std::memory_order_acquire)) {
                // The batch before the last one open is still being drawn
                // or folded: a short spin, then give the core away.
                if (++idle < 64) {
                    std::this_thread::yield();
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
                continue;
            }
            idle = 0;
            // A share of what the batch has left, in runs that shrink as
            // its slots run out (as a guided loop hands them out), down to
            // the least run.
            const std::int64_t b = g / n;
            const std::int64_t left = (b + 1) * n - g;
            const std::int64_t take =
                std::clamp<std::int64_t>(left / (2 * threads),
                                         std::min(pipelined_least_run, left), left);
            if (!next.value.compare_exchange_weak(g, g + take, std::memory_order_relaxed)) {
                continue;
            }
            const auto batch = static_cast<std::int32_t>(b);
            for (std::int64_t k = g; k < g + take; ++k) {
                draw(batch, static_cast<std::int32_t>(k - b * n), thread);
            }
            // One count per run of slots, not per slot: on short
            // simulations every thread adding to one line slot by slot
            // cost 7 to 9 % more processor time at 15 threads.
            std::atomic<std::int64_t>& count = ended[static_cast<std::size_t>(batch % 3)].value;
            if (count.fetch_add(take, std::memory_order_acq_rel) + take == n) {
                batch_ended(batch);
            }
        }
    }
}

}  // namespace abc

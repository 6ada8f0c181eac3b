// The batches the threads run one after another in one parallel region:
// every slot of every batch that runs drawn once, none past the last; each
// batch drawn only after the fold two before it returned; the folds one at
// a time, in order, each after its whole batch; the last batch the one after
// the fold that said no (or the most allowed); and a stop ends them all.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "sampler/parallel.hpp"

using namespace abc;

namespace {

struct batches_seen {
    std::int32_t batches = 0;  // batches folded
    bool all_once = true;      // every slot of every folded batch once, none other
    bool after_fold = true;    // no slot of b drawn before fold(b - 2) returned
    bool folds_whole = true;   // each fold saw its batch whole, in order, alone
};

// Runs `most` batches of `size` slots on `threads` threads, the fold of
// batch `no` (if any) saying no more, and a stop after `stop_after` slots
// (0: none).
batches_seen run_batches(std::int32_t size, std::int32_t most, std::int32_t threads,
                         std::int32_t no, std::int64_t stop_after = 0)
{
    std::vector<std::atomic<std::int32_t>> drawn(static_cast<std::size_t>(size * most));
    std::atomic<std::int32_t> returned{0};  // folds returned
    std::atomic<std::int32_t> in_fold{0};
    std::atomic<std::int64_t> slots{0};
    std::atomic<bool> early{true};
    batches_seen seen;
    std::int32_t expected = 0;
    pipelined_batches(
        size, most, threads,
        [&](std::int32_t b, std::int32_t p, std::int32_t) {
            if (returned.load() < b - 1) {
                early = false;
            }
            drawn[static_cast<std::size_t>(b * size + p)].fetch_add(1);
            slots.fetch_add(1);
        },
        [&](std::int32_t b) {
            if (in_fold.fetch_add(1) != 0 || b != expected) {
                seen.folds_whole = false;
            }
            for (std::int32_t p = 0; p < size; ++p) {
                if (drawn[static_cast<std::size_t>(b * size + p)].load() != 1) {
                    seen.folds_whole = false;
                }
            }
            expected = b + 1;
            in_fold.fetch_sub(1);
            returned.fetch_add(1);
            return b != no;
        },
        [&]() { return stop_after > 0 && slots.load() >= stop_after; });
    seen.batches = returned.load();
    seen.after_fold = early.load();
    for (std::int32_t b = 0; b < most; ++b) {
        for (std::int32_t p = 0; p < size; ++p) {
            const std::int32_t n = drawn[static_cast<std::size_t>(b * size + p)].load();
            // (a stop may leave slots of batches it did not fold drawn)
            const bool fine = b < seen.batches ? n == 1 : n == 0 || (stop_after > 0 && n == 1);
            seen.all_once = seen.all_once && fine;
        }
    }
    return seen;
}

}  // namespace

TEST(PipelinedBatches, EachBatchAfterTheFoldTwoBeforeIt)
{
    const struct {
        std::int32_t size, most, no, batches;
    } cases[] = {
        {1, 30, -1, 30},   // one slot a batch: every batch waits for a fold
        {5, 30, 11, 13},   // the fold of 11 says no: 12 is the last
        {64, 12, 0, 2},    // no after the first batch: the second still runs
        {64, 12, 10, 12},  // no at the one before the last: the most allowed
        {200, 1, -1, 1},  {3, 2, 0, 2},
    };
    for (const auto& c : cases) {
        for (const std::int32_t threads : {1, 2, 3, 8}) {
            const batches_seen seen = run_batches(c.size, c.most, threads, c.no);
            EXPECT_EQ(seen.batches, c.batches)
                << c.size << " slots, " << c.most << " batches, " << threads << " threads";
            EXPECT_TRUE(seen.all_once) << c.size << " slots, " << threads << " threads";
            EXPECT_TRUE(seen.after_fold) << c.size << " slots, " << threads << " threads";
            EXPECT_TRUE(seen.folds_whole) << c.size << " slots, " << threads << " threads";
        }
    }
}

TEST(PipelinedBatches, AStopSendsEveryThreadAway)
{
    for (const std::int32_t threads : {1, 2, 5}) {
        const batches_seen seen = run_batches(10, 1000, threads, -1, 95);
        EXPECT_LT(seen.batches, 20) << threads << " threads";
        EXPECT_TRUE(seen.all_once) << threads << " threads";
        EXPECT_TRUE(seen.folds_whole) << threads << " threads";
    }
}

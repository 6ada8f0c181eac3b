// What the loops share about running a sweep: the particles of this
// process's share on the layout's streams, bringing every process's share
// to all of them, the resampling step with the layout's uniform, the first
// process's stopping rule for every process, and the record of an adaptive
// iteration.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "random/philox_stream.hpp"
#include "sampler/context.hpp"
#include "sampler/parallel.hpp"
#include "sampler/state.hpp"
#include "sampler/steps.hpp"
#include "smc/smc.hpp"

namespace abc {

// How often the first thread sums the threads' slots for the progress
// sink at most (the status line redraws every 0.2 s at most).
inline constexpr std::chrono::milliseconds tally_every{50};

// Slots finished, each thread counting its own on a line of its own (no
// two threads write one counter), for a progress sink that the first thread
// calls with their sum now and then.
struct thread_tally {
    std::vector<line_counter> count;
    std::chrono::steady_clock::time_point summed{};  // the first thread's

    explicit thread_tally(std::int32_t threads) : count(static_cast<std::size_t>(threads)) {}

    // One more slot of `thread`'s; true when a sum is due: at the first
    // thread's first slot, then at most every tally_every (read on every
    // 16th of its slots). The sum takes every thread's line from its core,
    // which then misses on its next slot: on slots of a microsecond, a sum
    // every 16 slots came often enough to cost the threads.
    bool add(std::int32_t thread)
    {
        std::atomic<std::int64_t>& own = count[static_cast<std::size_t>(thread)].value;
        const std::int64_t done = own.load(std::memory_order_relaxed) + 1;
        own.store(done, std::memory_order_relaxed);
        if (thread != 0 || done % 16 != 1) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (done > 1 && now - summed < tally_every) {
            return false;
        }
        summed = now;
        return true;
    }
    std::int64_t sum() const
    {
        std::int64_t n = 0;
        for (const line_counter& c : count) {
            n += c.value.load(std::memory_order_relaxed);
        }
        return n;
    }
};

// Sweep numbers name the per-particle streams: 0 is the prior draw, t the
// sweep of iteration t, and the closing sweep the one after the last.
//
// work(p, workspace, uniform, spare) for every particle of this process's
// share. The single layout runs the particles in order on the run's stream
// (and runs in one process); the per-particle layout runs them on the
// threads, each particle on its own stream of the sweep. `finished` is
// called from one thread with the particles finished so far.
// In the per-particle layout the threads take this process's particles in
// the order `order` gives (all of them, once each; empty: index order), so
// that the longest can start first; the results do not depend on it.
//
// each_slot is the same on the streams of another kind, slot p of the
// sweep on the stream numbered first + p.
template <class Work, class Finished>
void each_slot(sampler_state& state, const sweep_context& context, stream_kind kind,
               std::uint32_t sweep, std::uint32_t first_stream, Work&& work, Finished&& finished,
               std::span<const std::int32_t> order = {})
{
    const std::int32_t npart = context.settings.npart;
    if (context.settings.layout == stream_layout::single) {
        for (std::int32_t p = 0; p < npart && !context.stop(); ++p) {
            work(p, context.workspaces[0], state.stream, state.stream.spare);
            finished(p + 1);
        }
        return;
    }
    thread_tally tally(context.threads);
    const particle_share mine = context.nodes.share(npart);
    const std::int32_t first = order.empty() ? mine.first : 0;
    const std::int32_t last = order.empty() ? mine.last : static_cast<std::int32_t>(order.size());
    const auto one = [&](std::int32_t at, std::int32_t thread) {
        const std::int32_t p = order.empty() ? at : order[static_cast<std::size_t>(at)];
        if (context.stop()) {
            return;
        }
        philox_stream stream = make_philox_stream(context.settings.seed, kind, sweep,
                                                  first_stream + static_cast<std::uint32_t>(p));
        work(p, context.workspaces[static_cast<std::size_t>(thread)], stream, stream.spare);
        if (tally.add(thread)) {
            // about as many on every process
            finished(static_cast<std::int32_t>(tally.sum() * context.nodes.size));
        }
    };
    if (order.empty()) {
        parallel_slots(first, last, context.threads, one);
    } else {
        parallel_particles(first, last, context.threads, one);
    }
}

// Batches of a sweep's slots on the streams of `kind`, slot p of batch b on
// the stream numbered b * npart + p, each batch drawn from what the folds
// of the batches up to two before it left (pipelined_batches):
// work(b, p, workspace, uniform, spare) draws a slot, fold(b) takes batch b
// in and says whether batch b + 2 is to run (once it says no, batch b + 1
// is the last), at most `most` batches. On one process of several threads
// in the per-particle layout, the threads run the batches one after another
// in one parallel region; otherwise the batches run in turn (each_slot),
// each brought to every process by gather(b), which says whether to go on
// (false: a stop, the same on every process), before its fold. The folds
// see the same batches either way. `finished` is called from one thread
// with the slots finished so far, across the batches. False when a stop
// came before the last fold.
template <class Work, class Gather, class Fold, class Finished>
bool each_batch(sampler_state& state, const sweep_context& context, stream_kind kind,
                std::uint32_t sweep, std::int32_t most, Work&& work, Gather&& gather, Fold&& fold,
                Finished&& finished)
{
    const std::int32_t npart = context.settings.npart;
    const auto first_of = [npart](std::int32_t b) {
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(b) * npart);
    };
    if (context.settings.layout == stream_layout::per_particle && !context.nodes.several()
        && context.threads > 1) {
        thread_tally tally(context.threads);
        pipelined_batches(
            npart, most, context.threads,
            [&](std::int32_t b, std::int32_t p, std::int32_t thread) {
                if (context.stop()) {
                    return;
                }
                philox_stream stream =
                    make_philox_stream(context.settings.seed, kind, sweep,
                                       first_of(b) + static_cast<std::uint32_t>(p));
                work(b, p, context.workspaces[static_cast<std::size_t>(thread)], stream,
                     stream.spare);
                if (tally.add(thread)) {
                    finished(tally.sum());
                }
            },
            fold, context.stop);
        return !context.stop();
    }
    std::int32_t end = most;
    for (std::int32_t b = 0; b < end; ++b) {
        each_slot(
            state, context, kind, sweep, first_of(b),
            [&](std::int32_t p, simulator_workspace& w, auto& uniform, normal_spare& spare) {
                work(b, p, w, uniform, spare);
            },
            [&](std::int32_t n) { finished(static_cast<std::int64_t>(b) * npart + n); });
        if (!gather(b)) {
            return false;
        }
        if (!fold(b)) {
            end = std::min(end, b + 2);
        }
    }
    return true;
}

template <class Work, class Finished>
void each_particle(sampler_state& state, const sweep_context& context, std::uint32_t sweep,
                   Work&& work, Finished&& finished, std::span<const std::int32_t> order = {})
{
    each_slot(state, context, stream_kind::particle, sweep, 0, std::forward<Work>(work),
              std::forward<Finished>(finished), order);
}

// Brings every process's share of the particles' columns to every process:
// the rates, hits and distances, with the log weights after the prior draw.
inline void gather_population(population& pop, const cluster& nodes, bool with_logw)
{
    if (!nodes.several()) {
        return;
    }
    nodes.gather_reals(pop.birth, 1);
    nodes.gather_reals(pop.mutation, 1);
    nodes.gather_reals(pop.death, 1);
    if (with_logw) {
        nodes.gather_reals(pop.logw, 1);
    }
    nodes.gather_counts(pop.nhit, 1);
    for (std::int32_t r = 0; r < pop.dist.nrep; ++r) {
        nodes.gather_reals(pop.dist[r], 1);
    }
}

// The resampling step with the layout's uniform: the run's stream, or the
// resampling stream of the sweep.
inline bool resample_step(sampler_state& state, const run_settings& s, bool force,
                          std::uint32_t sweep)
{
    run_counters& counters = state.counters;
    if (s.layout == stream_layout::single) {
        return resample_population(state.pop, counters.ess, counters.resr, s.resample_below,
                                   force, state.stream);
    }
    philox_stream stream = make_philox_stream(s.seed, stream_kind::resampling, sweep, 0);
    return resample_population(state.pop, counters.ess, counters.resr, s.resample_below, force,
                               stream);
}

// The first process's rule, for every process: its clock alone decides.
inline stop_rule agreed(stop_rule rule, const cluster& nodes)
{
    if (!nodes.several()) {
        return rule;
    }
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(rule)};
    nodes.broadcast(bytes);
    return bytes.size() == 1 ? static_cast<stop_rule>(bytes[0]) : rule;
}

// Hands an iteration's record to every sink in turn, each only if the one
// before took it; on several processes they all go on only if every sink on
// every process did. A stop already requested ends the run there: its sweep
// was abandoned, and no sink sees it.
inline bool hand_to_sinks(const iteration_record& record, const sampler_state& state,
                          const std::vector<iteration_sink>& sinks, const sweep_context& context)
{
    bool go_on = !context.stop();
    for (const iteration_sink& sink : sinks) {
        go_on = go_on && sink(record, state);
    }
    if (context.nodes.several()) {
        go_on = context.nodes.all_agree(go_on);
    }
    return go_on;
}

// The record of an adaptive iteration (its moves or its importance stage)
// from the state after it: its tolerance, counters and simulations, with
// the scales and acceptance given; its bridge level, scale and moves are
// the caller's to fill in.
inline iteration_record adaptive_record(const sampler_state& state, const sweep_context& context,
                                        double epsilon_before, const scale_vector& sigma,
                                        double acceptance)
{
    return {state.iteration,
            state.epsilon,
            state.counters.ess,
            true,
            count_live(state.pop.nhit),
            sigma,
            state.counters.mcmca,
            state.counters.resr,
            state.simulations,
            state.reached_target,
            epsilon_before,
            acceptance,
            context.seconds ? context.seconds() : 0.0};
}

}  // namespace abc

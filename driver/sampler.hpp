// The sequential Monte Carlo loop: the prior draw, the iterations that
// lower the tolerance to the target, and the closing resampling and sweep.
//
// The loop's whole state is one value (sampler_state), so a run can be
// carried on from any iteration boundary. Each finished iteration is handed
// to the caller as a record; printing it is one use among others.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "driver/cluster.hpp"
#include "driver/parallel.hpp"
#include "driver/settings.hpp"
#include "model/model.hpp"
#include "random/philox_stream.hpp"
#include "random/random.hpp"
#include "smc/smc.hpp"

// Run-wide counters and slots; never reset during a run.
struct run_counters {
    scale_vector sigma{1.0, 1.0, 1.0};
    move_counters mcmca{};
    resample_counters resr{};
    double ess = 0;  // effective sample size at the last resampling check
};

struct sampler_state {
    population pop;
    run_counters counters;
    random_stream stream;          // the single layout's stream; unused per particle
    double epsilon = 0;            // the tolerance of the last iteration
    std::int32_t iteration = 0;    // iterations finished
    bool done = false;             // the last iteration reached the target
    std::int64_t simulations = 0;  // simulations run so far, the prior's included
};

// What one iteration did, as the progress line and the history record it.
struct iteration_record {
    std::int32_t iteration;    // from 1
    double epsilon;            // its tolerance
    double ess;                // effective sample size at its resampling check
    bool resampled;
    std::int32_t nlive;        // live particles after its sweep
    scale_vector sigma;        // the scales its sweep used
    move_counters mcmca;       // cumulative over the run
    resample_counters resr;    // cumulative over the run
    std::int64_t simulations;  // so far
    bool last;                 // its tolerance reached the target
};

// Called after every iteration; returning false ends the run there.
using iteration_sink = std::function<bool(const iteration_record&, const sampler_state&)>;
// Where a run is, as a sweep goes: handed to the progress sink, which may
// be empty, from one thread, a few times a second at most being its
// business.
struct sweep_progress {
    enum phase_type { prior_draw, sweep, closing } phase;
    std::int32_t iteration;    // the iteration of the sweep (phase sweep)
    double epsilon;            // its tolerance (not for the prior draw)
    std::int32_t done;         // particles finished in this sweep, about
    std::int32_t particles;    // of these
    std::int64_t simulations;  // simulations run so far in the run, about
};
using progress_sink = std::function<void(const sweep_progress&)>;

std::int32_t count_live(std::span<const std::int32_t> nhit);

// The first particle whose prior draw failed, or -1.
std::int32_t failed_prior_draw(const population& pop);

// The whole state as bytes and back (for handing a resumed run's state from
// one process to the others): the population of npart particles of nrep
// replicates, the counters, the loop's scalars and the stream. False, and
// `to` left alone, when the bytes are not such a state.
std::vector<std::uint8_t> state_bytes(const sampler_state& state);
bool state_from_bytes(std::span<const std::uint8_t> bytes, std::int32_t npart, std::int32_t nrep,
                      sampler_state& to);

// The quantile tolerance, or just below the previous one when no particle,
// live or dead, has a replicate strictly below the quantile; and always
// below the previous one: a tolerance that would not fall (a point mass of
// distances at the quantile) gives way to the largest best distance of a
// live particle strictly below the previous tolerance.
double lower_tolerance(const population& pop, double level, double epsilon_prev,
                       std::int32_t nlive);

// Live particles take log(hits / nhit) and their new hit count; a particle
// without hits, or already dead, gets dead_logw.
void reweight(population& pop, double epsilon);

// Mutation draws tried below one birth draw before the birth is drawn
// again, and births drawn for one particle before its draw is given up.
inline constexpr std::int32_t mutation_tries = 1000000;
inline constexpr std::int32_t birth_tries = 100;

// Prior rates of one particle: death, then birth, then mutation redrawn until
// strictly below birth. A draw of exactly 0 (the gamma draw's answer to a
// first uniform of 0, or to priors whose mass lies below the least binary64)
// is drawn again: a zero rate has no log coordinate. A birth so small that
// mutation draws almost never fall below it would make the redraws run for
// ever (a start of the stream near 0, or priors far apart): after
// mutation_tries of them the birth is drawn again, and after birth_tries
// births the particle's draw fails, which the run reports; priors under
// which that can happen at all are refused before a run
// (mutation_below_birth_chance). The default seed never draws a zero nor
// needs a thousand tries. Returns whether the draw succeeded.
template <class Uniform>
bool draw_prior_rates(Uniform& uniform, const gamma_priors& priors, double& birth,
                      double& mutation, double& death)
{
    for (std::int32_t t = 0; t < birth_tries; ++t) {
        death = rgamma(uniform, priors.death_prior_shape, priors.death_prior_inv_scale);
        if (death > 0.0) {
            break;
        }
    }
    if (!(death > 0.0)) {
        return false;
    }
    for (std::int32_t t = 0; t < birth_tries && !stop_requested(); ++t) {
        birth = rgamma(uniform, priors.birth_prior_shape, priors.birth_prior_inv_scale);
        if (birth == 0.0) {
            continue;
        }
        for (std::int32_t k = 0; k < mutation_tries; ++k) {
            mutation =
                rgamma(uniform, priors.mutation_prior_shape, priors.mutation_prior_inv_scale);
            if (mutation > 0.0 && birth > mutation) {
                return true;
            }
        }
    }
    return false;
}

// What runs a sweep's particles: the settings, a simulator workspace per
// thread, the thread count (1 for the single stream), and the processes the
// particles are shared among.
struct sweep_context {
    const run_settings& s;
    std::vector<simulator_workspace>& workspaces;
    std::int32_t threads;
    const cluster& nodes = single_process();
};

// Sweep numbers name the per-particle streams: 0 is the prior draw, t the
// sweep of iteration t, and the closing sweep the one after the last.
//
// work(p, workspace, uniform, spare) for every particle of this process's
// share. The single layout runs the particles in order on the run's stream
// (and runs in one process); the per-particle layout runs them on the
// threads, each particle on its own stream of the sweep. `done` is called
// from one thread with the particles finished so far.
template <class Work, class Done>
void each_particle(sampler_state& state, const sweep_context& c, std::uint32_t sweep, Work&& work,
                   Done&& done)
{
    const std::int32_t npart = c.s.npart;
    if (c.s.layout == stream_layout::single) {
        for (std::int32_t p = 0; p < npart && !stop_requested(); ++p) {
            work(p, c.workspaces[0], state.stream, state.stream.spare);
            done(p + 1);
        }
        return;
    }
    std::atomic<std::int32_t> finished{0};
    const particle_share mine = c.nodes.share(npart);
    parallel_particles(mine.first, mine.last, c.threads, [&](std::int32_t p, std::int32_t thread) {
        if (stop_requested()) {
            return;
        }
        philox_stream stream = make_philox_stream(c.s.seed, stream_kind::particle, sweep,
                                                  static_cast<std::uint32_t>(p));
        work(p, c.workspaces[static_cast<std::size_t>(thread)], stream, stream.spare);
        const std::int32_t n = finished.fetch_add(1, std::memory_order_relaxed) + 1;
        if (thread == 0) {
            done(n * c.nodes.size);  // about as many on every process
        }
    });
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
    run_counters& c = state.counters;
    if (s.layout == stream_layout::single) {
        return resample_population(state.pop, c.ess, c.resr, s.resample_below, force,
                                   state.stream);
    }
    philox_stream stream = make_philox_stream(s.seed, stream_kind::resampling, sweep, 0);
    return resample_population(state.pop, c.ess, c.resr, s.resample_below, force, stream);
}

// The starting population: for every particle its prior rates, then its
// replicate simulations; all of them alive with log weight 0. A particle
// whose rates could not be drawn is marked with nhit -1 (see
// failed_prior_draw). A stop request leaves the population unfinished.
inline sampler_state draw_prior(const sweep_context& c, const progress_sink& progress)
{
    const run_settings& s = c.s;
    sampler_state state;
    state.stream = make_stream(s.seed);
    state.pop = make_population(s.npart, s.nrep);
    const model_settings model = model_of(s);
    each_particle(
        state, c, 0,
        [&](std::int32_t p, simulator_workspace& w, auto& uniform, normal_spare&) {
            population& pop = state.pop;
            pop.logw[p] = 0.0;
            if (!draw_prior_rates(uniform, s.priors, pop.birth[p], pop.mutation[p],
                                  pop.death[p])) {
                pop.nhit[p] = -1;
                return;
            }
            for (std::int32_t r = 0; r < s.nrep && !stop_requested(); ++r) {
                pop.dist[r][p] = simulate_distance(pop.birth[p], pop.mutation[p], pop.death[p],
                                                   model, w, uniform);
            }
            pop.nhit[p] = s.nrep;
        },
        [&](std::int32_t finished) {
            if (progress) {
                progress({sweep_progress::prior_draw, 0, 0.0, finished, s.npart,
                          static_cast<std::int64_t>(finished) * s.nrep});
            }
        });
    gather_population(state.pop, c.nodes, true);
    state.simulations = static_cast<std::int64_t>(s.npart) * s.nrep;
    state.epsilon = s.epsilon_start;
    return state;
}

// Moves every particle, `sweeps` times in a row on its own draws. Each
// particle's work writes only its own column and its own counters, which
// are summed in particle order afterwards.
inline void move_sweep(sampler_state& state, const sweep_context& c, double epsilon,
                       std::uint32_t sweep, sweep_progress::phase_type phase,
                       const progress_sink& progress)
{
    const run_settings& s = c.s;
    const model_settings model = model_of(s);
    const std::int64_t per_particle = static_cast<std::int64_t>(NPARAM) * s.nrep * s.sweeps;
    std::vector<move_counters> own(static_cast<std::size_t>(s.npart), move_counters{});
    const scale_vector sigma = state.counters.sigma;
    const std::int64_t before = state.simulations;
    each_particle(
        state, c, sweep,
        [&](std::int32_t p, simulator_workspace& w, auto& uniform, normal_spare& spare) {
            // Once a stop is asked for, the sweep is abandoned: its
            // remaining simulations are skipped and nothing of it is kept.
            auto simulate = [&model, &w, &uniform](double b, double m, double d) {
                if (stop_requested()) {
                    return std::numeric_limits<double>::infinity();
                }
                return simulate_distance(b, m, d, model, w, uniform);
            };
            for (std::int32_t k = 0; k < s.sweeps; ++k) {
                move_particle(state.pop, p, sigma, epsilon, s.priors, s.correction,
                              own[static_cast<std::size_t>(p)], simulate, uniform, spare);
            }
        },
        [&](std::int32_t finished) {
            if (progress) {
                progress({phase, state.iteration + 1, epsilon, finished, s.npart,
                          before + finished * per_particle});
            }
        });
    gather_population(state.pop, c.nodes, false);
    if (c.nodes.several()) {
        static_assert(sizeof(move_counters) == 2 * NPARAM * sizeof(std::int64_t));
        c.nodes.gather_moves({&own[0][0][0], own.size() * 2 * NPARAM}, 2 * NPARAM);
    }
    for (const move_counters& m : own) {
        for (std::int32_t k = 0; k < NPARAM; ++k) {
            state.counters.mcmca[k][0] += m[k][0];
            state.counters.mcmca[k][1] += m[k][1];
        }
    }
    state.simulations += s.npart * per_particle;
}

// The proposal scales of the starting population, used as they are by the
// first sweep.
inline void start_iterations(sampler_state& state)
{
    update_scales(state.pop, state.counters.sigma);
}

// One iteration: the next tolerance (clamped at the target), reweighting,
// the resampling check, the sweep, and the scales for the next one.
inline iteration_record run_iteration(sampler_state& state, const sweep_context& sc,
                                      const progress_sink& progress)
{
    const run_settings& s = sc.s;
    population& pop = state.pop;
    run_counters& c = state.counters;
    const auto sweep = static_cast<std::uint32_t>(state.iteration + 1);
    double epsilon =
        lower_tolerance(pop, s.quantile_level, state.epsilon, count_live(pop.nhit));
    if (s.epsilon_target >= epsilon) {
        epsilon = s.epsilon_target;
        state.done = true;
    }
    reweight(pop, epsilon);
    const bool resampled = resample_step(state, s, false, sweep);
    move_sweep(state, sc, epsilon, sweep, sweep_progress::sweep, progress);
    state.epsilon = epsilon;
    state.iteration += 1;
    const iteration_record record{state.iteration, epsilon, c.ess, resampled,
                                  count_live(pop.nhit), c.sigma, c.mcmca, c.resr,
                                  state.simulations, state.done};
    update_scales(pop, c.sigma);
    for (double& x : c.sigma) {
        if (sigma_floor > x) {
            x = sigma_floor;
        }
    }
    return record;
}

// After the last iteration: a forced resampling and one more sweep at its
// tolerance, the target unless the iteration limit ended the loop.
inline void closing_pass(sampler_state& state, const sweep_context& sc,
                         const progress_sink& progress)
{
    const auto sweep = static_cast<std::uint32_t>(state.iteration + 1);
    resample_step(state, sc.s, true, sweep);
    move_sweep(state, sc, state.epsilon, sweep, sweep_progress::closing, progress);
}

// Whether the loop ends after the iterations done so far: at the target,
// or at the iteration limit when there is one.
inline bool iterations_over(const sampler_state& state, const run_settings& s)
{
    return state.done || (s.max_iterations > 0 && state.iteration >= s.max_iterations);
}

// Everything between the prior draw and the report: the initial scales,
// the iterations down to the target (or up to the iteration limit) and the
// closing pass. Returns false when the sink ended the run early.
// A state that has run iterations (one resumed from a history) carries its
// scales for the next one already.
inline bool run_smc(sampler_state& state, const sweep_context& sc,
                    const iteration_sink& on_iteration, const progress_sink& progress)
{
    if (state.iteration == 0) {
        start_iterations(state);
    }
    while (!iterations_over(state, sc.s)) {
        const iteration_record record = run_iteration(state, sc, progress);
        bool go_on = on_iteration(record, state);
        if (sc.nodes.several()) {
            go_on = sc.nodes.all_agree(go_on);
        }
        if (!go_on) {
            return false;
        }
    }
    closing_pass(state, sc, progress);
    return true;
}

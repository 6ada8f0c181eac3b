#include "sampler/sampler.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <span>

#include "sampler/adaptive.hpp"
#include "sampler/iterations.hpp"
#include "sampler/steps.hpp"
#include "sampler/sweep.hpp"
#include "smc/smc.hpp"

namespace abc {

std::int32_t machine_cores()
{
    return omp_get_num_procs();
}

void fix_prior_scales(sampler_state& state, const run_settings& s,
                      std::span<const double> statistics)
{
    std::vector<statistic_values> rows(statistics.size() / statistic_count);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::copy_n(statistics.begin() + static_cast<std::ptrdiff_t>(i * statistic_count),
                    statistic_count, rows[i].begin());
    }
    state.scales = fix_scales(s, rows);
    const model_settings model = model_of(s, state.scales);
    population& pop = state.pop;
    for (std::int32_t p = 0; p < s.npart; ++p) {
        for (std::int32_t r = 0; r < s.nrep && pop.nhit[p] >= 0; ++r) {
            pop.dist[r][p] =
                distance_of(rows[static_cast<std::size_t>(p) * static_cast<std::size_t>(s.nrep)
                                 + static_cast<std::size_t>(r)],
                            model.spectrum);
        }
    }
}

sampler_state draw_prior(const sweep_context& context, const progress_sink& progress)
{
    const run_settings& s = context.settings;
    sampler_state state;
    state.stream = make_stream(s.seed);
    state.pop = make_population(s.npart, s.nrep);
    // Scales given with the settings hold from the start; else the scaled
    // distance's scales come from this draw: every replicate's statistics,
    // particle by particle, until they are fixed.
    state.scales = s.scales;
    const model_settings model = model_of(s, state.scales);
    // Populations simulated per particle, every try under resimulate.
    std::vector<std::int64_t> ran(static_cast<std::size_t>(s.npart), 0);
    const bool spectrum = scores_spectrum(model) && !scales_fixed(model);
    const auto per_particle = static_cast<std::size_t>(s.nrep) * statistic_count;
    std::vector<double> statistics(spectrum ? static_cast<std::size_t>(s.npart) * per_particle
                                            : 0,
                                   std::numeric_limits<double>::quiet_NaN());
    each_particle(
        state, context, 0,
        [&](std::int32_t p, simulator_workspace& w, auto& uniform, normal_spare&) {
            population& pop = state.pop;
            pop.logw[p] = 0.0;
            if (!draw_prior_rates(uniform, s.priors, pop.birth[p], pop.mutation[p], pop.death[p],
                                  context.stop)) {
                pop.nhit[p] = -1;
                return;
            }
            for (std::int32_t r = 0; r < s.nrep && !context.stop(); ++r) {
                const simulation_result one =
                    simulate(pop.birth[p], pop.mutation[p], pop.death[p], model, w, uniform);
                pop.dist[r][p] = one.distance;
                ran[static_cast<std::size_t>(p)] += one.tries;
                if (spectrum) {
                    std::copy(one.statistics.begin(), one.statistics.end(),
                              statistics.begin()
                                  + static_cast<std::ptrdiff_t>(
                                      static_cast<std::size_t>(p) * per_particle
                                      + static_cast<std::size_t>(r) * statistic_count));
                }
            }
            pop.nhit[p] = s.nrep;
        },
        [&](std::int32_t finished) {
            if (progress) {
                progress({sweep_progress::prior_draw, 0, 0.0, finished, s.npart,
                          static_cast<std::int64_t>(finished) * s.nrep});
            }
        });
    gather_population(state.pop, context.nodes, true);
    if (context.nodes.several()) {
        context.nodes.gather_counters(ran, 1);
        if (spectrum) {
            context.nodes.gather_reals(statistics, static_cast<std::int32_t>(per_particle));
        }
    }
    if (spectrum && !context.stop()) {
        fix_prior_scales(state, s, statistics);
    }
    state.simulations = 0;
    for (const std::int64_t n : ran) {
        state.simulations += n;
    }
    state.epsilon = s.epsilon_start;
    state.fewest_live = s.npart;
    return state;
}

namespace {

// What a sweep's particles cost in the sweep before, in events simulated,
// and the order that starts the dearest first: a sweep ends with its
// slowest particle, so the long ones go first and the short ones fill in
// after them (a particle's place holds a resampled copy of another now and
// then, whose cost this only guesses at).
struct sweep_schedule {
    std::vector<std::int64_t> cost;
    std::vector<std::int32_t> order;

    void plan(particle_share mine)
    {
        order.clear();
        if (cost.empty()) {
            return;
        }
        for (std::int32_t p = mine.first; p < mine.last; ++p) {
            order.push_back(p);
        }
        std::stable_sort(order.begin(), order.end(), [this](std::int32_t a, std::int32_t b) {
            return cost[static_cast<std::size_t>(a)] > cost[static_cast<std::size_t>(b)];
        });
    }
};

// Moves every particle, `sweeps` times in a row on its own draws. Each
// particle's work writes only its own column and its own counters (its
// moves and the simulations it ran), which are summed in particle order
// afterwards; the progress shown meanwhile counts every proposal's
// replicates.
void move_sweep(sampler_state& state, const sweep_context& context, const tolerance_band& band,
                std::uint32_t sweep, sweep_progress::phase_type phase,
                const progress_sink& progress, sweep_schedule& schedule)
{
    const run_settings& s = context.settings;
    const model_settings model = model_of(s, state.scales);
    const std::int64_t per_particle = static_cast<std::int64_t>(NPARAM) * s.nrep * s.sweeps;
    std::vector<move_counters> own(static_cast<std::size_t>(s.npart), move_counters{});
    // The simulations each particle ran: fewer than its proposals' replicates
    // when proposals leave the domain or are decided early.
    std::vector<std::int64_t> ran(static_cast<std::size_t>(s.npart), 0);
    std::vector<std::int64_t> events(static_cast<std::size_t>(s.npart), 0);
    if (s.layout == stream_layout::per_particle) {
        schedule.plan(context.nodes.share(s.npart));
    }
    const scale_vector sigma = state.counters.sigma;
    const std::int64_t before = state.simulations;
    const double epsilon = band.upper;  // as the progress shows it
    const bool early = s.early_decision && s.layout == stream_layout::per_particle;
    each_particle(
        state, context, sweep,
        [&](std::int32_t p, simulator_workspace& w, auto& uniform, normal_spare& spare) {
            // Once a stop is asked for, the sweep is abandoned: its
            // remaining simulations are skipped and nothing of it is kept.
            std::int64_t& count = ran[static_cast<std::size_t>(p)];
            std::int64_t& spent = events[static_cast<std::size_t>(p)];
            auto replicate = [&](double b, double m, double d) {
                if (context.stop()) {
                    return std::numeric_limits<double>::infinity();
                }
                const simulation_result r = simulate(b, m, d, model, w, uniform);
                count += r.tries;
                spent += r.events;
                return r.distance;
            };
            for (std::int32_t k = 0; k < s.sweeps; ++k) {
                move_particle(state.pop, p, sigma, band, s.priors, s.correction,
                              own[static_cast<std::size_t>(p)], replicate, uniform, spare, early);
            }
        },
        [&](std::int32_t finished) {
            if (progress) {
                progress({phase, state.iteration + 1, epsilon, finished, s.npart,
                          before + finished * per_particle});
            }
        },
        schedule.order);
    schedule.cost = std::move(events);
    gather_population(state.pop, context.nodes, false);
    if (context.nodes.several()) {
        static_assert(sizeof(move_counters) == 2 * NPARAM * sizeof(std::int64_t));
        context.nodes.gather_counters({&own[0][0][0], own.size() * 2 * NPARAM}, 2 * NPARAM);
        context.nodes.gather_counters(ran, 1);
    }
    for (const move_counters& particle : own) {
        for (std::int32_t k = 0; k < NPARAM; ++k) {
            state.counters.mcmca[k][0] += particle[k][0];
            state.counters.mcmca[k][1] += particle[k][1];
        }
    }
    for (const std::int64_t n : ran) {
        state.simulations += n;
    }
}

// The proposal scales of the starting population, used as they are by the
// first sweep.
void start_iterations(sampler_state& state)
{
    update_scales(state.pop, state.counters.sigma);
}

// One iteration: the next tolerance (clamped at the target), reweighting,
// the resampling check, the sweep, and the scales for the next one. Or one
// step of a crossing: reweighting from the band before to the next, a
// forced resampling, and the sweep under the band. A crossing that cannot
// go on, or scales that are no longer numbers, set state.fault instead.
iteration_record run_iteration(sampler_state& state, const sweep_context& context,
                               const progress_sink& progress, sweep_schedule& schedule)
{
    const run_settings& s = context.settings;
    population& pop = state.pop;
    run_counters& counters = state.counters;
    const auto sweep = static_cast<std::uint32_t>(state.iteration + 1);
    const move_counters before = counters.mcmca;
    const double epsilon_before = state.epsilon;
    const tolerance_step step = next_step(pop, s, state);
    bool resampled = false;
    if (!step.crossing) {
        const double epsilon = step.band.lower;
        state.reached_target = step.reaches_target;
        reweight(pop, epsilon);
        state.fewest_live = std::min(state.fewest_live, count_live(pop.nhit));
        resampled = resample_step(state, s, false, sweep);
        move_sweep(state, context, step.band, sweep, sweep_progress::sweep, progress, schedule);
        state.epsilon = epsilon;
    } else {
        crossing_state& c = state.crossing;
        if (c.alpha == 0.0) {
            c = {step.band.lower, step.band.upper, 1.0, state.iteration, 0};
        }
        if (c.steps >= crossing_steps || !(ess_after(pop, step.held, step.band) > 0.0)) {
            state.fault = run_fault::crossing;
            return {};
        }
        reweight_band(pop, step.held, step.band);
        state.fewest_live = std::min(state.fewest_live, count_live(pop.nhit));
        resampled = resample_step(state, s, true, sweep);
        c.steps += 1;
        c.alpha = step.band.alpha;
        const tolerance_band band = c.alpha > 0.0 ? step.band : plain_band(c.lower);
        move_sweep(state, context, band, sweep, sweep_progress::sweep, progress, schedule);
        if (c.alpha == 0.0) {
            state.epsilon = c.lower;
            state.reached_target = c.lower == s.epsilon_target;
        }
    }
    state.iteration += 1;
    iteration_record record{state.iteration,
                            state.epsilon,
                            counters.ess,
                            resampled,
                            count_live(pop.nhit),
                            counters.sigma,
                            counters.mcmca,
                            counters.resr,
                            state.simulations,
                            state.reached_target,
                            epsilon_before,
                            acceptance_between(before, counters.mcmca),
                            context.seconds ? context.seconds() : 0.0};
    record.alpha = step.crossing ? step.band.alpha : 0.0;
    record.crossing = step.crossing;
    if (step.crossing && state.crossing.alpha == 0.0) {
        state.crossing = {};
    }
    update_scales(pop, counters.sigma);
    for (double& x : counters.sigma) {
        if (sigma_floor > x) {
            x = sigma_floor;
        }
        if (!std::isfinite(x)) {
            state.fault = run_fault::scales;
        }
    }
    return record;
}

// After the last iteration: a forced resampling and one more sweep at its
// tolerance, the target unless a stopping rule ended the loop.
void closing_pass(sampler_state& state, const sweep_context& context,
                  const progress_sink& progress, sweep_schedule& schedule)
{
    const auto sweep = static_cast<std::uint32_t>(state.iteration + 1);
    resample_step(state, context.settings, true, sweep);
    move_sweep(state, context, plain_band(state.epsilon), sweep, sweep_progress::closing,
               progress, schedule);
}

// The reference sampler: the initial scales of a new run, the iterations
// and the closing pass.
bool run_reference(sampler_state& state, const sweep_context& context,
                   const std::vector<iteration_sink>& sinks, const progress_sink& progress,
                   const iteration_record* resumed_at)
{
    if (state.iteration == 0) {
        start_iterations(state);
    }
    sweep_schedule schedule;
    const iteration_steps steps{[](const sampler_state& now) { return now.crossing.alpha > 0.0; },
                                [&](iteration_record& record) {
                                    record = run_iteration(state, context, progress, schedule);
                                    return state.fault
                                        == run_fault::none;  // every process finds the same fault
                                }};
    if (!run_iterations(state, context, sinks, resumed_at, steps)) {
        return false;
    }
    closing_pass(state, context, progress, schedule);
    return !context.stop();
}

}  // namespace

bool run_smc(sampler_state& state, const sweep_context& context,
             const std::vector<iteration_sink>& sinks, const progress_sink& progress,
             const iteration_record* resumed_at)
{
    switch (context.settings.method) {
    case sampler_method::adaptive:
        return run_adaptive(state, context, sinks, progress, resumed_at);
    case sampler_method::reference:
        break;
    }
    return run_reference(state, context, sinks, progress, resumed_at);
}

}  // namespace abc

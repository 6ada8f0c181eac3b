#include "sampler/adaptive.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "sampler/importance.hpp"
#include "sampler/iterations.hpp"
#include "sampler/steps.hpp"
#include "sampler/sweep.hpp"

namespace abc {

double kept_share(std::span<const double> weight, std::span<const double> old_score,
                  std::span<const double> new_score)
{
    double first = 0.0;
    double second = 0.0;
    for (std::size_t p = 0; p < weight.size(); ++p) {
        const double r = old_score[p] > 0.0 ? new_score[p] / old_score[p] : 0.0;
        first = first + weight[p] * r;
        second = second + weight[p] * r * r;
    }
    return second > 0.0 ? first * first / second : 0.0;
}

namespace {

// The share a candidate target keeps, against the scores of the current one.
struct share_of_target {
    const population& pop;
    std::vector<double> weight;
    std::vector<double> old_score;
    std::vector<double> new_score;

    share_of_target(const population& p, const bridge_score& now)
        : pop(p), weight(p.logw.size()), old_score(p.logw.size()), new_score(p.logw.size())
    {
        normalised_weights(pop.logw, weight);
        for (std::int32_t i = 0; i < particle_count(pop); ++i) {
            old_score[i] = particle_score(pop.dist, i, now);
        }
    }
    double operator()(const bridge_score& next)
    {
        for (std::int32_t i = 0; i < particle_count(pop); ++i) {
            new_score[i] = particle_score(pop.dist, i, next);
        }
        return kept_share(weight, old_score, new_score);
    }
};

// On a bridge from `now` (its level above 0): level 0, or the least level
// that keeps the share, at least half the current one.
bridge_score bridge_step(share_of_target& share, const bridge_score& now, double keep)
{
    const bridge_score ended{now.epsilon, now.upper, 0.0};
    if (share(ended) >= keep) {
        return ended;
    }
    bridge_score low{now.epsilon, now.upper, 0.5 * now.level};
    if (share(low) >= keep) {
        return low;
    }
    bridge_score high = now;
    for (int k = 0; k < 60; ++k) {
        const bridge_score mid{now.epsilon, now.upper, 0.5 * (low.level + high.level)};
        if (share(mid) >= keep) {
            high = mid;
        } else {
            low = mid;
        }
    }
    return high;
}

}  // namespace

bridge_score next_target(const population& pop, const bridge_score& now, double target,
                         double keep)
{
    share_of_target share(pop, now);
    if (now.level > 0.0) {
        return bridge_step(share, now, keep);
    }
    const bridge_score at_target{target, 0.0, 0.0};
    if (share(at_target) >= keep) {
        return at_target;
    }
    // Candidate tolerances: just above each distance of a particle with a
    // score, between the target and the current tolerance.
    std::vector<double> below;
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        if (!(share.old_score[p] > 0.0)) {
            continue;
        }
        for (std::int32_t r = 0; r < pop.dist.nrep; ++r) {
            const double d = pop.dist[r][p];
            if (d >= target && now.epsilon > d) {
                below.push_back(d);
            }
        }
    }
    if (below.empty()) {
        return at_target;
    }
    sort_ascending(below);
    below.erase(std::unique(below.begin(), below.end()), below.end());
    const auto tolerance_at = [&](std::size_t i) {
        return std::nextafter(below[i], std::numeric_limits<double>::infinity());
    };
    // The share grows with the tolerance, and the largest candidate keeps
    // every score: search for the least that keeps `keep`.
    std::size_t lo = 0;
    std::size_t hi = below.size() - 1;
    if (share({tolerance_at(lo), 0.0, 0.0}) >= keep) {
        hi = lo;
    }
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (share({tolerance_at(mid), 0.0, 0.0}) >= keep) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    const double next = tolerance_at(hi);
    if (next < now.epsilon) {
        return {next, 0.0, 0.0};
    }
    // The largest distance below the tolerance holds too much of the
    // weight to drop at once: bridge it, from the level 1 that is the
    // current target itself (it is at least the target).
    const bridge_score start{below.back(), now.epsilon, 1.0};
    return bridge_step(share, start, keep);
}

std::int32_t moves_for(double acceptance, double unmoved, std::int32_t most)
{
    if (!(acceptance > 0.0)) {
        return most;
    }
    if (!(acceptance < 1.0)) {
        return 1;
    }
    const double n = std::ceil(std::log(unmoved) / std::log1p(-acceptance));
    return n >= static_cast<double>(most) ? most : std::max(1, static_cast<std::int32_t>(n));
}

void reweight_to(population& pop, const bridge_score& now, const bridge_score& next)
{
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        const double before = particle_score(pop.dist, p, now);
        const double after = particle_score(pop.dist, p, next);
        std::int32_t hits = 0;
        for (std::int32_t r = 0; r < pop.dist.nrep; ++r) {
            hits += next.of(pop.dist[r][p]) > 0.0 ? 1 : 0;
        }
        pop.nhit[p] = hits;
        if (before > 0.0 && after > 0.0 && pop.logw[p] > dead_logw) {
            pop.logw[p] = pop.logw[p] + std::log(after / before);
        } else {
            pop.logw[p] = dead_logw;
        }
    }
}

namespace {

// The accepted moves of every trial scale below which the scale stays.
constexpr std::int64_t least_moved = 20;

}  // namespace

moves_outcome sum_moves(std::span<const joint_counters> own)
{
    moves_outcome out;
    std::array<std::int64_t, scale_trials.size()> moved{};
    std::array<double, scale_trials.size()> far{};
    for (const joint_counters& c : own) {
        out.proposed += c.proposed;
        out.accepted += c.accepted;
        for (std::size_t t = 0; t < scale_trials.size(); ++t) {
            out.simulations += c.simulations[t];
            moved[t] += c.moved[t];
            far[t] = far[t] + c.jumps[t];
        }
    }
    // The trials take turns, so they had about as many proposals each: the
    // farthest total jump is the farthest per proposal. A few accepted
    // moves say little about a scale; the current one stays unless every
    // trial was accepted often enough to tell them apart.
    for (const std::int64_t n : moved) {
        if (n < least_moved) {
            return out;
        }
    }
    double best = -1.0;
    for (std::size_t t = 0; t < scale_trials.size(); ++t) {
        if (far[t] > best) {
            best = far[t];
            out.best = t;
        }
    }
    return out;
}

bool importance_ready(const population& pop, const bridge_score& now, double target)
{
    share_of_target share(pop, now);
    const bridge_score at_target{target, 0.0, 0.0};
    if (!(share(at_target) >= importance_from)) {
        return false;
    }
    std::vector<joint_point> at;
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        if (particle_score(pop.dist, p, at_target) > 0.0) {
            at.push_back({pop.birth[p], pop.mutation[p], pop.death[p]});
        }
    }
    std::sort(at.begin(), at.end());
    return std::unique(at.begin(), at.end()) - at.begin() >= importance_fewest;
}

namespace {

bridge_score current_target(const sampler_state& state)
{
    return {state.epsilon, state.adaptive.upper, state.adaptive.level};
}

// Brings every process's share of the particles' counters to every process.
void gather_joint_counters(std::vector<joint_counters>& own, const cluster& nodes)
{
    if (!nodes.several()) {
        return;
    }
    constexpr std::int32_t trials = static_cast<std::int32_t>(scale_trials.size());
    constexpr std::int32_t width = 2 + 2 * trials;
    std::vector<std::int64_t> counts(own.size() * width);
    std::vector<double> jumps(own.size() * trials);
    for (std::size_t p = 0; p < own.size(); ++p) {
        const joint_counters& c = own[p];
        std::int64_t* row = &counts[p * width];
        row[0] = c.proposed;
        row[1] = c.accepted;
        for (std::int32_t t = 0; t < trials; ++t) {
            row[2 + t] = c.simulations[t];
            row[2 + trials + t] = c.moved[t];
            jumps[p * trials + t] = c.jumps[t];
        }
    }
    nodes.gather_counters(counts, width);
    nodes.gather_reals(jumps, trials);
    for (std::size_t p = 0; p < own.size(); ++p) {
        joint_counters& c = own[p];
        const std::int64_t* row = &counts[p * width];
        c.proposed = row[0];
        c.accepted = row[1];
        for (std::int32_t t = 0; t < trials; ++t) {
            c.simulations[t] = row[2 + t];
            c.moved[t] = row[2 + trials + t];
            c.jumps[t] = jumps[p * trials + t];
        }
    }
}

// Every particle's moves at the target (move_particle_joint), on the
// layout's streams, gathered on every process and summed in particle order.
moves_outcome move_all(sampler_state& state, const sweep_context& context,
                       const joint_kernel& kernel, const bridge_score& target,
                       std::uint32_t sweep, const progress_sink& progress)
{
    const run_settings& s = context.settings;
    const model_settings model = model_of(s, state.scales);
    const std::int32_t moves = state.adaptive.moves;
    const double scale = state.adaptive.scale;
    std::vector<joint_counters> own(static_cast<std::size_t>(s.npart));
    const std::int64_t before = state.simulations;
    each_particle(
        state, context, sweep,
        [&](std::int32_t p, simulator_workspace& w, auto& uniform, normal_spare& spare) {
            std::int64_t tries = 0;
            auto replicate = [&](double b, double m, double d) {
                if (context.stop()) {
                    return std::numeric_limits<double>::infinity();
                }
                const simulation_result r = simulate(b, m, d, model, w, uniform);
                tries += r.tries - 1;
                return r.distance;
            };
            move_particle_joint(state.pop, p, kernel, scale, moves, target, s.priors,
                                s.early_decision, own[static_cast<std::size_t>(p)], tries,
                                replicate, uniform, spare);
        },
        [&](std::int32_t finished) {
            if (progress) {
                progress({sweep_progress::sweep, state.iteration + 1, target.epsilon, finished,
                          s.npart, before + static_cast<std::int64_t>(finished) * moves, 0, 0,
                          target.level});
            }
        });
    gather_population(state.pop, context.nodes, false);
    gather_joint_counters(own, context.nodes);
    return sum_moves(own);
}

// One iteration: the next target, reweighting, resampling, the moves, and
// the scale and number of moves of the next one.
iteration_record adaptive_iteration(sampler_state& state, const sweep_context& context,
                                    const progress_sink& progress)
{
    const run_settings& s = context.settings;
    population& pop = state.pop;
    run_counters& counters = state.counters;
    const auto sweep = static_cast<std::uint32_t>(state.iteration + 1);
    const double epsilon_before = state.epsilon;
    const bridge_score now = current_target(state);
    const bridge_score next = next_target(pop, now, s.epsilon_target, s.ess_keep);
    reweight_to(pop, now, next);
    // The kernel from the reweighted population, before resampling copies
    // its particles.
    const joint_kernel kernel = kernel_of_population(pop);
    resample_step(state, s, true, sweep);
    const adaptive_state used = state.adaptive;
    const moves_outcome moved = move_all(state, context, kernel, next, sweep, progress);
    state.simulations += moved.simulations;
    for (auto& k : counters.mcmca) {
        k[0] += moved.proposed;
        k[1] += moved.accepted;
    }
    const double acceptance = moved.proposed > 0 ? static_cast<double>(moved.accepted)
                                                       / static_cast<double>(moved.proposed)
                                                 : 0.0;
    state.epsilon = next.epsilon;
    state.adaptive.level = next.level;
    state.adaptive.upper = next.level > 0.0 ? next.upper : 0.0;
    state.reached_target = next.level == 0.0 && next.epsilon == s.epsilon_target;
    state.adaptive.moves = moves_for(acceptance, s.unmoved_share, s.max_moves);
    state.adaptive.scale = used.scale * scale_trials[moved.best];
    state.iteration += 1;
    scale_vector sigma{};
    for (std::int32_t i = 0; i < NPARAM; ++i) {
        sigma[i] = used.scale * kernel.factor[static_cast<std::size_t>(i * NPARAM + i)];
    }
    iteration_record record = adaptive_record(state, context, epsilon_before, sigma, acceptance);
    record.level = next.level;
    record.scale = used.scale;
    record.moves = used.moves;
    return record;
}

// Whether the importance stage takes over from here: off a bridge, once
// the population is ready for it.
bool importance_due(const sampler_state& state, const run_settings& s)
{
    if (s.last_stage != last_stage_kind::importance || state.adaptive.level > 0.0) {
        return false;
    }
    return importance_ready(state.pop, current_target(state), s.epsilon_target);
}

// Whether any particle has a score at the current target.
bool any_scored(const sampler_state& state, std::int32_t npart)
{
    const bridge_score now = current_target(state);
    bool scored = false;
    for (std::int32_t p = 0; p < npart && !scored; ++p) {
        scored = particle_score(state.pop.dist, p, now) > 0.0;
    }
    return scored;
}

}  // namespace

bool run_adaptive(sampler_state& state, const sweep_context& context,
                  const std::vector<iteration_sink>& sinks, const progress_sink& progress,
                  const iteration_record* resumed_at)
{
    const run_settings& s = context.settings;
    const iteration_steps steps{
        [](const sampler_state& now) { return now.adaptive.level > 0.0; },
        [&](iteration_record& record) {
            // No particle with a score has no step to take: every weight
            // would be 0. The same on every process, which all end here.
            if (!any_scored(state, s.npart)) {
                state.failure = "no particle has a replicate below the tolerance "
                              + shortest_text(state.epsilon)
                              + "; nothing is left to weight; give a larger --start-tolerance, "
                                "or model options under which simulations come nearer the data";
                return false;
            }
            if (importance_due(state, s)) {
                return importance_iteration(state, context, progress, record);
            }
            record = adaptive_iteration(state, context, progress);
            return true;
        }};
    // Every iteration ends with a resampled and moved population of equal
    // weights, which is the sample: no closing pass.
    return run_iterations(state, context, sinks, resumed_at, steps) && !context.stop();
}

}  // namespace abc

// The loop's own steps between the population steps of smc/: the prior
// rates of one particle, the next tolerance, the reweighting, and the
// counts the loop reads off the population.
#pragma once

#include <cstdint>
#include <span>

#include "random/random.hpp"
#include "sampler/run_settings.hpp"
#include "sampler/state.hpp"
#include "sampler/stop.hpp"
#include "smc/population.hpp"
#include "smc/priors.hpp"

namespace abc {

// The rule that ends the iterations at this boundary, given the record of
// its iteration: the target first, then the stopping rules of s in the
// order of their options; none to go on.
stop_rule due_stop(const run_settings& s, const iteration_record& r);

// Whether the record's tolerance may have come from a fall-back of
// lower_tolerance rather than from the quantile rule: every fall-back
// lowers it by at most epsilon_step (up to the rounding of the tolerances),
// so a fall that small says nothing of whether the quantile rule stalls,
// and the tolerance-drop rule does not judge it. Decided from the record
// alone, so that a record read back from a history is judged as it was
// when the run made it.
bool fall_back_step(const iteration_record& r);

// The share of the moves counted between two cumulative counts that were
// accepted; 0 without any.
double acceptance_between(const move_counters& before, const move_counters& after);

// Records read back keep what follows from the ones before them only there:
// fills in each one's tolerance before and its share of accepted moves.
void fill_boundaries(std::span<iteration_record> records, double epsilon_start);

// The number of particles with at least one hit.
std::int32_t count_live(std::span<const std::int32_t> nhit);

// The first particle whose prior draw failed (marked with nhit -1), or -1.
std::int32_t failed_prior_draw(const population& pop);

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

// ------------------------------------------------ crossing a point mass
//
// Every population that dies out scores the extinct distance, so the
// distances pile up there; once the tolerance comes down through that pile,
// one step can leave almost no particle (or none) with a hit, and sweeps at
// a tolerance just above it cannot raise the share below it. A crossing
// goes from the tolerance held (upper) to the next one (lower) through the
// tempered bands between them, alpha from 1 to 0 in ordinary steps:
// reweight by the ratio of the new scores to the old, resample, and sweep
// with the band's kernel. Each step lowers alpha as far as leaves half the
// particles' worth of effective sample size, and never below half of it;
// the step to 0 ends it, at the plain tolerance `lower`.

// A tolerance that leaves fewer live particles than this starts a crossing
// instead: a tenth of the particles (rounded up), and at least 1. Below it
// a step funnels the population through too few survivors for its spread to
// say how far off its means are; at and above it the plain step is as good.
std::int32_t crossing_floor(std::int32_t npart);
// The steps a crossing may take before the run gives up on it.
inline constexpr std::int32_t crossing_steps = 60;

// The live particles with a hit strictly below epsilon.
std::int32_t count_live_at(const population& pop, double epsilon);

// The effective sample size the weights would have after reweighting from
// the band `from` to the band `to` (live particles only); 0 when no
// particle would score above 0.
double ess_after(const population& pop, const tolerance_band& from, const tolerance_band& to);

// The alpha of the next step from the band `held`: 0 when that leaves at
// least half the particles' effective sample size, else where it leaves
// half, but not below held.alpha / 2.
double next_alpha(const population& pop, const tolerance_band& held);

// Reweights the live particles from the band `from` to the band `to` (the
// same lower and upper) by the ratio of their scores; their nhit becomes
// their replicates below to.upper, or below to.lower once to.alpha is 0.
// A particle whose score falls to 0, or dead already, gets dead_logw.
void reweight_band(population& pop, const tolerance_band& from, const tolerance_band& to);

// What the next iteration does, from the state at an iteration boundary:
// under `band` (a plain tolerance, or a crossing's band) after reweighting
// from `held` (a crossing's band before the step; unused for a plain one).
// A plain tolerance is the one the quantile rule gives, clamped at the
// target (reaches_target); one that would leave fewer live particles than
// crossing_floor starts a crossing from the tolerance held. Never a step
// that leaves no particle alive.
struct tolerance_step {
    tolerance_band band;
    tolerance_band held;
    bool crossing;
    bool reaches_target;
};
tolerance_step next_step(const population& pop, const run_settings& s,
                         const sampler_state& state);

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
// births, or a stop request, the particle's draw fails, which the run
// reports; priors under which that can happen at all are refused before a
// run (mutation_below_birth_chance). The default seed never draws a zero nor
// needs a thousand tries. Returns whether the draw succeeded.
template <class Uniform>
bool draw_prior_rates(Uniform& uniform, const gamma_priors& priors, double& birth,
                      double& mutation, double& death, const stop_request& stop = {})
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
    for (std::int32_t t = 0; t < birth_tries && !stop(); ++t) {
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

}  // namespace abc

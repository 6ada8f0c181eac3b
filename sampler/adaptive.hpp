// The adaptive sampler (--method adaptive). From the prior draw, each
// iteration chooses its next target so that a set share of the effective
// sample size remains (the conditional effective sample size of the new
// weights against the old), reweights, resamples and moves every particle
// by a number of joint moves (smc/joint_move.hpp) that follows the
// acceptance the iteration before saw, with the scale factor that moved
// farthest per simulation among a few tried side by side. Where the
// distances hold a point mass that no tolerance step can cross while
// keeping that share (every population that dies out scores the same
// distance), it bridges it: below the point mass a replicate scores 1, at
// it a level brought from 1 towards 0 in the same kind of steps (never more
// than halving it), and the plain tolerance below the point mass once the
// share allows. Every move leaves invariant the ABC posterior of the prior
// the initial draw samples at its target. With --last-stage importance the
// importance stage (sampler/importance.hpp) takes over near the target and
// makes the sample; with moves the last iteration is the one that reaches
// the target, and its moved population is the sample.
#pragma once

#include <span>
#include <vector>

#include "sampler/context.hpp"
#include "sampler/state.hpp"
#include "smc/joint_move.hpp"

namespace abc {

// (sum W r)^2 / sum W r^2 for the normalised weights W and the ratios r of
// the new to the old scores (0 where the old one is 0): the share of the
// effective sample size that reweighting keeps.
double kept_share(std::span<const double> weight, std::span<const double> old_score,
                  std::span<const double> new_score);

// The next target from the current one: the target tolerance if it keeps
// the share `keep`; else the least tolerance (just above a distance) that
// keeps it; else, when not even the next distance below the tolerance can
// go (a point mass holding more than 1 - keep of the weight), a bridge
// between that distance and the tolerance; and
// on a bridge, the level 0 if that keeps the share, else the least level
// that keeps it, but at least half the current one.
bridge_score next_target(const population& pop, const bridge_score& now, double target,
                         double keep);

// Whether the importance stage may take over from the population scored
// at `now`: reweighting it to the target would keep importance_from of its
// effective sample size, on at least importance_fewest distinct particles.
bool importance_ready(const population& pop, const bridge_score& now, double target);

// The moves per particle for an iteration after one that accepted the
// share `acceptance` of its moves: enough that at most `unmoved` of the
// particles are expected to stay where they are, from 1 to `most`.
std::int32_t moves_for(double acceptance, double unmoved, std::int32_t most);

// Reweights by the ratio of the new scores to the old and counts the
// replicates that score; a particle left without a score is dead.
void reweight_to(population& pop, const bridge_score& now, const bridge_score& next);

// One particle's moves of an iteration at the target, `moves` of them:
// random walks and independent draws in turn, the walks with each trial
// scale (on `scale`) in turn from the particle's own place in the trials,
// the independent draws counted apart from the trials (as trial 0's
// simulations). `tries` is what `replicate` has counted so far of the tries
// beyond a simulation's first, which count as simulations too.
template <class Replicate, class Uniform>
void move_particle_joint(population& pop, std::int32_t p, const joint_kernel& kernel,
                         double scale, std::int32_t moves, const bridge_score& target,
                         const gamma_priors& priors, bool early_decision, joint_counters& mine,
                         const std::int64_t& tries, Replicate& replicate, Uniform& uniform,
                         normal_spare& spare)
{
    joint_counters drawn;
    for (std::int32_t k = 0; k < moves; ++k) {
        const std::int64_t extra = tries;
        if (k % 2 == 1) {
            move_joint(pop, p, kernel, independent_widening, 0, target, priors, drawn, replicate,
                       uniform, spare, early_decision, true);
            mine.proposed += drawn.proposed;
            mine.accepted += drawn.accepted;
            mine.simulations[0] += drawn.simulations[0] + (tries - extra);
            drawn = joint_counters{};
            continue;
        }
        const std::size_t trial = static_cast<std::size_t>(p + k / 2) % scale_trials.size();
        move_joint(pop, p, kernel, scale * scale_trials[trial], trial, target, priors, mine,
                   replicate, uniform, spare, early_decision);
        mine.simulations[trial] += tries - extra;
    }
}

// What the moves of an iteration did, summed over the particles in their
// order, and the trial scale that moved farthest per simulation: the
// current one (entry 2, a factor 1) unless every trial was accepted often
// enough to tell them apart.
struct moves_outcome {
    std::int64_t proposed = 0;
    std::int64_t accepted = 0;
    std::int64_t simulations = 0;
    std::size_t best = 2;
};
moves_outcome sum_moves(std::span<const joint_counters> own);

// run_smc for --method adaptive.
bool run_adaptive(sampler_state& state, const sweep_context& context,
                  const std::vector<iteration_sink>& sinks, const progress_sink& progress,
                  const iteration_record* resumed_at);

}  // namespace abc

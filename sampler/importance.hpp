// The adaptive sampler's last stage (--last-stage importance): importance
// sampling of the ABC posterior at the target. It takes over once the
// population the iterations reached keeps importance_from of its effective
// sample size at the target, on importance_fewest distinct particles at
// least. Each draw comes from a mixture of normals
// (smc/mixture.hpp): a share importance_start_share on that population, the
// rest on the stage's own draws, rebuilt after every batch at the least
// tolerance where they are worth importance_rebuild of the particles (the
// target once they are); each draw is simulated once per replicate.
// A draw weighs the prior's density over the density of the mixture it
// came from, times its share of replicates below the tolerance; every draw
// of the stage keeps its weight to the end, so none of its simulations is
// lost to a rejection. Draws go in batches of one per particle, each on a
// stream of its own; a batch draws from the mixture built after the batch
// two before it, so that the threads go on to it while the batch before
// ends and is weighed, with no wait between batches. Once the weights at
// the target are worth as many particles, the batch drawn after them is
// the last (or that of --max-draws); the sample is that many draws
// resampled systematically along a Hilbert curve through the draws' rates,
// so that every region of the posterior gets about as many as its weight
// holds: an equal-weight sample of the ABC posterior at the target under
// the prior the initial draw samples.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sampler/context.hpp"
#include "sampler/run_settings.hpp"
#include "sampler/state.hpp"
#include "smc/joint_move.hpp"
#include "smc/mixture.hpp"

namespace abc {

// The stage's choices, fixed by the method (measured on the settings of
// docs/validation.md's table, by simulations per independent draw of each
// rate). Its normals have 0.75 times the covariance of the points they sit
// on (a mixture of normals with its points' covariance spreads them to twice
// it), which brings the mixture near the best proposal, the prior times the
// root of the chance of a hit; and it takes over where the moves to the
// target would cost more than its own first batches, but not before
// importance_fewest distinct particles lie below the target: a small
// population that touched it with copies of one or two lucky particles
// gives the stage's mixture nowhere to draw its hits from.
inline constexpr double importance_from = 0.05;
inline constexpr std::int32_t importance_fewest = 5;
inline constexpr double importance_start_share = 0.1;
inline constexpr double importance_rebuild = 0.5;
inline constexpr double importance_widening = 0.75;

// The effective sample size (sum w)^2 / sum w^2 of log weights; 0 for none.
double weights_ess(std::span<const double> logw);

// The index along a Hilbert curve of a point of the cube [0, 2^bits)^3
// (bits from 1 to 21): consecutive indices are neighbouring cells.
std::uint64_t hilbert_index(std::array<std::uint32_t, 3> x, int bits);

// The order (a permutation of 0..n-1) of points along a Hilbert curve
// through the ranks of their three coordinates.
std::vector<std::size_t> hilbert_order(std::span<const std::array<double, 3>> points);

// What the stage draws from: the mixture on the population it started
// from (a set share, which keeps covering what that population held where
// the stage's own draws are still few) and the mixture on the draws so far.
struct stage_proposal {
    double start_share = importance_start_share;
    mixture_proposal start;
    mixture_proposal now;

    double log_density(const joint_point& y) const;
};

// One draw: its rates, false when they fall outside the domain (no
// simulation then, and no weight: the prior holds nothing there).
template <class Uniform>
bool draw_from(const stage_proposal& q, Uniform& uniform, normal_spare& spare, double& birth,
               double& mutation, double& death)
{
    const double u = uniform();
    const bool first = u < q.start_share;
    const mixture_proposal& mix = first ? q.start : q.now;
    const double v = first ? u / q.start_share : (u - q.start_share) / (1.0 - q.start_share);
    const joint_point& c = mix.centre[mixture_centre(mix, v)];
    joint_point z{};
    for (double& x : z) {
        x = normal_draw(uniform, spare);
    }
    const joint_point step = lower_times(mix.factor, z);
    joint_point y{};
    for (std::int32_t i = 0; i < NPARAM; ++i) {
        y[i] = c[i] + step[i];
    }
    return joint_rates(y, birth, mutation, death);
}

// The draws kept so far, in the order of their streams: those with a
// replicate below the tolerance the mixture was last built at, all that
// any later tolerance (never above it) can weigh. A draw's base log weight
// is the prior's log density over its proposal's; at a tolerance it
// weighs that times its share of replicates below.
//
// The stage asks for the draws' worth in particles after every batch, at
// the target and, while its mixture stands for a higher tolerance, at the
// tolerances between: the worth at the target comes from sums kept as the
// draws come (take_new), and at any other tolerance from one table of every
// replicate distance in ascending order with running sums (sort_all): the
// j-th least replicate of a draw raises its hits from j - 1 to j, so a
// tolerance above it adds e / nrep to the sum of the weights and
// (2j - 1) e^2 / nrep^2 to the sum of their squares, e the draw's base
// weight over the largest.
struct weighted_draws {
    std::int32_t nrep = 1;
    double target = 0;  // the stage's target tolerance
    std::vector<double> birth;
    std::vector<double> mutation;
    std::vector<double> death;
    std::vector<double> base;
    std::vector<double> dist;  // nrep per draw

    // exp(base - top) / nrep of each draw taken, top the largest base.
    double top = 0;
    std::vector<double> share;
    double target_first = 0;   // the sum of the weights at the target
    double target_second = 0;  // and of their squares
    struct replicate_at {
        double distance;
        std::uint32_t draw;
        std::uint32_t rank;  // j - 1
    };
    std::vector<replicate_at> ascending;  // ties by draw, then replicate
    std::vector<double> first;            // the sums through each entry of `ascending`
    std::vector<double> second;
    std::size_t sorted = 0;  // draws in `ascending`

    std::int32_t below(std::size_t k, double epsilon) const;
    // The log weights at a tolerance of the draws with a replicate below
    // it, and which draws they are.
    void weights_at(double epsilon, std::vector<double>& logw,
                    std::vector<std::size_t>& which) const;
    // The same as weights share * hits (not logs).
    void linear_weights_at(double epsilon, std::vector<double>& w,
                           std::vector<std::size_t>& which) const;
    // Takes the draws kept since the last call into the shares and the
    // sums at the target: all of them again when a new draw tops the
    // largest base weight.
    void take_new();
    // Brings `ascending` and its running sums up to every draw taken.
    void sort_all();
    // (sum w)^2 / sum w^2 of the weights at a tolerance, 0 for none: at the
    // target at any time, elsewhere after sort_all.
    double ess_at(double epsilon) const;
};

// The least tolerance from the target up to `upper` (just above a kept
// distance) at which the draws are worth at least `least` particles;
// `upper` when none is. The worth grows with the tolerance, about.
double least_tolerance(weighted_draws& kept, double target, double upper, double least);

// The mixture on npart centres (at most as many as a mixture holds) picked
// systematically (at the middle point: no draw) from the draws weighted at
// a tolerance.
mixture_proposal mixture_of_draws(const weighted_draws& kept, double epsilon, std::int32_t npart);

// What the stage carries from one batch to the next: what it draws from,
// the tolerance q->now stands for and the draws kept when it was built, and
// the draws it keeps. A rebuilt mixture is a new proposal, so the batches
// still drawing from the one before keep it.
struct importance_stage {
    std::shared_ptr<const stage_proposal> q;
    double built_at = 0;
    std::size_t built_on = 0;
    weighted_draws kept;
};

// What one batch draws from: the proposal, and the tolerance below which a
// replicate counts for keeping the draw.
struct batch_source {
    std::shared_ptr<const stage_proposal> q;
    double built_at = 0;
};

// The stage's start from the population at the tolerance `epsilon`, for
// the target `target`: both parts of its mixture on that population.
importance_stage start_stage(const population& pop, double epsilon, double target,
                             std::int32_t nrep);

// One draw of the stage into slot p of `batch`: its rates from q, one
// simulation per replicate through replicate(birth, mutation, death),
// which returns the distance (none once a stop is asked for, which leaves
// the draw without hits), its replicates below `built_at`, and with any
// its rates and log weight, the prior's log density over q's. A draw
// outside the domain has no simulation and no hits. A draw without hits
// leaves its slot's rates and weight as they were (keep_draws reads only
// those of draws with hits): most draws have none, and on many threads the
// lines they would write are the ones the previous batches' threads and
// fold last held.
template <class Replicate, class Uniform>
void draw_one(const stage_proposal& q, double built_at, const gamma_priors& priors,
              population& batch, std::int32_t p, Replicate& replicate, Uniform& uniform,
              normal_spare& spare)
{
    double b = 0;
    double m = 0;
    double d = 0;
    batch.nhit[p] = 0;
    if (!draw_from(q, uniform, spare, b, m, d)) {
        return;
    }
    std::int32_t near = 0;
    for (std::int32_t r = 0; r < batch.dist.nrep; ++r) {
        const std::optional<double> distance = replicate(b, m, d);
        if (!distance) {
            return;
        }
        batch.dist[r][p] = *distance;
        near += built_at > *distance ? 1 : 0;
    }
    batch.nhit[p] = near;
    if (near > 0) {
        batch.birth[p] = b;
        batch.mutation[p] = m;
        batch.death[p] = d;
        batch.logw[p] =
            log_joint_prior(b, m, d, priors) - q.log_density(joint_coordinates(b, m, d));
    }
}

// Keeps the batch's draws with a hit, in slot order.
void keep_draws(const population& batch, weighted_draws& kept);

// After a batch short of the target's worth: the stage's own mixture
// rebuilt on its draws at the least tolerance where they are worth `least`
// particles (never above the one it stood for).
void rebuild_mixture(importance_stage& stage, double target, double least, std::int32_t npart);

// The sample: the particles of pop picked systematically, with the uniform
// u, from the kept draws weighted at the target (log weights logw of the
// draws `which`) in their order along a Hilbert curve through their rates;
// each with log weight 0 and its hits at the target.
void resample_along_curve(const weighted_draws& kept, std::span<const double> logw,
                          std::span<const std::size_t> which, double target, double u,
                          population& pop);

// The stage, from the state at an iteration boundary: the record of the
// iteration it makes, or false with state.failure set when no draw came
// below the target (or with a stop request, which abandons it).
bool importance_iteration(sampler_state& state, const sweep_context& context,
                          const progress_sink& progress, iteration_record& record);

}  // namespace abc

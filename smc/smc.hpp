// Population steps: the operations the sampler loop applies to the particle
// population, each one function over the population's arrays.
//
//   next_tolerance, best_distance, count_within   tolerance schedule and hit counts
//   tolerance_band, band_score     a tolerance tempered between two values
//   resample_population            effective sample size and systematic resampling
//   normalised_weights, update_scales   proposal scales from the weighted spread
//   move_particle                  one Metropolis-Hastings sweep over a particle's rates
//   (priors.hpp)                   the gamma priors and what the prior draw can reach
//
// The steps change the arrays in place and keep nothing between calls.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "model/model.hpp"
#include "random/random.hpp"
#include "smc/population.hpp"
#include "smc/priors.hpp"

namespace abc {

// -------------------------------------------------------- shared helpers

// exp(x), with 1e300 above 302 and 0 below -302.
inline double bounded_exp(double x)
{
    if (x > 302.0) {
        return 1e300;
    }
    if (x < -302.0) {
        return 0.0;
    }
    return std::exp(x);
}

// The first value, replaced only by a strictly larger (want_max) or smaller
// one in index order; a NaN never replaces it.
double extreme_value(std::span<const double> values, bool want_max);

// ------------------------------------------------------ tolerance schedule

// Puts the values into ascending order; fewer than two are left as they are.
void sort_ascending(std::span<double> values);

// The level quantile of the live particles' smallest replicate distances,
// plus 1e-6, taken at index trunc(nlive * level) - 1 (at least 0) of their
// ascending order. nlive is the number of particles with nhit above 0; an
// index beyond the live particles found is held to the last of them.
// With no live particle there is no distance to select and 0 comes back:
// no distance lies below it, so the caller's fallback for a tolerance
// without hits applies.
double next_tolerance(double level, const replicate_table& dist,
                      std::span<const std::int32_t> nhit, std::int32_t nlive);

// Particle p's smallest replicate distance: the first, replaced only by a
// strictly smaller one in replicate order.
double best_distance(const replicate_table& dist, std::int32_t p);

// How many of particle p's replicates lie strictly below epsilon.
std::int32_t count_within(const replicate_table& dist, double epsilon, std::int32_t p);

// ------------------------------------------------------ proposal scales

// weight[i] = exp(logw[i] - max logw), normalised to sum 1.
void normalised_weights(std::span<const double> logw, std::span<double> weight);

// sigma = weighted standard deviations (plus 1e-6 under the root) of
// log(birth - mutation), log(mutation / (birth - mutation)) and log(death).
void update_scales(const population& pop, scale_vector& sigma);

// ---------------------------------------------------------- resampling

namespace detail {
// The effective-sample-size check: fills the normalised log weights ell and
// returns the log of the effective sample size.
double log_ess(std::span<const double> logw, std::span<double> ell);

// Systematic resampling from normalised log weights and the one uniform u:
// whole particles are copied in parent order and every logw becomes 0.
void systematic_resample(population& pop, std::span<const double> ell, double u);
}  // namespace detail

// Stores the effective sample size 1 / sum w^2 of the current weights in
// ess_out, and resamples systematically when it is below resample_below
// times the particles, or when forced. resr[0] counts calls, resr[1]
// resamplings. A resampling draws exactly one uniform; a call without one
// draws none. Returns whether it resampled.
template <class Uniform>
bool resample_population(population& pop, double& ess_out, resample_counters& resr,
                         double resample_below, bool force, Uniform& uniform)
{
    resr[0] += 1;
    std::vector<double> ell(pop.logw.size());
    const double L = detail::log_ess(pop.logw, ell);
    ess_out = bounded_exp(L);
    const double npart = static_cast<double>(particle_count(pop));
    if (!(std::log(resample_below * npart) > L) && !force) {
        return false;
    }
    resr[1] += 1;
    detail::systematic_resample(pop, ell, uniform());
    return true;
}

// ----------------------------------------------------------- move kernel

// The correction terms of the moves. exact: the moves leave invariant the
// prior the initial draw samples, pi_b(b) pi_m(m) / F_m(b) on m < b (birth
// from its prior, mutation redrawn until below it): the mutation update, a
// random walk on log(m / (b - m)) with b fixed, whose Jacobian is
// m (b - m) / b, carries log(m' (b - m')) - log(m (b - m)), and the birth
// update carries log F_m(b) - log F_m(b') besides its Jacobian. reference:
// the mutation term log(m'^2 (b - m')) - log(m^2 (b - m)), with an extra
// m' / m, and no F_m term, so that the moves target pi_b pi_m m restricted
// to m < b instead; the reference run is defined with it.
enum class mutation_correction { reference, exact };

// Rates the model and the move kernel's coordinates are defined for:
// finite, with 0 < mutation < birth and 0 < death.
inline bool rates_in_domain(double birth, double mutation, double death)
{
    return std::isfinite(birth) && std::isfinite(mutation) && std::isfinite(death)
        && mutation > 0.0 && birth > mutation && death > 0.0;
}

// ------------------------------------------------------ tempered tolerance

// A tolerance softened between two values: a replicate scores 1 strictly
// below `lower`, `alpha` from there to strictly below `upper`, and 0 at or
// above `upper`. A particle's score is the sum over its replicates, and the
// band's target is the prior times that score. With alpha 0 the band is the
// plain tolerance `lower`; with alpha 1 it is the plain tolerance `upper`.
// The loop lowers alpha from 1 to 0 to carry a population across a point
// mass of distances between the two (every population that dies out
// scores the same distance), which a single step of the tolerance would
// leave with no particle alive.
struct tolerance_band {
    double lower;
    double upper;
    double alpha;
};

// The plain tolerance epsilon as a band.
inline tolerance_band plain_band(double epsilon)
{
    return {epsilon, epsilon, 0.0};
}

inline double replicate_score(const tolerance_band& band, double distance)
{
    return band.lower > distance ? 1.0 : band.upper > distance ? band.alpha : 0.0;
}

// Particle p's score under the band: the sum of its replicates' scores.
double band_score(const replicate_table& dist, const tolerance_band& band, std::int32_t p);

// One Metropolis-Hastings sweep over particle p: birth, then mutation, then
// death. Each update draws a normal step and simulates the proposal once per
// replicate through replicate(birth, mutation, death), the caller's
// simulation of one replicate, which returns its distance and draws from the
// same stream; for a live particle with at least one hit it accepts on one
// uniform. A dead particle (nhit 0) takes every proposal uncounted.
//
// A proposal outside the rates' domain (a step factor that underflows to 0
// or overflows, or a scale that is not finite) is rejected at once, without
// a simulation or a uniform, and a dead particle does not take it either: a
// particle once there would have no coordinates for the proposal scales.
// With early_decision, a live particle draws its uniform before the
// proposal's simulations and stops them once the decision can no longer
// change: the chance of accepting each proposal is the same, only the draws
// differ. A dead particle takes every proposal in the domain and needs all
// its replicates for that, so it runs them all, as without.
// Only column p and the particle's own counters `own` change, so particles
// can be moved independently and their counters summed afterwards.
//
// Under a tempered band the hits of the ratio are the band scores, and nhit
// counts the replicates strictly below band.upper, so that a particle is
// alive while its score is above 0; a plain tolerance is the band of alpha 0,
// whose scores are the hit counts, with the same arithmetic.
template <class Replicate, class Uniform>
void move_particle(population& pop, std::int32_t p, const scale_vector& sigma,
                   const tolerance_band& band, const gamma_priors& priors,
                   mutation_correction correction, move_counters& own, Replicate& replicate,
                   Uniform& uniform, normal_spare& spare, bool early_decision = false)
{
    const std::int32_t nrep = pop.dist.nrep;
    // The proposal's replicate distances (the reference analysis's tol1).
    std::vector<double> proposal_dist(static_cast<std::size_t>(nrep));
    const bool exact = correction == mutation_correction::exact;
    const bool tempered = band.alpha > 0.0;

    for (std::int32_t k = 0; k < NPARAM; ++k) {
        const double b = pop.birth[p];
        const double m = pop.mutation[p];
        const double d = pop.death[p];
        const std::int32_t h = pop.nhit[p];
        // The particle's own score: its hit count under a plain tolerance.
        const double held = tempered ? band_score(pop.dist, band, p) : static_cast<double>(h);

        own[k][0] += 1;
        const double z = normal_draw(uniform, spare);
        const double f = bounded_exp(sigma[k] * z);
        double nb = b;
        double nm = m;
        double nd = d;
        if (k == 0) {
            nb = m + (b - m) * f;
        } else if (k == 1) {
            const double x = (m / (b - m)) * f;
            nm = (b * x) / (1.0 + x);
        } else {
            nd = f * d;
        }
        if (!rates_in_domain(nb, nm, nd)) {
            if (h == 0) {
                own[k][0] -= 1;
            }
            continue;
        }

        // The log acceptance ratio with the proposal's score (its hits below
        // a plain tolerance): the hit term, then the proposal's correction
        // and prior terms, each step rounded in this order. It grows with the
        // score.
        const auto log_ratio = [&](double score) {
            double lambda = std::log(score / held);
            if (k == 0) {
                lambda = lambda + std::log((nb - m) / (b - m));
                lambda = lambda
                       + log_prior(nb, priors.birth_prior_shape, priors.birth_prior_inv_scale);
                lambda =
                    lambda - log_prior(b, priors.birth_prior_shape, priors.birth_prior_inv_scale);
                if (exact) {
                    lambda = lambda + log_mutation_cdf(b, priors);
                    lambda = lambda - log_mutation_cdf(nb, priors);
                }
            } else if (k == 1) {
                lambda = lambda + std::log((exact ? nm : nm * nm) * (b - nm));
                lambda = lambda - std::log((exact ? m : m * m) * (b - m));
                lambda =
                    lambda
                    + log_prior(nm, priors.mutation_prior_shape, priors.mutation_prior_inv_scale);
                lambda =
                    lambda
                    - log_prior(m, priors.mutation_prior_shape, priors.mutation_prior_inv_scale);
            } else {
                lambda = lambda + std::log(nd / d);
                lambda = lambda
                       + log_prior(nd, priors.death_prior_shape, priors.death_prior_inv_scale);
                lambda =
                    lambda - log_prior(d, priors.death_prior_shape, priors.death_prior_inv_scale);
            }
            return lambda;
        };

        // hits: replicates strictly below band.upper; score: their scores.
        std::int32_t hits = 0;
        double score = 0.0;
        const auto count = [&](double distance) {
            if (band.upper > distance) {
                ++hits;
                score = score + replicate_score(band, distance);
            }
        };
        bool take;
        if (early_decision && h > 0) {
            // The uniform first: a proposal whose ratio could not pass it
            // even if every replicate still to run scored 1 is rejected at
            // once, so replicates that cannot change the decision are never
            // run. An accepted one runs them all, since its distances are the
            // particle's from now on.
            const double log_u = std::log(uniform());
            take = log_ratio(static_cast<double>(nrep)) > log_u;
            for (std::int32_t r = 0; take && r < nrep; ++r) {
                proposal_dist[r] = replicate(nb, nm, nd);
                count(proposal_dist[r]);
                take = log_ratio(score + static_cast<double>(nrep - r - 1)) > log_u;
            }
            if (take) {
                own[k][1] += 1;
            }
        } else {
            for (std::int32_t r = 0; r < nrep; ++r) {
                proposal_dist[r] = replicate(nb, nm, nd);
                count(proposal_dist[r]);
            }
            if (h == 0) {
                own[k][0] -= 1;
                take = true;
            } else if (hits == 0) {
                take = false;
            } else {
                const double u = uniform();
                take = log_ratio(score) > std::log(u);
                if (take) {
                    own[k][1] += 1;
                }
            }
        }

        if (take) {
            for (std::int32_t r = 0; r < nrep; ++r) {
                pop.dist[r][p] = proposal_dist[r];
            }
            pop.birth[p] = nb;
            pop.mutation[p] = nm;
            pop.death[p] = nd;
            pop.nhit[p] = hits;
        }
    }
}

// The sweep under the plain tolerance epsilon.
template <class Replicate, class Uniform>
void move_particle(population& pop, std::int32_t p, const scale_vector& sigma, double epsilon,
                   const gamma_priors& priors, mutation_correction correction, move_counters& own,
                   Replicate& replicate, Uniform& uniform, normal_spare& spare,
                   bool early_decision = false)
{
    move_particle(pop, p, sigma, plain_band(epsilon), priors, correction, own, replicate, uniform,
                  spare, early_decision);
}

}  // namespace abc

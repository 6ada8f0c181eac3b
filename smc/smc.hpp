// Population steps: the operations the sampler loop applies to the particle
// population, each one function over the population's arrays.
//
//   next_tolerance, count_within   tolerance schedule and hit counts
//   resample_population            effective sample size and systematic resampling
//   normalised_weights, update_scales   proposal scales from the weighted spread
//   move_particle                  one Metropolis-Hastings sweep over a particle's rates
//
// The steps change the arrays in place and keep nothing between calls.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "model/model.hpp"
#include "random/random.hpp"

inline constexpr std::int32_t NPART = 100;  // particles
inline constexpr std::int32_t NREP = 2;     // replicate simulations per particle
inline constexpr std::int32_t NPARAM = 3;   // rates: birth, mutation, death

using particle_reals = std::array<double, NPART>;
using particle_counts = std::array<std::int32_t, NPART>;
using replicate_table = std::array<particle_reals, NREP>;  // dist[r][p]
using scale_vector = std::array<double, NPARAM>;
using move_counters = std::array<std::array<std::int32_t, 2>, NPARAM>;  // proposed, accepted
using resample_counters = std::array<std::int32_t, 2>;                  // checks, resamplings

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
double next_tolerance(double level, const replicate_table& dist, const particle_counts& nhit,
                      std::int32_t nlive);

// How many of particle p's replicates lie strictly below epsilon.
std::int32_t count_within(const replicate_table& dist, double epsilon, std::int32_t p);

// ------------------------------------------------------ proposal scales

// weight[i] = exp(logw[i] - max logw), normalised to sum 1.
void normalised_weights(const particle_reals& logw, particle_reals& weight);

// sigma = weighted standard deviations (plus 1e-6 under the root) of
// log(birth - mutation), log(mutation / (birth - mutation)) and log(death).
void update_scales(const particle_reals& logw, const particle_reals& birth,
                   const particle_reals& mutation, const particle_reals& death,
                   scale_vector& sigma);

// ---------------------------------------------------------- resampling

namespace detail {
// The effective-sample-size check: fills the normalised log weights ell and
// returns the log of the effective sample size.
double log_ess(const particle_reals& logw, particle_reals& ell);

// Systematic resampling from normalised log weights and the one uniform u:
// whole particles are copied in parent order and every logw becomes 0.
void systematic_resample(replicate_table& dist, particle_reals& birth,
                         particle_reals& mutation, particle_reals& death, particle_reals& logw,
                         particle_counts& nhit, const particle_reals& ell, double u);
}  // namespace detail

// Stores the effective sample size 1 / sum w^2 of the current weights in
// ess_out, and resamples systematically when it is below NPART / 2 or when
// force is 1. resr[0] counts calls, resr[1] resamplings. A resampling draws
// exactly one uniform; a call without one draws none.
template <class Uniform>
void resample_population(replicate_table& dist, particle_reals& birth, particle_reals& mutation,
                         particle_reals& death, particle_reals& logw, double& ess_out,
                         particle_counts& nhit, resample_counters& resr, std::int32_t force,
                         Uniform& uniform)
{
    resr[0] += 1;
    particle_reals ell;
    const double L = detail::log_ess(logw, ell);
    ess_out = bounded_exp(L);
    if (!(std::log(0.5 * NPART) > L) && force != 1) {
        return;
    }
    resr[1] += 1;
    detail::systematic_resample(dist, birth, mutation, death, logw, nhit, ell, uniform());
}

// ----------------------------------------------------------- move kernel

// Shape and inverse scale of the gamma priors of the three rates.
struct gamma_priors {
    double birth_prior_shape;
    double birth_prior_inv_scale;
    double mutation_prior_shape;
    double mutation_prior_inv_scale;
    double death_prior_shape;
    double death_prior_inv_scale;
};

// What every simulation of a proposal is scored against.
struct model_settings {
    double obs_types;
    double obs_diversity;
    std::int32_t pop_limit;
    std::int32_t types_scale;
};

// Unnormalised log gamma density (shape - 1) log x - inv_scale x.
inline double log_prior(double x, double shape, double inv_scale)
{
    return (shape - 1.0) * std::log(x) - inv_scale * x;
}

// One Metropolis-Hastings sweep over particle p: birth, then mutation, then
// death. Each update draws a normal step, simulates the proposal NREP times
// and, for a live particle with at least one hit, accepts on one uniform.
// A dead particle (nhit 0) takes every proposal uncounted. Only column p and
// mcmca change.
template <class Uniform>
void move_particle(replicate_table& dist, particle_reals& birth, particle_reals& mutation,
                   particle_reals& death, const scale_vector& sigma, double epsilon,
                   const model_settings& model, const gamma_priors& priors,
                   particle_counts& nhit, move_counters& mcmca, std::int32_t p,
                   Uniform& uniform, normal_spare& spare)
{
    for (std::int32_t k = 0; k < NPARAM; ++k) {
        const double b = birth[p];
        const double m = mutation[p];
        const double d = death[p];
        const std::int32_t h = nhit[p];

        mcmca[k][0] += 1;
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

        std::array<double, NREP> tol1;
        std::int32_t hits = 0;
        for (std::int32_t r = 0; r < NREP; ++r) {
            tol1[r] = simulate_distance(nb, nm, nd, model.obs_types, model.obs_diversity,
                                        model.pop_limit, model.types_scale, uniform);
            if (epsilon > tol1[r]) {
                ++hits;
            }
        }

        bool take;
        if (h == 0) {
            mcmca[k][0] -= 1;
            take = true;
        } else if (hits == 0) {
            take = false;
        } else {
            double lambda = std::log(static_cast<double>(hits) / static_cast<double>(h));
            if (k == 0) {
                lambda = lambda + std::log((nb - m) / (b - m));
                lambda = lambda + log_prior(nb, priors.birth_prior_shape,
                                            priors.birth_prior_inv_scale);
                lambda = lambda - log_prior(b, priors.birth_prior_shape,
                                            priors.birth_prior_inv_scale);
            } else if (k == 1) {
                lambda = lambda + std::log((nm * nm) * (b - nm));
                lambda = lambda - std::log((m * m) * (b - m));
                lambda = lambda + log_prior(nm, priors.mutation_prior_shape,
                                            priors.mutation_prior_inv_scale);
                lambda = lambda - log_prior(m, priors.mutation_prior_shape,
                                            priors.mutation_prior_inv_scale);
            } else {
                lambda = lambda + std::log(nd / d);
                lambda = lambda + log_prior(nd, priors.death_prior_shape,
                                            priors.death_prior_inv_scale);
                lambda = lambda - log_prior(d, priors.death_prior_shape,
                                            priors.death_prior_inv_scale);
            }
            const double u = uniform();
            take = lambda > std::log(u);
            if (take) {
                mcmca[k][1] += 1;
            }
        }

        if (take) {
            for (std::int32_t r = 0; r < NREP; ++r) {
                dist[r][p] = tol1[r];
            }
            birth[p] = nb;
            mutation[p] = nm;
            death[p] = nd;
            nhit[p] = hits;
        }
    }
}

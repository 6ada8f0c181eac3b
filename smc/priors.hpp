// The gamma priors of the three rates: their log densities for the move
// kernel, and how often the prior draw's rule (mutation drawn again until it
// falls strictly below birth) is met, so that priors under which it can
// hardly be met are refused before a run instead of drawing for ever.
#pragma once

#include <cmath>

namespace abc {

// Shape and inverse scale of the gamma priors of the three rates.
struct gamma_priors {
    double birth_prior_shape;
    double birth_prior_inv_scale;
    double mutation_prior_shape;
    double mutation_prior_inv_scale;
    double death_prior_shape;
    double death_prior_inv_scale;
};

// Unnormalised log gamma density (shape - 1) log x - inv_scale x.
inline double log_prior(double x, double shape, double inv_scale)
{
    return (shape - 1.0) * std::log(x) - inv_scale * x;
}

// log F_m(birth): the log of the mutation prior's distribution function at
// birth, the chance that a mutation draw falls below that birth. The prior
// draw keeps mutation draws below birth, so the prior it samples has the
// density pi_b(b) pi_m(m) / F_m(b) on 0 < m < b, and moves that leave that
// prior invariant carry this term in the birth update. Far in the lower
// tail, where the distribution function underflows, the series' leading
// term (r b)^a / Gamma(a + 1) stands for it.
double log_mutation_cdf(double birth, const gamma_priors& priors);

// The chance that independent draws of birth and mutation from their priors
// give 0 < mutation < birth, with a draw below the least positive binary64
// counted as the 0 the draw then returns: the share of mutation draws the
// prior draw keeps, averaged over births. From the distribution functions
// (Boost.Math) by double-exponential quadrature over birth's quantiles.
double mutation_below_birth_chance(const gamma_priors& priors);

// The least chance the prior draw runs with: below it a particle would
// need, on average, more than ten thousand mutation draws.
inline constexpr double least_prior_chance = 1e-4;

}  // namespace abc

// The gamma priors of the three rates: their log densities for the move
// kernel, and how often the prior draw's rule (mutation drawn again until it
// falls strictly below birth) is met, so that priors under which it can
// hardly be met are refused before a run instead of drawing for ever.
#pragma once

#include <cmath>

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

// The chance that independent draws of birth and mutation from their priors
// give 0 < mutation < birth, with a draw below the least positive binary64
// counted as the 0 the draw then returns: the share of mutation draws the
// prior draw keeps, averaged over births. From the distribution functions
// (Boost.Math) by double-exponential quadrature over birth's quantiles.
double mutation_below_birth_chance(const gamma_priors& priors);

// The least chance the prior draw runs with: below it a particle would
// need, on average, more than ten thousand mutation draws.
inline constexpr double least_prior_chance = 1e-4;

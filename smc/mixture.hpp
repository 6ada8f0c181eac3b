// A mixture of normals on weighted particles, in the joint move's
// coordinates (smc/joint_move.hpp): each normal centred on a particle with
// the particles' weighted covariance times a widening. The adaptive
// sampler's importance stage draws from such mixtures; beside the mixture,
// its log density and which normal a uniform picks.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "smc/joint_move.hpp"
#include "smc/population.hpp"

namespace abc {

struct mixture_proposal {
    std::vector<joint_point> centre;  // the particles with a weight above 0
    std::vector<double> log_weight;   // their log weights, normalised
    std::vector<double> cumulative;   // running sums of the weights, the last 1
    lower_factor factor{};            // lower Cholesky factor of the normals
    double log_normal = 0;            // log of each normal's density at its centre
};

// The mixture on the population's particles by their weights (those of
// weight 0 left out), with the covariance of kernel_of_population(pop)
// times `widening`.
mixture_proposal make_mixture(const population& pop, double widening);

// The mixture's log density at y; minus infinity without centres.
double log_mixture_density(const mixture_proposal& q, const joint_point& y);

// The normal a uniform in [0, 1) picks: the first whose running sum
// exceeds it.
std::size_t mixture_centre(const mixture_proposal& q, double u);

}  // namespace abc

// A mixture of normals on weighted particles, in the joint move's
// coordinates (smc/joint_move.hpp): each normal centred on a particle with
// the particles' weighted covariance times a widening. The adaptive
// sampler's importance stage draws from such mixtures; beside the mixture,
// its log density and which normal a uniform picks.
//
// The density is evaluated once per draw with a hit, so it costs a run
// draws times centres: a mixture holds at most mixture_most_centres normals
// (past that many particles it sits on that many picked by weight), and
// its density runs over centres whitened once when the mixture is made,
// with exponentials on the processor's vector lanes. Either way the
// density is that of the mixture the draws come from.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "smc/joint_move.hpp"
#include "smc/population.hpp"

namespace abc {

// The most normals a mixture holds: the normals are as wide as the
// particles' spread, so a thousand of them cover it as closely as more.
inline constexpr std::int32_t mixture_most_centres = 1000;

struct mixture_proposal {
    std::vector<joint_point> centre;  // the particles it sits on
    std::vector<double> log_weight;   // their log weights, normalised
    std::vector<double> cumulative;   // running sums of the weights, the last 1
    // guide[j]: the first centre whose running sum exceeds j / guide.size(),
    // where mixture_centre starts its search.
    std::vector<std::uint32_t> guide;
    lower_factor factor{};  // lower Cholesky factor of the normals
    double log_normal = 0;  // log of each normal's density at its centre
    double heaviest = 0;    // the largest log weight
    // The centres standardised, factor^-1 (centre - origin), one array per
    // coordinate; the origin is the first centre, so that the differences
    // that whitening divides by a narrow spread are small ones.
    joint_point origin{};
    std::array<std::vector<double>, NPARAM> white;
};

// Systematic picks of n from log weights: entry k is picked once for each
// point (j + u) / n, j = 0..n-1, in its stretch of the running sums of the
// normalised weights, so k is picked floor or ceil of n w_k times; the
// picks come in ascending order.
std::vector<std::int32_t> systematic_picks(std::span<const double> logw, std::int32_t n,
                                           double u);
// The same from weights (not logs), all of them 0 or above and one above 0.
std::vector<std::int32_t> systematic_picks_of_weights(std::span<const double> weight,
                                                      std::int32_t n, double u);

// The mixture on the population's particles by their weights (those of
// weight 0 left out), with the covariance of kernel_of_population(pop)
// times `widening`. Past mixture_most_centres particles of weight, it sits
// on that many picks of them (systematic, at the middle point: no draw),
// a particle picked k times one normal of weight k / mixture_most_centres.
mixture_proposal make_mixture(const population& pop, double widening);
// The same on points in the coordinates with log weights, for callers
// that keep the coordinates of what they weigh.
mixture_proposal mixture_of_points(std::span<const joint_point> at, std::span<const double> logw,
                                   double widening);

// The mixture's log density at y; minus infinity without centres. Its
// terms are summed in a fixed order, so it is the same on every process,
// thread and processor; it differs from the plain sum of the normals'
// densities by the rounding of the whitening and of the exponentials
// (within 2 ulp each): the log density lies within 1e-12 (1 + |log
// density|) of the plain sum's.
double log_mixture_density(const mixture_proposal& q, const joint_point& y);

// The normal a uniform in [0, 1) picks: the first whose running sum
// exceeds it (the last for a uniform beyond them all). Found from the
// guide in a step or two on average, whatever the number of centres.
std::size_t mixture_centre(const mixture_proposal& q, double u);

}  // namespace abc

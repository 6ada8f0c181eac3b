// The adaptive sampler's last stage (--last-stage importance): importance
// sampling of the ABC posterior at the target. It takes over once the
// population the iterations reached keeps importance_from of its effective
// sample size at the target. Each draw comes from a mixture of normals
// (smc/mixture.hpp): a share importance_start_share on that population, the
// rest on the stage's own draws so far, rebuilt after every batch at the
// least tolerance where they are worth importance_rebuild of the particles
// (the target once they are); each draw is simulated once per replicate.
// A draw weighs the prior's density over the density of the mixture it
// came from, times its share of replicates below the tolerance; every draw
// of the stage keeps its weight to the end, so none of its simulations is
// lost to a rejection. Draws go in batches of one per particle, each on a
// stream of its own, until the weights at the target are worth as many
// particles (or --max-draws batches ran); the sample is that many draws
// resampled systematically along a Hilbert curve through the draws' rates,
// so that every region of the posterior gets about as many as its weight
// holds: an equal-weight sample of the ABC posterior at the target under
// the prior the initial draw samples.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "sampler/context.hpp"
#include "sampler/state.hpp"

// The stage's choices, fixed by the method (measured on the settings of
// docs/validation.md's table).
inline constexpr double importance_from = 0.05;
inline constexpr double importance_start_share = 0.1;
inline constexpr double importance_rebuild = 0.5;
inline constexpr double importance_widening = 1.0;

// The effective sample size (sum w)^2 / sum w^2 of log weights; 0 for none.
double weights_ess(std::span<const double> logw);

// Systematic resampling of n picks from log weights: entry k is picked once
// for each point (j + u) / n, j = 0..n-1, in its stretch of the running
// sums of the normalised weights, so k is picked floor or ceil of n w_k
// times.
std::vector<std::int32_t> systematic_picks(std::span<const double> logw, std::int32_t n,
                                           double u);

// The index along a Hilbert curve of a point of the cube [0, 2^bits)^3
// (bits from 1 to 21): consecutive indices are neighbouring cells.
std::uint64_t hilbert_index(std::array<std::uint32_t, 3> x, int bits);

// The order (a permutation of 0..n-1) of points along a Hilbert curve
// through the ranks of their three coordinates.
std::vector<std::size_t> hilbert_order(std::span<const std::array<double, 3>> points);

// The stage, from the state at an iteration boundary: the record of the
// iteration it makes, or false with state.failure set when no draw came
// below the target (or with a stop request, which abandons it).
bool importance_iteration(sampler_state& state, const sweep_context& context,
                          const progress_sink& progress, iteration_record& record);

// A plain ABC population Monte Carlo sampler on the ground truth's own
// simulator: the yardstick an adaptive sampler's cost is measured against.
// Generation 0 is the prior of the initial draw with every simulation
// accepted; each later generation lowers the tolerance to a quantile of the
// last one's distances, proposes from a weighted normal kernel on
// (log birth, log mutation, log death) with twice the population's weighted
// covariance, simulates once per proposal until enough are accepted, and
// weights each by the prior over the kernel mixture. Written apart from the
// project's sampler, so that the two share no mistake.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "rejection_abc.hpp"

namespace ground_truth {

struct pmc_settings {
    // Model, data and priors; its tolerance is the target, its seed the run's
    // seed. Its draws and threads are not used.
    abc_settings model;
    int particles = 1000;
    // Each tolerance is this quantile of the last generation's distances.
    double quantile = 0.5;
    // The run fails once this many simulations ran without reaching the
    // target; 0 sets no bound.
    std::uint64_t max_simulations = 0;
};

// (log birth, log mutation, log death): the space the kernel moves in.
using log_rates = std::array<double, 3>;
using matrix3 = std::array<std::array<double, 3>, 3>;

struct pmc_population {
    std::vector<log_rates> points;
    // Sum to 1.
    std::vector<double> weights;
    // Each point's accepted distance.
    std::vector<double> distances;
};

struct pmc_generation {
    double tolerance = 0.0;
    std::uint64_t simulations = 0;
    double ess = 0.0;
};

struct pmc_summary {
    double mean = 0.0;
    double sd = 0.0;
};

struct pmc_result {
    pmc_population population;
    std::vector<pmc_generation> generations;
    // Every simulator run, each resimulated try included.
    std::uint64_t simulations = 0;
    pmc_summary birth, mutation, death, birth_minus_death;
};

// P(shape, x): the gamma distribution function at x for unit rate.
double regularized_lower_gamma(double shape, double x);

// The log density of the prior the initial draw samples: the birth and death
// gammas, and mutation's gamma cut to (0, birth). -infinity off its support.
double log_prior(const abc_settings& settings, const rate_triple& rates);

// The same prior as a density over log_rates, that is with the Jacobian
// birth * mutation * death.
double log_prior_of_logs(const abc_settings& settings, const log_rates& point);

rate_triple rates_of(const log_rates& point);

// The weighted covariance of the points (weights summing to 1).
matrix3 weighted_covariance(const pmc_population& population);

// Normalised importance weights of the proposed points: the prior over the
// mixture, over the previous population, of normal kernels with this
// covariance.
std::vector<double> importance_weights(const abc_settings& settings,
                                       const pmc_population& previous, const matrix3& covariance,
                                       std::span<const log_rates> proposed);

// One generation at the tolerance: count accepted proposals from the kernel
// around previous, with their weights. Adds every simulator run to
// simulations; throws std::runtime_error once it would exceed a non-zero
// max_simulations.
pmc_population next_generation(const pmc_settings& settings, const pmc_population& previous,
                               double tolerance, std::mt19937_64& generator,
                               std::uint64_t& simulations);

// The next tolerance: just above the quantile of the distances, so that its
// share of them falls below it, unless that would not fall below previous;
// never below target.
double next_tolerance(std::span<const double> distances, double quantile, double previous,
                      double target);

// Throws std::invalid_argument for bad settings, std::runtime_error when the
// simulation bound is met.
pmc_result abc_pmc(const pmc_settings& settings);

}  // namespace ground_truth

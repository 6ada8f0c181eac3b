// Rejection ABC on statistics of the type spectrum, written from the
// manual's formulas (docs/statistics.md) and on this folder's own
// simulator, apart from the project's model and sampler code: the ABC
// posterior under the scaled distance with scales given, sampled exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rejection_abc.hpp"

namespace ground_truth {

struct spectrum_settings {
    abc_settings model;                  // priors, limits, sample, seed, draws, tolerance
    std::vector<int> observed;           // the observed individuals per type
    std::vector<std::string> statistics;  // names as the manual gives them
    std::vector<double> scales;          // one per statistic, each above 0
};

// A statistic of individuals per type (every count at least 1; none: a
// population that died out), by the manual's table. Throws
// std::invalid_argument for a name it does not know.
double spectrum_statistic(const std::string& name, const std::vector<int>& counts);

// (1/K) sum_k |s_k - o_k| / scale_k.
double spectrum_distance(const std::vector<int>& simulated, const spectrum_settings& settings);

// Mean, its standard error, standard deviation and its standard error (from
// the fourth central moment) of one quantity over the accepted draws.
struct spread_estimate {
    double mean = 0;
    double mean_error = 0;
    double sd = 0;
    double sd_error = 0;
};

struct spectrum_result {
    std::uint64_t draws = 0;
    std::uint64_t accepted = 0;
    // birth, mutation, death, birth - death, mutation/birth, death/birth
    std::vector<spread_estimate> quantities;
};

inline const std::vector<std::string> spectrum_quantities = {
    "birth", "mutation", "death", "birth_minus_death", "mutation_per_birth", "death_per_birth"};

spectrum_result spectrum_abc(const spectrum_settings& settings);

}  // namespace ground_truth

// Rejection ABC under the scaled distance of statistics of the type
// spectrum, as a ground truth for samplers that score the whole spectrum.
// The statistics and the distance are written from the manual's formulas
// (docs/statistics.md) alone, the simulations are this folder's own, and
// the scales are given, so that the target is fixed and the same for any
// sampler compared with it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rejection_abc.hpp"

namespace ground_truth {

enum class statistic {
    types,
    diversity,
    singletons,
    doubletons,
    bin3_4,
    bin5_8,
    bin9_16,
    bin17_32,
    bin33_up,
    largest,
    entropy,
};

// The manual's name of each statistic, as in `--statistics`.
std::string statistic_name(statistic s);

// A comma-separated list of names; `spectrum` stands for the seven shares
// singletons to bin33+. Throws std::invalid_argument on an unknown name, a
// statistic named twice or an empty list.
std::vector<statistic> parse_statistics(const std::string& list);

// One statistic of a list of individuals per type (each at least 1); an
// empty list is a population that died out.
double statistic_value(std::span<const int> counts, statistic s);

std::vector<double> statistic_values(std::span<const int> counts,
                                     std::span<const statistic> chosen);

// (1/K) sum_k |simulated_k - observed_k| / scales_k over the K statistics.
double scaled_distance(std::span<const double> simulated, std::span<const double> observed,
                       std::span<const double> scales);

struct scaled_settings {
    // Priors, model, tolerance, draws, seed and threads; its observed types,
    // diversity and types scale are not used.
    abc_settings model;
    std::vector<statistic> chosen;
    std::vector<int> observed_counts;
    // One per statistic, each above 0.
    std::vector<double> scales;
};

// The posterior quantities summarised, in this order.
inline constexpr std::array<const char*, 6> quantity_names = {
    "birth", "mutation", "death", "birth_minus_death", "mutation_per_birth", "death_per_birth"};

struct quantity_summary {
    // The posterior mean and standard deviation, each with its standard error.
    estimate mean;
    estimate sd;
};

struct scaled_result {
    std::uint64_t draws = 0;
    std::uint64_t simulations = 0;
    std::uint64_t accepted = 0;
    // The distance of every population that died out.
    double extinct_distance = 0.0;
    // Accepted draws that died out (none unless the extinct distance lies
    // below the tolerance).
    std::uint64_t accepted_extinct = 0;
    std::array<quantity_summary, quantity_names.size()> quantities;
};

// Throws std::invalid_argument naming the first bad setting.
void validate(const scaled_settings& settings);

// Draws from the prior of the initial draw, simulates one replicate per draw
// and keeps the draws whose distance is strictly below the tolerance. The
// same for a seed and thread count.
scaled_result scaled_rejection(const scaled_settings& settings);

// How the prior predictive's surviving replicates deviate from the observed
// statistics, |s_k - o_k|, beside given scales: what a scale fixed by a
// prior draw, the median of these deviations (their mean where more than
// half are 0), is checked against.
struct deviation_summary {
    std::uint64_t draws = 0;
    std::uint64_t survivors = 0;
    struct per_statistic {
        // Survivors whose deviation lies below the scale, at most the scale,
        // and at 0.
        std::uint64_t below = 0;
        std::uint64_t at_most = 0;
        std::uint64_t zero = 0;
        // The deviations' mean and standard deviation over the survivors.
        double mean = 0.0;
        double sd = 0.0;
    };
    std::vector<per_statistic> statistics;
};

// One replicate per prior draw, as scaled_rejection draws them.
deviation_summary prior_deviations(const scaled_settings& settings);

}  // namespace ground_truth

// An independent reference for the ABC posterior of the three rates: its own
// simulator of the type process and plain rejection sampling, written without
// looking at the project's model, random-number and sampler code so that the two
// can be compared statistically without sharing a mistake.
#pragma once

#include <cstdint>
#include <random>

namespace ground_truth {

// Parameterised by rate so that the mean is shape / rate.
struct gamma_prior {
    double shape = 1.0;
    double rate = 1.0;
};

struct rate_triple {
    double birth = 0.0;
    double mutation = 0.0;
    double death = 0.0;
};

struct abc_settings {
    gamma_prior birth_prior{1.0, 1.0};
    gamma_prior mutation_prior{1.0, 1.0};
    gamma_prior death_prior{8.641531193626376, 43.644096937506944};

    int pop_limit = 30;
    std::int64_t max_events = 1000000;

    int obs_types = 10;
    double obs_diversity = 0.8;
    double types_scale = 30.0;

    double tolerance = 0.3;
    std::uint64_t draws = 1000000;
    std::uint64_t seed = 1;
    // 0 asks for one thread per hardware thread.
    unsigned threads = 0;
};

// What the distance needs from one simulation, plus the event count so that
// tests can check the stopping rule.
struct sim_outcome {
    bool extinct = false;
    int individuals = 0;
    int types = 0;
    double diversity = 1.0;
    std::int64_t events = 0;
};

struct estimate {
    double mean = 0.0;
    double standard_error = 0.0;
};

struct abc_result {
    std::uint64_t draws = 0;
    std::uint64_t accepted = 0;
    // Binomial: the share of prior draws accepted.
    estimate acceptance;
    estimate birth;
    estimate mutation;
    estimate death;
    estimate birth_minus_death;
    // The posterior share of draws with birth < death.
    estimate birth_below_death;
};

// Throws std::invalid_argument naming the first bad setting.
void validate(const abc_settings& settings);

// Death, then birth, then mutation from its prior restricted to strictly
// below birth: the law of redrawing mutation until it falls below birth.
rate_triple draw_prior(const abc_settings& settings, std::mt19937_64& generator);

// Uses only pop_limit and max_events from the settings. rate_triple may be zero
// (tests use that to switch an event kind off) but not all of them.
sim_outcome simulate(const rate_triple& rates, const abc_settings& settings,
                     std::mt19937_64& generator);

// Uses only obs_types, obs_diversity and types_scale from the settings.
double distance(const sim_outcome& outcome, const abc_settings& settings);

// Means and standard errors are NaN when too few draws are accepted to
// define them (none for a mean, fewer than two for a standard error).
abc_result rejection_abc(const abc_settings& settings);

}  // namespace ground_truth

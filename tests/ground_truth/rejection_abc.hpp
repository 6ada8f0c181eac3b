// An independent reference for the ABC posterior of the three rates: its own
// simulator of the type process and plain rejection sampling, written without
// looking at the project's model, random-number and sampler code so that the two
// can be compared statistically without sharing a mistake.
#pragma once

#include <cstdint>
#include <exception>
#include <random>
#include <span>
#include <thread>
#include <vector>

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

    // 0 scores the whole stopped population; otherwise a simple random sample
    // of this many individuals, drawn without replacement.
    int sample_size = 0;
    // A population that dies out is run again from one individual, and
    // scores as died out only when every one of its tries did.
    bool resimulate = false;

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

// Tries of one replicate under resimulation: the first run and up to this
// many runs again.
inline constexpr int max_resimulations = 1000;

struct estimate {
    double mean = 0.0;
    double standard_error = 0.0;
};

struct abc_result {
    std::uint64_t draws = 0;
    // Every run of the simulator, each try of a resimulated replicate included.
    std::uint64_t simulations = 0;
    std::uint64_t accepted = 0;
    // Binomial: the share of prior draws accepted.
    estimate acceptance;
    estimate birth;
    estimate mutation;
    estimate death;
    estimate birth_minus_death;
    // The posterior share of draws with birth < death.
    estimate birth_below_death;
    // The posterior standard deviations, each with its standard error.
    estimate birth_sd;
    estimate mutation_sd;
    estimate death_sd;
    estimate birth_minus_death_sd;
};

// Throws std::invalid_argument naming the first bad setting.
void validate(const abc_settings& settings);

// Runs work(thread, draws) on each of threads threads (0: one per hardware
// thread), the draws shared out, and returns what each returned, in the
// threads' order; an exception in any is rethrown once all have ended.
template <typename Work>
auto on_threads(unsigned threads, std::uint64_t draws, Work work)
{
    using tally = decltype(work(0u, std::uint64_t{}));
    if (threads == 0)
        threads = std::thread::hardware_concurrency();
    if (threads == 0)
        threads = 1;
    std::vector<tally> tallies(threads);
    std::vector<std::exception_ptr> failures(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    const std::uint64_t share = draws / threads;
    const std::uint64_t remainder = draws % threads;
    for (unsigned t = 0; t < threads; ++t) {
        const std::uint64_t mine = share + (t < remainder ? 1 : 0);
        workers.emplace_back([&tallies, &failures, &work, mine, t] {
            try {
                tallies[t] = work(t, mine);
            } catch (...) {
                failures[t] = std::current_exception();
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
    return tallies;
}

// Death, then birth, then mutation from its prior restricted to strictly
// below birth: the law of redrawing mutation until it falls below birth.
rate_triple draw_prior(const abc_settings& settings, std::mt19937_64& generator);

// Uses only pop_limit and max_events from the settings. rate_triple may be zero
// (tests use that to switch an event kind off) but not all of them.
sim_outcome simulate(const rate_triple& rates, const abc_settings& settings,
                     std::mt19937_64& generator);

// As simulate, and leaves the stopped population's individuals per type in
// counts (empty when it died out), in no particular order.
sim_outcome simulate_counts(const rate_triple& rates, const abc_settings& settings,
                            std::mt19937_64& generator, std::vector<int>& counts);

// The individuals per type of a simple random sample of sample_size
// individuals drawn without replacement from a population with these counts
// per type, types the sample missed left out. A population of sample_size or
// fewer individuals is observed whole; so is any population when sample_size
// is 0.
std::vector<int> sample_counts(std::span<const int> counts, int sample_size,
                               std::mt19937_64& generator);

// The types and diversity of sample_counts.
sim_outcome observe_sample(std::span<const int> counts, int sample_size,
                           std::mt19937_64& generator);

// One replicate as the model defines it: simulate_counts, again while it dies
// out when resimulating, then observe_sample. Adds every simulator run to
// simulations.
sim_outcome replicate(const rate_triple& rates, const abc_settings& settings,
                      std::mt19937_64& generator, std::uint64_t& simulations);

// As replicate, and leaves in observed the individuals per type of what is
// observed (the sample, or the whole population), empty when it died out.
sim_outcome replicate_counts(const rate_triple& rates, const abc_settings& settings,
                             std::mt19937_64& generator, std::uint64_t& simulations,
                             std::vector<int>& observed);

// Uses only obs_types, obs_diversity and types_scale from the settings.
double distance(const sim_outcome& outcome, const abc_settings& settings);

// Means and standard errors are NaN when too few draws are accepted to
// define them (none for a mean, fewer than two for a standard error).
abc_result rejection_abc(const abc_settings& settings);

}  // namespace ground_truth

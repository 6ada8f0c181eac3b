#include "rejection_abc.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ground_truth {
namespace {

void require(bool condition, const std::string& message)
{
    if (!condition)
        throw std::invalid_argument(message);
}

bool positive_finite(double x)
{
    return std::isfinite(x) && x > 0.0;
}

void validate_prior(const gamma_prior& prior, const std::string& name)
{
    require(positive_finite(prior.shape), name + " prior shape must be positive and finite");
    require(positive_finite(prior.rate), name + " prior rate must be positive and finite");
}

// The top 53 bits, so every value is a multiple of 2^-53 in [0, 1), each
// equally likely. The library's uniform_real_distribution would do too, but
// costs several times more with some compilers.
double unit_interval(std::mt19937_64& generator)
{
    return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

double draw_gamma(const gamma_prior& prior, std::mt19937_64& generator)
{
    // Unit scale then a division, so that the mean is shape / rate without
    // first rounding 1 / rate.
    std::gamma_distribution<double> unit_scale(prior.shape, 1.0);
    return unit_scale(generator) / prior.rate;
}

// Mutation given birth b is the mutation prior cut to (0, b). Redrawing until
// below b, as the program does, needs 1 / P(m < b) tries, and that has an
// infinite mean over b ~ Exp(1): a single tiny birth rate could stall a run
// for seconds. So when r b is small the same law is drawn another way:
// propose m = b U^(1/k), density proportional to m^(k-1) on (0, b), and keep
// it with probability exp(-r m), which leaves m^(k-1) exp(-r m) on (0, b).
// That keeps at least exp(-r b) of proposals. The switch at r b = max(1, k/e)
// is where the two tries' success chances roughly cross; either way the
// draw has the same distribution.
double draw_mutation_below(const gamma_prior& prior, double birth, std::mt19937_64& generator)
{
    const double scaled_birth = prior.rate * birth;
    if (scaled_birth > std::max(1.0, prior.shape / std::numbers::e)) {
        for (;;) {
            const double m = draw_gamma(prior, generator);
            if (m < birth)
                return m;
        }
    }
    for (;;) {
        const double m = birth * std::pow(unit_interval(generator), 1.0 / prior.shape);
        // Rounding can carry b U^(1/k) up to b itself, which is not below b.
        if (!(m < birth))
            continue;
        if (unit_interval(generator) < std::exp(-prior.rate * m))
            return m;
    }
}

// Welford's update keeps the variance accurate over millions of draws, and
// its extension to the third and fourth central moments (Terriberry's
// update, Pebay's merge) gives the standard error of the spread; the merge
// lets each thread keep its own and the totals come out in a fixed order,
// hence reproducible for a given thread count.
class moments {
public:
    void add(double x)
    {
        const double before = static_cast<double>(count_);
        ++count_;
        const double n = static_cast<double>(count_);
        const double delta = x - mean_;
        const double delta_n = delta / n;
        const double term = delta * delta_n * before;
        mean_ += delta_n;
        fourth_ += term * delta_n * delta_n * (n * n - 3.0 * n + 3.0)
                 + 6.0 * delta_n * delta_n * squares_ - 4.0 * delta_n * third_;
        third_ += term * delta_n * (n - 2.0) - 3.0 * delta_n * squares_;
        squares_ += term;
    }

    void merge(const moments& other)
    {
        if (other.count_ == 0)
            return;
        if (count_ == 0) {
            *this = other;
            return;
        }
        const double n_a = static_cast<double>(count_);
        const double n_b = static_cast<double>(other.count_);
        const double n = n_a + n_b;
        const double delta = other.mean_ - mean_;
        const double d2 = delta * delta;
        mean_ += delta * (n_b / n);
        fourth_ += other.fourth_
                 + d2 * d2 * n_a * n_b * (n_a * n_a - n_a * n_b + n_b * n_b) / (n * n * n)
                 + 6.0 * d2 * (n_a * n_a * other.squares_ + n_b * n_b * squares_) / (n * n)
                 + 4.0 * delta * (n_a * other.third_ - n_b * third_) / n;
        third_ += other.third_ + d2 * delta * n_a * n_b * (n_a - n_b) / (n * n)
                + 3.0 * delta * (n_a * other.squares_ - n_b * squares_) / n;
        squares_ += other.squares_ + d2 * (n_a * n_b / n);
        count_ += other.count_;
    }

    estimate summary() const
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if (count_ == 0)
            return {nan, nan};
        if (count_ == 1)
            return {mean_, nan};
        const double n = static_cast<double>(count_);
        const double sd = std::sqrt(squares_ / (n - 1.0));
        return {mean_, sd / std::sqrt(n)};
    }

    // The standard deviation and its standard error: the sample variance's
    // variance is (mu4 - sigma^4 (n - 3) / (n - 1)) / n, and the root's
    // error half the variance's over the deviation.
    estimate spread() const
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if (count_ < 4)
            return {nan, nan};
        const double n = static_cast<double>(count_);
        const double variance = squares_ / (n - 1.0);
        const double mu4 = fourth_ / n;
        const double var_of_variance = (mu4 - variance * variance * (n - 3.0) / (n - 1.0)) / n;
        const double sd = std::sqrt(variance);
        return {sd, std::sqrt(std::max(var_of_variance, 0.0)) / (2.0 * sd)};
    }

private:
    std::uint64_t count_ = 0;
    double mean_ = 0.0;
    double squares_ = 0.0;
    double third_ = 0.0;
    double fourth_ = 0.0;
};

struct tally {
    std::uint64_t draws = 0;
    std::uint64_t simulations = 0;
    std::uint64_t accepted = 0;
    moments acceptance;
    moments birth;
    moments mutation;
    moments death;
    moments birth_minus_death;
    moments birth_below_death;

    void merge(const tally& other)
    {
        draws += other.draws;
        simulations += other.simulations;
        accepted += other.accepted;
        acceptance.merge(other.acceptance);
        birth.merge(other.birth);
        mutation.merge(other.mutation);
        death.merge(other.death);
        birth_minus_death.merge(other.birth_minus_death);
        birth_below_death.merge(other.birth_below_death);
    }
};

std::mt19937_64 thread_generator(std::uint64_t seed, unsigned thread)
{
    std::seed_seq sequence{static_cast<std::uint32_t>(seed & 0xffffffffu),
                           static_cast<std::uint32_t>(seed >> 32),
                           static_cast<std::uint32_t>(thread)};
    return std::mt19937_64(sequence);
}

// Fills a local tally and hands it over at the end: tallies of neighbouring
// threads would otherwise share cache lines that every draw writes to.
tally run_draws(const abc_settings& settings, std::uint64_t draws, unsigned thread)
{
    tally tally;
    std::mt19937_64 generator = thread_generator(settings.seed, thread);
    for (std::uint64_t i = 0; i < draws; ++i) {
        const rate_triple rates = draw_prior(settings, generator);
        const sim_outcome outcome = replicate(rates, settings, generator, tally.simulations);
        const bool accepted = distance(outcome, settings) < settings.tolerance;
        ++tally.draws;
        tally.acceptance.add(accepted ? 1.0 : 0.0);
        if (!accepted)
            continue;
        ++tally.accepted;
        tally.birth.add(rates.birth);
        tally.mutation.add(rates.mutation);
        tally.death.add(rates.death);
        tally.birth_minus_death.add(rates.birth - rates.death);
        tally.birth_below_death.add(rates.birth < rates.death ? 1.0 : 0.0);
    }
    return tally;
}

}  // namespace

void validate(const abc_settings& settings)
{
    validate_prior(settings.birth_prior, "birth");
    validate_prior(settings.mutation_prior, "mutation");
    validate_prior(settings.death_prior, "death");
    require(settings.pop_limit >= 1, "pop_limit must be at least 1");
    require(settings.max_events >= 0, "max_events must not be negative");
    require(settings.sample_size >= 0, "sample_size must not be negative");
    require(settings.obs_types >= 0, "obs_types must not be negative");
    require(std::isfinite(settings.obs_diversity), "obs_diversity must be finite");
    require(positive_finite(settings.types_scale), "types_scale must be positive and finite");
    require(!std::isnan(settings.tolerance), "tolerance must be a number");
}

rate_triple draw_prior(const abc_settings& settings, std::mt19937_64& generator)
{
    rate_triple rates;
    rates.death = draw_gamma(settings.death_prior, generator);
    rates.birth = draw_gamma(settings.birth_prior, generator);
    // Underflow to zero would leave no mutation rate strictly below birth.
    if (!(rates.birth > 0.0)) {
        throw std::domain_error("the birth prior drew zero; no mutation rate lies below it");
    }
    rates.mutation = draw_mutation_below(settings.mutation_prior, rates.birth, generator);
    return rates;
}

sim_outcome simulate(const rate_triple& rates, const abc_settings& settings,
                     std::mt19937_64& generator)
{
    std::vector<int> counts;
    return simulate_counts(rates, settings, generator, counts);
}

sim_outcome simulate_counts(const rate_triple& rates, const abc_settings& settings,
                            std::mt19937_64& generator, std::vector<int>& counts)
{
    const double total = rates.birth + rates.mutation + rates.death;
    if (!(rates.birth >= 0.0 && rates.mutation >= 0.0 && rates.death >= 0.0)
        || !std::isfinite(total) || !(total > 0.0)) {
        throw std::invalid_argument("rates must be finite, not negative, and not all zero");
    }
    const double birth_below = rates.birth / total;
    const double mutation_below = (rates.birth + rates.mutation) / total;

    // Order of types is irrelevant to the process, so a removed type's slot is
    // filled by the last one.
    counts.clear();
    counts.reserve(static_cast<std::size_t>(std::min(settings.pop_limit, 4096)));
    counts.push_back(1);
    int individuals = 1;
    std::int64_t events = 0;

    for (;;) {
        std::uniform_int_distribution<int> pick(0, individuals - 1);
        int individual = pick(generator);
        std::size_t type = 0;
        while (individual >= counts[type]) {
            individual -= counts[type];
            ++type;
        }

        const double u = unit_interval(generator);
        if (u < birth_below) {
            ++counts[type];
            ++individuals;
        } else if (u < mutation_below) {
            if (counts[type] > 1) {
                --counts[type];
                counts.push_back(1);
            }
        } else {
            if (counts.size() == 1) {
                counts.clear();
                sim_outcome extinct;
                extinct.extinct = true;
                extinct.individuals = 0;
                extinct.types = 0;
                extinct.diversity = 1.0;
                extinct.events = events + 1;
                return extinct;
            }
            --counts[type];
            --individuals;
            if (counts[type] == 0) {
                counts[type] = counts.back();
                counts.pop_back();
            }
        }

        ++events;
        if (individuals >= settings.pop_limit || events > settings.max_events)
            break;
    }

    // Integer sums are exact, so one type gives a diversity of exactly zero.
    std::int64_t squares = 0;
    for (const int c : counts)
        squares += static_cast<std::int64_t>(c) * c;
    const double n = static_cast<double>(individuals);

    sim_outcome outcome;
    outcome.extinct = false;
    outcome.individuals = individuals;
    outcome.types = static_cast<int>(counts.size());
    outcome.diversity = 1.0 - static_cast<double>(squares) / (n * n);
    outcome.events = events;
    return outcome;
}

std::vector<int> sample_counts(std::span<const int> counts, int sample_size,
                               std::mt19937_64& generator)
{
    std::int64_t individuals = 0;
    for (const int c : counts) {
        if (c < 1)
            throw std::invalid_argument("every type needs at least one individual");
        individuals += c;
    }
    if (sample_size <= 0 || individuals <= sample_size)
        return {counts.begin(), counts.end()};

    // A partial shuffle of the individuals' type labels: its first
    // sample_size places are a uniformly drawn subset of that size.
    std::vector<int> labels;
    labels.reserve(static_cast<std::size_t>(individuals));
    for (std::size_t t = 0; t < counts.size(); ++t)
        labels.insert(labels.end(), static_cast<std::size_t>(counts[t]), static_cast<int>(t));
    const int last = static_cast<int>(individuals) - 1;
    std::vector<int> seen(counts.size(), 0);
    for (int i = 0; i < sample_size; ++i) {
        std::uniform_int_distribution<int> pick(i, last);
        std::swap(labels[static_cast<std::size_t>(i)],
                  labels[static_cast<std::size_t>(pick(generator))]);
        ++seen[static_cast<std::size_t>(labels[static_cast<std::size_t>(i)])];
    }
    std::vector<int> kept;
    for (const int c : seen) {
        if (c > 0)
            kept.push_back(c);
    }
    return kept;
}

sim_outcome observe_sample(std::span<const int> counts, int sample_size,
                           std::mt19937_64& generator)
{
    const std::vector<int> kept = sample_counts(counts, sample_size, generator);
    std::int64_t individuals = 0;
    std::int64_t squares = 0;
    for (const int c : kept) {
        individuals += c;
        squares += static_cast<std::int64_t>(c) * c;
    }
    const double n = static_cast<double>(individuals);
    sim_outcome outcome;
    outcome.individuals = static_cast<int>(individuals);
    outcome.types = static_cast<int>(kept.size());
    outcome.diversity = kept.empty() ? 1.0 : 1.0 - static_cast<double>(squares) / (n * n);
    outcome.extinct = kept.empty();
    return outcome;
}

sim_outcome replicate(const rate_triple& rates, const abc_settings& settings,
                      std::mt19937_64& generator, std::uint64_t& simulations)
{
    std::vector<int> observed;
    return replicate_counts(rates, settings, generator, simulations, observed);
}

sim_outcome replicate_counts(const rate_triple& rates, const abc_settings& settings,
                             std::mt19937_64& generator, std::uint64_t& simulations,
                             std::vector<int>& observed)
{
    sim_outcome outcome;
    const int tries = settings.resimulate ? 1 + max_resimulations : 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
        outcome = simulate_counts(rates, settings, generator, observed);
        ++simulations;
        if (!outcome.extinct)
            break;
    }
    if (outcome.extinct || settings.sample_size == 0)
        return outcome;
    const std::int64_t events = outcome.events;
    observed = sample_counts(observed, settings.sample_size, generator);
    outcome = observe_sample(observed, 0, generator);
    outcome.events = events;
    return outcome;
}

double distance(const sim_outcome& outcome, const abc_settings& settings)
{
    // An extinct outcome carries no types and diversity 1, so the one formula
    // yields its score too.
    return std::abs(settings.obs_diversity - outcome.diversity)
         + std::abs(static_cast<double>(outcome.types) - static_cast<double>(settings.obs_types))
               / settings.types_scale;
}

abc_result rejection_abc(const abc_settings& settings)
{
    validate(settings);
    const std::vector<tally> tallies = on_threads(settings.threads, settings.draws,
                                                  [&settings](unsigned t, std::uint64_t draws) {
                                                      return run_draws(settings, draws, t);
                                                  });

    tally total;
    for (const tally& tally : tallies)
        total.merge(tally);

    abc_result result;
    result.draws = total.draws;
    result.simulations = total.simulations;
    result.accepted = total.accepted;
    result.acceptance = total.acceptance.summary();
    result.birth = total.birth.summary();
    result.mutation = total.mutation.summary();
    result.death = total.death.summary();
    result.birth_minus_death = total.birth_minus_death.summary();
    result.birth_sd = total.birth.spread();
    result.mutation_sd = total.mutation.spread();
    result.death_sd = total.death.spread();
    result.birth_minus_death_sd = total.birth_minus_death.spread();
    result.birth_below_death = total.birth_below_death.summary();
    return result;
}

}  // namespace ground_truth

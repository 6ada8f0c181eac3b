#include "scaled_rejection.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

namespace ground_truth {
namespace {

const std::map<std::string, statistic>& names()
{
    static const std::map<std::string, statistic> table = {
        {"types", statistic::types},           {"diversity", statistic::diversity},
        {"singletons", statistic::singletons}, {"doubletons", statistic::doubletons},
        {"bin3-4", statistic::bin3_4},         {"bin5-8", statistic::bin5_8},
        {"bin9-16", statistic::bin9_16},       {"bin17-32", statistic::bin17_32},
        {"bin33+", statistic::bin33_up},       {"largest", statistic::largest},
        {"entropy", statistic::entropy},
    };
    return table;
}

// The bounds of the counts a share of the spectrum takes, both included.
std::pair<int, int> bin_bounds(statistic s)
{
    switch (s) {
    case statistic::singletons:
        return {1, 1};
    case statistic::doubletons:
        return {2, 2};
    case statistic::bin3_4:
        return {3, 4};
    case statistic::bin5_8:
        return {5, 8};
    case statistic::bin9_16:
        return {9, 16};
    case statistic::bin17_32:
        return {17, 32};
    default:
        return {33, std::numeric_limits<int>::max()};
    }
}

double individuals(std::span<const int> counts)
{
    std::int64_t n = 0;
    for (const int c : counts)
        n += c;
    return static_cast<double>(n);
}

// What a run needs of one accepted draw.
struct accepted_draw {
    rate_triple rates;
    bool extinct = false;
};

struct thread_tally {
    std::uint64_t draws = 0;
    std::uint64_t simulations = 0;
    std::vector<accepted_draw> accepted;
};

// Runs work(generator, draws) on the settings' threads. Each thread has a
// stream of its own, seeded apart from rejection_abc's threads so that the
// two never share a stream for one seed.
template <typename Work>
auto on_streams(const abc_settings& model, Work work)
{
    return on_threads(model.threads, model.draws,
                      [&model, &work](unsigned t, std::uint64_t draws) {
                          std::seed_seq sequence{static_cast<std::uint32_t>(model.seed
                                                                            & 0xffffffffu),
                                                 static_cast<std::uint32_t>(model.seed >> 32),
                                                 static_cast<std::uint32_t>(t), 0x5ca1edu};
                          std::mt19937_64 generator(sequence);
                          return work(generator, draws);
                      });
}

// The mean and the standard deviation of the values, each with its standard
// error: the sample variance's variance is (mu4 - sigma^4 (n - 3) / (n - 1))
// / n, and the deviation's error half the variance's over the deviation.
quantity_summary summarise(const std::vector<double>& values)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    quantity_summary out{{nan, nan}, {nan, nan}};
    const std::size_t count = values.size();
    if (count == 0)
        return out;
    const double n = static_cast<double>(count);
    double sum = 0.0;
    for (const double x : values)
        sum += x;
    const double mean = sum / n;
    out.mean.mean = mean;
    if (count < 4)
        return out;
    double squares = 0.0, fourth = 0.0;
    for (const double x : values) {
        const double d2 = (x - mean) * (x - mean);
        squares += d2;
        fourth += d2 * d2;
    }
    const double variance = squares / (n - 1.0);
    const double sd = std::sqrt(variance);
    const double var_of_variance = (fourth / n - variance * variance * (n - 3.0) / (n - 1.0)) / n;
    out.mean.standard_error = sd / std::sqrt(n);
    out.sd = {sd, std::sqrt(std::max(var_of_variance, 0.0)) / (2.0 * sd)};
    return out;
}

}  // namespace

std::string statistic_name(statistic s)
{
    for (const auto& [name, value] : names()) {
        if (value == s)
            return name;
    }
    throw std::invalid_argument("no such statistic");
}

std::vector<statistic> parse_statistics(const std::string& list)
{
    std::vector<statistic> chosen;
    const auto add = [&chosen](statistic s) {
        if (std::find(chosen.begin(), chosen.end(), s) != chosen.end())
            throw std::invalid_argument("statistic '" + statistic_name(s) + "' named twice");
        chosen.push_back(s);
    };
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        const std::string name = list.substr(start, comma - start);
        if (name == "spectrum") {
            for (const statistic s : {statistic::singletons, statistic::doubletons,
                                      statistic::bin3_4, statistic::bin5_8, statistic::bin9_16,
                                      statistic::bin17_32, statistic::bin33_up})
                add(s);
        } else {
            const auto found = names().find(name);
            if (found == names().end())
                throw std::invalid_argument("unknown statistic '" + name + "'");
            add(found->second);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return chosen;
}

double statistic_value(std::span<const int> counts, statistic s)
{
    for (const int c : counts) {
        if (c < 1)
            throw std::invalid_argument("every type needs at least one individual");
    }
    const double types = static_cast<double>(counts.size());
    const double n = individuals(counts);
    switch (s) {
    case statistic::types:
        return types;
    case statistic::diversity: {
        double squares = 0.0;
        for (const int c : counts) {
            const double q = c / n;
            squares += q * q;
        }
        return 1.0 - squares;
    }
    case statistic::largest:
        return counts.empty() ? 0.0 : *std::max_element(counts.begin(), counts.end()) / n;
    case statistic::entropy: {
        double sum = 0.0;
        for (const int c : counts) {
            const double q = c / n;
            sum += q * std::log(q);
        }
        return counts.empty() ? 0.0 : -sum;
    }
    default: {
        if (counts.empty())
            return 0.0;
        const auto [low, high] = bin_bounds(s);
        const auto within = std::count_if(counts.begin(), counts.end(),
                                          [low, high](int c) { return c >= low && c <= high; });
        return static_cast<double>(within) / types;
    }
    }
}

std::vector<double> statistic_values(std::span<const int> counts,
                                     std::span<const statistic> chosen)
{
    std::vector<double> values;
    values.reserve(chosen.size());
    for (const statistic s : chosen)
        values.push_back(statistic_value(counts, s));
    return values;
}

double scaled_distance(std::span<const double> simulated, std::span<const double> observed,
                       std::span<const double> scales)
{
    if (simulated.size() != scales.size() || observed.size() != scales.size() || scales.empty())
        throw std::invalid_argument(
            "one simulated value, observed value and scale per statistic");
    double sum = 0.0;
    for (std::size_t k = 0; k < scales.size(); ++k)
        sum += std::abs(simulated[k] - observed[k]) / scales[k];
    return sum / static_cast<double>(scales.size());
}

void validate(const scaled_settings& settings)
{
    validate(settings.model);
    if (settings.chosen.empty())
        throw std::invalid_argument("no statistics chosen");
    if (settings.scales.size() != settings.chosen.size())
        throw std::invalid_argument("one scale per statistic is needed");
    for (const double scale : settings.scales) {
        if (!(std::isfinite(scale) && scale > 0.0))
            throw std::invalid_argument("every scale must be above 0 and finite");
    }
    if (settings.observed_counts.empty())
        throw std::invalid_argument("the observed sample holds no individual");
    for (const int c : settings.observed_counts) {
        if (c < 1)
            throw std::invalid_argument("every observed type needs at least one individual");
    }
}

scaled_result scaled_rejection(const scaled_settings& settings)
{
    validate(settings);
    const std::vector<double> observed =
        statistic_values(settings.observed_counts, settings.chosen);
    const auto tallies =
        on_streams(settings.model, [&](std::mt19937_64& generator, std::uint64_t draws) {
            thread_tally tally;
            std::vector<int> counts;
            for (std::uint64_t i = 0; i < draws; ++i) {
                const rate_triple rates = draw_prior(settings.model, generator);
                const sim_outcome outcome =
                    replicate_counts(rates, settings.model, generator, tally.simulations, counts);
                ++tally.draws;
                const std::vector<double> values = statistic_values(counts, settings.chosen);
                if (scaled_distance(values, observed, settings.scales) < settings.model.tolerance)
                    tally.accepted.push_back({rates, outcome.extinct});
            }
            return tally;
        });

    scaled_result result;
    result.extinct_distance =
        scaled_distance(statistic_values({}, settings.chosen), observed, settings.scales);
    std::array<std::vector<double>, quantity_names.size()> values;
    for (const thread_tally& tally : tallies) {
        result.draws += tally.draws;
        result.simulations += tally.simulations;
        result.accepted += tally.accepted.size();
        for (const accepted_draw& draw : tally.accepted) {
            const rate_triple& r = draw.rates;
            if (draw.extinct)
                ++result.accepted_extinct;
            const double quantities[] = {
                r.birth,           r.mutation,           r.death,
                r.birth - r.death, r.mutation / r.birth, r.death / r.birth};
            for (std::size_t q = 0; q < values.size(); ++q)
                values[q].push_back(quantities[q]);
        }
    }
    for (std::size_t q = 0; q < values.size(); ++q)
        result.quantities[q] = summarise(values[q]);
    return result;
}

deviation_summary prior_deviations(const scaled_settings& settings)
{
    validate(settings);
    const std::vector<double> observed =
        statistic_values(settings.observed_counts, settings.chosen);
    const std::size_t count = settings.chosen.size();
    struct sums {
        std::uint64_t draws = 0;
        std::uint64_t survivors = 0;
        std::vector<deviation_summary::per_statistic> statistics;
        std::vector<double> squares;
    };
    const auto tallies =
        on_streams(settings.model, [&](std::mt19937_64& generator, std::uint64_t draws) {
            sums tally;
            tally.statistics.resize(count);
            tally.squares.resize(count);
            std::uint64_t simulations = 0;
            std::vector<int> counts;
            for (std::uint64_t i = 0; i < draws; ++i) {
                const rate_triple rates = draw_prior(settings.model, generator);
                const sim_outcome outcome =
                    replicate_counts(rates, settings.model, generator, simulations, counts);
                ++tally.draws;
                if (outcome.extinct)
                    continue;
                ++tally.survivors;
                const std::vector<double> values = statistic_values(counts, settings.chosen);
                for (std::size_t k = 0; k < count; ++k) {
                    const double deviation = std::abs(values[k] - observed[k]);
                    deviation_summary::per_statistic& s = tally.statistics[k];
                    s.below += deviation < settings.scales[k];
                    s.at_most += deviation <= settings.scales[k];
                    s.zero += deviation == 0.0;
                    s.mean += deviation;
                    tally.squares[k] += deviation * deviation;
                }
            }
            return tally;
        });

    deviation_summary result;
    result.statistics.resize(count);
    std::vector<double> squares(count);
    for (const sums& tally : tallies) {
        result.draws += tally.draws;
        result.survivors += tally.survivors;
        for (std::size_t k = 0; k < count; ++k) {
            deviation_summary::per_statistic& s = result.statistics[k];
            s.below += tally.statistics[k].below;
            s.at_most += tally.statistics[k].at_most;
            s.zero += tally.statistics[k].zero;
            s.mean += tally.statistics[k].mean;
            squares[k] += tally.squares[k];
        }
    }
    const double n = static_cast<double>(result.survivors);
    for (std::size_t k = 0; k < count && result.survivors > 1; ++k) {
        deviation_summary::per_statistic& s = result.statistics[k];
        const double sum = s.mean;
        s.mean = sum / n;
        s.sd = std::sqrt(std::max(squares[k] - sum * s.mean, 0.0) / (n - 1.0));
    }
    return result;
}

}  // namespace ground_truth

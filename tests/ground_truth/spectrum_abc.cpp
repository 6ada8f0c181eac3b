#include "spectrum_abc.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

namespace ground_truth {

namespace {

// The individuals of a simple random sample of `size` drawn without
// replacement, counted per type: each individual in turn is kept with
// probability (still wanted) / (still left), which keeps every subset of
// that size equally likely.
std::vector<int> sampled(const std::vector<int>& counts, int size, std::mt19937_64& generator)
{
    long long left = std::accumulate(counts.begin(), counts.end(), 0LL);
    if (size <= 0 || left <= size)
        return counts;
    long long wanted = size;
    std::vector<int> kept;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const int c : counts) {
        int got = 0;
        for (int i = 0; i < c; ++i) {
            if (unit(generator) * static_cast<double>(left) < static_cast<double>(wanted)) {
                ++got;
                --wanted;
            }
            --left;
        }
        if (got > 0)
            kept.push_back(got);
    }
    return kept;
}

struct accepted_rates {
    std::uint64_t draws = 0;
    std::vector<std::array<double, 6>> rows;
};

accepted_rates run(const spectrum_settings& settings, std::uint64_t draws, unsigned thread)
{
    std::seed_seq seq{static_cast<unsigned>(settings.model.seed), thread, 77u};
    std::mt19937_64 generator(seq);
    accepted_rates out;
    std::vector<int> counts;
    for (std::uint64_t i = 0; i < draws; ++i) {
        const rate_triple r = draw_prior(settings.model, generator);
        int tries = settings.model.resimulate ? 1 + max_resimulations : 1;
        sim_outcome outcome;
        do {
            outcome = simulate_counts(r, settings.model, generator, counts);
        } while (outcome.extinct && --tries > 0);
        const std::vector<int> seen =
            outcome.extinct ? std::vector<int>{}
                            : sampled(counts, settings.model.sample_size, generator);
        ++out.draws;
        if (spectrum_distance(seen, settings) < settings.model.tolerance) {
            out.rows.push_back({r.birth, r.mutation, r.death, r.birth - r.death,
                                r.mutation / r.birth, r.death / r.birth});
        }
    }
    return out;
}

}  // namespace

double spectrum_statistic(const std::string& name, const std::vector<int>& counts)
{
    const double k = static_cast<double>(counts.size());
    long long n = 0;
    for (const int c : counts)
        n += c;
    const auto share_between = [&](int low, int high) {
        if (counts.empty())
            return 0.0;
        const auto in = std::count_if(counts.begin(), counts.end(),
                                      [&](int c) { return c >= low && c <= high; });
        return static_cast<double>(in) / k;
    };
    if (name == "types")
        return k;
    if (name == "diversity") {
        if (counts.empty())
            return 1.0;
        long long squares = 0;
        for (const int c : counts)
            squares += static_cast<long long>(c) * c;
        return 1.0 - static_cast<double>(squares) / (static_cast<double>(n) * n);
    }
    if (name == "singletons")
        return share_between(1, 1);
    if (name == "doubletons")
        return share_between(2, 2);
    if (name == "bin3-4")
        return share_between(3, 4);
    if (name == "bin5-8")
        return share_between(5, 8);
    if (name == "bin9-16")
        return share_between(9, 16);
    if (name == "bin17-32")
        return share_between(17, 32);
    if (name == "bin33+")
        return share_between(33, 1 << 30);
    if (name == "largest")
        return counts.empty() ? 0.0
                              : static_cast<double>(*std::max_element(counts.begin(),
                                                                      counts.end())) /
                                    static_cast<double>(n);
    if (name == "entropy") {
        double h = 0;
        for (const int c : counts) {
            const double p = static_cast<double>(c) / static_cast<double>(n);
            h -= p * std::log(p);
        }
        return h;
    }
    throw std::invalid_argument("no statistic named '" + name + "'");
}

double spectrum_distance(const std::vector<int>& simulated, const spectrum_settings& settings)
{
    double sum = 0;
    for (std::size_t i = 0; i < settings.statistics.size(); ++i) {
        const std::string& name = settings.statistics[i];
        sum += std::abs(spectrum_statistic(name, simulated) -
                        spectrum_statistic(name, settings.observed)) /
               settings.scales[i];
    }
    return sum / static_cast<double>(settings.statistics.size());
}

spectrum_result spectrum_abc(const spectrum_settings& settings)
{
    validate(settings.model);
    if (settings.statistics.empty() || settings.statistics.size() != settings.scales.size())
        throw std::invalid_argument("give one scale per statistic");
    for (const double s : settings.scales) {
        if (!(s > 0) || !std::isfinite(s))
            throw std::invalid_argument("every scale must be above 0 and finite");
    }
    for (const std::string& name : settings.statistics)
        spectrum_statistic(name, settings.observed);  // throws for an unknown name
    unsigned threads = settings.model.threads > 0 ? settings.model.threads
                                                  : std::max(1u, std::thread::hardware_concurrency());
    std::vector<accepted_rates> parts(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        const std::uint64_t share = settings.model.draws / threads +
                                    (t < settings.model.draws % threads ? 1 : 0);
        workers.emplace_back([&, t, share] { parts[t] = run(settings, share, t); });
    }
    for (std::thread& w : workers)
        w.join();
    spectrum_result result;
    std::vector<std::array<double, 6>> rows;
    for (const accepted_rates& p : parts) {
        result.draws += p.draws;
        rows.insert(rows.end(), p.rows.begin(), p.rows.end());
    }
    result.accepted = rows.size();
    const double n = static_cast<double>(rows.size());
    for (std::size_t q = 0; q < 6; ++q) {
        double mean = 0;
        for (const auto& r : rows)
            mean += r[q];
        mean /= n;
        double m2 = 0;
        double m4 = 0;
        for (const auto& r : rows) {
            const double d = r[q] - mean;
            m2 += d * d;
            m4 += d * d * d * d;
        }
        m2 /= n;
        m4 /= n;
        spread_estimate e;
        e.mean = mean;
        e.sd = std::sqrt(m2 * n / (n - 1));
        e.mean_error = e.sd / std::sqrt(n);
        // Var(s^2) ~ (m4 - m2^2) / n; s = sqrt(s^2) by the delta method.
        e.sd_error = std::sqrt(std::max(m4 - m2 * m2, 0.0) / n) / (2 * e.sd);
        result.quantities.push_back(e);
    }
    return result;
}

}  // namespace ground_truth

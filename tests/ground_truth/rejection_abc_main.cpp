// Prints a rejection-ABC reference posterior for settings given as
// `--name value` pairs; run with --help for the names.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "rejection_abc.hpp"

namespace {

using ground_truth::abc_settings;

double parse_double(const std::string& name, const std::string& text)
{
    std::size_t used = 0;
    double value = 0.0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size()) {
        throw std::invalid_argument("--" + name + " needs a number, not '" + text + "'");
    }
    return value;
}

long long parse_integer(const std::string& name, const std::string& text, long long low,
                        long long high)
{
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < low || value > high) {
        throw std::invalid_argument("--" + name + " needs an integer from " + std::to_string(low) +
                                    " to " + std::to_string(high) + ", not '" + text + "'");
    }
    return value;
}

std::uint64_t parse_unsigned(const std::string& name, const std::string& text)
{
    std::size_t used = 0;
    unsigned long long value = 0;
    // stoull accepts a leading minus sign and wraps it round.
    const bool signed_text = text.find('-') != std::string::npos;
    try {
        value = std::stoull(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (signed_text || used == 0 || used != text.size()) {
        throw std::invalid_argument("--" + name + " needs a non-negative integer, not '" + text +
                                    "'");
    }
    return value;
}

using Setter = std::function<void(abc_settings&, const std::string&, const std::string&)>;

std::map<std::string, Setter> setters()
{
    constexpr long long int_max = std::numeric_limits<int>::max();
    constexpr long long i64_max = std::numeric_limits<std::int64_t>::max();
    constexpr long long unsigned_max = std::numeric_limits<unsigned>::max();
    return {
        {"birth_shape", [](abc_settings& s, const std::string& n,
                           const std::string& v) { s.birth_prior.shape = parse_double(n, v); }},
        {"birth_rate", [](abc_settings& s, const std::string& n,
                          const std::string& v) { s.birth_prior.rate = parse_double(n, v); }},
        {"mutation_shape",
         [](abc_settings& s, const std::string& n, const std::string& v) {
             s.mutation_prior.shape = parse_double(n, v);
         }},
        {"mutation_rate", [](abc_settings& s, const std::string& n,
                             const std::string& v) { s.mutation_prior.rate = parse_double(n, v); }},
        {"death_shape", [](abc_settings& s, const std::string& n,
                           const std::string& v) { s.death_prior.shape = parse_double(n, v); }},
        {"death_rate", [](abc_settings& s, const std::string& n,
                          const std::string& v) { s.death_prior.rate = parse_double(n, v); }},
        {"pop_limit",
         [](abc_settings& s, const std::string& n, const std::string& v) {
             s.pop_limit = static_cast<int>(parse_integer(n, v, 1, int_max));
         }},
        {"max_events",
         [](abc_settings& s, const std::string& n, const std::string& v) {
             s.max_events = parse_integer(n, v, 0, i64_max);
         }},
        {"obs_types",
         [](abc_settings& s, const std::string& n, const std::string& v) {
             s.obs_types = static_cast<int>(parse_integer(n, v, 0, int_max));
         }},
        {"obs_diversity", [](abc_settings& s, const std::string& n,
                             const std::string& v) { s.obs_diversity = parse_double(n, v); }},
        {"types_scale", [](abc_settings& s, const std::string& n,
                           const std::string& v) { s.types_scale = parse_double(n, v); }},
        {"tolerance", [](abc_settings& s, const std::string& n,
                         const std::string& v) { s.tolerance = parse_double(n, v); }},
        {"draws", [](abc_settings& s, const std::string& n,
                     const std::string& v) { s.draws = parse_unsigned(n, v); }},
        {"seed", [](abc_settings& s, const std::string& n,
                    const std::string& v) { s.seed = parse_unsigned(n, v); }},
        {"threads",
         [](abc_settings& s, const std::string& n, const std::string& v) {
             s.threads = static_cast<unsigned>(parse_integer(n, v, 0, unsigned_max));
         }},
    };
}

void print_usage(std::ostream& out)
{
    const abc_settings d;
    out << "usage: rejection_abc [--name value]...\n"
           "Draws from the prior, simulates once per draw, keeps draws whose distance\n"
           "is strictly below the tolerance. Names (dashes may replace underscores):\n"
        << std::setprecision(16) << "  --birth_shape " << d.birth_prior.shape << "  --birth_rate "
        << d.birth_prior.rate << "\n"
        << "  --mutation_shape " << d.mutation_prior.shape << "  --mutation_rate "
        << d.mutation_prior.rate << "\n"
        << "  --death_shape " << d.death_prior.shape << "  --death_rate " << d.death_prior.rate
        << "\n"
        << "  --pop_limit " << d.pop_limit << "  --max_events " << d.max_events << "\n"
        << "  --obs_types " << d.obs_types << "  --obs_diversity " << d.obs_diversity
        << "  --types_scale " << d.types_scale << "\n"
        << "  --tolerance " << d.tolerance << "  --draws " << d.draws << "  --seed " << d.seed
        << "  --threads " << d.threads
        << " (0: one per hardware thread)\n"
           "Prints to standard output one line per quantity: name, mean, standard error;\n"
           "the time taken goes to standard error.\n"
           "With --simulate-prior N instead, prints N draws of the prior predictive, one per\n"
           "line: birth mutation death types diversity extinct (0 or 1), from the prior\n"
           "and the model settings above and --seed.\n";
}

void print_line(const std::string& name, const ground_truth::estimate& e)
{
    std::cout << name << ' ' << e.mean << ' ' << e.standard_error << '\n';
}

// Data sets drawn from the prior predictive, for calibration: the true rates
// and what one simulation at them gives.
int print_prior_predictive(const abc_settings& settings, std::uint64_t count)
{
    ground_truth::validate(settings);
    std::mt19937_64 generator(settings.seed);
    std::cout << std::setprecision(17);
    for (std::uint64_t i = 0; i < count; ++i) {
        const ground_truth::rate_triple rates = ground_truth::draw_prior(settings, generator);
        const ground_truth::sim_outcome out = ground_truth::simulate(rates, settings, generator);
        std::cout << rates.birth << ' ' << rates.mutation << ' ' << rates.death << ' '
                  << out.types << ' ' << out.diversity << ' ' << (out.extinct ? 1 : 0) << '\n';
    }
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "rejection_abc: cannot write the data sets\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        abc_settings settings;
        const std::map<std::string, Setter> known = setters();
        std::uint64_t simulations = 0;
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                print_usage(std::cout);
                return 0;
            }
            if (arg == "--simulate-prior" || arg == "--simulate_prior") {
                if (i + 1 >= argc)
                    throw std::invalid_argument(arg + " needs a value");
                simulations = parse_unsigned("simulate-prior", argv[++i]);
                continue;
            }
            if (arg.rfind("--", 0) != 0)
                throw std::invalid_argument("expected --name, got '" + arg + "'");
            std::string name = arg.substr(2);
            for (char& c : name) {
                if (c == '-')
                    c = '_';
            }
            const auto found = known.find(name);
            if (found == known.end())
                throw std::invalid_argument("unknown option '" + arg + "'");
            if (i + 1 >= argc)
                throw std::invalid_argument(arg + " needs a value");
            found->second(settings, name, argv[++i]);
        }

        if (simulations > 0) {
            return print_prior_predictive(settings, simulations);
        }
        const auto start = std::chrono::steady_clock::now();
        const ground_truth::abc_result result = ground_truth::rejection_abc(settings);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        std::cout << std::setprecision(10);
        std::cout << "draws " << result.draws << '\n';
        std::cout << "accepted " << result.accepted << '\n';
        print_line("acceptance", result.acceptance);
        print_line("birth", result.birth);
        print_line("mutation", result.mutation);
        print_line("death", result.death);
        print_line("birth_minus_death", result.birth_minus_death);
        print_line("birth_below_death", result.birth_below_death);
        std::cout.flush();
        if (!std::cout) {
            std::cerr << "rejection_abc: cannot write the results\n";
            return 1;
        }
        std::cerr << std::setprecision(4) << "seconds " << seconds << "  draws per second "
                  << static_cast<double>(result.draws) / seconds << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "rejection_abc: " << e.what() << '\n';
        return 2;
    }
}

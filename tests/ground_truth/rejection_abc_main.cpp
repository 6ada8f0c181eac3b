// Prints a rejection-ABC reference posterior for settings given as
// `--name value` pairs; run with --help for the names.
#include <chrono>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>

#include "rejection_abc.hpp"
#include "settings_args.hpp"

namespace {

using ground_truth::abc_settings;
using ground_truth::parse_unsigned;

void print_usage(std::ostream& out)
{
    const abc_settings d;
    out << "usage: rejection_abc [--name value]...\n"
           "Draws from the prior, simulates one replicate per draw, keeps draws whose\n"
           "distance is strictly below the tolerance. Names (dashes may replace underscores):\n"
        << std::setprecision(16) << "  --birth_shape " << d.birth_prior.shape << "  --birth_rate "
        << d.birth_prior.rate << "\n"
        << "  --mutation_shape " << d.mutation_prior.shape << "  --mutation_rate "
        << d.mutation_prior.rate << "\n"
        << "  --death_shape " << d.death_prior.shape << "  --death_rate " << d.death_prior.rate
        << "\n"
        << "  --pop_limit " << d.pop_limit << "  --max_events " << d.max_events << "\n"
        << "  --obs_types " << d.obs_types << "  --obs_diversity " << d.obs_diversity
        << "  --types_scale " << d.types_scale << "\n"
        << "  --sample_size " << d.sample_size
        << " (0: the whole population)  --on_extinction score (or resimulate)\n"
        << "  --tolerance " << d.tolerance << "  --draws " << d.draws << "  --seed " << d.seed
        << "  --threads " << d.threads
        << " (0: one per hardware thread)\n"
           "Prints to standard output the draws, the accepted draws, the simulator runs\n"
           "(resimulated tries included), then one line per quantity: name, mean,\n"
           "standard error; then per rate and birth_minus_death NAME_sd, the posterior\n"
           "standard deviation and its standard error;\n"
           "the time taken goes to standard error.\n"
           "With --simulate-prior N instead, prints N draws of the prior predictive, one per\n"
           "line: birth mutation death types diversity extinct (0 or 1), from the prior\n"
           "and the model settings above and --seed.\n";
}

// Uses whatever precision the caller last set on std::cout. A quantity with too few accepted draws
// arrives as NaN and is printed as such, so a reader of this output must accept a non-number in
// either column.
void print_line(const std::string& name, const ground_truth::estimate& e)
{
    std::cout << name << ' ' << e.mean << ' ' << e.standard_error << '\n';
}

// Data sets drawn from the prior predictive, for calibration: the true rates
// and what one simulation at them gives.
int print_prior_predictive(const abc_settings& settings, std::uint64_t count)
{
    // This path bypasses rejection_abc, and neither draw_prior nor replicate checks the settings,
    // so they are checked here. The whole struct is covered: a NaN tolerance is refused although
    // no distance is computed.
    ground_truth::validate(settings);
    // One generator seeded directly serves all data sets in turn. The sampler's workers seed
    // theirs through a seed_seq with the thread index, so the same --seed does not reproduce their
    // draws here.
    std::mt19937_64 generator(settings.seed);
    // Seventeen significant digits let a double be read back exactly.
    std::cout << std::setprecision(17);
    for (std::uint64_t i = 0; i < count; ++i) {
        const ground_truth::rate_triple rates = ground_truth::draw_prior(settings, generator);
        // replicate needs a run counter to add to; this output has no column for it.
        std::uint64_t runs = 0;
        const ground_truth::sim_outcome out =
            ground_truth::replicate(rates, settings, generator, runs);
        // With a sample size set, types and diversity describe the sample, not the whole
        // population. A replicate that died out ends its line with 0 1 1: no types, diversity 1,
        // extinct.
        std::cout << rates.birth << ' ' << rates.mutation << ' ' << rates.death << ' '
                  << out.types << ' ' << out.diversity << ' ' << (out.extinct ? 1 : 0) << '\n';
    }
    // Flushing first makes a failed write of buffered text show in the stream state tested next.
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
            const std::string name = ground_truth::option_name(arg);
            if (!ground_truth::is_option(name))
                throw std::invalid_argument("unknown option '" + arg + "'");
            if (i + 1 >= argc)
                throw std::invalid_argument(arg + " needs a value");
            ground_truth::set_option(settings, name, argv[++i]);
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
        std::cout << "simulations " << result.simulations << '\n';
        print_line("acceptance", result.acceptance);
        print_line("birth", result.birth);
        print_line("mutation", result.mutation);
        print_line("death", result.death);
        print_line("birth_minus_death", result.birth_minus_death);
        print_line("birth_below_death", result.birth_below_death);
        print_line("birth_sd", result.birth_sd);
        print_line("mutation_sd", result.mutation_sd);
        print_line("death_sd", result.death_sd);
        print_line("birth_minus_death_sd", result.birth_minus_death_sd);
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

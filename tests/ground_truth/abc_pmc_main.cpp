// Runs the ground truth's ABC population Monte Carlo for settings given as
// `--name value` pairs (those of rejection_abc, and the sampler's own); run
// with --help for the names.
#include <chrono>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "abc_pmc.hpp"
#include "settings_args.hpp"

namespace {

void print_usage(std::ostream& out)
{
    // Printing a default-constructed object keeps the help in step with the defaults in
    // pmc_settings.
    const ground_truth::pmc_settings d;
    out << "usage: abc_pmc [--name value]...\n"
           "ABC population Monte Carlo down to the target --tolerance. Its own names:\n"
        << "  --particles " << d.particles << "  --quantile " << d.quantile
        << "  --max_simulations " << d.max_simulations
        << " (0: no bound)\n"
           "and the model, data, prior and --seed names of rejection_abc (see its --help).\n"
           "Prints to standard output the simulations (resimulated tries included), the\n"
           "generations, the final tolerance and effective sample size, then for birth,\n"
           "mutation, death and birth_minus_death a line: name, posterior mean, posterior\n"
           "sd. Each generation's tolerance, simulations and effective sample size go to\n"
           "standard error.\n";
}

// Relies on the precision main has already set on std::cout.
void print_line(const std::string& name, const ground_truth::pmc_summary& s)
{
    std::cout << name << ' ' << s.mean << ' ' << s.sd << '\n';
}

}  // namespace

int main(int argc, char** argv)
{
    ground_truth::pmc_settings settings;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                print_usage(std::cout);
                return 0;
            }
            const std::string name = ground_truth::option_name(arg);
            const bool own =
                name == "particles" || name == "quantile" || name == "max_simulations";
            if (name == "draws" || name == "threads" || (!own && !ground_truth::is_option(name)))
                throw std::invalid_argument("unknown option '" + arg + "'");
            if (i + 1 >= argc)
                throw std::invalid_argument(arg + " needs a value");
            const std::string value = argv[++i];
            if (name == "particles") {
                settings.particles = static_cast<int>(
                    ground_truth::parse_integer(name, value, 2, std::numeric_limits<int>::max()));
            } else if (name == "quantile") {
                settings.quantile = ground_truth::parse_double(name, value);
            } else if (name == "max_simulations") {
                settings.max_simulations = ground_truth::parse_unsigned(name, value);
            } else {
                ground_truth::set_option(settings.model, name, value);
            }
        }
        if (!(settings.quantile > 0.0 && settings.quantile < 1.0))
            throw std::invalid_argument("--quantile needs a number strictly between 0 and 1");
    } catch (const std::exception& e) {
        std::cerr << "abc_pmc: " << e.what() << '\n';
        return 2;
    }

    try {
        const auto start = std::chrono::steady_clock::now();
        const ground_truth::pmc_result result = ground_truth::abc_pmc(settings);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cerr << std::setprecision(6);
        for (std::size_t g = 0; g < result.generations.size(); ++g) {
            const ground_truth::pmc_generation& gen = result.generations[g];
            std::cerr << "generation " << g << " tolerance " << gen.tolerance << " simulations "
                      << gen.simulations << " ess " << gen.ess << '\n';
        }
        std::cout << std::setprecision(10);
        std::cout << "simulations " << result.simulations << '\n';
        std::cout << "generations " << result.generations.size() << '\n';
        std::cout << "tolerance " << result.generations.back().tolerance << '\n';
        std::cout << "ess " << result.generations.back().ess << '\n';
        print_line("birth", result.birth);
        print_line("mutation", result.mutation);
        print_line("death", result.death);
        print_line("birth_minus_death", result.birth_minus_death);
        std::cout.flush();
        if (!std::cout) {
            std::cerr << "abc_pmc: cannot write the results\n";
            return 1;
        }
        std::cerr << std::setprecision(4) << "seconds " << seconds << '\n';
        return 0;
    } catch (const std::invalid_argument& e) {
        std::cerr << "abc_pmc: " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "abc_pmc: " << e.what() << '\n';
        return 1;
    }
}

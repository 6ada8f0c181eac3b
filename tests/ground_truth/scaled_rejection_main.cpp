// Prints a rejection-ABC reference posterior under the scaled distance of
// statistics of the type spectrum, or the statistics of given counts; run
// with --help for the options.
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scaled_rejection.hpp"
#include "settings_args.hpp"

namespace {

using ground_truth::scaled_settings;

void print_usage(std::ostream& out)
{
    out << "usage: scaled_rejection --types-file FILE --statistics LIST --scales LIST\n"
           "                        [--name value]...\n"
           "Rejection ABC under the scaled distance (1/K) sum |s_k - o_k| / scale_k of the\n"
           "statistics named in LIST (types, diversity, singletons, doubletons, bin3-4,\n"
           "bin5-8, bin9-16, bin17-32, bin33+, largest, entropy; spectrum for singletons\n"
           "to bin33+), o the statistics of the types file's counts (whitespace-separated\n"
           "positive integers, # starts a comment). The model, prior and run settings are\n"
           "rejection_abc's (see its --help): --pop-limit, --max-events, --sample-size,\n"
           "--on-extinction, the priors, --tolerance, --draws, --seed, --threads.\n"
           "Prints the draws, the accepted draws, the simulator runs, the accepted draws\n"
           "that died out, the extinct distance, then one line per quantity (birth,\n"
           "mutation, death, birth_minus_death, mutation_per_birth, death_per_birth):\n"
           "name, posterior mean, its standard error; and NAME_sd, the posterior standard\n"
           "deviation and its standard error.\n"
           "With --score-counts FILE instead, prints for each line of FILE that does not\n"
           "start with # (the individuals per type of one population; an empty line, one\n"
           "that died out) the chosen statistics, and with --types-file and --scales its\n"
           "distance last.\n"
           "With --prior-deviations 1 instead, draws --draws replicates from the prior\n"
           "predictive and prints the draws, the survivors, and for each statistic a line\n"
           "of its name and, over the survivors' deviations |s_k - o_k|, how many lie\n"
           "below its scale, at most at it and at 0, their mean and standard deviation.\n";
}

std::vector<int> parse_counts(const std::string& text, const std::string& where)
{
    std::istringstream in(text.substr(0, text.find('#')));
    std::vector<int> counts;
    std::string token;
    while (in >> token) {
        const long long c = ground_truth::parse_integer(where, token, 1, 1000000000);
        counts.push_back(static_cast<int>(c));
    }
    return counts;
}

std::vector<int> read_types_file(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::invalid_argument("cannot read the types file '" + path + "'");
    std::vector<int> counts;
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<int> more = parse_counts(line, "types-file");
        counts.insert(counts.end(), more.begin(), more.end());
    }
    return counts;
}

std::vector<double> parse_scales(const std::string& list)
{
    std::vector<double> scales;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        scales.push_back(ground_truth::parse_double("scales", list.substr(start, comma - start)));
        if (comma == std::string::npos)
            return scales;
        start = comma + 1;
    }
}

int score_counts(const scaled_settings& settings, const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::invalid_argument("cannot read the counts file '" + path + "'");
    if (settings.chosen.empty())
        throw std::invalid_argument("--score-counts needs --statistics");
    const bool with_distance = !settings.observed_counts.empty();
    std::vector<double> observed;
    if (with_distance) {
        if (settings.scales.size() != settings.chosen.size())
            throw std::invalid_argument("one scale per statistic is needed");
        observed = ground_truth::statistic_values(settings.observed_counts, settings.chosen);
    }
    std::cout << std::setprecision(17);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind('#', 0) == 0)
            continue;
        const std::vector<double> values =
            ground_truth::statistic_values(parse_counts(line, "score-counts"), settings.chosen);
        for (std::size_t k = 0; k < values.size(); ++k)
            std::cout << (k ? " " : "") << values[k];
        if (with_distance)
            std::cout << ' ' << ground_truth::scaled_distance(values, observed, settings.scales);
        std::cout << '\n';
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}

int print_deviations(const ground_truth::deviation_summary& summary,
                     const scaled_settings& settings)
{
    std::cout << std::setprecision(17);
    std::cout << "draws " << summary.draws << '\n';
    std::cout << "survivors " << summary.survivors << '\n';
    for (std::size_t k = 0; k < summary.statistics.size(); ++k) {
        const auto& s = summary.statistics[k];
        std::cout << ground_truth::statistic_name(settings.chosen[k]) << ' ' << s.below << ' '
                  << s.at_most << ' ' << s.zero << ' ' << s.mean << ' ' << s.sd << '\n';
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}

void print_line(const std::string& name, const ground_truth::estimate& e)
{
    std::cout << name << ' ' << e.mean << ' ' << e.standard_error << '\n';
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        scaled_settings settings;
        std::string counts_path;
        bool deviations = false;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                print_usage(std::cout);
                return 0;
            }
            const std::string name = ground_truth::option_name(arg);
            if (i + 1 >= argc)
                throw std::invalid_argument(arg + " needs a value");
            const std::string value = argv[++i];
            if (name == "types_file")
                settings.observed_counts = read_types_file(value);
            else if (name == "statistics")
                settings.chosen = ground_truth::parse_statistics(value);
            else if (name == "scales")
                settings.scales = parse_scales(value);
            else if (name == "score_counts")
                counts_path = value;
            else if (name == "prior_deviations")
                deviations = ground_truth::parse_integer("prior-deviations", value, 0, 1) == 1;
            else if (!ground_truth::set_option(settings.model, name, value))
                throw std::invalid_argument("unknown option '" + arg + "'");
        }
        if (!counts_path.empty())
            return score_counts(settings, counts_path);
        if (deviations)
            return print_deviations(ground_truth::prior_deviations(settings), settings);

        const ground_truth::scaled_result result = ground_truth::scaled_rejection(settings);
        std::cout << std::setprecision(10);
        std::cout << "draws " << result.draws << '\n';
        std::cout << "accepted " << result.accepted << '\n';
        std::cout << "simulations " << result.simulations << '\n';
        std::cout << "accepted_extinct " << result.accepted_extinct << '\n';
        std::cout << "extinct_distance " << result.extinct_distance << '\n';
        for (std::size_t q = 0; q < result.quantities.size(); ++q) {
            const std::string quantity = ground_truth::quantity_names[q];
            print_line(quantity, result.quantities[q].mean);
            print_line(quantity + "_sd", result.quantities[q].sd);
        }
        std::cout.flush();
        if (!std::cout) {
            std::cerr << "scaled_rejection: cannot write the results\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "scaled_rejection: " << e.what() << '\n';
        return 2;
    }
}

// Rejection ABC on statistics of the spectrum from the command line: the
// model settings of rejection_abc (--name value), and
//   --observed "c1 c2 ..."  the observed individuals per type
//   --statistics a,b,...    the manual's names
//   --scales x,y,...        one per statistic
// Prints "draws N", "accepted N" and per quantity "name mean se sd sd_se".
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "settings_args.hpp"
#include "spectrum_abc.hpp"

namespace {

std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, by)) {
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        ground_truth::spectrum_settings settings;
        for (int i = 1; i < argc; ++i) {
            const std::string name = ground_truth::option_name(argv[i]);
            if (i + 1 >= argc)
                throw std::invalid_argument(std::string(argv[i]) + " needs a value");
            const std::string value = argv[++i];
            if (name == "observed") {
                for (const std::string& c : split(value, ' '))
                    settings.observed.push_back(
                        static_cast<int>(ground_truth::parse_integer(name, c, 1, 1 << 30)));
            } else if (name == "statistics") {
                settings.statistics = split(value, ',');
            } else if (name == "scales") {
                for (const std::string& x : split(value, ','))
                    settings.scales.push_back(ground_truth::parse_double(name, x));
            } else if (!ground_truth::set_option(settings.model, name, value)) {
                throw std::invalid_argument("unknown option --" + name);
            }
        }
        const ground_truth::spectrum_result r = ground_truth::spectrum_abc(settings);
        std::cout << std::setprecision(10) << "draws " << r.draws << "\naccepted " << r.accepted
                  << '\n';
        for (std::size_t q = 0; q < r.quantities.size(); ++q) {
            const ground_truth::spread_estimate& e = r.quantities[q];
            std::cout << ground_truth::spectrum_quantities[q] << ' ' << e.mean << ' '
                      << e.mean_error << ' ' << e.sd << ' ' << e.sd_error << '\n';
        }
        return std::cout ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "spectrum_abc: " << e.what() << '\n';
        return 2;
    }
}

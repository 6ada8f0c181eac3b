#include "driver/summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace abc {

double sorted_quantile(std::span<const double> sorted, double p)
{
    const double at = static_cast<double>(sorted.size() - 1) * p;
    const auto below = static_cast<std::size_t>(std::floor(at));
    if (below + 1 >= sorted.size()) {
        return sorted[sorted.size() - 1];
    }
    const double share = at - static_cast<double>(below);
    return sorted[below] + share * (sorted[below + 1] - sorted[below]);
}

spread spread_of(std::span<const double> values)
{
    const auto n = static_cast<double>(values.size());
    double sum = 0;
    for (const double x : values) {
        sum += x;
    }
    const double mean = sum / n;
    double squares = 0;
    for (const double x : values) {
        squares += (x - mean) * (x - mean);
    }
    const double sd = values.size() > 1 ? std::sqrt(squares / (n - 1))
                                        : std::numeric_limits<double>::quiet_NaN();
    std::vector<double> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    return {mean, sd, sorted_quantile(sorted, 0.025), sorted_quantile(sorted, 0.5),
            sorted_quantile(sorted, 0.975)};
}

std::vector<summary_row> sample_summary(const population& pop)
{
    const std::size_t n = pop.birth.size();
    std::vector<double> mutation_ratio(n);
    std::vector<double> death_ratio(n);
    std::vector<double> growth(n);
    for (std::size_t p = 0; p < n; ++p) {
        mutation_ratio[p] = pop.mutation[p] / pop.birth[p];
        death_ratio[p] = pop.death[p] / pop.birth[p];
        growth[p] = (pop.birth[p] - pop.death[p]) / pop.birth[p];
    }
    return {{"birth", spread_of(pop.birth)},
            {"mutation", spread_of(pop.mutation)},
            {"death", spread_of(pop.death)},
            {"mutation/birth", spread_of(mutation_ratio)},
            {"death/birth", spread_of(death_ratio)},
            {"(birth-death)/birth", spread_of(growth)}};
}

std::string summary_text(const population& pop)
{
    // Only the rates' ratios shape a simulation (an event's kind is drawn
    // from their shares), so the data say nothing of the rates' common
    // scale: that follows the prior, and the ratios are what to report.
    std::string text = "abc_smc: the final sample of " + std::to_string(pop.birth.size())
                     + " particles; the data inform the ratios to birth, while the rates' "
                       "common scale follows the prior\n";
    char line[160];
    std::snprintf(line, sizeof line, "  %-19s %11s %11s %11s %11s %11s\n", "", "mean", "sd",
                  "2.5%", "50%", "97.5%");
    text += line;
    for (const summary_row& r : sample_summary(pop)) {
        std::snprintf(line, sizeof line, "  %-19s %11.6g %11.6g %11.6g %11.6g %11.6g\n", r.name,
                      r.s.mean, r.s.sd, r.s.low, r.s.median, r.s.high);
        text += line;
    }
    return text;
}

}  // namespace abc

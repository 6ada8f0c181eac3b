#include "sampler/informed.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "random/philox_stream.hpp"
#include "sampler/steps.hpp"

namespace abc {

const std::array<const char*, quantity_count> quantity_names = {
    "birth", "mutation", "death", "mutation/birth", "death/birth", "(birth-death)/birth"};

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

namespace {

void add_quantities(std::array<std::vector<double>, quantity_count>& q, double b, double m,
                    double d)
{
    q[0].push_back(b);
    q[1].push_back(m);
    q[2].push_back(d);
    q[3].push_back(m / b);
    q[4].push_back(d / b);
    q[5].push_back((b - d) / b);
}

}  // namespace

std::array<std::vector<double>, quantity_count> quantities_of(const population& pop)
{
    std::array<std::vector<double>, quantity_count> q;
    for (std::size_t p = 0; p < pop.birth.size(); ++p) {
        add_quantities(q, pop.birth[p], pop.mutation[p], pop.death[p]);
    }
    return q;
}

std::array<std::array<double, 2>, quantity_count> prior_intervals(const gamma_priors& priors)
{
    // Key 0 of the simulate command's kind, at a sweep no row reaches.
    philox_stream stream =
        make_philox_stream(0, stream_kind::simulation, std::numeric_limits<std::uint32_t>::max(),
                           std::numeric_limits<std::uint32_t>::max());
    std::array<std::vector<double>, quantity_count> q;
    for (std::int32_t i = 0; i < prior_summary_draws; ++i) {
        double b = 0;
        double m = 0;
        double d = 0;
        if (draw_prior_rates(stream, priors, b, m, d)) {
            add_quantities(q, b, m, d);
        }
    }
    std::array<std::array<double, 2>, quantity_count> out{};
    for (std::size_t k = 0; k < quantity_count; ++k) {
        std::sort(q[k].begin(), q[k].end());
        out[k] = {sorted_quantile(q[k], 0.025), sorted_quantile(q[k], 0.975)};
    }
    return out;
}

double contraction_of(double post_low, double post_high, double prior_low, double prior_high,
                      bool log_scale)
{
    const double ratio = log_scale
                           ? std::log(post_high / post_low) / std::log(prior_high / prior_low)
                           : (post_high - post_low) / (prior_high - prior_low);
    return 1.0 - ratio * ratio;
}

const char* informed_word(double contraction)
{
    return contraction >= informed_from        ? "informed"
         : contraction >= weakly_informed_from ? "weakly informed"
                                               : "not informed";
}

std::vector<quantity_summary> informed_summary(const population& pop, const gamma_priors& priors)
{
    const auto q = quantities_of(pop);
    const auto prior = prior_intervals(priors);
    std::vector<quantity_summary> rows;
    for (std::size_t k = 0; k < quantity_count; ++k) {
        const spread s = spread_of(q[k]);
        // The rates on their own scale, the ratios on the log scale; the
        // growth's interval is 1 minus death/birth's, turned round.
        const bool ratio = k >= 3;
        const double c = k + 1 == quantity_count
                           ? contraction_of(1.0 - s.high, 1.0 - s.low, 1.0 - prior[k][1],
                                            1.0 - prior[k][0], true)
                           : contraction_of(s.low, s.high, prior[k][0], prior[k][1], ratio);
        rows.push_back({quantity_names[k], s, prior[k][0], prior[k][1], c, informed_word(c)});
    }
    return rows;
}

}  // namespace abc

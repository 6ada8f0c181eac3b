#include "sampler/run_settings.hpp"

#include <algorithm>
#include <array>

namespace abc {

std::int64_t observed_individuals(const run_settings& s)
{
    std::int64_t n = 0;
    for (const std::int32_t c : s.obs_counts) {
        n += c;
    }
    return n;
}

model_settings model_of(const run_settings& s, std::span<const double> scales)
{
    model_settings m{static_cast<double>(s.obs_types),
                     s.obs_diversity,
                     s.pop_limit,
                     s.types_scale,
                     s.max_events,
                     s.sample_size,
                     s.on_extinction == extinction_rule::resimulate ? resimulate_tries : 1,
                     s.draw};
    if (s.distance == distance_kind::scaled) {
        const std::vector<double> observed = observed_statistics(s);
        m.spectrum.count = static_cast<std::int32_t>(s.statistics.size());
        for (std::size_t k = 0; k < s.statistics.size(); ++k) {
            m.spectrum.which[k] = s.statistics[k];
            m.spectrum.observed[k] = observed[k];
            m.spectrum.scale[k] = k < scales.size() ? scales[k] : 0.0;
        }
    }
    return m;
}

std::vector<double> observed_statistics(const run_settings& s)
{
    const statistic_values of_file = spectrum_statistics(s.obs_counts);
    std::vector<double> observed;
    for (const statistic k : s.statistics) {
        observed.push_back(k == statistic::types       ? static_cast<double>(s.obs_types)
                           : k == statistic::diversity ? s.obs_diversity
                                                       : of_file[static_cast<std::size_t>(k)]);
    }
    return observed;
}

std::vector<double> fix_scales(const run_settings& s, std::span<const statistic_values> values)
{
    const std::vector<double> observed = observed_statistics(s);
    std::vector<double> scales;
    for (std::size_t i = 0; i < s.statistics.size(); ++i) {
        const statistic k = s.statistics[i];
        std::vector<double> alive;
        for (const statistic_values& v : values) {
            if (v[static_cast<std::size_t>(statistic::types)] > 0) {
                alive.push_back(v[static_cast<std::size_t>(k)]);
            }
        }
        scales.push_back(robust_spread(std::move(alive), observed[i]));
    }
    return scales;
}

double extinct_distance(const run_settings& s, std::span<const double> scales)
{
    return population_distance({}, 0, 0, model_of(s, scales));
}

double died_out_share(const population& pop, const run_settings& s,
                      std::span<const double> scales)
{
    const double extinct = extinct_distance(s, scales);
    std::int64_t died = 0;
    for (const double d : pop.dist.values) {
        died += d == extinct ? 1 : 0;
    }
    return pop.dist.values.empty()
             ? 0.0
             : static_cast<double>(died) / static_cast<double>(pop.dist.values.size());
}

std::int32_t distinct_particles(const population& pop)
{
    std::vector<std::array<double, NPARAM>> rates;
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        rates.push_back({pop.birth[p], pop.mutation[p], pop.death[p]});
    }
    std::sort(rates.begin(), rates.end());
    return static_cast<std::int32_t>(std::unique(rates.begin(), rates.end()) - rates.begin());
}

}  // namespace abc

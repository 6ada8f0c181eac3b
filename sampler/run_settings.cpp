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

double extinct_distance(const run_settings& s)
{
    return population_distance({}, 0, 0, model_of(s));
}

double died_out_share(const population& pop, const run_settings& s)
{
    const double extinct = extinct_distance(s);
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

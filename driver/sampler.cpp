#include "driver/sampler.hpp"

#include <cmath>

std::int32_t count_live(std::span<const std::int32_t> nhit)
{
    std::int32_t nlive = 0;
    for (const std::int32_t h : nhit) {
        if (h > 0) {
            ++nlive;
        }
    }
    return nlive;
}

double lower_tolerance(const population& pop, double level, double epsilon_prev,
                       std::int32_t nlive)
{
    const double epsilon = next_tolerance(level, pop.dist, pop.nhit, nlive);
    for (const double d : pop.dist.values) {
        if (epsilon > d) {
            return epsilon;
        }
    }
    return epsilon_prev - epsilon_step;
}

void reweight(population& pop, double epsilon)
{
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        if (pop.nhit[p] > 0) {
            const std::int32_t hits = count_within(pop.dist, epsilon, p);
            if (hits > 0) {
                pop.logw[p] += std::log(static_cast<double>(hits) / static_cast<double>(pop.nhit[p]));
                pop.nhit[p] = hits;
                continue;
            }
            pop.nhit[p] = 0;
        }
        pop.logw[p] = dead_logw;
    }
}

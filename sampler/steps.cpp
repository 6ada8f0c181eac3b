#include "sampler/steps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

std::int32_t failed_prior_draw(const population& pop)
{
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        if (pop.nhit[p] < 0) {
            return p;
        }
    }
    return -1;
}

double lower_tolerance(const population& pop, double level, double epsilon_prev,
                       std::int32_t nlive)
{
    double epsilon = next_tolerance(level, pop.dist, pop.nhit, nlive);
    const auto any_below = [&pop](double e) {
        for (const double d : pop.dist.values) {
            if (e > d) {
                return true;
            }
        }
        return false;
    };
    if (!any_below(epsilon)) {
        epsilon = epsilon_prev - epsilon_step;
    }
    if (epsilon < epsilon_prev) {
        return epsilon;
    }
    // The quantile lies on a point mass within 1e-6 below the previous
    // tolerance (every population that dies out scores the same distance),
    // or the step is finer than the previous tolerance can show: the same
    // tolerance again would repeat the same iteration for ever. The largest
    // best distance of a live particle strictly below the previous tolerance
    // drops the point mass out, since a distance equal to the tolerance is
    // no hit.
    double below = -std::numeric_limits<double>::infinity();
    for (std::int32_t p = 0; p < pop.dist.npart; ++p) {
        if (pop.nhit[p] > 0) {
            double m = pop.dist[0][p];
            for (std::int32_t r = 1; r < pop.dist.nrep; ++r) {
                m = std::min(m, pop.dist[r][p]);
            }
            if (m < epsilon_prev && m > below) {
                below = m;
            }
        }
    }
    return std::isfinite(below) ? below : std::nextafter(epsilon_prev, 0.0);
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

// The rule that keeps the tolerance falling when its quantile lies on a
// point mass just below the previous one: it takes each live particle's
// best distance over every replicate, its last included.
#include <gtest/gtest.h>

#include "sampler/steps.hpp"

using namespace abc;

TEST(FallingTolerance, TakesTheBestOfEveryReplicate)
{
    constexpr std::int32_t npart = 20;
    constexpr std::int32_t nrep = 3;
    constexpr double previous = 0.5;
    // Nineteen particles on a point mass within 1e-6 below the previous
    // tolerance, so that the quantile gives no lower one.
    const double mass = previous - 5e-7;
    // One whose best distance, in its last replicate alone, lies between
    // the point mass and the previous tolerance.
    const double best_last = previous - 2e-7;
    population pop = make_population(npart, nrep);
    for (std::int32_t p = 0; p < npart; ++p) {
        pop.nhit[p] = 1;
        for (std::int32_t r = 0; r < nrep; ++r) {
            pop.dist[r][p] = mass;
        }
    }
    pop.dist[0][7] = previous + 1.0;
    pop.dist[1][7] = previous + 1.0;
    pop.dist[2][7] = best_last;
    EXPECT_EQ(lower_tolerance(pop, 0.95, previous, npart), best_last);
}

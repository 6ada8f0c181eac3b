// What the prior draw can reach, against closed forms: for independent
// gammas P(mutation < birth) = E[F_m(birth)], which for an exponential
// mutation prior of rate r is 1 - E[exp(-r birth)] = 1 - (b / (b + r))^a
// with birth gamma(a, b); and the log of the distribution function, where
// it underflows too.
#include <cmath>

#include <gtest/gtest.h>

#include "smc/priors.hpp"

using namespace abc;

TEST(Priors, ChanceThatMutationFallsBelowBirth)
{
    struct row {
        gamma_priors priors;
        double chance;
    };
    const row rows[] = {
        {{1, 1, 1, 1, 1, 1}, 0.5},
        {{1, 1, 1, 2, 1, 1}, 1.0 - 1.0 / 3.0},
        {{2, 3, 1, 0.5, 1, 1}, 1.0 - std::pow(3.0 / 3.5, 2.0)},
        {{0.01, 1, 1, 1, 1, 1}, 1.0 - std::pow(0.5, 0.01)},
        // An exponential birth against gamma(50, 1) mutation: (1/2)^50.
        {{1, 1, 50, 1, 1, 1}, std::pow(0.5, 50.0)},
    };
    for (const row& r : rows) {
        EXPECT_NEAR(mutation_below_birth_chance(r.priors), r.chance, 1e-9 * r.chance)
            << r.priors.birth_prior_shape << "," << r.priors.mutation_prior_shape;
    }
    // Mass below the least binary64: every such draw is 0, and none is kept.
    EXPECT_EQ(mutation_below_birth_chance({1e-300, 1e300, 1, 1, 1, 1}), 0.0);
    EXPECT_EQ(mutation_below_birth_chance({1, 1, 1000, 0.001, 1, 1}), 0.0);
}

TEST(Priors, LogDistributionFunctionOfMutation)
{
    const gamma_priors exponential{1, 1, 1, 2, 1, 1};
    for (const double b : {1e-3, 0.5, 2.0, 30.0}) {
        EXPECT_NEAR(log_mutation_cdf(b, exponential), std::log1p(-std::exp(-2.0 * b)), 1e-12)
            << b;
    }
    // Far in the lower tail, (r b)^a / Gamma(a + 1): for a = 2, r = 1 and
    // b = 1e-200 the log is 2 log(1e-200) - log 2.
    const gamma_priors shape_two{1, 1, 2, 1, 1, 1};
    EXPECT_NEAR(log_mutation_cdf(1e-200, shape_two), 2.0 * std::log(1e-200) - std::log(2.0),
                1e-9);
}

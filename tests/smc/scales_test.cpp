#include <cmath>

#include <gtest/gtest.h>

#include "smc/smc.hpp"

namespace {

struct rates {
    particle_reals birth{}, mutation{}, death{}, logw{};
    rates()
    {
        birth.fill(2.0);
        mutation.fill(1.0);
        death.fill(0.2);
    }
};

}  // namespace

TEST(NormalisedWeights, EqualAndNegligibleWeights)
{
    particle_reals logw{};
    particle_reals w{};
    normalised_weights(logw, w);
    for (const double x : w) {
        EXPECT_EQ(x, 0.01);
    }
    logw.fill(-400.0);
    logw[4] = 3.0;
    normalised_weights(logw, w);
    EXPECT_EQ(w[4], 1.0);
    EXPECT_EQ(w[5], 0.0);
}

TEST(UpdateScales, IdenticalParticlesGiveTheFloorOfTheRoot)
{
    rates r;
    scale_vector sigma{};
    update_scales(r.logw, r.birth, r.mutation, r.death, sigma);
    for (const double s : sigma) {
        EXPECT_NEAR(s, 0.001, 1e-9);
    }
}

TEST(UpdateScales, EqualWeightsGiveThePlainSpread)
{
    rates r;
    for (std::int32_t p = 0; p < NPART; ++p) {
        r.death[p] = p % 2 == 0 ? 1.0 : std::exp(2.0);  // log death 0 or 2
    }
    scale_vector sigma{};
    update_scales(r.logw, r.birth, r.mutation, r.death, sigma);
    EXPECT_NEAR(sigma[2], std::sqrt(1.0 + 1e-6), 1e-12);
}

TEST(UpdateScales, TwoHeavyParticles)
{
    rates r;
    r.logw.fill(-303.0);
    r.logw[10] = 0.0;
    r.logw[90] = 0.0;
    r.death[10] = 1.0;
    r.death[90] = std::exp(2.0);
    r.death[50] = 1e-9;  // weight exactly 0: adds nothing
    scale_vector sigma{};
    update_scales(r.logw, r.birth, r.mutation, r.death, sigma);
    EXPECT_NEAR(sigma[2], std::sqrt(1.0 + 1e-6), 1e-12);
    EXPECT_NEAR(sigma[0], 0.001, 1e-9);
}

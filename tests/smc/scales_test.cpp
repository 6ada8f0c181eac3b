#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "smc/smc.hpp"

using namespace abc;

namespace {

constexpr std::int32_t NPART = 100;

// NPART identical particles of equal weight.
population rates()
{
    population pop = make_population(NPART, 2);
    std::fill(pop.birth.begin(), pop.birth.end(), 2.0);
    std::fill(pop.mutation.begin(), pop.mutation.end(), 1.0);
    std::fill(pop.death.begin(), pop.death.end(), 0.2);
    return pop;
}

}  // namespace

TEST(NormalisedWeights, EqualAndNegligibleWeights)
{
    std::vector<double> logw(NPART, 0.0);
    std::vector<double> w(NPART);
    normalised_weights(logw, w);
    for (const double x : w) {
        EXPECT_EQ(x, 0.01);
    }
    std::fill(logw.begin(), logw.end(), -400.0);
    // The others now sit 403 below the largest log weight. exp(-403) is about 1e-175, which a
    // double can still hold, so the exact 0 expected below needs a cutoff and not mere underflow.
    logw[4] = 3.0;
    normalised_weights(logw, w);
    EXPECT_EQ(w[4], 1.0);
    EXPECT_EQ(w[5], 0.0);
}

TEST(UpdateScales, IdenticalParticlesGiveTheFloorOfTheRoot)
{
    population r = rates();
    scale_vector sigma{};
    update_scales(r, sigma);
    // Identical values have variance 0, which leaves sqrt(0 + 1e-6) = 0.001.
    for (const double s : sigma) {
        EXPECT_NEAR(s, 0.001, 1e-9);
    }
}

TEST(UpdateScales, EqualWeightsGiveThePlainSpread)
{
    population r = rates();
    // The logarithms 0 and 2 have mean 1 and each lies 1 away from it, so the variance is 1, with
    // no n - 1 correction.
    for (std::int32_t p = 0; p < NPART; ++p) {
        r.death[p] = p % 2 == 0 ? 1.0 : std::exp(2.0);  // log death 0 or 2
    }
    scale_vector sigma{};
    update_scales(r, sigma);
    EXPECT_NEAR(sigma[2], std::sqrt(1.0 + 1e-6), 1e-12);
}

TEST(UpdateScales, TwoHeavyParticles)
{
    population r = rates();
    std::fill(r.logw.begin(), r.logw.end(), -303.0);
    r.logw[10] = 0.0;
    r.logw[90] = 0.0;
    r.death[10] = 1.0;
    r.death[90] = std::exp(2.0);
    r.death[50] = 1e-9;  // weight exactly 0: adds nothing
    scale_vector sigma{};
    update_scales(r, sigma);
    EXPECT_NEAR(sigma[2], std::sqrt(1.0 + 1e-6), 1e-12);
    EXPECT_NEAR(sigma[0], 0.001, 1e-9);
}

// The first two coordinates: half the particles at gap 1 and odds 1 (both
// logarithms 0), half at gap e^2 and odds e^-1 (logarithms 2 and -1). Equal
// weights give variances 1 and 1/4.
TEST(UpdateScales, GapAndLogOddsCoordinates)
{
    population r = rates();
    const double gap = std::exp(2.0);
    for (std::int32_t p = 1; p < NPART; p += 2) {
        r.mutation[p] = gap * std::exp(-1.0);
        r.birth[p] = gap + r.mutation[p];
    }
    scale_vector sigma{};
    update_scales(r, sigma);
    EXPECT_NEAR(sigma[0], std::sqrt(1.0 + 1e-6), 1e-12);
    EXPECT_NEAR(sigma[1], std::sqrt(0.25 + 1e-6), 1e-12);
    EXPECT_NEAR(sigma[2], 0.001, 1e-9);
}

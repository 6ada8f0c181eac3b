#include <cmath>

#include <gtest/gtest.h>

#include "smc/smc.hpp"
#include "tests/support/uniforms.hpp"

using namespace abc;

namespace {

constexpr std::int32_t NPART = 100;

// A population whose particle k is recognisable in every column.
struct fixture {
    population pop = make_population(NPART, 2);
    replicate_table& dist = pop.dist;
    std::vector<double>& birth = pop.birth;
    std::vector<double>& mutation = pop.mutation;
    std::vector<double>& death = pop.death;
    std::vector<double>& logw = pop.logw;
    std::vector<std::int32_t>& nhit = pop.nhit;
    double ess = -1.0;
    resample_counters resr{};

    fixture()
    {
        for (std::int32_t k = 0; k < NPART; ++k) {
            birth[k] = 10.0 + k;
            mutation[k] = 1.0 + k / 1000.0;
            death[k] = 0.2 + k / 1e6;
            nhit[k] = 1 + k % 2;
            dist[0][k] = 0.5 + k;
            dist[1][k] = 0.25 + k;
        }
    }

    template <class Uniform>
    bool resample(bool force, Uniform& u, double below = 0.5)
    {
        return resample_population(pop, ess, resr, below, force, u);
    }

    // Slot s holds an intact copy of original particle k.
    void expect_copy(std::int32_t s, std::int32_t k) const
    {
        EXPECT_EQ(birth[s], 10.0 + k) << "slot " << s;
        EXPECT_EQ(mutation[s], 1.0 + k / 1000.0) << "slot " << s;
        EXPECT_EQ(death[s], 0.2 + k / 1e6) << "slot " << s;
        EXPECT_EQ(nhit[s], 1 + k % 2) << "slot " << s;
        EXPECT_EQ(dist[0][s], 0.5 + k) << "slot " << s;
        EXPECT_EQ(dist[1][s], 0.25 + k) << "slot " << s;
    }
};

}  // namespace

TEST(Resample, EqualWeightsKeepThePopulationUnlessForced)
{
    fixture f;
    scripted_uniforms none{};
    f.resample(false, none);
    EXPECT_NEAR(f.ess, 100.0, 1e-9);
    EXPECT_EQ(f.resr, (resample_counters{1, 0}));
    EXPECT_EQ(none.next, 0u);

    for (const double u : {0.5, 2.328306436538694e-10, 0.9999999997671684}) {
        fixture g;
        scripted_uniforms one{u};
        g.resample(true, one);
        EXPECT_EQ(g.resr, (resample_counters{1, 1}));
        EXPECT_TRUE(one.all_used());
        for (std::int32_t k = 0; k < NPART; ++k) {
            g.expect_copy(k, k);
            EXPECT_EQ(g.logw[k], 0.0);
        }
    }
}

TEST(Resample, OneHeavyParticleTakesEverySlot)
{
    for (const std::int32_t heavy : {0, 57, NPART - 1}) {
        fixture f;
        std::fill(f.logw.begin(), f.logw.end(), -300.0);
        f.logw[heavy] = 0.0;
        scripted_uniforms u{0.3};
        f.resample(false, u);
        EXPECT_NEAR(f.ess, 1.0, 1e-12) << "heavy " << heavy;
        EXPECT_EQ(f.resr, (resample_counters{1, 1}));
        for (std::int32_t s = 0; s < NPART; ++s) {
            f.expect_copy(s, heavy);
            EXPECT_EQ(f.logw[s], 0.0);
        }
    }
}

TEST(Resample, EffectiveSizeOfExactlyFiftyDoesNotResample)
{
    fixture f;
    for (std::int32_t k = 0; k < NPART; ++k) {
        f.logw[k] = k % 2 == 0 ? 0.0 : -300.0;
    }
    scripted_uniforms none{};
    f.resample(false, none);
    EXPECT_NEAR(f.ess, 50.0, 1e-9);
    EXPECT_EQ(f.resr, (resample_counters{1, 0}));
    EXPECT_EQ(f.logw[1], -300.0);  // untouched

    // Forced, the fifty live ones get two copies each, in parent order.
    scripted_uniforms one{0.5};
    f.resample(true, one);
    EXPECT_EQ(f.resr, (resample_counters{2, 1}));
    for (std::int32_t s = 0; s < NPART; ++s) {
        f.expect_copy(s, 2 * (s / 2));
    }
}

// The threshold is a share of the particles: at an effective size of
// exactly 50 of 100, a share of 0.5 keeps the population and any larger one
// resamples; a share of 0 never resamples unless forced.
TEST(Resample, ThresholdShareOfTheParticles)
{
    struct share_case {
        double below;
        bool resampled;
    };
    const share_case cases[] = {{0.5, false}, {0.51, true}, {0.0, false}, {1.0, true}};
    for (const auto& c : cases) {
        fixture f;
        for (std::int32_t k = 0; k < NPART; ++k) {
            f.logw[k] = k % 2 == 0 ? 0.0 : -300.0;
        }
        scripted_uniforms u{0.5};
        EXPECT_EQ(f.resample(false, u, c.below), c.resampled) << "share " << c.below;
        EXPECT_EQ(u.next, c.resampled ? 1u : 0u);
    }
}

// Any population size: three particles, one of them heavy, resample into
// three copies of it; the offspring total is the particle count.
TEST(Resample, OtherPopulationSizes)
{
    population pop = make_population(3, 1);
    pop.birth = {1.0, 2.0, 3.0};
    pop.logw = {-300.0, 0.0, -300.0};
    double ess = 0;
    resample_counters resr{};
    scripted_uniforms u{0.9999999997671684};
    EXPECT_TRUE(resample_population(pop, ess, resr, 0.5, false, u));
    EXPECT_NEAR(ess, 1.0, 1e-12);
    EXPECT_EQ(pop.birth, (std::vector<double>{2.0, 2.0, 2.0}));
    EXPECT_EQ(pop.logw, (std::vector<double>{0.0, 0.0, 0.0}));
}

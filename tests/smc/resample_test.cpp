#include <cmath>

#include <gtest/gtest.h>

#include "smc/smc.hpp"
#include "tests/support/uniforms.hpp"

namespace {

// A population whose particle k is recognisable in every column.
struct fixture {
    replicate_table dist{};
    particle_reals birth{}, mutation{}, death{}, logw{};
    particle_counts nhit{};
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
    void resample(std::int32_t force, Uniform& u)
    {
        resample_population(dist, birth, mutation, death, logw, ess, nhit, resr, force, u);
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
    f.resample(0, none);
    EXPECT_NEAR(f.ess, 100.0, 1e-9);
    EXPECT_EQ(f.resr, (resample_counters{1, 0}));
    EXPECT_EQ(none.next, 0u);

    for (const double u : {0.5, 2.328306436538694e-10, 0.9999999997671684}) {
        fixture g;
        scripted_uniforms one{u};
        g.resample(1, one);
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
        f.logw.fill(-300.0);
        f.logw[heavy] = 0.0;
        scripted_uniforms u{0.3};
        f.resample(0, u);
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
    f.resample(0, none);
    EXPECT_NEAR(f.ess, 50.0, 1e-9);
    EXPECT_EQ(f.resr, (resample_counters{1, 0}));
    EXPECT_EQ(f.logw[1], -300.0);  // untouched

    // Forced, the fifty live ones get two copies each, in parent order.
    scripted_uniforms one{0.5};
    f.resample(1, one);
    EXPECT_EQ(f.resr, (resample_counters{2, 1}));
    for (std::int32_t s = 0; s < NPART; ++s) {
        f.expect_copy(s, 2 * (s / 2));
    }
}

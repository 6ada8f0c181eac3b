// Properties of the population steps over many random and adversarial
// inputs, on chosen uniforms.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "smc/smc.hpp"
#include "tests/support/uniforms.hpp"

using namespace abc;

namespace {

constexpr std::int32_t NPART = 100;

// A population whose parent numbers are readable in every column. Writes
// past its arrays are caught by the address sanitizer, under which CI runs
// these tests too.
population numbered_population()
{
    population pop = make_population(NPART, 2);
    for (std::int32_t k = 0; k < NPART; ++k) {
        // The offset of 1000 tells parent 0 from the zeros a new population holds, and keeps each
        // birth above its mutation.
        pop.birth[k] = 1000.0 + k;
        pop.mutation[k] = k;
        pop.death[k] = 2.0 * k;
        pop.nhit[k] = k;
        pop.dist[0][k] = 3.0 * k;
        pop.dist[1][k] = 4.0 * k;
    }
    return pop;
}

// Log-weight vectors from -300 to 0: random, one heavy particle among
// negligible ones, ties, values at the limits of bounded_exp, and spiky mixes.
std::vector<double> adversarial_logw(std::mt19937_64& g, int kind)
{
    std::uniform_real_distribution<double> any(-300.0, 0.0);
    std::uniform_int_distribution<std::int32_t> slot(0, NPART - 1);
    std::vector<double> w(NPART);
    switch (kind % 6) {
    case 0:
        for (double& x : w)
            x = any(g);
        break;
    case 1:
        std::fill(w.begin(), w.end(), -300.0);
        w[slot(g)] = 0.0;
        break;
    case 2: {
        const double levels[] = {0.0, -std::log(2.0), -1.0, -300.0};
        for (double& x : w)
            x = levels[slot(g) % 4];
        break;
    }
    case 3:
        for (double& x : w)
            x = slot(g) % 2 == 0 ? -151.0 : -151.0 - 1e-13;
        break;
    case 4:
        std::fill(w.begin(), w.end(), any(g));
        break;
    default:
        for (double& x : w)
            x = slot(g) < 3 ? 0.0 : -302.0 + slot(g) * 1e-3;
        break;
    }
    return w;
}

}  // namespace

TEST(ResampleProperties, WholeParticlesInParentOrderAndEqualWeights)
{
    std::mt19937_64 g(20261221);
    const double special_u[] = {0.0, MT_SCALE, 0.5, 0.9999999997671684};
    std::int32_t resampled = 0;
    for (int c = 0; c < 3000; ++c) {
        population pop = numbered_population();
        pop.logw = adversarial_logw(g, c);
        const std::vector<double> before = pop.logw;
        // One case in five takes a generated uniform, the others cycle through the special values,
        // ends of the range included.
        const double u = c % 5 < 4 ? special_u[c % 4] : mt_unit(static_cast<std::uint32_t>(g()));
        scripted_uniforms uniform{u};
        // An impossible size, so a call that leaves it unwritten fails the lower bound below.
        double ess = -1.0;
        resample_counters resr{};
        // Since kinds repeat every six cases, forcing falls on kinds 0 and 3 only; the other four
        // leave the decision to the threshold of 0.5.
        const bool force = c % 3 == 0;
        resample_population(pop, ess, resr, 0.5, force, uniform);

        EXPECT_GE(ess, 1.0 - 1e-9) << "case " << c;
        EXPECT_LE(ess, NPART + 1e-9) << "case " << c;
        // Without a resampling the weights must survive bit for bit and no uniform may be spent,
        // or later draws from the stream would shift.
        if (resr[1] == 0) {
            EXPECT_EQ(pop.logw, before) << "case " << c;
            EXPECT_EQ(uniform.next, 0u) << "case " << c;
            EXPECT_GE(ess, 0.5 * NPART) << "case " << c;
            continue;
        }
        ++resampled;
        EXPECT_TRUE(uniform.all_used()) << "case " << c;
        std::int32_t previous = -1;
        for (std::int32_t s = 0; s < NPART; ++s) {
            // Small whole numbers are exact in a double, so the copied birth gives back its parent
            // number without rounding.
            const auto k = static_cast<std::int32_t>(pop.birth[s] - 1000.0);
            // Equal neighbours are allowed, as a heavy parent fills several slots; only a step
            // backwards fails.
            ASSERT_TRUE(k >= previous && k < NPART) << "case " << c << " slot " << s;
            previous = k;
            EXPECT_EQ(pop.mutation[s], k);
            EXPECT_EQ(pop.death[s], 2.0 * k);
            EXPECT_EQ(pop.nhit[s], k);
            EXPECT_EQ(pop.dist[0][s], 3.0 * k);
            EXPECT_EQ(pop.dist[1][s], 4.0 * k);
            EXPECT_EQ(pop.logw[s], 0.0);
        }
    }
    // Forcing accounts for just 1000 of the 3000 cases, so passing needs resamplings set off by
    // the threshold too.
    EXPECT_GT(resampled, 1000);
}

// The index is the first whose left-to-right running sum exceeds u (and
// whose running sum before it does not), else the last.
TEST(CategoricalProperties, IndexInRangeAndFirstStretchHoldingTheDraw)
{
    std::mt19937_64 g(7);
    std::uniform_int_distribution<int> length(1, 40);
    std::uniform_real_distribution<double> entry(0.0, 1.0);
    for (int c = 0; c < 4000; ++c) {
        std::vector<double> p(static_cast<std::size_t>(length(g)));
        for (double& x : p)
            x = c % 4 == 0 && entry(g) < 0.3 ? 0.0 : entry(g) / p.size();
        std::vector<double> draws{0.0, 0.9999999997671684, entry(g)};
        double cum = 0.0;
        for (const double x : p) {
            cum = cum + x;
            if (cum < 1.0) {
                draws.insert(draws.end(), {cum, std::nextafter(cum, 0.0)});
            }
        }
        for (const double u : draws) {
            scripted_uniforms one{u};
            const std::int32_t i = categorical_draw(std::span<const double>(p), one);
            ASSERT_GE(i, 0);
            ASSERT_LT(i, static_cast<std::int32_t>(p.size()));
            std::int32_t expected = static_cast<std::int32_t>(p.size()) - 1;
            double run = 0.0;
            for (std::int32_t k = 0; k + 1 < static_cast<std::int32_t>(p.size()); ++k) {
                if (run + p[k] > u && run <= u) {
                    expected = k;
                    break;
                }
                run = run + p[k];
            }
            EXPECT_EQ(i, expected) << "case " << c << " u " << u;
        }
    }
}

// Few live particles: the tolerance is defined, and at least the quantile's
// share of the live particles keeps a replicate strictly below it.
TEST(ToleranceProperties, DefinedWithFewLiveParticles)
{
    std::mt19937_64 g(99);
    std::uniform_real_distribution<double> distance(0.0, 2.0);
    std::uniform_int_distribution<std::int32_t> slot(0, NPART - 1);
    for (int c = 0; c < 2000; ++c) {
        population pop = make_population(NPART, 2);
        replicate_table& dist = pop.dist;
        std::vector<std::int32_t>& nhit = pop.nhit;
        for (double& d : dist.values)
            d = c % 7 == 0 ? 0.03936 : distance(g);  // ties too
        const std::int32_t live = c % 4;
        for (std::int32_t j = 0; j < live; ++j)
            nhit[slot(g)] = 1 + j % 2;
        std::int32_t nlive = 0;
        for (const std::int32_t h : nhit)
            nlive += h > 0 ? 1 : 0;
        const double eps = next_tolerance(0.95, dist, nhit, nlive);
        ASSERT_TRUE(std::isfinite(eps)) << "case " << c;
        std::int32_t below = 0;
        for (std::int32_t p = 0; p < NPART; ++p) {
            if (nhit[p] > 0 && count_within(dist, eps, p) > 0)
                ++below;
        }
        if (nlive == 0) {
            EXPECT_EQ(eps, 0.0);
        } else {
            EXPECT_GE(below, std::max(1, static_cast<std::int32_t>(nlive * 0.95)));
        }
    }
}

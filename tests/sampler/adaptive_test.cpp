// The adaptive sampler's schedule: the share of the effective sample size a
// new target keeps, the next target (a tolerance step, the target itself, a
// bridge across a point mass and its steps) and the moves per iteration,
// against values worked out by hand.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "sampler/adaptive.hpp"
#include "sampler/run_settings.hpp"

using namespace abc;

namespace {

// Particles of one replicate each at these distances, of equal weight.
population at_distances(const std::vector<double>& d)
{
    population pop = make_population(static_cast<std::int32_t>(d.size()), 1);
    for (std::size_t p = 0; p < d.size(); ++p) {
        pop.dist[0][static_cast<std::int32_t>(p)] = d[p];
        pop.birth[p] = 1.0;
        pop.mutation[p] = 0.5;
        pop.death[p] = 0.2;
        pop.nhit[p] = 1;
    }
    return pop;
}

double above(double x) { return std::nextafter(x, std::numeric_limits<double>::infinity()); }

}  // namespace

TEST(AdaptiveSchedule, KeptShareIsTheConditionalEffectiveSampleSize)
{
    // (sum W r)^2 / sum W r^2: equal weights, ratios 1, 1, 0, 0 -> 1/2;
    // ratios 1 and 1/2 of weights 3/4 and 1/4 -> (7/8)^2 / (13/16).
    const std::vector<double> equal{0.25, 0.25, 0.25, 0.25};
    EXPECT_DOUBLE_EQ(kept_share(equal, std::vector<double>{1, 1, 1, 1},
                                std::vector<double>{1, 1, 0, 0}),
                     0.5);
    EXPECT_DOUBLE_EQ(kept_share(std::vector<double>{0.75, 0.25}, std::vector<double>{2, 2},
                                std::vector<double>{2, 1}),
                     (7.0 / 8.0) * (7.0 / 8.0) / (13.0 / 16.0));
    // An old score of 0 carries nothing forward; nothing kept is 0.
    EXPECT_EQ(kept_share(equal, std::vector<double>{0, 0, 0, 0}, std::vector<double>{1, 1, 1, 1}),
              0.0);
}

TEST(AdaptiveSchedule, NextTargetByHand)
{
    const double mass = 0.5333333333333333;
    const std::vector<double> spread{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0};
    std::vector<double> heavy(8, mass);
    heavy.push_back(0.1);
    heavy.push_back(0.2);
    std::vector<double> lighter(4, mass);
    for (const double d : {0.1, 0.2, 0.3, 0.35, 0.4, 0.45}) {
        lighter.push_back(d);
    }
    const struct {
        const char* name;
        std::vector<double> distances;
        bridge_score now;
        double target;
        bridge_score expected;
    } cases[] = {
        // Equal weights of 0/1 scores keep the share k/N: 5 of 10, just
        // above the fifth distance.
        {"a tolerance step", spread, {2.0, 0.0, 0.0}, 0.01, {above(0.5), 0.0, 0.0}},
        {"the target when it keeps the share", spread, {2.0, 0.0, 0.0}, 0.75,
         {0.75, 0.0, 0.0}},
        // 8 of 10 at the point mass just below the tolerance: the share
        // (0.2 + 0.8 a)^2 / (0.2 + 0.8 a^2) is 0.9 at a = 1/2, so the level
        // halves, the most it may fall.
        {"a bridge starts", heavy, {above(mass), 0.0, 0.0}, 0.01, {mass, above(mass), 0.5}},
        // The hits below the target do not make a step: the point mass is
        // the bridge's lower end all the same.
        {"a bridge above the target", heavy, {above(mass), 0.0, 0.0}, 0.15,
         {mass, above(mass), 0.5}},
        // From level 1/2: level 0 keeps 0.2, level 1/4 keeps 0.9.
        {"a bridge step", heavy, {mass, above(mass), 0.5}, 0.01, {mass, above(mass), 0.25}},
        // 6 of 10 below the point mass: level 0 keeps 0.6.
        {"a bridge ends", lighter, {mass, above(mass), 0.5}, 0.01, {mass, above(mass), 0.0}},
    };
    for (const auto& c : cases) {
        population pop = at_distances(c.distances);
        const bridge_score next = next_target(pop, c.now, c.target, 0.5);
        EXPECT_EQ(next.epsilon, c.expected.epsilon) << c.name;
        EXPECT_EQ(next.level, c.expected.level) << c.name;
        if (c.expected.level > 0.0) {
            EXPECT_EQ(next.upper, c.expected.upper) << c.name;
        }
    }
}

// Between the cap and level 0 the level is where the share is the one
// asked for (a share so high that halving the level would lose more).
TEST(AdaptiveSchedule, BridgeLevelKeepsTheShareAskedFor)
{
    const double mass = 0.6496;
    std::vector<double> d(9, mass);
    d.push_back(0.1);
    population pop = at_distances(d);
    const bridge_score now{mass, above(mass), 0.04};
    const bridge_score next = next_target(pop, now, 0.01, 0.95);
    ASSERT_GT(next.level, 0.02);
    ASSERT_LT(next.level, 0.04);
    // Ratios 1 for the live particle, level / 0.04 for the nine.
    const double r = next.level / 0.04;
    const double share = (0.1 + 0.9 * r) * (0.1 + 0.9 * r) / (0.1 + 0.9 * r * r);
    EXPECT_NEAR(share, 0.95, 1e-9);
}

TEST(AdaptiveSchedule, MovesFollowTheAcceptance)
{
    const struct {
        double acceptance;
        std::int32_t moves;
    } table[] = {
        {0.5, 3},   // 0.5^3 = 0.125 <= 0.2 < 0.25
        {0.2, 8},   // 0.8^8 = 0.168
        {0.0, 20},  // nothing moved: the most
        {1.0, 1},
        {0.01, 20},
    };
    for (const auto& row : table) {
        EXPECT_EQ(moves_for(row.acceptance, 0.2, 20), row.moves) << row.acceptance;
    }
}

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "smc/smc.hpp"

using namespace abc;

namespace {
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr std::int32_t NPART = 100;
}  // namespace

TEST(BoundedExp, Limits)
{
    EXPECT_EQ(bounded_exp(302.0), std::exp(302.0));
    EXPECT_EQ(bounded_exp(302.0000001), 1e300);
    EXPECT_EQ(bounded_exp(-302.0), std::exp(-302.0));
    EXPECT_GT(bounded_exp(-302.0), 0.0);
    EXPECT_EQ(bounded_exp(-302.0000001), 0.0);
    EXPECT_EQ(bounded_exp(0.0), 1.0);
}

TEST(ExtremeValue, StrictImprovementsOnlyAndNaNNeverWins)
{
    const std::vector<double> v{1.0, not_a_number, 3.0, 3.0, -2.0, not_a_number};
    EXPECT_EQ(extreme_value(v, true), 3.0);
    EXPECT_EQ(extreme_value(v, false), -2.0);
    const std::vector<double> zeros{0.0, -0.0};
    EXPECT_FALSE(std::signbit(extreme_value(zeros, true)));  // -0 is no improvement on 0
}

TEST(SortAscending, SmallInputs)
{
    std::vector<double> none;
    sort_ascending(none);
    std::vector<double> one{5.0};
    sort_ascending(one);
    EXPECT_EQ(one, std::vector<double>{5.0});
    std::vector<double> v{0.3, 0.1, 0.2, 0.1};
    sort_ascending(v);
    EXPECT_EQ(v, (std::vector<double>{0.1, 0.1, 0.2, 0.3}));
}

// Live particles get minima that are a shuffle of 1..nlive (in units of
// 0.01); the result must be the (index + 1)-th smallest plus 1e-6.
TEST(NextTolerance, QuantileIndexTable)
{
    struct index_case {
        std::int32_t nlive, index;
    };
    const index_case cases[] = {{100, 94}, {20, 18}, {2, 0}, {1, 0}, {50, 46}, {19, 17}};
    for (const auto& c : cases) {
        population pop = make_population(NPART, 2);
        replicate_table& dist = pop.dist;
        std::vector<std::int32_t>& nhit = pop.nhit;
        for (std::int32_t p = 0; p < NPART; ++p) {
            dist[0][p] = dist[1][p] = 0.001;  // dead ones below everything
        }
        for (std::int32_t j = 0; j < c.nlive; ++j) {
            const std::int32_t p = (j * 37) % NPART;  // scattered over the population
            const double m = 0.01 * ((j * 7) % c.nlive + 1);
            nhit[p] = 1;
            dist[j % 2][p] = m;
            dist[1 - j % 2][p] = m + 0.5;
        }
        const double expected = 0.01 * (c.index + 1) + 1e-6;
        EXPECT_NEAR(next_tolerance(0.95, dist, nhit, c.nlive), expected, 1e-12)
            << "nlive=" << c.nlive;
    }
}

TEST(NextTolerance, DeadParticlesAndReplicates)
{
    population pop = make_population(NPART, 2);
    replicate_table& dist = pop.dist;
    std::vector<std::int32_t>& nhit = pop.nhit;
    for (std::int32_t p = 0; p < NPART; ++p) {
        dist[0][p] = dist[1][p] = 5.0;
    }
    nhit[3] = 2;
    dist[0][3] = 0.2;
    dist[1][3] = 0.1;
    dist[0][4] = 0.0;  // dead: never counts
    EXPECT_EQ(next_tolerance(0.95, dist, nhit, 1), 0.1 + 1e-6);
    // A live count larger than the live particles found reads no further.
    EXPECT_EQ(next_tolerance(0.95, dist, nhit, 100), 0.1 + 1e-6);
    // No live particle: 0, below every distance.
    nhit[3] = 0;
    EXPECT_EQ(next_tolerance(0.95, dist, nhit, 0), 0.0);
}

TEST(CountWithin, StrictlyBelow)
{
    population pop = make_population(NPART, 2);
    replicate_table& dist = pop.dist;
    dist[0][7] = 0.05;
    dist[1][7] = 0.03;
    EXPECT_EQ(count_within(dist, 0.05, 7), 1);
    EXPECT_EQ(count_within(dist, 0.0500001, 7), 2);
    EXPECT_EQ(count_within(dist, 0.03, 7), 0);
}

// Other population shapes: a particle's minimum over five replicates, and
// the quantile index of a larger population.
TEST(NextTolerance, OtherPopulationShapes)
{
    population five = make_population(3, 5);
    five.nhit = {1, 0, 2};
    for (std::int32_t r = 0; r < 5; ++r) {
        five.dist[r][0] = 0.5 - 0.01 * r;  // minimum in the last replicate
        five.dist[r][1] = 0.001;           // dead
        five.dist[r][2] = 0.7 + 0.01 * r;
    }
    EXPECT_EQ(count_within(five.dist, 0.475, 0), 2);
    // nlive 2 at level 0.95: index 0, the smaller minimum.
    EXPECT_EQ(next_tolerance(0.95, five.dist, five.nhit, 2), 0.46 + 1e-6);

    population big = make_population(1000, 2);
    for (std::int32_t p = 0; p < 1000; ++p) {
        big.nhit[p] = 2;
        big.dist[0][p] = big.dist[1][p] = 0.001 * (999 - p);
    }
    // trunc(1000 * 0.95) - 1 = 949: the 950th smallest, 0.949.
    EXPECT_EQ(next_tolerance(0.95, big.dist, big.nhit, 1000), 0.001 * 949 + 1e-6);
}

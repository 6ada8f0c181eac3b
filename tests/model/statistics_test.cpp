#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/statistics.hpp"

using namespace abc;

namespace {

// The expected values, worked by hand from the counts: types, diversity,
// the seven shares of the doubling bins (1, 2, 3-4, 5-8, 9-16, 17-32,
// 33+), the largest share and the entropy, here as ln n - (1/n) sum c ln c.
struct spectrum_case {
    std::string name;
    std::vector<std::int32_t> counts;
    statistic_values expected;
};

double entropy_of(std::initializer_list<double> counts, double n)
{
    double s = 0;
    for (const double c : counts) {
        s += c * std::log(c);
    }
    return std::log(n) - s / n;
}

TEST(SpectrumStatistics, HandWorkedCounts)
{
    const std::vector<spectrum_case> cases = {
        {"died out", {}, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"only empty slots", {0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"one type", {5}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"one individual", {1}, {1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"1 and 3", {1, 3}, {2, 0.375, 0.5, 0, 0.5, 0, 0, 0, 0, 0.75, entropy_of({1, 3}, 4)}},
        {"empty slots between", {0, 2, 0, 2}, {2, 0.5, 0, 1, 0, 0, 0, 0, 0, 0.5, std::log(2.0)}},
        // n = 81: sum of squares 2025, so the diversity is 4536 / 6561.
        {"every bin",
         {1, 2, 3, 4, 5, 9, 17, 40},
         {8, 4536.0 / 6561.0, 0.125, 0.125, 0.25, 0.125, 0.125, 0.125, 0.125, 40.0 / 81.0,
          entropy_of({1, 2, 3, 4, 5, 9, 17, 40}, 81)}},
        // The bins' edges: 4 in 3-4, 8 in 5-8, 16 in 9-16, 32 in 17-32, 33 above.
        {"bin edges",
         {4, 8, 16, 32, 33},
         {5, 1.0 - (16.0 + 64 + 256 + 1024 + 1089) / (93.0 * 93.0), 0, 0, 0.2, 0.2, 0.2, 0.2, 0.2,
          33.0 / 93.0, entropy_of({4, 8, 16, 32, 33}, 93)}},
    };
    for (const spectrum_case& c : cases) {
        const statistic_values got = spectrum_statistics(c.counts);
        for (std::size_t k = 0; k < statistic_count; ++k) {
            EXPECT_NEAR(got[k], c.expected[k], 1e-14)
                << c.name << ": " << statistic_name(static_cast<statistic>(k));
        }
    }
}

TEST(SpectrumStatistics, SharesOfTypesAddUpToOne)
{
    const statistic_values v = spectrum_statistics(std::vector<std::int32_t>{7, 1, 1, 90, 2, 3});
    double sum = 0;
    for (std::size_t k = 2; k <= 8; ++k) {
        sum += v[k];
    }
    EXPECT_DOUBLE_EQ(sum, 1.0);
}

TEST(SpectrumStatistics, NamesReadBack)
{
    for (std::size_t k = 0; k < statistic_count; ++k) {
        statistic back{};
        ASSERT_TRUE(statistic_named(statistic_name(static_cast<statistic>(k)), back));
        EXPECT_EQ(static_cast<std::size_t>(back), k);
    }
    statistic none{};
    EXPECT_FALSE(statistic_named("bin3", none));
    EXPECT_FALSE(statistic_named("", none));
}

TEST(ScaledDistance, HandWorkedCase)
{
    scaled_distance d;
    d.count = 2;
    d.which = {statistic::types, statistic::singletons};
    d.observed = {10, 0.5};
    d.scale = {4, 0.25};
    statistic_values v{};
    v[static_cast<std::size_t>(statistic::types)] = 12;
    v[static_cast<std::size_t>(statistic::singletons)] = 0.25;
    // (|12 - 10| / 4 + |0.25 - 0.5| / 0.25) / 2
    EXPECT_DOUBLE_EQ(distance_of(v, d), 0.75);
    // A population that died out scores its own point: (10/4 + 0.5/0.25) / 2.
    EXPECT_DOUBLE_EQ(distance_of(spectrum_statistics({}), d), 2.25);
}

TEST(RobustSpread, MedianAbsoluteDeviationFromTheDataAndItsFallbacks)
{
    struct spread_case {
        std::vector<double> values;
        double centre;
        double expected;
    };
    const std::vector<spread_case> cases = {
        {{1, 2, 3, 4, 100}, 3, 1.0},  // deviations 0 1 1 2 97
        {{10, 1, 3, 2}, 2.5, 1.0},    // deviations 0.5 0.5 1.5 7.5: the middle two's mean
        {{1, 2, 3, 4, 100}, 50, 48},  // data far from most values: deviations 49 48 47 46 50
        {{0, 0, 0, 1, 5}, 0, 1.2},    // MAD 0 (most at the data): mean deviation 6/5
        {{2, 2, 2}, 2, 1.0},          // no spread at all
        {{}, 0, 1.0},                 // nothing simulated survived
        {{0.5}, 0.5, 1.0},
        {{0.5}, 0.25, 0.25},
    };
    for (const spread_case& c : cases) {
        EXPECT_DOUBLE_EQ(robust_spread(c.values, c.centre), c.expected);
    }
    EXPECT_EQ(robust_spread({0.3, 0.1, 0.7, 0.2, 0.9, 0.4}, 0.35),
              robust_spread({0.9, 0.7, 0.4, 0.3, 0.2, 0.1}, 0.35));
}

}  // namespace

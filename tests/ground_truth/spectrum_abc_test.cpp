// The ground truth's statistics against counts worked by hand, so that an
// agreement with the program is an agreement with the manual's formulas.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spectrum_abc.hpp"

namespace {

TEST(SpectrumTruth, StatisticsOfHandWorkedCounts)
{
    using ground_truth::spectrum_statistic;
    const std::vector<int> counts = {2, 1, 40, 1, 6};  // n = 50, K = 5
    EXPECT_EQ(spectrum_statistic("types", counts), 5.0);
    EXPECT_DOUBLE_EQ(spectrum_statistic("diversity", counts), 1.0 - 1642.0 / 2500.0);
    EXPECT_DOUBLE_EQ(spectrum_statistic("singletons", counts), 0.4);
    EXPECT_DOUBLE_EQ(spectrum_statistic("doubletons", counts), 0.2);
    EXPECT_DOUBLE_EQ(spectrum_statistic("bin5-8", counts), 0.2);
    EXPECT_DOUBLE_EQ(spectrum_statistic("bin33+", counts), 0.2);
    EXPECT_DOUBLE_EQ(spectrum_statistic("bin9-16", counts), 0.0);
    EXPECT_DOUBLE_EQ(spectrum_statistic("largest", counts), 0.8);
    const double h = -(2 * 0.02 * std::log(0.02) + 0.04 * std::log(0.04) +
                       0.8 * std::log(0.8) + 0.12 * std::log(0.12));
    EXPECT_NEAR(spectrum_statistic("entropy", counts), h, 1e-14);
    // A population that died out.
    for (const std::string name : {"types", "singletons", "largest", "entropy", "bin3-4"})
        EXPECT_EQ(spectrum_statistic(name, {}), 0.0) << name;
    EXPECT_EQ(spectrum_statistic("diversity", {}), 1.0);
    EXPECT_THROW(spectrum_statistic("evenness", counts), std::invalid_argument);
}

TEST(SpectrumTruth, DistanceIsTheMeanOfScaledDifferences)
{
    ground_truth::spectrum_settings s;
    s.observed = {3, 1};
    s.statistics = {"types", "largest"};
    s.scales = {2.0, 0.5};
    // types 2 against 1 over 2, largest 0.75 against 1 over 0.5: (0.5 + 0.5) / 2.
    EXPECT_DOUBLE_EQ(ground_truth::spectrum_distance({4}, s), 0.5);
}

}  // namespace

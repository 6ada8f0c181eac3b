// The closing summary against a sample whose moments and quantiles were
// worked out by hand.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "driver/summary.hpp"

using namespace abc;

namespace {

struct expected_row {
    const char* name;
    double mean, sd, low, median, high;
};

}  // namespace

TEST(Summary, RatesAndRatiosOfAHandWorkedSample)
{
    population pop = make_population(5, 1);
    pop.birth = {2, 4, 1, 5, 8};
    pop.mutation = {1, 1, 0.5, 2.5, 2};
    pop.death = {1, 3, 0.25, 1, 6};
    // By hand: birth sorted 1 2 4 5 8, squared deviations 30 over 4; the
    // 2.5 % quantile lies a tenth of the way from the first to the second
    // order statistic, the 97.5 % nine tenths from the fourth to the fifth.
    // death/birth is .5 .75 .25 .2 .75, the net growth one minus it.
    const expected_row want[] = {
        {"birth", 4, std::sqrt(7.5), 1.1, 4, 7.7},
        {"mutation", 1.4, std::sqrt(0.675), 0.55, 1, 2.45},
        {"death", 2.25, std::sqrt(5.4375), 0.325, 1, 5.7},
        {"mutation/birth", 0.4, std::sqrt(0.01875), 0.25, 0.5, 0.5},
        {"death/birth", 0.49, std::sqrt(0.06925), 0.205, 0.5, 0.75},
        {"(birth-death)/birth", 0.51, std::sqrt(0.06925), 0.25, 0.5, 0.795},
    };
    const std::vector<summary_row> rows = sample_summary(pop);
    ASSERT_EQ(rows.size(), std::size(want));
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(want[k].name);
        EXPECT_STREQ(rows[k].name, want[k].name);
        EXPECT_NEAR(rows[k].s.mean, want[k].mean, 1e-12);
        EXPECT_NEAR(rows[k].s.sd, want[k].sd, 1e-12);
        EXPECT_NEAR(rows[k].s.low, want[k].low, 1e-12);
        EXPECT_NEAR(rows[k].s.median, want[k].median, 1e-12);
        EXPECT_NEAR(rows[k].s.high, want[k].high, 1e-12);
    }
    const std::string text = summary_text(pop);
    EXPECT_EQ(text.rfind("abc_smc: the final sample of 5 particles", 0), 0u) << text;
    EXPECT_NE(text.find("  mutation/birth              0.4    0.136931        0.25         0.5"
                        "         0.5\n"),
              std::string::npos)
        << text;
}

TEST(Summary, QuantilesAtTheEndsAndOfOneValue)
{
    const double sorted[] = {1, 3, 7};
    EXPECT_EQ(sorted_quantile(sorted, 0.0), 1);
    EXPECT_EQ(sorted_quantile(sorted, 1.0), 7);
    EXPECT_EQ(sorted_quantile(sorted, 0.75), 5);
    const double one[] = {2.5};
    const spread s = spread_of(one);
    EXPECT_EQ(s.mean, 2.5);
    EXPECT_TRUE(std::isnan(s.sd));
    EXPECT_EQ(s.low, 2.5);
    EXPECT_EQ(s.high, 2.5);
}

// The closing summary against a sample whose moments and quantiles were
// worked out by hand.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "driver/summary.hpp"
#include "random/philox_stream.hpp"
#include "sampler/steps.hpp"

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
    const gamma_priors priors{1, 1, 1, 1, 8.641531193626376, 43.644096937506944};
    const std::vector<quantity_summary> rows = informed_summary(pop, priors);
    ASSERT_EQ(rows.size(), std::size(want));
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(want[k].name);
        EXPECT_STREQ(rows[k].name, want[k].name);
        EXPECT_NEAR(rows[k].post.mean, want[k].mean, 1e-12);
        EXPECT_NEAR(rows[k].post.sd, want[k].sd, 1e-12);
        EXPECT_NEAR(rows[k].post.low, want[k].low, 1e-12);
        EXPECT_NEAR(rows[k].post.median, want[k].median, 1e-12);
        EXPECT_NEAR(rows[k].post.high, want[k].high, 1e-12);
        // The rates on their own scale, the ratios on the log scale, the
        // growth on death/birth's: 1 minus it, turned round.
        const bool growth = k + 1 == rows.size();
        EXPECT_DOUBLE_EQ(rows[k].contraction,
                         growth
                             ? contraction_of(1 - want[k].high, 1 - want[k].low,
                                              1 - rows[k].prior_high, 1 - rows[k].prior_low, true)
                             : contraction_of(want[k].low, want[k].high, rows[k].prior_low,
                                              rows[k].prior_high, k >= 3));
        EXPECT_STREQ(rows[k].word, informed_word(rows[k].contraction));
    }
    const std::string text = summary_text(pop, priors);
    EXPECT_EQ(text.rfind("abc_smc: the final sample of 5 particles", 0), 0u) << text;
    EXPECT_NE(text.find("  mutation/birth              0.4    0.136931        0.25         0.5"
                        "         0.5 "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("the data inform"), std::string::npos) << text;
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

TEST(Summary, ContractionAndItsWords)
{
    // 1 - (width / prior width)^2 on the log scale: a posterior from 1 to e
    // (width 1) against priors from 1 to e^w; and on the own scale.
    struct word_case {
        double prior_width;
        double contraction;
        const char* word;
    };
    const word_case cases[] = {{1, 0, "not informed"},
                               {1.1, 1 - 1 / 1.21, "not informed"},
                               {2 / std::sqrt(3.0), 0.25, "weakly informed"},
                               {1.5, 1 - 1 / 2.25, "weakly informed"},
                               {2, 0.75, "informed"},
                               {10, 0.99, "informed"}};
    for (const word_case& c : cases) {
        const double got = contraction_of(1, std::exp(1.0), 1, std::exp(c.prior_width), true);
        EXPECT_NEAR(got, c.contraction, 1e-12) << c.prior_width;
        // The same on a rate's own scale: a width of 1 against c.prior_width.
        EXPECT_NEAR(contraction_of(3, 4, 0, c.prior_width), c.contraction, 1e-12);
        EXPECT_STREQ(informed_word(c.contraction), c.word) << c.prior_width;
    }
    // Widths are ratios: the same interval anywhere on the line contracts
    // alike. A posterior wider than its prior contracts below 0.
    EXPECT_NEAR(contraction_of(10, 20, 5, 80, true), contraction_of(1, 2, 1, 16, true), 1e-15);
    EXPECT_NEAR(contraction_of(1, 4, 1, 2, true), -3, 1e-12);
    EXPECT_NEAR(contraction_of(0, 2, 0, 1), -3, 1e-12);
    EXPECT_STREQ(informed_word(-3), "not informed");
}

// A sample of the prior itself is what data without information give: not
// informed, every rate and ratio; a sample of a narrow region is informed.
TEST(Summary, APosteriorThatIsThePriorIsNotInformed)
{
    const gamma_priors priors{2, 1.5, 1, 1, 8.641531193626376, 43.644096937506944};
    population pop = make_population(4000, 1);
    philox_stream stream = make_philox_stream(7, stream_kind::particle, 0, 0);
    for (std::size_t p = 0; p < pop.birth.size(); ++p) {
        ASSERT_TRUE(draw_prior_rates(stream, priors, pop.birth[p], pop.mutation[p],
                                     pop.death[p]));
    }
    for (const quantity_summary& r : informed_summary(pop, priors)) {
        EXPECT_STREQ(r.word, "not informed") << r.name << " " << r.contraction;
        EXPECT_LT(std::fabs(r.contraction), 0.15) << r.name;
    }
    for (std::size_t p = 0; p < pop.birth.size(); ++p) {
        const double jitter = 1 + 0.01 * static_cast<double>(p % 7);
        pop.birth[p] = 1.5 * jitter;
        pop.mutation[p] = 0.05 * jitter;
        pop.death[p] = 0.2 / jitter;
    }
    for (const quantity_summary& r : informed_summary(pop, priors)) {
        EXPECT_STREQ(r.word, "informed") << r.name << " " << r.contraction;
    }
}

// The spectrum's statistics and the scaled distance of the ground truth
// against values worked out by hand from the manual's formulas, and its
// rejection sampler against exact facts.
#include "scaled_rejection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using ground_truth::parse_statistics;
using ground_truth::scaled_distance;
using ground_truth::scaled_settings;
using ground_truth::statistic;
using ground_truth::statistic_values;

// Shannon entropy by another route: ln n - (1/n) sum c ln c.
double entropy_by_hand(const std::vector<int>& counts)
{
    double n = 0.0, sum = 0.0;
    for (const int c : counts) {
        n += c;
        sum += c * std::log(static_cast<double>(c));
    }
    return std::log(n) - sum / n;
}

TEST(ScaledGroundTruthStatistics, EveryStatisticOfHandWorkedCounts)
{
    // Columns: types, diversity, the seven shares singletons to bin33+,
    // largest, entropy. Diversities by hand: {5,3,2,1,1,1,1} has squares
    // 25+9+4+4 of 14^2, {2,2} 8 of 16, {1,3,...,100} 12829 of 223^2.
    // Bounds: exact, but for sums of real terms (diversity, entropy), which
    // may round differently from these other forms by a few units in the
    // last place.
    struct test_case {
        std::vector<int> counts;
        std::vector<double> expected;
    };
    const double nan = std::nan("");
    const test_case cases[] = {
        // A population that died out.
        {{}, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // One type: its share in the bin of its count, largest 1, entropy 0.
        {{1}, {1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0}},
        {{7}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {{32}, {1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0}},
        {{33}, {1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}},
        {{2, 2}, {2, 0.5, 0, 1, 0, 0, 0, 0, 0, 0.5, std::log(2.0)}},
        {{5, 3, 2, 1, 1, 1, 1},
         {7, 1.0 - 42.0 / 196.0, 4.0 / 7, 1.0 / 7, 1.0 / 7, 1.0 / 7, 0, 0, 0, 5.0 / 14, nan}},
        // Every bin's edges: 1 | 3 4 | 8 | 9 16 | 17 32 | 33 100.
        {{1, 3, 4, 8, 9, 16, 17, 32, 33, 100},
         {10, 1.0 - 12829.0 / (223.0 * 223.0), 0.1, 0, 0.2, 0.1, 0.2, 0.2, 0.2, 100.0 / 223,
          nan}},
    };
    const std::vector<statistic> all =
        parse_statistics("types,diversity,spectrum,largest,entropy");
    ASSERT_EQ(all.size(), 11u);
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.counts.size());
        const std::vector<double> got = statistic_values(c.counts, all);
        for (std::size_t k = 0; k < all.size(); ++k) {
            SCOPED_TRACE(ground_truth::statistic_name(all[k]));
            double expected = c.expected[k];
            if (std::isnan(expected))
                expected = entropy_by_hand(c.counts);
            if (all[k] == statistic::diversity || all[k] == statistic::entropy)
                EXPECT_NEAR(got[k], expected, 1e-15);
            else
                EXPECT_EQ(got[k], expected);
        }
        // Every population that holds a type has shares adding up to 1.
        if (!c.counts.empty()) {
            const double shares = std::accumulate(got.begin() + 2, got.begin() + 9, 0.0);
            EXPECT_NEAR(shares, 1.0, 1e-15);
        }
    }
    // The order of the counts changes none of them beyond rounding.
    const std::vector<double> forward =
        statistic_values(std::vector<int>{5, 3, 2, 1, 1, 1, 1}, all);
    const std::vector<double> backward =
        statistic_values(std::vector<int>{1, 1, 1, 1, 2, 3, 5}, all);
    for (std::size_t k = 0; k < all.size(); ++k)
        EXPECT_NEAR(forward[k], backward[k], 1e-15);
    EXPECT_THROW(statistic_values(std::vector<int>{2, 0}, all), std::invalid_argument);
}

TEST(ScaledGroundTruthStatistics, ListsAreReadInTheirOrder)
{
    EXPECT_EQ(parse_statistics("entropy,types"),
              (std::vector<statistic>{statistic::entropy, statistic::types}));
    EXPECT_EQ(parse_statistics("largest,spectrum"),
              (std::vector<statistic>{statistic::largest, statistic::singletons,
                                      statistic::doubletons, statistic::bin3_4, statistic::bin5_8,
                                      statistic::bin9_16, statistic::bin17_32,
                                      statistic::bin33_up}));
    for (const char* bad : {"", "types,", "spectrum,doubletons", "types,types", "bin33"})
        EXPECT_THROW(parse_statistics(bad), std::invalid_argument) << bad;
}

TEST(ScaledGroundTruthDistance, AHandWorkedCase)
{
    // types, singletons, largest with scales 2, 0.5, 0.25. Observed {2,2}:
    // 2, 0, 0.5. Simulated {3,1}: 2, 0.5, 0.75, so d = (0 + 1 + 1) / 3.
    // Died out: 0, 0, 0, so d = (1 + 0 + 2) / 3. Exact.
    const std::vector<statistic> chosen = parse_statistics("types,singletons,largest");
    const std::vector<double> scales = {2.0, 0.5, 0.25};
    const std::vector<double> observed = statistic_values(std::vector<int>{2, 2}, chosen);
    EXPECT_EQ(scaled_distance(statistic_values(std::vector<int>{3, 1}, chosen), observed, scales),
              2.0 / 3.0);
    EXPECT_EQ(scaled_distance(statistic_values(std::vector<int>{}, chosen), observed, scales),
              1.0);
    EXPECT_EQ(scaled_distance(observed, observed, scales), 0.0);
    EXPECT_THROW(scaled_distance(observed, observed, std::vector<double>{1.0}),
                 std::invalid_argument);
}

TEST(ScaledGroundTruthSample, AReplicateLeavesTheCountsItIsScoredOn)
{
    // The counts of a sampled replicate hold the sample's individuals and
    // give the outcome's types and diversity; one that died out, none.
    // Exact (the diversity to rounding).
    ground_truth::abc_settings s;
    s.pop_limit = 60;
    s.max_events = 600;
    s.sample_size = 20;
    std::mt19937_64 generator(7);
    std::uint64_t runs = 0;
    int survived = 0, died = 0;
    std::vector<int> counts;
    for (int i = 0; i < 400; ++i) {
        const ground_truth::sim_outcome o =
            ground_truth::replicate_counts({1.0, 0.3, 0.4}, s, generator, runs, counts);
        if (o.extinct) {
            ++died;
            EXPECT_TRUE(counts.empty());
            continue;
        }
        ++survived;
        const int n = std::accumulate(counts.begin(), counts.end(), 0);
        EXPECT_EQ(n, std::min(o.individuals, s.sample_size));
        const std::vector<double> v =
            statistic_values(counts, parse_statistics("types,diversity"));
        EXPECT_EQ(v[0], o.types);
        EXPECT_NEAR(v[1], o.diversity, 1e-15);
    }
    EXPECT_GT(survived, 0);
    EXPECT_GT(died, 0);
}

scaled_settings two_individuals()
{
    // At a limit of 2 a population ends as one type of 2 (a birth first) or
    // died out (a death first); a lone individual's mutation changes
    // nothing. Against {2} on types and largest, with scales 1, the first
    // scores exactly 0 and the second (1 + 1) / 2 = 1.
    scaled_settings s;
    s.model.pop_limit = 2;
    s.model.max_events = 100000;
    s.model.draws = 20000;
    s.model.seed = 3;
    s.model.threads = 2;
    s.chosen = parse_statistics("types,largest");
    s.observed_counts = {2};
    s.scales = {1.0, 1.0};
    return s;
}

TEST(ScaledGroundTruthRejection, TheToleranceIsAStrictBound)
{
    // Exact: below the extinct distance only survivors are accepted; at it
    // still only they; above it every draw, the extinct ones counted apart.
    scaled_settings s = two_individuals();
    s.model.tolerance = 0.0;
    EXPECT_EQ(ground_truth::scaled_rejection(s).accepted, 0u);
    s.model.tolerance = 1e-12;
    const ground_truth::scaled_result survivors = ground_truth::scaled_rejection(s);
    EXPECT_EQ(survivors.extinct_distance, 1.0);
    EXPECT_GT(survivors.accepted, 0u);
    EXPECT_EQ(survivors.accepted_extinct, 0u);
    s.model.tolerance = 1.0;
    EXPECT_EQ(ground_truth::scaled_rejection(s).accepted, survivors.accepted);
    s.model.tolerance = 1.5;
    const ground_truth::scaled_result all = ground_truth::scaled_rejection(s);
    EXPECT_EQ(all.accepted, s.model.draws);
    EXPECT_EQ(all.accepted_extinct, s.model.draws - survivors.accepted);
    EXPECT_EQ(all.simulations, s.model.draws);
}

TEST(ScaledGroundTruthRejection, AToleranceAboveEveryDistanceReturnsThePrior)
{
    // Every draw accepted: the prior's exact moments. Birth ~ Exp(1) has
    // mean 1 and sd 1, death ~ Gamma(a, r) mean a / r and sd sqrt(a) / r.
    // Bounds: 4 of the returned standard errors.
    scaled_settings s = two_individuals();
    s.model.tolerance = 1.5;
    s.model.draws = 200000;
    s.model.threads = 4;
    const ground_truth::scaled_result r = ground_truth::scaled_rejection(s);
    const auto& birth = r.quantities[0];
    const auto& death = r.quantities[2];
    const double a = s.model.death_prior.shape, rate = s.model.death_prior.rate;
    EXPECT_NEAR(birth.mean.mean, 1.0, 4.0 * birth.mean.standard_error);
    EXPECT_NEAR(birth.sd.mean, 1.0, 4.0 * birth.sd.standard_error);
    EXPECT_NEAR(death.mean.mean, a / rate, 4.0 * death.mean.standard_error);
    EXPECT_NEAR(death.sd.mean, std::sqrt(a) / rate, 4.0 * death.sd.standard_error);
    // An exponential's fourth central moment is 9, so its sd's standard
    // error is sqrt(2 / n).
    EXPECT_NEAR(birth.sd.standard_error, std::sqrt(2.0 / s.model.draws),
                0.15 * std::sqrt(2.0 / s.model.draws));
    // The same seed and thread count, the same result.
    EXPECT_EQ(ground_truth::scaled_rejection(s).quantities[1].sd.mean, r.quantities[1].sd.mean);
}

TEST(ScaledGroundTruthRejection, PriorDeviationsOfHandWorkedSurvivors)
{
    // Every survivor at a limit of 2 is one type of 2: against {1, 1} (types
    // 2, largest 0.5) it deviates by exactly 1 and 0.5, at its scale and not
    // below; against {2}, by 0 in both. Exact; the survivors are those of a
    // birth before a death, some but not all.
    scaled_settings s = two_individuals();
    s.observed_counts = {1, 1};
    s.scales = {1.0, 0.5};
    const ground_truth::deviation_summary apart = ground_truth::prior_deviations(s);
    EXPECT_EQ(apart.draws, s.model.draws);
    EXPECT_GT(apart.survivors, 0u);
    EXPECT_LT(apart.survivors, apart.draws);
    const double expected_mean[] = {1.0, 0.5};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& d = apart.statistics[k];
        EXPECT_EQ(d.below, 0u);
        EXPECT_EQ(d.at_most, apart.survivors);
        EXPECT_EQ(d.zero, 0u);
        EXPECT_EQ(d.mean, expected_mean[k]);
        EXPECT_EQ(d.sd, 0.0);
    }
    s.observed_counts = {2};
    const ground_truth::deviation_summary matched = ground_truth::prior_deviations(s);
    EXPECT_EQ(matched.survivors, apart.survivors);
    for (const auto& d : matched.statistics) {
        EXPECT_EQ(d.below, matched.survivors);
        EXPECT_EQ(d.zero, matched.survivors);
        EXPECT_EQ(d.mean, 0.0);
    }
}

TEST(ScaledGroundTruthRejection, BadSettingsAreRefused)
{
    scaled_settings s = two_individuals();
    s.scales = {1.0};
    EXPECT_THROW(ground_truth::scaled_rejection(s), std::invalid_argument);
    s = two_individuals();
    s.scales = {1.0, 0.0};
    EXPECT_THROW(ground_truth::scaled_rejection(s), std::invalid_argument);
    s = two_individuals();
    s.observed_counts = {};
    EXPECT_THROW(ground_truth::scaled_rejection(s), std::invalid_argument);
    s = two_individuals();
    s.chosen = {};
    s.scales = {};
    EXPECT_THROW(ground_truth::scaled_rejection(s), std::invalid_argument);
}

}  // namespace

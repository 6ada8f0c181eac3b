// What is observed of a population: a simple random sample drawn without
// replacement follows the multivariate hypergeometric law, exactly from the
// stream's words; a population no larger than the sample is observed whole
// and draws nothing; the simulators agree on samples and on survival; a
// replicate conditioned on survival is not scored as died out when it can
// survive, and its tries are bounded.
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.hpp"
#include "tests/support/uniforms.hpp"

using namespace abc;

namespace {

double choose(std::int32_t n, std::int32_t k)
{
    if (k < 0 || k > n) {
        return 0.0;
    }
    double c = 1.0;
    for (std::int32_t i = 1; i <= k; ++i) {
        c = c * (n - k + i) / i;
    }
    return c;
}

}  // namespace

// Counts 3, 0, 2, 1 (a removed type's empty slot among them): each sample of
// n has the chance C(3, x0) C(2, x2) C(1, x3) / C(6, n). Every outcome's
// frequency over 100,000 draws lies within 4 binomial standard errors of
// it, for samples below half the population (drawn) and above it (drawn as
// the individuals left out).
TEST(Sample, FollowsTheHypergeometricLaw)
{
    const std::vector<std::int32_t> counts{3, 0, 2, 1};
    for (const std::int32_t n : {1, 2, 3, 4, 5}) {
        counted_stream stream;
        sample_workspace w;
        std::map<std::vector<std::int32_t>, std::int64_t> seen;
        constexpr std::int64_t draws = 100000;
        for (std::int64_t i = 0; i < draws; ++i) {
            draw_sample(counts, 6, n, w, stream);
            ++seen[w.picked];
        }
        double total = 0.0;
        for (std::int32_t x0 = 0; x0 <= 3; ++x0) {
            for (std::int32_t x2 = 0; x2 <= 2; ++x2) {
                const std::int32_t x3 = n - x0 - x2;
                const double p = choose(3, x0) * choose(2, x2) * choose(1, x3) / choose(6, n);
                if (p == 0.0) {
                    continue;
                }
                total += p;
                const std::vector<std::int32_t> outcome{x0, 0, x2, x3};
                const double freq = static_cast<double>(seen[outcome]) / draws;
                EXPECT_NEAR(freq, p, 4.0 * std::sqrt(p * (1 - p) / draws))
                    << "n " << n << ": " << x0 << " " << x2 << " " << x3;
            }
        }
        EXPECT_NEAR(total, 1.0, 1e-12);
        // One uniform per drawn individual, bar the rare word drawn again.
        const std::int64_t per_sample = 2 * n <= 6 ? n : 6 - n;
        EXPECT_GE(stream.drawn, draws * per_sample);
        EXPECT_LT(stream.drawn, draws * per_sample + draws / 1000);
    }
}

// An index is exact: the words at or above the last multiple of n are drawn
// again, and every residue comes from as many words.
TEST(Sample, ExactIndexFromTheWords)
{
    // 2^32 = 3 * 1431655765 + 1: the word 2^32 - 1 alone is drawn again.
    scripted_uniforms u{mt_unit(0xFFFFFFFEu), mt_unit(3)};
    EXPECT_EQ(uniform_below(u, 3), 1u);
    EXPECT_TRUE(u.all_used());
    for (const std::uint32_t word : {0u, 1u, 12345u, 0xFFFFFFFDu}) {
        scripted_uniforms v{mt_unit(word)};
        EXPECT_EQ(draw_word(v()), static_cast<std::uint32_t>(word + 1u)) << word;
    }
}

// A sample as large as the population or larger, or none asked for: the
// population is observed whole, and no uniform is drawn.
TEST(Sample, PopulationNoLargerThanTheSampleIsObservedWhole)
{
    const std::vector<std::int32_t> counts{4, 0, 1, 3};
    const model_settings whole{3.0, 0.5, 100, 100, 1000};
    sample_workspace w;
    for (const std::int32_t n : {0, 8, 9, 100}) {
        model_settings m = whole;
        m.sample_size = n;
        scripted_uniforms none{};
        const simulation_result r = observe(counts, 3, 8, 17, m, w, none);
        EXPECT_EQ(r.types, 3) << n;
        EXPECT_EQ(r.individuals, 8) << n;
        EXPECT_EQ(r.events, 17) << n;
        EXPECT_EQ(r.diversity, 1.0 - (16.0 + 1.0 + 9.0) / 64.0) << n;
        EXPECT_EQ(r.distance, population_distance(counts, 3, 8, m)) << n;
        EXPECT_TRUE(none.all_used()) << n;
    }
    // A sample of one individual: one type, diversity 0.
    model_settings one = whole;
    one.sample_size = 1;
    counted_stream stream;
    const simulation_result r = observe(counts, 3, 8, 17, one, w, stream);
    EXPECT_EQ(r.types, 1);
    EXPECT_EQ(r.individuals, 1);
    EXPECT_EQ(r.diversity, 0.0);
    EXPECT_EQ(r.distance, distance_of(1, 0.0, one));
}

// The fast and the literal simulator draw the same samples and resimulate
// alike: the same result bits from the same uniforms.
TEST(Sample, SimulatorsAgreeOnSamplesAndSurvival)
{
    mt_generator rates_engine = mt_engine(777);
    engine_uniform ur{&rates_engine};
    simulator_workspace w = make_workspace(20001);
    mt_generator engine = mt_engine(31);
    for (int i = 0; i < 60; ++i) {
        model_settings m{40.0, 0.9, 3000, 100, 20001};
        m.sample_size = i % 3 == 0 ? 0 : 20 + 37 * (i % 5);
        m.extinction_tries = i % 2 == 0 ? 1 : resimulate_tries;
        const double birth = rgamma(ur, 1.0, 1.0) + 0.05;
        const double mutation = birth * rgamma(ur, 1.0, 1.0) / 3.0;
        const double death = rgamma(ur, 2.0, 4.0);
        mt_generator a = engine;
        mt_generator b = engine;
        engine_uniform ua{&a};
        engine_uniform ub{&b};
        const simulation_result literal = simulate_literal(birth, mutation, death, m, ua);
        const simulation_result fast = simulate_fast(birth, mutation, death, m, w, ub);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.distance),
                  std::bit_cast<std::uint64_t>(literal.distance))
            << i;
        EXPECT_EQ(fast.types, literal.types) << i;
        EXPECT_EQ(fast.individuals, literal.individuals) << i;
        EXPECT_EQ(fast.events, literal.events) << i;
        EXPECT_EQ(fast.died_out, literal.died_out) << i;
        EXPECT_TRUE(a == b) << i;
        engine = a;
    }
}

// Conditioned on survival, a replicate that can survive is never scored as
// died out: at these rates a population reaches 50 in about one try of 7
// (measured: 0.136), so 1000 tries all fail with a chance below 10^-60. One that cannot survive (no
// birth: the first event is a death) is tried exactly resimulate_tries
// times, one uniform each, and scores as died out.
TEST(Resimulate, SurvivesWhenItCanAndTriesAreBounded)
{
    simulator_workspace w = make_workspace(20001);
    model_settings m{10.0, 0.5, 50, 100, 20001};
    m.extinction_tries = resimulate_tries;
    counted_stream stream;
    for (int i = 0; i < 300; ++i) {
        const simulation_result r = simulate_fast(2.0, 0.5, 1.0, m, w, stream);
        ASSERT_FALSE(r.died_out) << i;
        EXPECT_EQ(r.individuals, 50) << i;
    }
    counted_stream hopeless;
    const simulation_result r = simulate_fast(0.0, 0.0, 1.0, m, w, hopeless);
    EXPECT_TRUE(r.died_out);
    EXPECT_EQ(r.distance, population_distance({}, 0, 0, m));
    EXPECT_EQ(hopeless.drawn, resimulate_tries);
    // Scored as died out at the first try otherwise.
    model_settings score = m;
    score.extinction_tries = 1;
    counted_stream once;
    EXPECT_TRUE(simulate_fast(0.0, 0.0, 1.0, score, w, once).died_out);
    EXPECT_EQ(once.drawn, 1);
}

// The loop's own steps: the prior draw of one particle, the reweighting and
// the next tolerance.
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <boost/math/special_functions/gamma.hpp>

#include "sampler/steps.hpp"
#include "tests/support/uniforms.hpp"

using namespace abc;

namespace {
constexpr std::int32_t NPART = 100;
const run_settings defaults;
}  // namespace

TEST(PriorDraw, ZeroDrawsAndMutationsAboveBirthAreDrawnAgain)
{
    // Death from the fresh-stream pair; birth 0 (GS on a first uniform of 0),
    // then about 1.607; mutation 0, then one above the birth, then 0.5-ish.
    scripted_uniforms u{0.8534402411896727,
                        0.7383596121799193,  // death
                        0.0,
                        0.5,
                        0.8534402411896727,
                        0.5,  // birth: 0, then 1.607
                        0.0,
                        0.5,  // mutation 0
                        0.95,
                        0.5,  // mutation 2.3 > birth
                        0.3,
                        0.5};  // mutation accepted
    double birth = 0, mutation = 0, death = 0;
    EXPECT_TRUE(draw_prior_rates(u, defaults.priors, birth, mutation, death));
    EXPECT_TRUE(u.all_used());
    EXPECT_NEAR(death, 0.270859860643, 1e-11);
    EXPECT_NEAR(birth, 1.60706033621, 1e-11);
    EXPECT_GT(mutation, 0.0);
    EXPECT_LT(mutation, birth);
}

// A birth too small for any mutation draw to fall below it: after a million
// mutation draws the birth is drawn again, and the draw ends.
TEST(PriorDraw, ABirthNoMutationFallsBelowIsDrawnAgain)
{
    std::int64_t drawn = 0;
    const std::int64_t tiny_birth = 2 + 2;  // death's pair, then the tiny birth's
    const std::int64_t retried = tiny_birth + 2 * std::int64_t{mutation_tries};
    auto u = [&]() {
        ++drawn;
        if (drawn <= 2) {
            return drawn == 1 ? 0.8534402411896727 : 0.7383596121799193;  // death
        }
        if (drawn <= tiny_birth) {
            return drawn == 3 ? MT_SCALE : 0.5;  // birth about 3.2e-10
        }
        if (drawn <= retried) {
            return 0.5;  // mutations of 0.68, never below the tiny birth
        }
        return drawn == retried + 1 ? 0.8534402411896727 : 0.5;  // birth 1.607, mutation 0.68
    };
    double birth = 0, mutation = 0, death = 0;
    EXPECT_TRUE(draw_prior_rates(u, defaults.priors, birth, mutation, death));
    EXPECT_EQ(drawn, retried + 4);
    EXPECT_NEAR(birth, 1.60706033621, 1e-11);
    EXPECT_GT(mutation, 0.0);
    EXPECT_LT(mutation, birth);
}

// Births that are always 0 (priors whose mass lies below the least
// binary64 do that): the draw gives up after birth_tries of them instead of
// drawing for ever.
TEST(PriorDraw, GivesUpAfterBoundedEffort)
{
    std::int64_t drawn = 0;
    auto u = [&]() {
        ++drawn;
        if (drawn <= 2) {
            return drawn == 1 ? 0.8534402411896727 : 0.7383596121799193;  // death
        }
        return 0.0;  // every birth attempt returns 0 at once
    };
    double birth = 0, mutation = 0, death = 0;
    EXPECT_FALSE(draw_prior_rates(u, defaults.priors, birth, mutation, death));
    EXPECT_EQ(drawn, 2 + 2 * std::int64_t{birth_tries});
}

// The prior draw's marginals against their distribution functions, worked
// out by hand for the default priors: birth is its own exponential; mutation,
// an exponential redrawn until below birth, has P(m < x) =
// (1 - e^-x)(1 - ln(1 - e^-x)); death is its gamma. Kolmogorov-Smirnov at
// the 0.1 % level (1.95 / sqrt n) for each.
TEST(PriorDraw, MarginalsFollowTheirDistributionFunctions)
{
    constexpr std::int32_t n = 100000;
    random_stream stream = make_stream(4242);
    std::vector<double> rates[3];
    for (auto& r : rates) {
        r.resize(n);
    }
    for (std::int32_t i = 0; i < n; ++i) {
        ASSERT_TRUE(draw_prior_rates(stream, defaults.priors, rates[0][i], rates[1][i],
                                     rates[2][i]));
    }
    const gamma_priors& p = defaults.priors;
    const std::function<double(double)> cdf[3] = {
        [](double x) { return 1.0 - std::exp(-x); },
        [](double x) { return (1.0 - std::exp(-x)) * (1.0 - std::log1p(-std::exp(-x))); },
        [&p](double x) {
            return boost::math::gamma_p(p.death_prior_shape, p.death_prior_inv_scale * x);
        }};
    const char* names[3] = {"birth", "mutation", "death"};
    for (int k = 0; k < 3; ++k) {
        std::sort(rates[k].begin(), rates[k].end());
        double d = 0.0;
        for (std::int32_t i = 0; i < n; ++i) {
            const double f = cdf[k](rates[k][i]);
            d = std::max({d, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
        }
        EXPECT_LT(d, 1.95 / std::sqrt(static_cast<double>(n))) << names[k];
    }
}

TEST(Reweight, HitsWeightsAndDeadParticles)
{
    population pop = make_population(NPART, 2);
    for (std::int32_t p = 0; p < NPART; ++p) {
        pop.dist[0][p] = pop.dist[1][p] = 9.0;
        pop.nhit[p] = 2;
        pop.logw[p] = -1.0;
    }
    // 0: 2 -> 2 hits keeps logw; 1: 1 -> 2 adds log 2; 2: 2 -> 1 adds -log 2;
    // 3: a distance equal to the tolerance is no hit, so it dies; 4: dead stays dead.
    pop.dist[0][0] = pop.dist[1][0] = 0.01;
    pop.nhit[1] = 1;
    pop.dist[0][1] = pop.dist[1][1] = 0.01;
    pop.dist[1][2] = 0.01;
    pop.dist[0][3] = pop.dist[1][3] = 0.5;
    pop.nhit[4] = 0;
    pop.dist[0][4] = 0.0;
    reweight(pop, 0.5);
    EXPECT_EQ(pop.logw[0], -1.0);
    EXPECT_EQ(pop.logw[1], -1.0 + std::log(2.0));
    EXPECT_EQ(pop.nhit[1], 2);
    EXPECT_EQ(pop.logw[2], -1.0 + std::log(0.5));
    EXPECT_EQ(pop.nhit[2], 1);
    EXPECT_EQ(pop.logw[3], dead_logw);
    EXPECT_EQ(pop.nhit[3], 0);
    EXPECT_EQ(pop.logw[4], dead_logw);
    EXPECT_EQ(pop.nhit[4], 0);
}

TEST(LowerTolerance, FallsBackJustBelowThePreviousWithoutAnyHit)
{
    population pop = make_population(NPART, 2);
    for (std::int32_t p = 0; p < NPART; ++p) {
        pop.dist[0][p] = pop.dist[1][p] = 0.3;
        pop.nhit[p] = 2;
    }
    // Every minimum 0.3: the quantile 0.300001 leaves hits.
    EXPECT_EQ(lower_tolerance(pop, 0.95, 1.0, 100), 0.3 + 1e-6);
    // No live particle: no quantile, so just below the previous tolerance.
    std::fill(pop.nhit.begin(), pop.nhit.end(), 0);
    EXPECT_EQ(lower_tolerance(pop, 0.95, 1.0, 0), 1.0 - 1e-6);
    EXPECT_EQ(count_live(pop.nhit), 0);
}

// A point mass of distances at the quantile (the extinct distance that
// every population dying out scores): the quantile gives the previous
// tolerance again, which would repeat the iteration for ever. The next
// tolerance is the point itself, so that its replicates are no hits, and
// the particles below it stay alive.
TEST(LowerTolerance, AlwaysFallsBelowAPointMassAtTheQuantile)
{
    const double point = 0.03936;
    for (const std::int32_t at_point : {10, 50, 100}) {
        population pop = make_population(NPART, 2);
        for (std::int32_t p = 0; p < NPART; ++p) {
            const bool massed = p < at_point;
            pop.dist[0][p] = massed ? point : 0.001 * (p + 1) * point / NPART;
            pop.dist[1][p] = massed ? point : 0.5;
            pop.nhit[p] = massed ? 2 : 1;
        }
        const double previous = point + 1e-6;
        const double epsilon = lower_tolerance(pop, 0.95, previous, NPART);
        EXPECT_LT(epsilon, previous) << at_point << " particles at the point";
        EXPECT_EQ(epsilon, point) << at_point;
        reweight(pop, epsilon);
        EXPECT_EQ(count_live(pop.nhit), NPART - at_point) << at_point;
    }
    // A previous tolerance so large that the fallback step cannot lower it.
    population pop = make_population(NPART, 1);
    std::fill(pop.dist.values.begin(), pop.dist.values.end(), 2e30);
    std::fill(pop.nhit.begin(), pop.nhit.end(), 0);
    EXPECT_LT(lower_tolerance(pop, 0.95, 1e30, 0), 1e30);
}

// An iteration's tolerance and reweighting with none to three live
// particles: a finite tolerance, and afterwards every particle obeys the
// population's invariants.
TEST(LoopSteps, StayDefinedWithFewLiveParticles)
{
    std::mt19937_64 g(3);
    std::uniform_real_distribution<double> distance(0.0, 1.5);
    for (int c = 0; c < 400; ++c) {
        population pop = make_population(NPART, 2);
        for (std::int32_t p = 0; p < NPART; ++p) {
            pop.dist[0][p] = distance(g);
            pop.dist[1][p] = distance(g);
            pop.logw[p] = dead_logw;
        }
        for (std::int32_t j = 0; j < c % 4; ++j) {
            const std::int32_t p = static_cast<std::int32_t>(g() % NPART);
            pop.nhit[p] = 2;
            pop.logw[p] = 0.0;
        }
        const double previous = 0.5;
        double epsilon = lower_tolerance(pop, 0.95, previous, count_live(pop.nhit));
        ASSERT_TRUE(std::isfinite(epsilon));
        epsilon = std::max(epsilon, defaults.epsilon_target);
        reweight(pop, epsilon);
        for (std::int32_t p = 0; p < NPART; ++p) {
            ASSERT_GE(pop.nhit[p], 0);
            ASSERT_LE(pop.nhit[p], 2);
            if (pop.nhit[p] == 0) {
                EXPECT_EQ(pop.logw[p], dead_logw);
            } else {
                EXPECT_EQ(count_within(pop.dist, epsilon, p), pop.nhit[p]);
            }
        }
    }
}

// The tolerance-drop rule and the fall-backs of lower_tolerance: every
// fall-back (no live particle; a point mass within 1e-6 below the previous
// tolerance) is recognised from its record and never stops a run, at small
// and large tolerances alike, while the quantile rule's own small falls,
// and a fall the fall-back cannot make, are judged.
TEST(StopRules, TheToleranceDropRuleJudgesTheQuantileRuleNotTheFallBack)
{
    run_settings s;
    s.min_tolerance_drop = 0.5;
    const auto record = [](double before, double epsilon) {
        iteration_record r{};
        r.iteration = 2;
        r.epsilon_before = before;
        r.epsilon = epsilon;
        return r;
    };
    for (const double previous : {0.04, 0.5, 2.576951, 1234.5, 9.75e5}) {
        SCOPED_TRACE(previous);
        population dead = make_population(NPART, 1);
        std::fill(dead.dist.values.begin(), dead.dist.values.end(), 3 * previous);
        const iteration_record none_live =
            record(previous, lower_tolerance(dead, 0.95, previous, 0));
        EXPECT_TRUE(fall_back_step(none_live));
        EXPECT_EQ(due_stop(s, none_live), stop_rule::none);

        population massed = make_population(NPART, 1);
        const double point = previous - 0.6e-6;
        std::fill(massed.dist.values.begin(), massed.dist.values.end(), point);
        std::fill(massed.nhit.begin(), massed.nhit.end(), 1);
        const double epsilon = lower_tolerance(massed, 0.95, previous, NPART);
        ASSERT_LT(epsilon, previous);
        EXPECT_TRUE(fall_back_step(record(previous, epsilon)));
        EXPECT_EQ(due_stop(s, record(previous, epsilon)), stop_rule::none);

        // The quantile rule lowering it by 2e-6, or by a fifth: judged.
        const iteration_record small = record(previous, previous - 2e-6);
        EXPECT_FALSE(fall_back_step(small));
        EXPECT_EQ(due_stop(s, small), stop_rule::min_tolerance_drop);
        EXPECT_EQ(due_stop(s, record(previous, 0.8 * previous)), stop_rule::min_tolerance_drop);
        EXPECT_EQ(due_stop(s, record(previous, 0.4 * previous)), stop_rule::none);
    }
}

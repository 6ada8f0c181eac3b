// Crossing a point mass of distances: the step that chooses the next
// tolerance or band, the choice of alpha, the reweighting between bands, the
// moves under a band, and a crossing down to the target, which ends the run
// where it ends.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "sampler/sampler.hpp"
#include "sampler/steps.hpp"
#include "tests/support/uniforms.hpp"

using namespace abc;

namespace {

constexpr std::int32_t NPART = 100;
constexpr double point = 0.5333333333333332;  // the reproduction's extinct distance

// The reproduction's shape at the tolerance just above its point mass:
// every particle alive with one replicate at the point, and `below` of them
// with the other replicate under it; the rest have it far above.
population at_point_mass(std::int32_t below)
{
    population pop = make_population(NPART, 2);
    for (std::int32_t p = 0; p < NPART; ++p) {
        pop.dist[0][p] = point;
        pop.dist[1][p] = p < below ? 0.2 + 0.001 * p : 3.0;
        pop.nhit[p] = 1 + (p < below ? 1 : 0);
        pop.birth[p] = 1.0 + p;
        pop.mutation[p] = 0.5;
        pop.death[p] = 0.3;
    }
    return pop;
}

sampler_state state_at(const population& pop, double epsilon)
{
    sampler_state state;
    state.pop = pop;
    state.epsilon = epsilon;
    state.fewest_live = NPART;
    return state;
}

}  // namespace

// The step never leaves a population without a live particle: from the
// point mass the quantile rule falls onto the point itself, which leaves
// only the particles with a replicate below it; fewer than the floor start
// a crossing from the tolerance held, whose first band keeps them all
// alive. Enough of them take the plain step, the same tolerance the rule
// alone gives.
TEST(NextStep, CrossesWhereThePlainStepWouldLeaveTooFewAlive)
{
    const run_settings s;  // target 0.04, quantile 0.95
    const double held = point + 1e-6;
    ASSERT_EQ(crossing_floor(NPART), 10);
    ASSERT_EQ(crossing_floor(1000), 100);
    ASSERT_EQ(crossing_floor(95), 10);
    ASSERT_EQ(crossing_floor(3), 1);
    for (const std::int32_t below : {0, 1, 9, 10, 40}) {
        const population pop = at_point_mass(below);
        const sampler_state state = state_at(pop, held);
        const double plain = lower_tolerance(pop, s.quantile_level, held, NPART);
        ASSERT_EQ(plain, point) << below;
        const tolerance_step step = next_step(pop, s, state);
        EXPECT_FALSE(step.reaches_target);
        if (below >= crossing_floor(NPART)) {
            EXPECT_FALSE(step.crossing) << below;
            EXPECT_EQ(step.band.lower, plain);
            EXPECT_EQ(step.band.alpha, 0.0);
            continue;
        }
        ASSERT_TRUE(step.crossing) << below;
        EXPECT_EQ(step.held.lower, point);
        EXPECT_EQ(step.held.upper, held);
        EXPECT_EQ(step.held.alpha, 1.0);
        EXPECT_EQ(step.band.lower, point);
        EXPECT_EQ(step.band.upper, held);
        // Equal weights and scores 1 or 2: the half point lies lower, so
        // the first step halves alpha.
        EXPECT_EQ(step.band.alpha, 0.5) << below;
        population after = pop;
        reweight_band(after, step.held, step.band);
        EXPECT_EQ(count_live(after.nhit), NPART) << below;
        for (std::int32_t p = 0; p < NPART; ++p) {
            const double expected = p < below ? std::log(1.5 / 2.0) : std::log(0.5);
            EXPECT_DOUBLE_EQ(after.logw[p], expected) << below << " particle " << p;
        }
    }
    // A crossing under way goes on from its own band, whatever the quantile.
    sampler_state state = state_at(at_point_mass(2), held);
    state.crossing = {point, held, 0.125, 7, 3};
    const tolerance_step step = next_step(state.pop, s, state);
    EXPECT_TRUE(step.crossing);
    EXPECT_EQ(step.held.alpha, 0.125);
    EXPECT_GE(step.band.alpha, 0.0625);
    EXPECT_LT(step.band.alpha, 0.125);
}

// alpha: 0 once that step leaves at least half the particles' effective
// sample size; else the point where it leaves half; never below half the
// alpha before. Particles scoring 2 keep their weight, those scoring alpha
// (one replicate in the band) fall with it, so the effective sample size
// after the step is (a + b r)^2 / (a + b r^2), with r the ratio of alphas,
// a and b the two counts.
TEST(NextAlpha, HalfTheEffectiveSampleSizeAndNeverMoreThanHalving)
{
    struct row {
        std::int32_t below;  // particles scoring 2 (both replicates below lower)
        double alpha;        // before the step
    };
    for (const row r : {row{50, 1.0}, row{80, 0.01}, row{49, 1.0}, row{10, 0.3}, row{1, 1e-3},
                        row{30, 0.05}, row{0, 0.5}}) {
        population pop = make_population(NPART, 2);
        for (std::int32_t p = 0; p < NPART; ++p) {
            const bool low = p < r.below;
            pop.dist[0][p] = low ? 0.1 : 0.5;
            pop.dist[1][p] = low ? 0.1 : 2.0;
            pop.nhit[p] = low ? 2 : 1;
        }
        const tolerance_band held{0.3, 1.0, r.alpha};
        const double alpha = next_alpha(pop, held);
        const auto ess = [&](double a) { return ess_after(pop, held, {0.3, 1.0, a}); };
        const double a = r.below;
        const double b = NPART - r.below;
        EXPECT_NEAR(ess(0.0), a, 1e-9) << r.below;
        if (r.below >= NPART / 2) {
            EXPECT_EQ(alpha, 0.0) << r.below;
            continue;
        }
        EXPECT_GE(alpha, 0.5 * r.alpha) << r.below;
        EXPECT_LT(alpha, r.alpha) << r.below;
        // The half point of (a + b x)^2 = (N / 2) (a + b x^2), x = alpha / held.
        const double n = NPART / 2.0;
        const double x =
            (-2 * a * b + std::sqrt(4 * a * a * b * b - 4 * (b * b - n * b) * (a * a - n * a)))
            / (2 * (b * b - n * b));
        const double expected = std::max(0.5 * r.alpha, x * r.alpha);
        EXPECT_NEAR(alpha, expected, 1e-9 * r.alpha) << r.below;
        EXPECT_GE(ess(alpha), n * (1 - 1e-9)) << r.below;
    }
}

// From the band to its lower tolerance (alpha 0): particles without a
// replicate below it die, the others take the ratio of their scores and
// count their hits below it; dead ones stay dead. Under a band, nhit counts
// the replicates below its upper end.
TEST(ReweightBand, ScoresRatiosAndTheEndOfACrossing)
{
    population pop = make_population(4, 2);
    const double d[4][2] = {{0.1, 0.5}, {0.5, 0.6}, {0.1, 0.2}, {0.1, 0.1}};
    for (std::int32_t p = 0; p < 4; ++p) {
        pop.dist[0][p] = d[p][0];
        pop.dist[1][p] = d[p][1];
        pop.nhit[p] = 2;
    }
    pop.nhit[3] = 0;  // dead already
    const tolerance_band held{0.3, 1.0, 0.5};
    population middle = pop;
    reweight_band(middle, held, {0.3, 1.0, 0.25});
    EXPECT_DOUBLE_EQ(middle.logw[0], std::log(1.25 / 1.5));
    EXPECT_DOUBLE_EQ(middle.logw[1], std::log(0.5 / 1.0));
    EXPECT_EQ(middle.logw[2], 0.0);
    EXPECT_EQ(middle.logw[3], dead_logw);
    EXPECT_EQ(middle.nhit, (std::vector<std::int32_t>{2, 2, 2, 0}));
    reweight_band(pop, held, {0.3, 1.0, 0.0});
    EXPECT_DOUBLE_EQ(pop.logw[0], std::log(1.0 / 1.5));
    EXPECT_EQ(pop.logw[1], dead_logw);
    EXPECT_EQ(pop.logw[2], 0.0);
    EXPECT_EQ(pop.nhit, (std::vector<std::int32_t>{1, 0, 2, 0}));
    EXPECT_EQ(ess_after(pop, {0.3, 1.0, 0.0}, {0.3, 1.0, 0.0}) > 0.0, true);
    population none = make_population(3, 2);
    EXPECT_EQ(ess_after(none, held, {0.3, 1.0, 0.25}), 0.0);  // no particle alive
}

// Under a band the moves accept on the ratio of band scores: the particle
// holds 0.25 (one replicate in the band, alpha 0.25); a proposal scoring 2
// is taken at u 0.99, one scoring 0.25 against the 2 then held is refused
// at u 0.2 (ratio 1/8), one scoring 0.5 is taken at u 0.2 (ratio 1/4). With
// alpha 1 the band moves exactly as the plain tolerance at its upper end.
TEST(MoveUnderBand, AcceptsOnTheRatioOfScores)
{
    const gamma_priors flat{1.0, 0.0, 1.0, 0.0, 1.0, 0.0};
    const scale_vector still{0.0, 0.0, 0.0};  // every proposal is the current rates
    const auto start = [] {
        population pop = make_population(1, 2);
        pop.birth[0] = 2.0;
        pop.mutation[0] = 1.0;
        pop.death[0] = 0.2;
        pop.dist[0][0] = 0.5;
        pop.dist[1][0] = 2.0;
        pop.nhit[0] = 1;
        return pop;
    };
    const std::vector<double> proposed{0.1, 0.1, 0.5, 5.0, 0.5, 0.5};
    const auto run = [&](population& pop, const tolerance_band& band, move_counters& own) {
        std::size_t next = 0;
        auto simulate = [&](double, double, double) { return proposed[next++]; };
        scripted_uniforms u{0.75, 0.5, 0.99, 0.2, 0.75, 0.5, 0.2};
        normal_spare spare;
        move_particle(pop, 0, still, band, flat, mutation_correction::reference, own, simulate, u,
                      spare);
        EXPECT_TRUE(u.all_used());
    };
    population pop = start();
    move_counters own{};
    run(pop, {0.3, 1.0, 0.25}, own);
    EXPECT_EQ(own[0][1], 1);
    EXPECT_EQ(own[1][1], 0);
    EXPECT_EQ(own[2][1], 1);
    EXPECT_EQ(pop.dist[0][0], 0.5);
    EXPECT_EQ(pop.dist[1][0], 0.5);
    EXPECT_EQ(pop.nhit[0], 2);

    population banded = start();
    population plain = start();
    move_counters own_banded{};
    move_counters own_plain{};
    run(banded, {0.3, 1.0, 1.0}, own_banded);
    run(plain, plain_band(1.0), own_plain);
    EXPECT_EQ(banded.dist.values, plain.dist.values);
    EXPECT_EQ(banded.nhit, plain.nhit);
    EXPECT_EQ(own_banded, own_plain);
}

// A population left with one live particle, whose replicates lie below the
// target, takes a plain step to the target only if that leaves enough
// alive; one is too few, so it crosses from the tolerance held down to the
// target. The step at which the crossing ends is at the target, and the run
// stops there, with no iteration after it.
TEST(CrossingToTheTarget, EndsTheRunAtTheStepThatReachesIt)
{
    run_settings s;
    s.npart = 20;
    s.obs_types = 3;
    s.obs_diversity = 0.5;
    s.pop_limit = 20;
    s.types_scale = 10;
    s.max_events = 1000;
    s.epsilon_target = 0.3;
    std::vector<simulator_workspace> workspaces(1);
    workspaces[0] = make_workspace(s.max_events);
    std::atomic<bool> stop_flag{false};
    const sweep_context context{s, workspaces, 1, single_process(), {&stop_flag}};
    sampler_state state = draw_prior(context, {});
    population& pop = state.pop;
    for (std::int32_t p = 0; p < s.npart; ++p) {
        for (std::int32_t r = 0; r < s.nrep; ++r) {
            pop.dist[r][p] = p == 0 ? 0.1 + 0.05 * r : 5.0;
        }
        pop.nhit[p] = p == 0 ? s.nrep : 0;
        pop.logw[p] = p == 0 ? 0.0 : dead_logw;
    }
    state.epsilon = 1.0;
    ASSERT_LT(1, crossing_floor(s.npart));
    std::vector<iteration_record> records;
    const std::vector<iteration_sink> sinks{[&](const iteration_record& r, const sampler_state&) {
        records.push_back(r);
        return true;
    }};
    ASSERT_TRUE(run_smc(state, context, sinks, {}));
    ASSERT_FALSE(records.empty());
    for (const iteration_record& r : records) {
        EXPECT_TRUE(r.crossing) << "iteration " << r.iteration;
    }
    EXPECT_EQ(records.back().alpha, 0.0);
    EXPECT_TRUE(records.back().last);
    EXPECT_EQ(records.back().epsilon, s.epsilon_target);
    EXPECT_EQ(state.stopped_by, stop_rule::target);
    EXPECT_TRUE(state.reached_target);
    EXPECT_EQ(state.fault, run_fault::none);
}

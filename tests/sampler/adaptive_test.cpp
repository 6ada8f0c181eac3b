// The adaptive sampler's schedule: the share of the effective sample size a
// new target keeps, the next target (a tolerance step, the target itself, a
// bridge across a point mass and its steps), the reweighting to it and the
// moves per iteration, against values worked out by hand; and the scale
// and moves each iteration chooses, carried to the next.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "sampler/adaptive.hpp"
#include "sampler/run_settings.hpp"
#include "sampler/sampler.hpp"
#include "tests/support/uniforms.hpp"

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

double above(double x)
{
    return std::nextafter(x, std::numeric_limits<double>::infinity());
}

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
        {"the target when it keeps the share", spread, {2.0, 0.0, 0.0}, 0.75, {0.75, 0.0, 0.0}},
        // 8 of 10 at the point mass just below the tolerance: the share
        // (0.2 + 0.8 a)^2 / (0.2 + 0.8 a^2) is 0.9 at a = 1/2, so the level
        // halves, the most it may fall.
        {"a bridge starts", heavy, {above(mass), 0.0, 0.0}, 0.01, {mass, above(mass), 0.5}},
        // The hits below the target do not make a step: the point mass is
        // the bridge's lower end all the same.
        {"a bridge above the target",
         heavy,
         {above(mass), 0.0, 0.0},
         0.15,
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
        {1.0, 1},  {0.01, 20},
    };
    for (const auto& row : table) {
        EXPECT_EQ(moves_for(row.acceptance, 0.2, 20), row.moves) << row.acceptance;
    }
}

// Reweighting from one target to the next multiplies each weight by the
// ratio of the particle's new score to its old (a replicate scores 1 below
// the tolerance, the bridge's level from there up to strictly below its
// upper end, 0 above), and counts the replicates that still score; a
// particle whose score falls to 0, or that had none, is dead.
TEST(AdaptiveSchedule, ReweightingTakesTheRatioOfNewToOldScores)
{
    // Two replicates each; the bridge from a tolerance of 0.2, level 0.5
    // up to 0.6, to one of level 0.125.
    const bridge_score now{0.2, 0.6, 0.5};
    const bridge_score next{0.2, 0.6, 0.125};
    const struct {
        double d0, d1;  // the replicates' distances
        double logw;
        double ratio;  // new score over old, by hand; 0: dead
        std::int32_t hits;
    } rows[] = {
        {0.1, 0.15, -0.5, (1 + 1) / (1 + 1.0), 2},          // both below: unchanged
        {0.1, 0.5, -1.0, (1 + 0.125) / (1 + 0.5), 2},       // one on the bridge
        {0.4, 0.5, 0.0, (0.125 + 0.125) / (0.5 + 0.5), 2},  // both on it
        {0.4, 0.9, -2.0, 0.125 / 0.5, 1},                   // one on it, one above
        {0.7, 0.9, -0.25, 0.0, 0},                          // neither scores: dead
        {0.1, 0.2, dead_logw, 0.0, 2},                      // dead already
    };
    population pop = make_population(6, 2);
    for (std::int32_t p = 0; p < 6; ++p) {
        pop.dist[0][p] = rows[p].d0;
        pop.dist[1][p] = rows[p].d1;
        pop.logw[p] = rows[p].logw;
    }
    reweight_to(pop, now, next);
    for (std::int32_t p = 0; p < 6; ++p) {
        if (rows[p].ratio > 0.0) {
            EXPECT_NEAR(pop.logw[p], rows[p].logw + std::log(rows[p].ratio), 1e-15) << p;
        } else {
            EXPECT_EQ(pop.logw[p], dead_logw) << p;
        }
        EXPECT_EQ(pop.nhit[p], rows[p].hits) << p;
    }
}

namespace {

run_settings adaptive_run()
{
    run_settings s;
    s.method = sampler_method::adaptive;
    s.nrep = 1;
    s.resample_below = 1.0;
    s.correction = mutation_correction::exact;
    s.layout = stream_layout::per_particle;
    s.early_decision = true;
    s.last_stage = last_stage_kind::moves;
    // Enough particles that every trial scale is accepted often enough to
    // be told apart within a few iterations.
    s.npart = 500;
    s.obs_types = 10;
    s.obs_diversity = 0.8;
    s.pop_limit = 30;
    s.types_scale = 30;
    s.max_events = 20000;
    s.epsilon_target = 0.1;
    return s;
}

}  // namespace

// Each iteration moves with the scale factor the one before chose: the one
// it started with times the trial that moved farthest, carried in the state
// to the next iteration's moves, which record it; and the moves per
// particle likewise.
TEST(AdaptiveSchedule, TheScaleAndMovesChosenAreCarriedForward)
{
    const run_settings s = adaptive_run();
    std::vector<simulator_workspace> workspaces(1);
    workspaces[0] = make_workspace(s.max_events);
    std::atomic<bool> stop_flag{false};
    const sweep_context context{s, workspaces, 1, single_process(), {&stop_flag}};
    sampler_state state = draw_prior(context, {});
    const adaptive_state start = state.adaptive;
    std::vector<iteration_record> records;
    std::vector<adaptive_state> after;
    const std::vector<iteration_sink> sinks{
        [&](const iteration_record& r, const sampler_state& now) {
            records.push_back(r);
            after.push_back(now.adaptive);
            return true;
        }};
    ASSERT_TRUE(run_smc(state, context, sinks, {}));
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records.front().scale, start.scale);
    EXPECT_EQ(records.front().moves, start.moves);
    bool changed = false;
    for (std::size_t t = 0; t + 1 < records.size(); ++t) {
        EXPECT_EQ(records[t + 1].scale, after[t].scale)
            << "iteration " << records[t + 1].iteration;
        EXPECT_EQ(records[t + 1].moves, after[t].moves)
            << "iteration " << records[t + 1].iteration;
        const double ratio = after[t].scale / records[t].scale;
        EXPECT_TRUE(std::any_of(scale_trials.begin(), scale_trials.end(),
                                [&](double f) { return std::abs(ratio - f) < 1e-12; }))
            << "iteration " << records[t].iteration << ": " << ratio;
        changed = changed || ratio != 1.0;
    }
    EXPECT_TRUE(changed) << "no iteration chose another scale";
}

// A particle's moves take turns: a random walk from where it is, with a
// trial scale, then an independent draw around the kernel's mean, widened,
// whatever the particle's place: each proposal where the normals drawn put
// it, by hand; the independent draw's simulations counted apart from the
// trials' (as trial 0's).
TEST(AdaptiveMoves, WalksAndIndependentDrawsTakeTurns)
{
    // The normals the moves draw, from the same uniforms in the same order:
    // three for the walk, three for the draw (the first of them the spare of
    // the walk's pairs). Each proposal's replicate misses, so no decision's
    // uniform is drawn.
    const std::vector<double> walk_uniforms{0.62, 0.31, 0.44, 0.73};
    const std::vector<double> draw_uniforms{0.21, 0.57};
    scripted_uniforms for_z(walk_uniforms);
    normal_spare spare_z;
    joint_point z_walk{};
    for (double& v : z_walk) {
        v = normal_draw(for_z, spare_z);
    }
    scripted_uniforms for_draw(draw_uniforms);
    joint_point z_draw{};
    for (double& v : z_draw) {
        v = normal_draw(for_draw, spare_z);
    }
    joint_kernel kernel;
    kernel.mean = {0.3, -0.9, -1.5};
    kernel.factor = {0.6, 0.0, 0.0, 0.2, 0.5, 0.0, -0.1, 0.1, 0.4};
    population pop = make_population(1, 1);
    pop.birth[0] = 4.0;
    pop.mutation[0] = 0.25;
    pop.death[0] = 0.5;
    pop.nhit[0] = 1;
    pop.dist[0][0] = 0.0;
    const joint_point x = joint_coordinates(4.0, 0.25, 0.5);
    const double scale = 0.8;
    const std::size_t trial = 0 % scale_trials.size();  // particle 0, the first walk
    const auto rates_at = [](const joint_point& centre, double factor, const joint_point& z,
                             const joint_kernel& k) {
        joint_point y{};
        for (int i = 0; i < 3; ++i) {
            double step = 0.0;
            for (int j = 0; j <= i; ++j) {
                step += k.factor[static_cast<std::size_t>(i * 3 + j)] * z[j];
            }
            y[i] = centre[i] + factor * step;
        }
        std::array<double, 3> r{};
        EXPECT_TRUE(joint_rates(y, r[0], r[1], r[2]));
        return r;
    };
    const std::array<double, 3> walk = rates_at(x, scale * scale_trials[trial], z_walk, kernel);
    const std::array<double, 3> draw =
        rates_at(kernel.mean, independent_widening, z_draw, kernel);

    std::vector<double> uniforms = walk_uniforms;
    uniforms.insert(uniforms.end(), draw_uniforms.begin(), draw_uniforms.end());
    scripted_uniforms stream(uniforms);
    normal_spare spare;
    std::vector<std::array<double, 3>> proposed;
    auto replicate = [&](double b, double m, double d) {
        proposed.push_back({b, m, d});
        return 1.0;  // a miss: nothing moves
    };
    joint_counters mine;
    const std::int64_t tries = 0;
    move_particle_joint(pop, 0, kernel, scale, 2, {0.5, 0.0, 0.0}, gamma_priors{}, false, mine,
                        tries, replicate, stream, spare);
    EXPECT_TRUE(stream.all_used());
    ASSERT_EQ(proposed.size(), 2u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(proposed[0][k], walk[k], 1e-12 * walk[k]) << "the walk, rate " << k;
        EXPECT_NEAR(proposed[1][k], draw[k], 1e-12 * draw[k]) << "the draw, rate " << k;
    }
    EXPECT_EQ(mine.proposed, 2);
    EXPECT_EQ(mine.accepted, 0);
    EXPECT_EQ(mine.simulations[trial], 2);  // trial 0's walk and the draw
    EXPECT_EQ(pop.birth[0], 4.0);
}

TEST(AdaptiveSchedule, ImportanceStageWaitsForDistinctParticlesAtTheTarget)
{
    // 50 particles at the tolerance 1, some of them below the target 0.1:
    // the stage takes over once they keep a twentieth of the effective
    // sample size and are five distinct particles, not before.
    const struct {
        std::int32_t below;     // particles below the target
        std::int32_t distinct;  // distinct rates among them
        bool ready;
    } table[] = {
        {3, 1, false},                  // 3/50 kept, but copies of one particle
        {4, 4, false},                  // four distinct: too few
        {5, 5, true},   {10, 5, true},  // five, each twice
        {2, 2, false},                  // 2/50 kept, below a twentieth
        {50, 50, true},
    };
    for (const auto& row : table) {
        std::vector<double> d(50, 0.5);
        for (std::int32_t p = 0; p < row.below; ++p) {
            d[static_cast<std::size_t>(p)] = 0.05;
        }
        population pop = at_distances(d);
        for (std::int32_t p = 0; p < 50; ++p) {
            pop.birth[p] = 1.0 + 0.01 * (p < row.below ? p % row.distinct : p);
        }
        EXPECT_EQ(importance_ready(pop, {1.0, 0.0, 0.0}, 0.1), row.ready)
            << row.below << " below, " << row.distinct << " distinct";
    }
}

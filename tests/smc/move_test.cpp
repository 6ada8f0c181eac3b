#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "smc/smc.hpp"
#include "tests/support/uniforms.hpp"

namespace {

// With pop_limit 2 a simulation of these rates takes one uniform: 0.1 is a
// birth that reaches the limit (one type, distance about 1.026, never a hit
// below 0.05), 0.99 a death that makes it extinct (0.03936, a hit below
// 0.05 but not below 0.01).
constexpr double miss = 0.1;
constexpr double hit = 0.99;
constexpr model_settings tiny_model{328.0, 0.99344, 2, 10000, 20001};
// Flat priors (shape 1, inverse scale 0) add exactly 0 to lambda.
constexpr gamma_priors priors{1.0, 0.0, 1.0, 0.0, 1.0, 0.0};
constexpr double extinct_distance = 0.03936;

// A normal pair (0.75, 0.5) gives z = 0 and leaves a spare; with scales of
// 0 every proposal equals the current rate, so lambda is the hit term alone.
struct particle {
    population pop = make_population(100, 2);
    replicate_table& dist = pop.dist;
    std::vector<double>& birth = pop.birth;
    std::vector<double>& mutation = pop.mutation;
    std::vector<double>& death = pop.death;
    std::vector<std::int32_t>& nhit = pop.nhit;
    move_counters mcmca{};
    std::int32_t p = 42;
    simulator_workspace w = make_workspace(tiny_model.max_events);

    explicit particle(std::int32_t h)
    {
        birth[p] = 2.0;
        mutation[p] = 1.0;
        death[p] = 0.2;
        nhit[p] = h;
        dist[0][p] = dist[1][p] = 7.0;
    }

    template <class Uniform>
    void move(const scale_vector& sigma, double epsilon, Uniform& u)
    {
        normal_spare spare;
        move_particle(pop, p, sigma, epsilon, tiny_model, priors, mcmca, w, u, spare);
    }

    // Nothing but column p changed.
    void expect_others_untouched() const
    {
        for (std::int32_t q = 0; q < 100; ++q) {
            if (q != p) {
                ASSERT_EQ(birth[q], 0.0);
                ASSERT_EQ(nhit[q], 0);
                ASSERT_EQ(dist[0][q], 0.0);
                ASSERT_EQ(dist[1][q], 0.0);
            }
        }
    }
};

}  // namespace

TEST(MoveParticle, DeadParticleWithoutHitsTakesEveryProposalUncounted)
{
    particle x(0);
    // pair, two sims; spare, two sims; pair, two sims; no acceptance draws.
    scripted_uniforms u{0.8, 0.6, hit, hit, hit, hit, 0.7, 0.9, hit, hit};
    x.move({0.1, 0.1, 0.1}, 0.01, u);
    EXPECT_TRUE(u.all_used());
    EXPECT_EQ(x.mcmca, move_counters{});
    EXPECT_EQ(x.nhit[x.p], 0);
    EXPECT_NE(x.birth[x.p], 2.0);
    EXPECT_NE(x.mutation[x.p], 1.0);
    EXPECT_NE(x.death[x.p], 0.2);
    EXPECT_LT(x.mutation[x.p], x.birth[x.p]);
    EXPECT_NEAR(x.dist[0][x.p], extinct_distance, 1e-15);
    EXPECT_NEAR(x.dist[1][x.p], extinct_distance, 1e-15);
    x.expect_others_untouched();
}

TEST(MoveParticle, DeadParticleRevivedByItsBirthProposalIsTestedAfterwards)
{
    particle x(0);
    // Birth: taken uncounted with two hits. Mutation and death: counted,
    // two hits against two, accepted on a uniform of 0 (log u = -inf).
    scripted_uniforms u{0.75, 0.5, hit, hit, hit, hit, 0.0, 0.75, 0.5, hit, hit, 0.0};
    x.move({0.0, 0.0, 0.0}, 0.05, u);
    EXPECT_TRUE(u.all_used());
    EXPECT_EQ(x.mcmca, (move_counters{{{0, 0}, {1, 1}, {1, 1}}}));
    EXPECT_EQ(x.nhit[x.p], 2);
    EXPECT_NEAR(x.dist[0][x.p], extinct_distance, 1e-15);
}

TEST(MoveParticle, HitTermAndStrictAcceptance)
{
    particle x(2);
    scripted_uniforms u{
        0.75, 0.5, miss, hit, 0.5,     // birth: 1 hit of 2, lambda = log 0.5 = log u: rejected
        hit,  miss, 0.4999999,         // mutation: lambda = log 0.5 > log u: accepted, nhit 1
        0.75, 0.5, hit, hit, 0.9999,   // death: 2 hits of 1, lambda = log 2: accepted
    };
    x.move({0.0, 0.0, 0.0}, 0.05, u);
    EXPECT_TRUE(u.all_used());
    EXPECT_EQ(x.mcmca, (move_counters{{{1, 0}, {1, 1}, {1, 1}}}));
    EXPECT_EQ(x.nhit[x.p], 2);
    EXPECT_EQ(x.birth[x.p], 2.0);
    EXPECT_EQ(x.mutation[x.p], 1.0);
    EXPECT_EQ(x.death[x.p], 0.2);
}

TEST(MoveParticle, LiveParticleRejectsProposalsWithoutHitsDrawingNothing)
{
    particle x(2);
    scripted_uniforms u{0.8, 0.6, hit, hit, hit, hit, 0.7, 0.9, hit, hit};
    x.move({0.1, 0.1, 0.1}, 0.01, u);
    EXPECT_TRUE(u.all_used());
    EXPECT_EQ(x.mcmca, (move_counters{{{1, 0}, {1, 0}, {1, 0}}}));
    EXPECT_EQ(x.birth[x.p], 2.0);
    EXPECT_EQ(x.mutation[x.p], 1.0);
    EXPECT_EQ(x.death[x.p], 0.2);
    EXPECT_EQ(x.dist[0][x.p], 7.0);
    EXPECT_EQ(x.nhit[x.p], 2);
}

TEST(MoveParticle, StepFactorOfZero)
{
    // (0.75, 0.25) gives z of about -0.83; a scale of 1000 makes f = 0.
    // A live particle rejects a birth proposal on the mutation rate even on
    // a uniform of 0: lambda is -inf, and so is log u.
    particle live(2);
    scripted_uniforms u{0.75, 0.25, hit, hit, 0.0, miss, miss, 0.75, 0.5, miss, miss};
    live.move({1000.0, 0.0, 0.0}, 0.05, u);
    EXPECT_TRUE(u.all_used());
    EXPECT_EQ(live.mcmca, (move_counters{{{1, 0}, {1, 0}, {1, 0}}}));
    EXPECT_EQ(live.birth[live.p], 2.0);

    // A dead particle takes a death proposal of 0.
    particle dead(0);
    scripted_uniforms v{0.75, 0.5, miss, miss, miss, miss, 0.75, 0.25, miss, miss};
    dead.move({0.0, 0.0, 1000.0}, 0.05, v);
    EXPECT_TRUE(v.all_used());
    EXPECT_EQ(dead.death[dead.p], 0.0);
    EXPECT_EQ(dead.birth[dead.p], 2.0);
}

// With one replicate or three, the hit term compares hits out of that many.
TEST(MoveParticle, OtherReplicateCounts)
{
    particle one(1);
    one.pop = make_population(100, 1);
    one.birth[one.p] = 2.0;
    one.mutation[one.p] = 1.0;
    one.death[one.p] = 0.2;
    one.nhit[one.p] = 1;
    // Each update: z = 0, one simulation; a hit against one (lambda 0)
    // takes a uniform and is accepted on anything but 1.
    scripted_uniforms u{0.75, 0.5, hit, 0.3, hit, 0.3, 0.75, 0.5, miss};
    one.move({0.0, 0.0, 0.0}, 0.05, u);
    EXPECT_TRUE(u.all_used());
    EXPECT_EQ(one.mcmca, (move_counters{{{1, 1}, {1, 1}, {1, 0}}}));
    EXPECT_EQ(one.nhit[one.p], 1);

    particle three(3);
    three.pop = make_population(100, 3);
    three.nhit[three.p] = 3;
    three.birth[three.p] = 2.0;
    three.mutation[three.p] = 1.0;
    three.death[three.p] = 0.2;
    // One hit of three gives lambda = log(1/3): the birth update rejects on
    // a uniform just above 1/3, the mutation update accepts just below it;
    // the death update scores no hit.
    scripted_uniforms v{0.75, 0.5, hit, miss, miss, 1.0 / 3.0 + 1e-9, hit, miss, miss, 0.333333,
                        0.75, 0.5, miss, miss, miss};
    three.move({0.0, 0.0, 0.0}, 0.05, v);
    EXPECT_TRUE(v.all_used());
    EXPECT_EQ(three.mcmca, (move_counters{{{1, 0}, {1, 1}, {1, 0}}}));
    EXPECT_EQ(three.nhit[three.p], 1);
    EXPECT_NEAR(three.dist[2][three.p], 1.02614, 1e-12);
}

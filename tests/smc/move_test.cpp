#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smc/smc.hpp"
#include "tests/support/uniforms.hpp"

using namespace abc;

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
    void move(const scale_vector& sigma, double epsilon, Uniform& u,
              const gamma_priors& with = priors,
              mutation_correction correction = mutation_correction::reference)
    {
        normal_spare spare;
        auto simulate = [this, &u](double b, double m, double d) {
            return simulate_distance(b, m, d, tiny_model, w, u);
        };
        move_particle(pop, p, sigma, epsilon, with, correction, mcmca, simulate, u, spare);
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
        0.75, 0.5,  miss,      hit, 0.5,  // birth: 1 hit of 2, lambda = log 0.5 = log u: rejected
        hit,  miss, 0.4999999,            // mutation: lambda = log 0.5 > log u: accepted, nhit 1
        0.75, 0.5,  hit,       hit, 0.9999,  // death: 2 hits of 1, lambda = log 2: accepted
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
    scripted_uniforms v{0.75, 0.5, hit,  miss, miss, 1.0 / 3.0 + 1e-9, hit, miss, miss, 0.333333,
                        0.75, 0.5, miss, miss, miss};
    three.move({0.0, 0.0, 0.0}, 0.05, v);
    EXPECT_TRUE(v.all_used());
    EXPECT_EQ(three.mcmca, (move_counters{{{1, 0}, {1, 1}, {1, 0}}}));
    EXPECT_EQ(three.nhit[three.p], 1);
    EXPECT_NEAR(three.dist[2][three.p], 1.02614, 1e-12);
}

namespace {

// A stand-in for the simulator: the distances it is given, in order, with
// no draw of its own.
struct scripted_simulator {
    std::vector<double> distances;
    std::size_t next = 0;

    double operator()(double, double, double)
    {
        if (next >= distances.size()) {
            ADD_FAILURE() << "simulation " << next + 1 << " of " << distances.size()
                          << " scripted";
            return 1.0;
        }
        return distances[next++];
    }
};

constexpr double near = 0.0;  // below the tolerance 0.5 of these tests
constexpr double far = 1.0;   // above it

// The normal steps of one call: a pair for the birth update, its binary32
// spare for the mutation update, a second pair for the death update.
std::array<double, 3> normal_steps(double u1, double u2, double u3, double u4)
{
    scripted_uniforms u{u1, u2, u3, u4};
    normal_spare spare;
    std::array<double, 3> z{};
    for (double& x : z) {
        x = normal_draw(u, spare);
    }
    return z;
}

}  // namespace

// The acceptance ratio of each update with non-zero steps and gamma priors,
// worked out in the form of the target: the hit term, the log Jacobian of the
// update's coordinate, the log prior ratio, and for the exact birth update
// the ratio of the mutation prior's distribution function at the two births. The acceptance uniform lies
// just below exp(lambda) (taken) or just above it (rejected); the updates
// not under test score no hit and are rejected without a uniform.
TEST(MoveParticle, AcceptanceRatioTable)
{
    const gamma_priors gamma{2.0, 1.5, 1.5, 2.0, 3.0, 10.0};
    const scale_vector sigma{0.3, 0.4, 0.5};
    const double b = 2.0, m = 0.5, d = 0.2;
    const auto z = normal_steps(0.75, 0.6, 0.7, 0.4);
    const auto log_gamma_ratio = [](double to, double from, double shape, double rate) {
        return (shape - 1.0) * std::log(to / from) - rate * (to - from);
    };

    // The proposals, and lambda for hits h' out of h = 2.
    const double nb = m + (b - m) * std::exp(sigma[0] * z[0]);
    const double x = m / (b - m) * std::exp(sigma[1] * z[1]);
    const double nm = b * x / (1.0 + x);
    const double nd = d * std::exp(sigma[2] * z[2]);
    // The mutation prior's distribution function at shape 3/2 has a closed
    // form: P(3/2, x) = erf(sqrt x) - 2 sqrt(x / pi) e^-x, at x = rate b.
    const auto mutation_cdf = [](double birth) {
        const double x = 2.0 * birth;
        return std::erf(std::sqrt(x))
             - 2.0 * std::sqrt(x / 3.14159265358979323846) * std::exp(-x);
    };
    const auto lambda = [&](std::int32_t k, mutation_correction c, std::int32_t hits) {
        const double hit_term = std::log(hits / 2.0);
        if (k == 0) {
            const double truncation = c == mutation_correction::exact
                                        ? std::log(mutation_cdf(b) / mutation_cdf(nb))
                                        : 0.0;
            return hit_term + sigma[0] * z[0] + log_gamma_ratio(nb, b, 2.0, 1.5) + truncation;
        }
        if (k == 1) {
            const double power = c == mutation_correction::reference ? 2.0 : 1.0;
            return hit_term + power * std::log(nm / m) + std::log((b - nm) / (b - m))
                 + log_gamma_ratio(nm, m, 1.5, 2.0);
        }
        return hit_term + sigma[2] * z[2] + log_gamma_ratio(nd, d, 3.0, 10.0);
    };

    struct row {
        std::int32_t k;
        mutation_correction correction;
        std::int32_t hits;
    };
    const auto ref = mutation_correction::reference;
    const auto exact = mutation_correction::exact;
    const row rows[] = {{0, ref, 2},   {0, ref, 1},   {0, exact, 2}, {0, exact, 1}, {1, ref, 1},
                        {1, exact, 2}, {1, exact, 1}, {2, ref, 2},   {2, exact, 1}};
    for (const row& r : rows) {
        const double l = lambda(r.k, r.correction, r.hits);
        ASSERT_LT(l, 0.0) << "update " << r.k << ": exp(lambda) must be a possible uniform";
        for (const bool below : {true, false}) {
            const double u_accept = std::exp(l) * (below ? 1.0 - 1e-9 : 1.0 + 1e-9);
            std::vector<double> uniforms{0.75, 0.6};
            std::vector<double> distances;
            for (std::int32_t k = 0; k < NPARAM; ++k) {
                if (k == 2) {
                    uniforms.insert(uniforms.end(), {0.7, 0.4});
                }
                if (k == r.k) {
                    distances.insert(distances.end(), {near, r.hits == 2 ? near : far});
                    uniforms.push_back(u_accept);
                } else {
                    distances.insert(distances.end(), {far, far});
                }
            }
            population pop = make_population(3, 2);
            pop.birth[1] = b;
            pop.mutation[1] = m;
            pop.death[1] = d;
            pop.nhit[1] = 2;
            scripted_uniforms u(uniforms);
            scripted_simulator sim{distances};
            normal_spare spare;
            move_counters own{};
            move_particle(pop, 1, sigma, 0.5, gamma, r.correction, own, sim, u, spare);

            const std::string what = "update " + std::to_string(r.k) + " hits "
                                   + std::to_string(r.hits) + (below ? " below" : " above");
            EXPECT_TRUE(u.all_used()) << what;
            EXPECT_EQ(sim.next, 6u) << what;
            move_counters expected{{{1, 0}, {1, 0}, {1, 0}}};
            expected[r.k][1] = below ? 1 : 0;
            EXPECT_EQ(own, expected) << what;
            const double want[] = {below && r.k == 0 ? nb : b, below && r.k == 1 ? nm : m,
                                   below && r.k == 2 ? nd : d};
            EXPECT_NEAR(pop.birth[1], want[0], 1e-14) << what;
            EXPECT_NEAR(pop.mutation[1], want[1], 1e-14) << what;
            EXPECT_NEAR(pop.death[1], want[2], 1e-14) << what;
            EXPECT_EQ(pop.nhit[1], below ? r.hits : 2) << what;
            EXPECT_EQ(pop.birth[0], 0.0) << what;  // other columns untouched
            EXPECT_EQ(pop.birth[2], 0.0) << what;
        }
    }
}

// A replicate exactly at the tolerance is no hit: the distance comes from
// the simulator itself (an extinction), and a live particle rejects every
// proposal scoring only such replicates without drawing a uniform.
TEST(MoveParticle, DistanceEqualToTheToleranceIsNoHit)
{
    simulator_workspace w = make_workspace(tiny_model.max_events);
    scripted_uniforms death{0.99};
    const double extinct = simulate_distance_fast(2.0, 1.0, 0.2, tiny_model, w, death);
    particle x(2);
    scripted_uniforms u{0.75, 0.6, 0.99, 0.99, 0.99, 0.99, 0.7, 0.4, 0.99, 0.99};
    x.move({0.3, 0.4, 0.5}, extinct, u, gamma_priors{2.0, 1.5, 1.5, 2.0, 3.0, 10.0});
    EXPECT_TRUE(u.all_used());
    EXPECT_EQ(x.mcmca, (move_counters{{{1, 0}, {1, 0}, {1, 0}}}));
    EXPECT_EQ(x.birth[x.p], 2.0);
    EXPECT_EQ(x.mutation[x.p], 1.0);
    EXPECT_EQ(x.death[x.p], 0.2);
    EXPECT_EQ(x.dist[0][x.p], 7.0);
}

// Proposals outside 0 < mutation < birth, 0 < death or not finite: the step
// factor underflowing to 0 or overflowing, or a scale that is not a number.
// Rejected without a simulation or a uniform, by live and dead particles
// alike; only the live particle's proposal is counted.
TEST(MoveParticle, ProposalsOutsideTheDomain)
{
    // Both pairs (0.75, 0.25) give z of about -0.83; the spare is +0.83.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct row {
        const char* what;
        std::int32_t k;
        scale_vector sigma;
    };
    const row rows[] = {
        {"birth on the mutation rate (f = 0)", 0, {1000.0, 0.0, 0.0}},
        {"a scale that is not a number", 0, {nan, 0.0, 0.0}},
        {"mutation of 0 (f = 0)", 1, {0.0, -1000.0, 0.0}},
        {"mutation on the birth rate (f = 1e300)", 1, {0.0, 1000.0, 0.0}},
        {"death of 0 (f = 0)", 2, {0.0, 0.0, 1000.0}},
        {"an infinite scale (f = 0)", 2, {0.0, 0.0, std::numeric_limits<double>::infinity()}},
    };
    for (const row& r : rows) {
        for (const std::int32_t h : {2, 0}) {
            population pop = make_population(1, 2);
            pop.birth[0] = 2.0;
            pop.mutation[0] = 1.0;
            pop.death[0] = 0.2;
            pop.nhit[0] = h;
            scripted_uniforms u{0.75, 0.25, 0.75, 0.25};
            scripted_simulator sim{{far, far, far, far}};
            normal_spare spare;
            move_counters own{};
            move_particle(pop, 0, r.sigma, 0.5, priors, mutation_correction::reference, own, sim,
                          u, spare);
            const std::string what = std::string(r.what) + (h > 0 ? ", live" : ", dead");
            EXPECT_TRUE(u.all_used()) << what;
            EXPECT_EQ(sim.next, 4u) << what;  // the other two updates only
            EXPECT_TRUE(rates_in_domain(pop.birth[0], pop.mutation[0], pop.death[0])) << what;
            EXPECT_EQ(r.k == 0   ? pop.birth[0]
                      : r.k == 1 ? pop.mutation[0]
                                 : pop.death[0],
                      r.k == 0   ? 2.0
                      : r.k == 1 ? 1.0
                                 : 0.2)
                << what;
            EXPECT_EQ(own[r.k][0], h > 0 ? 1 : 0) << what;
        }
    }
}

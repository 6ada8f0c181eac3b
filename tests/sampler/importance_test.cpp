// The adaptive sampler's importance stage: the weights' worth in particles,
// the systematic picks, the Hilbert curve's order, the whole stage with a
// tolerance every simulation meets, under which its sample must be the
// prior the initial draw samples whatever population it starts from, and
// its proposal's density and its draws' weights with several replicates.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "random/philox_stream.hpp"
#include "sampler/importance.hpp"
#include "sampler/steps.hpp"
#include "tests/support/joint_points.hpp"

using namespace abc;

TEST(ImportanceStage, WeightsWorthInParticles)
{
    const double gone = -std::numeric_limits<double>::infinity();
    const struct {
        std::vector<double> logw;
        double ess;
    } cases[] = {
        {{0.0, 0.0, 0.0, 0.0}, 4.0},
        {{5.0, 5.0}, 2.0},  // only ratios count
        {{std::log(2.0), 0.0, 0.0}, 16.0 / 6.0},
        {{0.0, gone, gone}, 1.0},
        {{}, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(weights_ess(c.logw), c.ess, 1e-12) << c.logw.size() << " weights";
    }
}

TEST(ImportanceStage, SystematicPicksFollowTheWeights)
{
    // Each entry is picked floor or ceil of n w times, in order, n in all;
    // with these weights and points the counts are fixed by hand.
    const struct {
        std::vector<double> w;
        std::int32_t n;
        double u;
        std::vector<std::int32_t> counts;
    } cases[] = {
        {{0.25, 0.25, 0.5}, 4, 0.5, {1, 1, 2}},
        {{0.1, 0.6, 0.3}, 5, 0.0, {1, 3, 1}},  // running sums 0.5, 3.5, 5
        {{0.1, 0.6, 0.3}, 5, 0.6, {0, 3, 2}},  // points 0.6 ... 4.6
        {{0.2, 0.0, 0.8}, 3, 0.9999, {0, 0, 3}},
        {{1.0}, 7, 0.3, {7}},
    };
    for (const auto& c : cases) {
        std::vector<double> logw;
        for (const double v : c.w) {
            logw.push_back(v > 0.0 ? std::log(v) : -std::numeric_limits<double>::infinity());
        }
        const std::vector<std::int32_t> picks = systematic_picks(logw, c.n, c.u);
        ASSERT_EQ(picks.size(), static_cast<std::size_t>(c.n));
        EXPECT_TRUE(std::is_sorted(picks.begin(), picks.end()));
        for (std::size_t k = 0; k < c.w.size(); ++k) {
            EXPECT_EQ(std::count(picks.begin(), picks.end(), static_cast<std::int32_t>(k)),
                      c.counts[k])
                << "entry " << k << " of " << c.w.size() << ", u " << c.u;
        }
    }
}

TEST(ImportanceStage, HilbertCurveVisitsNeighbouringCells)
{
    // Every cell of the cube once, each next to the one before.
    for (const int bits : {1, 2, 3, 4}) {
        const std::uint32_t side = 1u << bits;
        std::vector<std::array<std::uint32_t, 3>> at(side * side * side);
        std::vector<bool> seen(at.size(), false);
        for (std::uint32_t i = 0; i < side; ++i) {
            for (std::uint32_t j = 0; j < side; ++j) {
                for (std::uint32_t k = 0; k < side; ++k) {
                    const std::uint64_t h = hilbert_index({i, j, k}, bits);
                    ASSERT_LT(h, at.size());
                    ASSERT_FALSE(seen[h]) << "index " << h << " twice";
                    seen[h] = true;
                    at[h] = {i, j, k};
                }
            }
        }
        for (std::size_t h = 1; h < at.size(); ++h) {
            std::uint32_t steps = 0;
            for (int c = 0; c < 3; ++c) {
                steps +=
                    at[h][c] > at[h - 1][c] ? at[h][c] - at[h - 1][c] : at[h - 1][c] - at[h][c];
            }
            EXPECT_EQ(steps, 1u) << bits << " bits, index " << h;
        }
    }
    // The order of points is a permutation that follows the curve.
    const std::vector<std::array<double, 3>> points{{3, 0, 0}, {0, 0, 0}, {1, 5, 2}, {2, 1, 1}};
    std::vector<std::size_t> order = hilbert_order(points);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
}

namespace {

struct moments {
    double mean[3] = {0, 0, 0};
    double sd[3] = {0, 0, 0};
};

moments moments_of(const std::vector<std::array<double, 3>>& rates)
{
    moments m;
    const double n = static_cast<double>(rates.size());
    for (const auto& r : rates) {
        for (int c = 0; c < 3; ++c) {
            m.mean[c] += r[c] / n;
        }
    }
    for (const auto& r : rates) {
        for (int c = 0; c < 3; ++c) {
            m.sd[c] += (r[c] - m.mean[c]) * (r[c] - m.mean[c]) / (n - 1);
        }
    }
    for (double& v : m.sd) {
        v = std::sqrt(v);
    }
    return m;
}

// Rates of the prior draw on their own streams, kept when `keep` says so.
template <class Keep>
std::vector<std::array<double, 3>> prior_draws(const gamma_priors& priors, std::int32_t n,
                                               std::uint32_t seed, Keep keep)
{
    std::vector<std::array<double, 3>> out;
    for (std::uint32_t p = 0; static_cast<std::int32_t>(out.size()) < n; ++p) {
        philox_stream stream = make_philox_stream(seed, stream_kind::particle, 0, p);
        std::array<double, 3> r{};
        EXPECT_TRUE(draw_prior_rates(stream, priors, r[0], r[1], r[2]));
        if (keep(r)) {
            out.push_back(r);
        }
    }
    return out;
}

}  // namespace

// A tolerance above every distance makes every draw a hit, so the stage's
// sample must be the prior whatever population it starts from: from the
// prior itself, and from one cut to births below 1.5 and deaths above 0.15,
// which its weights must undo. Against 400,000 prior draws of their own, the
// means agree within 4 standard errors (the sample's counted as if it were
// worth half its particles, for its resampling).
TEST(ImportanceStage, EveryDrawAHitGivesThePrior)
{
    run_settings s;
    s.method = sampler_method::adaptive;
    s.npart = 3000;
    s.nrep = 1;
    s.obs_types = 3;
    s.obs_diversity = 0.5;
    s.pop_limit = 20;
    s.types_scale = 10;
    s.max_events = 200;
    s.epsilon_target = 1e9;
    s.layout = stream_layout::per_particle;
    s.seed = 11;
    std::vector<simulator_workspace> workspaces(1);
    workspaces[0] = make_workspace(s.max_events);
    const sweep_context context{s, workspaces, 1};
    const moments truth =
        moments_of(prior_draws(s.priors, 400000, 99, [](const auto&) { return true; }));
    const struct {
        const char* name;
        bool cut;
    } cases[] = {{"from the prior", false}, {"from a cut prior", true}};
    for (const auto& c : cases) {
        const auto start = prior_draws(s.priors, s.npart, 7, [&](const std::array<double, 3>& r) {
            return !c.cut || (r[0] < 1.5 && r[2] > 0.15);
        });
        sampler_state state;
        state.pop = make_population(s.npart, s.nrep);
        for (std::int32_t p = 0; p < s.npart; ++p) {
            state.pop.birth[p] = start[static_cast<std::size_t>(p)][0];
            state.pop.mutation[p] = start[static_cast<std::size_t>(p)][1];
            state.pop.death[p] = start[static_cast<std::size_t>(p)][2];
            state.pop.dist[0][p] = 1.0;
            state.pop.nhit[p] = 1;
        }
        state.epsilon = 1e10;
        state.iteration = 3;
        state.fewest_live = s.npart;
        iteration_record record{};
        ASSERT_TRUE(importance_iteration(state, context, {}, record)) << state.failure;
        EXPECT_TRUE(state.reached_target);
        EXPECT_GE(record.ess, s.npart);
        EXPECT_EQ(record.iteration, 4);
        std::vector<std::array<double, 3>> sample;
        for (std::int32_t p = 0; p < s.npart; ++p) {
            sample.push_back({state.pop.birth[p], state.pop.mutation[p], state.pop.death[p]});
            EXPECT_EQ(state.pop.logw[p], 0.0);
        }
        const moments got = moments_of(sample);
        for (int k = 0; k < 3; ++k) {
            const double se = std::hypot(got.sd[k] * std::sqrt(2.0 / s.npart),
                                         truth.sd[k] / std::sqrt(400000.0));
            EXPECT_LT(std::abs(got.mean[k] - truth.mean[k]), 4.0 * se)
                << c.name << ", rate " << k << ": stage " << got.mean[k] << ", prior "
                << truth.mean[k] << " +- " << se;
        }
    }
}

// ------------------------------------------- the draws' weights and density

namespace {

// Six points at c plus and minus s along each axis: their covariance is s^2 / 3
// on the diagonal and 0 off it.
std::vector<joint_point> star(const joint_point& c, double s)
{
    std::vector<joint_point> x;
    for (int i = 0; i < 3; ++i) {
        for (const double sign : {-1.0, 1.0}) {
            joint_point y = c;
            y[i] += sign * s;
            x.push_back(y);
        }
    }
    return x;
}

}  // namespace

// The stage's proposal is the share 0.1 of the mixture on its starting
// population and 0.9 of the mixture on its draws: here two stars of normals
// whose density is written out (diagonal variances s^2 / 3 plus the
// kernel's floor of 1e-6).
TEST(ImportanceStage, ProposalDensityOfTwoMixturesByHand)
{
    const joint_point a{0.2, -1.0, -1.6};
    const joint_point b{0.7, -0.6, -1.4};
    stage_proposal q;
    q.start = make_mixture(at_joint_points(star(a, 0.3)), 1.0);
    q.now = make_mixture(at_joint_points(star(b, 0.15)), 1.0);
    const auto star_density = [](const joint_point& c, double s, const joint_point& y) {
        const long double v = s * s / 3.0L + 1e-6L;
        long double sum = 0;
        for (const joint_point& x : star(c, s)) {
            long double square = 0;
            for (int i = 0; i < 3; ++i) {
                square += (y[i] - x[i]) * (y[i] - x[i]);
            }
            sum += std::exp(-square / (2 * v)) / std::pow(2 * 3.14159265358979323846L * v, 1.5L);
        }
        return sum / 6;
    };
    for (const joint_point& y : {a, b, joint_point{0.45, -0.8, -1.5}, joint_point{1.5, 0.0, -0.5},
                                 joint_point{-0.5, -1.8, -2.5}}) {
        const long double hand = 0.1L * star_density(a, 0.3, y) + 0.9L * star_density(b, 0.15, y);
        EXPECT_NEAR(q.log_density(y), static_cast<double>(std::log(hand)), 1e-10)
            << y[0] << ", " << y[1] << ", " << y[2];
    }
}

// With two replicates a draw with one below the tolerance weighs half of
// one with both: draw_one counts the hits, keep_draws keeps the draws with
// any, and their weights at a tolerance are the base weight times the share
// below it; the worth in particles from the running sums is that of those
// weights at every tolerance.
TEST(ImportanceStage, HalfTheReplicatesBelowHalveTheWeight)
{
    const joint_point c{0.3, -0.9, -1.6};
    stage_proposal q;
    q.start = make_mixture(at_joint_points(star(c, 0.2)), importance_widening);
    q.now = q.start;
    const gamma_priors priors = run_settings{}.priors;
    population batch = make_population(4, 2);
    // Per slot, its two replicate distances: both below 0.5, one, none, one.
    const double distances[4][2] = {{0.1, 0.2}, {0.3, 0.9}, {0.7, 0.8}, {0.6, 0.05}};
    for (std::int32_t p = 0; p < 4; ++p) {
        philox_stream stream =
            make_philox_stream(3, stream_kind::importance, 1, static_cast<std::uint32_t>(p));
        std::int32_t r = 0;
        auto replicate = [&](double, double, double) -> std::optional<double> {
            return distances[p][r++];
        };
        draw_one(q, 1.0, priors, batch, p, replicate, stream, stream.spare);
        ASSERT_EQ(r, 2) << "slot " << p;
        EXPECT_EQ(batch.nhit[p], 2) << "every replicate lies below the tolerance 1";
        const double base =
            log_joint_prior(batch.birth[p], batch.mutation[p], batch.death[p], priors)
            - q.log_density(joint_coordinates(batch.birth[p], batch.mutation[p], batch.death[p]));
        EXPECT_DOUBLE_EQ(batch.logw[p], base);
    }
    weighted_draws kept;
    kept.nrep = 2;
    kept.target = 0.5;
    keep_draws(batch, kept);
    ASSERT_EQ(kept.base.size(), 4u);
    std::vector<double> logw;
    std::vector<std::size_t> which;
    kept.weights_at(0.5, logw, which);
    ASSERT_EQ(which, (std::vector<std::size_t>{0, 1, 3}));
    EXPECT_NEAR(logw[0], kept.base[0], 1e-15);
    EXPECT_NEAR(logw[1], kept.base[1] - std::log(2.0), 1e-15);
    EXPECT_NEAR(logw[2], kept.base[3] - std::log(2.0), 1e-15);
    EXPECT_NEAR(kept.ess_at(0.5), weights_ess(logw), 1e-12);
    std::vector<double> w;
    kept.linear_weights_at(0.5, w, which);
    EXPECT_NEAR(w[1] / w[0], std::exp(kept.base[1] - kept.base[0]) / 2, 1e-12);

    // Many draws of three replicates, their worth at every tolerance between
    // their distances from the table against the plain sums of the weights.
    weighted_draws many;
    many.nrep = 3;
    many.target = 0.25;
    std::uint64_t x = 17;
    const auto uniform = [&x]() {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(x >> 11) / 9007199254740992.0;
    };
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 200; ++k) {
            many.birth.push_back(1.0);
            many.mutation.push_back(0.5);
            many.death.push_back(0.2);
            many.base.push_back(3.0 * uniform() - round);
            for (int r = 0; r < 3; ++r) {
                // Ties at a point mass, as died-out replicates make.
                many.dist.push_back(uniform() < 0.3 ? 0.6 : uniform());
            }
        }
        many.take_new();
        many.sort_all();
        for (const double epsilon : {0.05, 0.25, 0.5, 0.6, std::nextafter(0.6, 1.0), 0.99}) {
            many.weights_at(epsilon, logw, which);
            EXPECT_NEAR(many.ess_at(epsilon), weights_ess(logw), 1e-9 * weights_ess(logw))
                << "round " << round << ", tolerance " << epsilon;
        }
    }
}

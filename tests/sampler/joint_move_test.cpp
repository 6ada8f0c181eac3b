// The adaptive sampler's joint move. On the prior alone (a simulator
// stand-in whose replicates always hit) a long chain of moves must sample
// the prior the initial draw samples, checked against that draw itself
// within four Monte Carlo standard errors; and one move's decision must
// follow the Metropolis-Hastings ratio worked out by hand, in both the early
// and the late order of its draws, on a plain tolerance and on a bridge, for
// the random walk and the independent draw.
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "random/random.hpp"
#include "sampler/steps.hpp"
#include "smc/joint_move.hpp"
#include "tests/support/batch_means.hpp"
#include "tests/support/uniforms.hpp"

using namespace abc;

namespace {

constexpr gamma_priors default_priors{1.0, 1.0, 1.0, 1.0, 8.641531193626376, 43.644096937506944};
constexpr gamma_priors other_priors{2.0, 1.5, 0.7, 2.0, 3.0, 10.0};

// Means of the prior draw itself, from independent draws.
rate_means prior_draw_means(const gamma_priors& priors, std::int32_t n)
{
    random_stream stream = make_stream(7);
    std::array<double, 3> s{};
    std::array<double, 3> s2{};
    for (std::int32_t i = 0; i < n; ++i) {
        double b = 0;
        double m = 0;
        double d = 0;
        EXPECT_TRUE(draw_prior_rates(stream, priors, b, m, d));
        const std::array<double, 3> x{b, m, d};
        for (int k = 0; k < 3; ++k) {
            s[k] += x[k];
            s2[k] += x[k] * x[k];
        }
    }
    rate_means out;
    for (int k = 0; k < 3; ++k) {
        out.mean[k] = s[k] / n;
        out.se[k] = std::sqrt((s2[k] / n - out.mean[k] * out.mean[k]) / (n - 1));
    }
    return out;
}

// Means of a chain of joint moves with every replicate a hit, by batch
// means: random walks and independent draws in turn, as the sampler runs
// them.
rate_means chain_means(const gamma_priors& priors, const joint_kernel& kernel, std::int32_t moves)
{
    population pop = make_population(1, 1);
    pop.birth[0] = 2.0;
    pop.mutation[0] = 0.5;
    pop.death[0] = 0.2;
    pop.nhit[0] = 1;
    random_stream stream = make_stream(20261221);
    auto always_hit = [](double, double, double) { return 0.0; };
    const bridge_score score{1.0, 0.0, 0.0};
    joint_counters own;
    constexpr std::int32_t batches = 100;
    const std::int32_t per_batch = moves / batches;
    std::vector<std::array<double, 3>> batch(batches, {0.0, 0.0, 0.0});
    for (std::int32_t i = 0; i < 2000 + batches * per_batch; ++i) {
        const bool independent = i % 3 == 1;
        move_joint(pop, 0, kernel, independent ? independent_widening : 1.0, 0, score, priors,
                   own, always_hit, stream, stream.spare, i % 2 == 0, independent);
        if (i >= 2000) {
            auto& sums = batch[static_cast<std::size_t>((i - 2000) / per_batch)];
            sums[0] += pop.birth[0];
            sums[1] += pop.mutation[0];
            sums[2] += pop.death[0];
        }
    }
    EXPECT_GT(own.accepted, own.proposed / 10);
    return batch_means(batch, per_batch);
}

joint_kernel kernel_of(std::array<double, 9> factor, joint_point mean = {0.0, -1.0, -1.7})
{
    joint_kernel k;
    k.factor = factor;
    k.mean = mean;
    return k;
}

}  // namespace

// Two pairs of priors (the default ones, and gamma priors of other shapes,
// under which the truncation term F_m is no exponential's), a diagonal and
// a correlated kernel: the chain's means are the prior draw's.
TEST(JointMove, LeavesThePriorOfTheInitialDrawInvariant)
{
    const struct {
        const char* name;
        gamma_priors priors;
        joint_kernel kernel;
    } cases[] = {
        {"default priors, diagonal", default_priors,
         kernel_of({1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.3})},
        {"other priors, correlated", other_priors,
         kernel_of({0.8, 0.0, 0.0, -0.5, 0.9, 0.0, 0.2, 0.1, 0.4})},
    };
    for (const auto& c : cases) {
        const rate_means chain = chain_means(c.priors, c.kernel, 400000);
        const rate_means draw = prior_draw_means(c.priors, 400000);
        for (int k = 0; k < 3; ++k) {
            const double se = std::hypot(chain.se[k], draw.se[k]);
            EXPECT_LT(std::abs(chain.mean[k] - draw.mean[k]), 4.0 * se)
                << c.name << ", rate " << k << ": chain " << chain.mean[k] << ", draw "
                << draw.mean[k] << " +- " << se;
        }
    }
}

namespace {

// The log density of the default priors' initial draw in the move's
// coordinates, written out: birth and mutation exponential with rate 1, so
// F_m(b) = 1 - exp(-b); death gamma; the Jacobian m (b - m) d.
double hand_log_density(double b, double m, double d)
{
    const double a = 8.641531193626376;
    const double r = 43.644096937506944;
    return -b - m - std::log(1.0 - std::exp(-b)) + (a - 1.0) * std::log(d) - r * d + std::log(m)
         + std::log(b - m) + std::log(d);
}

}  // namespace

// One move from a chosen state with chosen normals: the decision uniform
// just below the hand-worked acceptance ratio accepts, just above rejects.
TEST(JointMove, AcceptsByTheHandWorkedRatio)
{
    // Normals from uniforms inside the unit disc: two pairs give three.
    const std::vector<double> normal_uniforms{0.62, 0.31, 0.44, 0.73};
    scripted_uniforms for_z(normal_uniforms);
    normal_spare spare_z;
    std::array<double, 3> z{};
    for (double& v : z) {
        v = normal_draw(for_z, spare_z);
    }
    const struct {
        double b, m, d;
        double scale;
        double now_distance;  // the particle's replicate
        double new_distance;  // the proposal's
        bridge_score score;
        bool independent;  // a draw around the kernel's mean
    } table[] = {
        {1.6, 0.5, 0.18, 0.7, 0.0, 0.0, {1.0, 0.0, 0.0}, false},
        {0.9, 0.6, 0.25, 1.3, 0.0, 0.0, {1.0, 0.0, 0.0}, false},
        {3.0, 0.2, 0.10, 0.4, 0.0, 0.0, {1.0, 0.0, 0.0}, false},
        // On a bridge: from a replicate scoring the level to one scoring 1,
        // and back.
        {1.6, 0.5, 0.18, 0.7, 1.5, 0.0, {1.0, 2.0, 0.25}, false},
        {1.6, 0.5, 0.18, 0.7, 0.0, 1.5, {1.0, 2.0, 0.25}, false},
        {1.6, 0.5, 0.18, 1.4, 0.0, 0.0, {1.0, 0.0, 0.0}, true},
        {0.4, 0.1, 0.35, 0.9, 0.0, 0.0, {1.0, 0.0, 0.0}, true},
        {1.6, 0.5, 0.18, 1.4, 1.5, 0.0, {1.0, 2.0, 0.25}, true},
    };
    const std::array<double, 9> factor{0.9, 0.0, 0.0, 0.3, 0.8, 0.0, -0.2, 0.1, 0.5};
    const joint_point centre{0.2, -0.8, -1.6};
    const joint_kernel kernel = kernel_of(factor, centre);
    for (const auto& row : table) {
        // The proposal, by hand in the coordinates.
        const double x[3] = {std::log(row.b - row.m), std::log(row.m / (row.b - row.m)),
                             std::log(row.d)};
        double y[3];
        for (int i = 0; i < 3; ++i) {
            double step = 0.0;
            for (int j = 0; j <= i; ++j) {
                step += factor[static_cast<std::size_t>(i * 3 + j)] * z[j];
            }
            y[i] = (row.independent ? centre[i] : x[i]) + row.scale * step;
        }
        // An independent draw: the log density of N(centre, scale^2 L L')
        // at the current point less that at the proposal, from the
        // covariance's inverse written out.
        double proposal_term = 0.0;
        if (row.independent) {
            double cov[3][3] = {};
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    for (int k = 0; k < 3; ++k) {
                        cov[i][j] +=
                            row.scale * row.scale * factor[i * 3 + k] * factor[j * 3 + k];
                    }
                }
            }
            const double det = cov[0][0] * (cov[1][1] * cov[2][2] - cov[1][2] * cov[2][1])
                             - cov[0][1] * (cov[1][0] * cov[2][2] - cov[1][2] * cov[2][0])
                             + cov[0][2] * (cov[1][0] * cov[2][1] - cov[1][1] * cov[2][0]);
            double inv[3][3];
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    const int r0 = (j + 1) % 3, r1 = (j + 2) % 3;
                    const int c0 = (i + 1) % 3, c1 = (i + 2) % 3;
                    inv[i][j] = (cov[r0][c0] * cov[r1][c1] - cov[r0][c1] * cov[r1][c0]) / det;
                }
            }
            const auto quadratic = [&](const double* v) {
                double q = 0.0;
                for (int i = 0; i < 3; ++i) {
                    for (int j = 0; j < 3; ++j) {
                        q += (v[i] - centre[i]) * inv[i][j] * (v[j] - centre[j]);
                    }
                }
                return q;
            };
            proposal_term = -0.5 * quadratic(x) + 0.5 * quadratic(y);
        }
        const double gap = std::exp(y[0]);
        const double nm = gap * std::exp(y[1]);
        const double nb = nm + gap;
        const double nd = std::exp(y[2]);
        const double log_ratio =
            hand_log_density(nb, nm, nd) - hand_log_density(row.b, row.m, row.d) + proposal_term
            + std::log(row.score.of(row.new_distance) / row.score.of(row.now_distance));
        const double ratio = std::exp(log_ratio);
        for (const bool early : {true, false}) {
            for (const bool below : {true, false}) {
                if (!below && !(ratio < 1.0)) {
                    continue;  // a ratio of 1 or more accepts whatever the uniform
                }
                const double u = std::min(ratio, 1.0) * (below ? 1.0 - 1e-9 : 1.0 + 1e-9);
                std::vector<double> uniforms = normal_uniforms;
                uniforms.push_back(u);
                scripted_uniforms stream(uniforms);
                normal_spare spare;
                population pop = make_population(1, 1);
                pop.birth[0] = row.b;
                pop.mutation[0] = row.m;
                pop.death[0] = row.d;
                pop.dist[0][0] = row.now_distance;
                pop.nhit[0] = 1;
                std::int32_t ran = 0;
                auto simulate = [&](double, double, double) {
                    ++ran;
                    return row.new_distance;
                };
                joint_counters own;
                move_joint(pop, 0, kernel, row.scale, 3, row.score, default_priors, own, simulate,
                           stream, spare, early, row.independent);
                const bool accepted = own.accepted == 1;
                EXPECT_EQ(accepted, below) << "ratio " << ratio << ", early " << early;
                EXPECT_TRUE(stream.all_used());
                // Decided early, a uniform that even a replicate scoring 1
                // could not pass leaves the replicate unrun.
                const double best =
                    std::exp(hand_log_density(nb, nm, nd) - hand_log_density(row.b, row.m, row.d)
                             + proposal_term)
                    / row.score.of(row.now_distance);
                const std::int32_t runs = early && !(best > u) ? 0 : 1;
                EXPECT_EQ(ran, runs);
                EXPECT_EQ(own.simulations[3], runs);
                if (accepted) {
                    EXPECT_NEAR(pop.birth[0], nb, 1e-12 * nb);
                    EXPECT_NEAR(pop.mutation[0], nm, 1e-12 * nm);
                    EXPECT_NEAR(pop.death[0], nd, 1e-12 * nd);
                    // (The decision uniform sits 1e-9 from the ratio: the
                    // ratio's own rounding is far below that.)
                    EXPECT_EQ(pop.dist[0][0], row.new_distance);
                } else {
                    EXPECT_EQ(pop.birth[0], row.b);
                    EXPECT_EQ(pop.dist[0][0], row.now_distance);
                }
            }
        }
    }
}

// A proposal whose replicate misses: rejected; decided early, when even a
// hit could not pass the uniform, without running the replicate at all.
TEST(JointMove, EarlyDecisionSkipsTheSimulationThatCannotMatter)
{
    const std::vector<double> normal_uniforms{0.62, 0.31, 0.44, 0.73};
    population pop = make_population(1, 1);
    pop.birth[0] = 1.6;
    pop.mutation[0] = 0.5;
    pop.death[0] = 0.18;
    pop.nhit[0] = 1;
    const joint_kernel kernel = kernel_of({0.9, 0.0, 0.0, 0.3, 0.8, 0.0, -0.2, 0.1, 0.5});
    std::vector<double> uniforms = normal_uniforms;
    uniforms.push_back(1.0 - 1e-12);  // no ratio below 1 passes it
    scripted_uniforms stream(uniforms);
    normal_spare spare;
    std::int32_t ran = 0;
    auto simulate = [&](double, double, double) {
        ++ran;
        return 0.0;
    };
    joint_counters own;
    // A scale that makes the prior ratio small: far into the tails.
    move_joint(pop, 0, kernel, 6.0, 0, {1.0, 0.0, 0.0}, default_priors, own, simulate, stream,
               spare, true);
    EXPECT_EQ(own.accepted, 0);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(own.proposed, 1);
}

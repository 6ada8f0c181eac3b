// The importance stage's mixture of normals: its density integrates to 1
// and has the centres' weighted mean (a grid sum over the coordinates,
// apart from the Cholesky solve the density uses), equals the plain sum of
// its normals' densities (degenerate spreads and the capped mixture of many
// particles included), and a uniform picks each centre in proportion to its
// weight.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "smc/mixture.hpp"
#include "tests/support/joint_points.hpp"

using namespace abc;

TEST(Mixture, DensityIntegratesToOneAboutTheWeightedMean)
{
    // Five correlated particles of unequal weights and one of weight 0 (no
    // centre), widened by 1 and by 2.
    const std::vector<joint_point> x{{0.0, -1.0, -1.5}, {0.6, -0.4, -1.2}, {0.3, -1.2, -1.0},
                                     {0.2, -0.5, -1.6}, {0.5, -0.9, -1.3}, {2.0, 1.0, 0.0}};
    const std::vector<double> w{0.1, 0.3, 0.2, 0.15, 0.25, 0.0};
    std::vector<double> logw;
    for (const double v : w) {
        logw.push_back(v > 0.0 ? std::log(v) : -std::numeric_limits<double>::infinity());
    }
    const population pop = at_joint_points(x, logw);
    joint_point mean{};
    for (std::size_t p = 0; p < x.size(); ++p) {
        for (int c = 0; c < 3; ++c) {
            mean[c] += w[p] * x[p][c];
        }
    }
    for (const double widening : {1.0, 2.0}) {
        const mixture_proposal q = make_mixture(pop, widening);
        ASSERT_EQ(q.centre.size(), 5u);
        // Midpoint sums over a box of +-3 about the mean (the spread is
        // below 0.5), 100 cells a side.
        const int cells = 100;
        const double h = 6.0 / cells;
        double mass = 0.0;
        joint_point first{};
        for (int i = 0; i < cells; ++i) {
            for (int j = 0; j < cells; ++j) {
                for (int k = 0; k < cells; ++k) {
                    const joint_point y{mean[0] - 3.0 + (i + 0.5) * h,
                                        mean[1] - 3.0 + (j + 0.5) * h,
                                        mean[2] - 3.0 + (k + 0.5) * h};
                    const double f = std::exp(log_mixture_density(q, y)) * h * h * h;
                    mass += f;
                    for (int c = 0; c < 3; ++c) {
                        first[c] += f * y[c];
                    }
                }
            }
        }
        EXPECT_NEAR(mass, 1.0, 1e-4) << "widening " << widening;
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(first[c], mean[c], 1e-4)
                << "widening " << widening << ", coordinate " << c;
        }
    }
}

TEST(Mixture, UniformPicksCentresByWeight)
{
    const std::vector<joint_point> x{{0.0, -1.0, -1.5},
                                     {0.6, -0.4, -1.2},
                                     {0.3, -1.2, -1.0},
                                     {0.1, -0.9, -1.1}};
    const population pop =
        at_joint_points(x, {std::log(0.1), -std::numeric_limits<double>::infinity(),
                            std::log(0.6), std::log(0.3)});
    const mixture_proposal q = make_mixture(pop, 1.0);
    ASSERT_EQ(q.centre.size(), 3u);
    // Running sums 0.1, 0.7, 1 over the centres of weight.
    const struct {
        double u;
        std::size_t centre;
    } cases[] = {{0.0, 0}, {0.0999, 0}, {0.1001, 1}, {0.6999, 1}, {0.7001, 2}, {0.9999999, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(mixture_centre(q, c.u), c.centre) << "u " << c.u;
    }
}

namespace {

// The mixture's density as the plain sum of its normals' densities, in
// extended precision: for every centre its own solve of factor * w = y - x.
long double plain_log_density(const mixture_proposal& q, const joint_point& y)
{
    const auto& f = q.factor;
    long double log_det = 0;
    for (int i = 0; i < 3; ++i) {
        log_det += std::log(static_cast<long double>(f[i * 3 + i]));
    }
    std::vector<long double> term;
    for (std::size_t c = 0; c < q.centre.size(); ++c) {
        long double w[3];
        for (int i = 0; i < 3; ++i) {
            long double left = static_cast<long double>(y[i]) - q.centre[c][i];
            for (int j = 0; j < i; ++j) {
                left -= f[i * 3 + j] * w[j];
            }
            w[i] = left / f[i * 3 + i];
        }
        term.push_back(q.log_weight[c] - (w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) / 2);
    }
    const long double top = *std::max_element(term.begin(), term.end());
    long double sum = 0;
    for (const long double t : term) {
        sum += std::exp(t - top);
    }
    return top + std::log(sum) - log_det - 1.5L * std::log(2 * 3.14159265358979323846264L);
}

// n particles at `centre` plus `spread` times standard normals along the
// given directions (a row each), with log weights of spread `uneven`, from
// a fixed stream of the test's own.
population cloud(std::int32_t n, const joint_point& centre,
                 const std::vector<joint_point>& directions, double uneven, std::uint64_t seed)
{
    std::uint64_t x = seed;
    const auto uniform = [&x]() {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(x >> 11) + 0.5) / 9007199254740992.0;
    };
    const auto normal = [&]() {
        return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
    };
    std::vector<joint_point> at(static_cast<std::size_t>(n), centre);
    std::vector<double> logw(static_cast<std::size_t>(n));
    for (std::int32_t p = 0; p < n; ++p) {
        for (const joint_point& d : directions) {
            const double z = normal();
            for (int c = 0; c < 3; ++c) {
                at[static_cast<std::size_t>(p)][c] += z * d[c];
            }
        }
        logw[static_cast<std::size_t>(p)] = uneven * normal();
    }
    return at_joint_points(at, logw);
}

}  // namespace

// The whitened density against the plain sum, on a table of mixtures: two
// normals whose density is written out by hand, a correlated cloud of
// unequal weights, degenerate ones (every particle the same, all of them on
// a line or a plane, so the spread is the covariance's floor across them),
// and one of more particles than a mixture holds (its 1000 centres summed
// plainly). At points from the middle to 30 standard deviations out the
// log density is within 1e-12 (1 + |log density|) of the plain sum's.
TEST(Mixture, DensityEqualsThePlainSumOverCentres)
{
    const joint_point mid{0.4, -0.8, -1.6};
    const struct {
        const char* name;
        population pop;
        double widening;
    } cases[] = {
        {"two normals",
         at_joint_points({{0.0, -1.0, -1.5}, {0.6, -0.4, -1.2}},
                         {std::log(0.25), std::log(0.75)}),
         1.0},
        {"correlated cloud",
         cloud(300, mid, {{0.3, -0.2, 0.1}, {0.0, 0.2, 0.05}, {0, 0, 0.1}}, 1.0, 1), 1.0},
        {"one point repeated", cloud(40, mid, {}, 0.0, 2), 1.0},
        {"on a line", cloud(200, mid, {{1.0, 2.0, -0.5}}, 0.5, 3), 2.0},
        {"on a plane", cloud(200, {5.0, 3.0, -4.0}, {{0.0, 1e-2, 0.0}, {3.0, 0.0, 1.0}}, 0.3, 4),
         1.0},
        {"more particles than centres",
         cloud(5000, mid, {{0.2, 0.1, 0}, {0, 0.3, 0.1}, {0, 0, 0.2}}, 0.7, 5), 1.0},
    };
    for (const auto& c : cases) {
        const mixture_proposal q = make_mixture(c.pop, c.widening);
        ASSERT_FALSE(q.centre.empty()) << c.name;
        ASSERT_LE(q.centre.size(), static_cast<std::size_t>(mixture_most_centres)) << c.name;
        // Points out from the first centre along each axis and a diagonal,
        // in steps of the normals' spread along it.
        std::vector<joint_point> points{q.centre.front(), q.centre.back()};
        for (const double k : {0.5, 3.0, 10.0, 30.0}) {
            for (int axis = 0; axis < 4; ++axis) {
                joint_point z{};
                for (int i = 0; i < 3; ++i) {
                    z[i] = axis == 3 || axis == i ? k : 0.0;
                }
                const joint_point step = lower_times(q.factor, z);
                joint_point y = q.centre.front();
                for (int i = 0; i < 3; ++i) {
                    y[i] += step[i];
                }
                points.push_back(y);
            }
        }
        for (const joint_point& y : points) {
            const long double plain = plain_log_density(q, y);
            const double fast = log_mixture_density(q, y);
            EXPECT_LE(std::abs(static_cast<long double>(fast) - plain),
                      1e-12L * (1 + std::abs(plain)))
                << c.name << " at " << y[0] << ", " << y[1] << ", " << y[2] << ": " << fast
                << " against " << static_cast<double>(plain);
        }
    }
}

// Two particles of weights 1/4 and 3/4 at a and b = a + u: the covariance
// is 3/16 u u' plus the floor e of 1e-6 on the variances, whose inverse
// and determinant are written out (Sherman-Morrison), at points along the
// segment and a little off it, where the normals are a thousand times
// narrower than along it.
TEST(Mixture, TwoNormalsByHand)
{
    const joint_point a{0.0, -1.0, -1.5};
    const joint_point u{0.6, 0.6, 0.3};
    const population pop = at_joint_points({a, {a[0] + u[0], a[1] + u[1], a[2] + u[2]}},
                                           {std::log(0.25), std::log(0.75)});
    const mixture_proposal q = make_mixture(pop, 1.0);
    const double e = 1e-6;
    const double s = 3.0 / 16.0;
    const double uu = 0.81;
    const double det = e * e * (e + s * uu);
    const double pi = 3.141592653589793;
    // r = t u + off: r' inv r = (|off|^2 + t^2 |u|^2 e / (e + s |u|^2)) / e.
    const auto normal = [&](double t, double off) {
        const double quad = (off * off + t * t * uu * e / (e + s * uu)) / e;
        return std::exp(-0.5 * quad) / std::sqrt(8 * pi * pi * pi * det);
    };
    for (const double t : {0.0, 0.3, 0.5, 1.0, 1.7}) {
        for (const double off : {0.0, 1e-3, 3e-3}) {
            // Off the segment along (1, -1, 0) / sqrt 2, square to u.
            const double side = off / std::sqrt(2.0);
            const joint_point y{a[0] + t * u[0] + side, a[1] + t * u[1] - side, a[2] + t * u[2]};
            const double hand = 0.25 * normal(t, off) + 0.75 * normal(t - 1.0, off);
            EXPECT_NEAR(log_mixture_density(q, y), std::log(hand), 1e-9)
                << "t " << t << ", off " << off;
        }
    }
}

// Past mixture_most_centres particles the mixture sits on that many picks
// of them by weight: heavy particles picked more than once are one normal
// of their picks' weight, and the weights still sum to 1.
TEST(Mixture, ManyParticlesAreCappedByWeight)
{
    population pop =
        cloud(3000, {0.4, -0.8, -1.6}, {{0.2, 0, 0}, {0, 0.2, 0}, {0, 0, 0.2}}, 0.0, 9);
    // Particle 7 is worth 30 of the others: 9.9 of the 1000 picks.
    pop.logw[7] = std::log(30.0);
    pop.logw[8] = -std::numeric_limits<double>::infinity();
    const mixture_proposal q = make_mixture(pop, 1.0);
    ASSERT_LE(q.centre.size(), static_cast<std::size_t>(mixture_most_centres));
    const joint_point heavy = joint_coordinates(pop.birth[7], pop.mutation[7], pop.death[7]);
    const joint_point none = joint_coordinates(pop.birth[8], pop.mutation[8], pop.death[8]);
    std::int32_t at_heavy = 0;
    double total = 0;
    joint_point mean{};
    for (std::size_t c = 0; c < q.centre.size(); ++c) {
        const double w = std::exp(q.log_weight[c]);
        const double picks = w * mixture_most_centres;
        EXPECT_NEAR(picks, std::round(picks), 1e-9) << "centre " << c;
        EXPECT_NE(q.centre[c], none);
        if (q.centre[c] == heavy) {
            ++at_heavy;
            EXPECT_TRUE(std::round(picks) == 9 || std::round(picks) == 10) << picks;
        }
        total += w;
        for (int i = 0; i < 3; ++i) {
            mean[i] += w * q.centre[c][i];
        }
    }
    EXPECT_EQ(at_heavy, 1);
    EXPECT_NEAR(total, 1.0, 1e-12);
    EXPECT_EQ(q.cumulative.back(), 1.0);
    // The picks keep the weighted mean to well within the spread's
    // thousandth part times a few.
    std::vector<double> weight(pop.logw.size());
    normalised_weights(pop.logw, weight);
    joint_point want{};
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        const joint_point x = joint_coordinates(pop.birth[p], pop.mutation[p], pop.death[p]);
        for (int i = 0; i < 3; ++i) {
            want[i] += weight[static_cast<std::size_t>(p)] * x[i];
        }
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(mean[i], want[i], 0.01) << "coordinate " << i;
    }
}

// The guided search finds what a binary search over the running sums finds
// (the first sum above the uniform, the last centre beyond them all), for
// weights from even to very uneven and uniforms at and beside every sum.
TEST(Mixture, GuidedPickIsTheFirstSumAboveTheUniform)
{
    for (const double uneven : {0.0, 1.0, 4.0}) {
        const mixture_proposal q =
            make_mixture(cloud(700, {0.0, -1.0, -1.5}, {{0.1, 0, 0}}, uneven, 12), 1.0);
        std::vector<double> uniforms{0.0, 0.5, std::nextafter(1.0, 0.0)};
        for (const double c : q.cumulative) {
            uniforms.push_back(c);
            uniforms.push_back(std::nextafter(c, 0.0));
        }
        for (int k = 0; k < 20000; ++k) {
            uniforms.push_back((k + 0.37) / 20000.0);
        }
        for (const double u : uniforms) {
            if (!(u < 1.0)) {
                continue;
            }
            const auto at = std::upper_bound(q.cumulative.begin(), q.cumulative.end(), u);
            const std::size_t want = std::min(static_cast<std::size_t>(at - q.cumulative.begin()),
                                              q.cumulative.size() - 1);
            ASSERT_EQ(mixture_centre(q, u), want) << "u " << u << ", uneven " << uneven;
        }
    }
}

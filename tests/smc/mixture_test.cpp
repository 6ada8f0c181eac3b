// The importance stage's mixture of normals: its density integrates to 1
// and has the centres' weighted mean (a grid sum over the coordinates,
// apart from the Cholesky solve the density uses), and a uniform picks each
// centre in proportion to its weight.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "smc/mixture.hpp"

using namespace abc;

namespace {

// Particles at these coordinates of the joint move, with these log weights.
population at_points(const std::vector<joint_point>& x, const std::vector<double>& logw)
{
    population pop = make_population(static_cast<std::int32_t>(x.size()), 1);
    for (std::size_t p = 0; p < x.size(); ++p) {
        const double gap = std::exp(x[p][0]);
        pop.mutation[p] = gap * std::exp(x[p][1]);
        pop.birth[p] = pop.mutation[p] + gap;
        pop.death[p] = std::exp(x[p][2]);
        pop.logw[p] = logw[p];
    }
    return pop;
}

}  // namespace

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
    const population pop = at_points(x, logw);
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
            EXPECT_NEAR(first[c], mean[c], 1e-4) << "widening " << widening << ", coordinate " << c;
        }
    }
}

TEST(Mixture, UniformPicksCentresByWeight)
{
    const std::vector<joint_point> x{{0.0, -1.0, -1.5}, {0.6, -0.4, -1.2}, {0.3, -1.2, -1.0},
                                     {0.1, -0.9, -1.1}};
    const population pop =
        at_points(x, {std::log(0.1), -std::numeric_limits<double>::infinity(), std::log(0.6),
                             std::log(0.3)});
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

// The joint move's kernel from a weighted population: its mean and the
// covariance its factor stands for, cross terms included, against the
// weighted moments worked out by hand in the move's coordinates.
#include <array>
#include <cmath>

#include <gtest/gtest.h>

#include "smc/joint_move.hpp"

using namespace abc;

namespace {

// Four particles whose coordinates are chosen: log(birth - mutation),
// log(mutation / (birth - mutation)), log(death); weights 1, 2, 3, 4 (and a
// dead particle, which weighs nothing).
struct chosen {
    std::array<joint_point, 5> x{{{0.0, -1.0, -2.0},
                                  {0.5, -0.5, -1.5},
                                  {1.0, -1.5, -1.0},
                                  {-0.5, 0.0, -1.8},
                                  {3.0, 3.0, 3.0}}};
    std::array<double, 5> weight{1.0, 2.0, 3.0, 4.0, 0.0};

    population pop() const
    {
        population p = make_population(5, 1);
        for (std::int32_t k = 0; k < 5; ++k) {
            const double gap = std::exp(x[k][0]);
            p.mutation[k] = gap * std::exp(x[k][1]);
            p.birth[k] = p.mutation[k] + gap;
            p.death[k] = std::exp(x[k][2]);
            // The sampler marks a dead particle by a log weight of -300.
            p.logw[k] = weight[k] > 0.0 ? std::log(weight[k]) : -300.0;
        }
        return p;
    }
};

}  // namespace

TEST(JointKernel, MeanAndCovarianceOfTheWeightedPopulation)
{
    const chosen c;
    // By hand: weights over 10; the mean, then each entry of the covariance.
    joint_point mean{};
    for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < 3; ++i) {
            mean[i] += c.weight[k] / 10.0 * c.x[k][i];
        }
    }
    double cov[3][3] = {};
    for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                cov[i][j] += c.weight[k] / 10.0 * (c.x[k][i] - mean[i]) * (c.x[k][j] - mean[j]);
            }
        }
    }
    const joint_kernel k = kernel_of_population(c.pop());
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(k.mean[i], mean[i], 1e-12) << i;
    }
    // The factor is lower triangular, and times its transpose gives the
    // covariance with the floor 1e-6 under each variance.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double product = 0.0;
            for (int q = 0; q < 3; ++q) {
                product += k.factor[i * 3 + q] * k.factor[j * 3 + q];
            }
            const double wanted = cov[i][j] + (i == j ? 1e-6 : 0.0);
            EXPECT_NEAR(product, wanted, 1e-12) << i << "," << j;
            if (j > i) {
                EXPECT_EQ(k.factor[i * 3 + j], 0.0) << i << "," << j;
            }
        }
    }
    // The chosen points are correlated: the cross terms are not small.
    EXPECT_GT(std::abs(cov[1][0]), 0.05);
    EXPECT_GT(std::abs(cov[2][1]), 0.05);
}

// Copies of one particle have no spread: the floor alone makes the step.
TEST(JointKernel, CopiesOfOneParticleMoveByTheFloor)
{
    population pop = make_population(3, 1);
    for (std::int32_t k = 0; k < 3; ++k) {
        pop.birth[k] = 2.0;
        pop.mutation[k] = 0.5;
        pop.death[k] = 0.2;
    }
    const joint_kernel k = kernel_of_population(pop);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(k.factor[i * 3 + j], i == j ? 1e-3 : 0.0, 1e-12) << i << "," << j;
        }
    }
    EXPECT_NEAR(k.mean[0], std::log(1.5), 1e-12);
}

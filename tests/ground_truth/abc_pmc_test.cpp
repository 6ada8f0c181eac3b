// Checks the population Monte Carlo yardstick against facts worked out by
// hand (closed forms of the gamma distribution function, weights of a tiny
// case) and against plain rejection ABC, whose draws are exact. Statistical
// bounds are 4 standard errors, with fixed seeds.
#include "abc_pmc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

namespace {

using ground_truth::abc_settings;
using ground_truth::log_rates;
using ground_truth::matrix3;
using ground_truth::pmc_population;
using ground_truth::pmc_settings;
using ground_truth::rate_triple;

TEST(GroundTruthPmc, GammaDistributionFunctionMatchesClosedForms)
{
    // P(1, x) = 1 - e^-x; P(3, x) = 1 - e^-x (1 + x + x^2/2); P(1/2, x) =
    // erf(sqrt x). The x values reach both sides of shape + 1, where the
    // computation changes method. Bound: 1e-13 relative.
    const double xs[] = {1e-8, 0.01, 0.7, 1.4, 2.9, 4.5, 12.0, 40.0};
    for (const double x : xs) {
        SCOPED_TRACE(x);
        const double one = -std::expm1(-x);
        const double three = 1.0 - std::exp(-x) * (1.0 + x + x * x / 2.0);
        const double half = std::erf(std::sqrt(x));
        EXPECT_NEAR(ground_truth::regularized_lower_gamma(1.0, x), one, 1e-13 * one);
        if (x > 0.01) {
            EXPECT_NEAR(ground_truth::regularized_lower_gamma(3.0, x), three, 1e-13 * three);
        }
        EXPECT_NEAR(ground_truth::regularized_lower_gamma(0.5, x), half, 1e-13 * half);
    }
    EXPECT_EQ(ground_truth::regularized_lower_gamma(2.0, 0.0), 0.0);
}

TEST(GroundTruthPmc, PriorOfTheInitialDrawCutsMutationBelowBirth)
{
    // Default priors: birth and mutation Exp(1), so the joint density is
    // e^-b e^-m / (1 - e^-b) on m < b, times death's gamma density. With a
    // Gamma(2, 3) mutation prior the cut is 1 - e^-3b (1 + 3b) and the density
    // 9 m e^-3m. Exact up to rounding; zero density off the support.
    abc_settings s;
    const double k = s.death_prior.shape, r = s.death_prior.rate;
    const double d = 0.2;
    const double log_death = k * std::log(r) + (k - 1.0) * std::log(d) - r * d - std::lgamma(k);
    const rate_triple x{1.2, 0.3, d};
    EXPECT_NEAR(ground_truth::log_prior(s, x),
                -1.2 - 0.3 - std::log(1.0 - std::exp(-1.2)) + log_death, 1e-12);
    const log_rates point{std::log(1.2), std::log(0.3), std::log(d)};
    EXPECT_NEAR(ground_truth::log_prior_of_logs(s, point),
                ground_truth::log_prior(s, x) + std::log(1.2 * 0.3 * d), 1e-12);

    s.mutation_prior = {2.0, 3.0};
    const double cut = 1.0 - std::exp(-3.6) * (1.0 + 3.6);
    EXPECT_NEAR(ground_truth::log_prior(s, x),
                -1.2 + std::log(9.0 * 0.3) - 0.9 - std::log(cut) + log_death, 1e-12);

    const double minus_infinity = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(ground_truth::log_prior(s, {0.3, 0.3, d}), minus_infinity);
    EXPECT_EQ(ground_truth::log_prior(s, {1.2, 1.5, d}), minus_infinity);
    EXPECT_EQ(ground_truth::log_prior(s, {1.2, 0.3, 0.0}), minus_infinity);
}

double normal_density(double x, double mean, double variance)
{
    return std::exp(-(x - mean) * (x - mean) / (2.0 * variance))
         / std::sqrt(2.0 * std::numbers::pi * variance);
}

TEST(GroundTruthPmc, WeightsOfATinyCaseWorkedByHand)
{
    // Two previous particles weighted 1/4 and 3/4 and two proposals: each
    // weight is the prior over the log rates (Jacobian b m d included) over
    // sum_j w_j N(x; x_j, S), normalised. With a diagonal S the normal is a
    // product of one-dimensional densities; with S coupling the first two
    // coordinates its inverse and determinant are the 2x2 closed forms.
    // Exact up to rounding.
    const abc_settings s;
    pmc_population previous;
    previous.points = {{std::log(1.0), std::log(0.4), std::log(0.2)},
                       {std::log(1.5), std::log(0.5), std::log(0.15)}};
    previous.weights = {0.25, 0.75};
    const std::vector<log_rates> proposed = {{std::log(1.1), std::log(0.45), std::log(0.18)},
                                             {std::log(2.0), std::log(0.3), std::log(0.22)}};

    auto prior = [&](const log_rates& p) {
        return std::exp(ground_truth::log_prior_of_logs(s, p));
    };
    const double a = 0.09, b = 0.16, c = 0.06, e = 0.04;
    auto diagonal = [&](const log_rates& x, const log_rates& y) {
        return normal_density(x[0], y[0], a) * normal_density(x[1], y[1], b)
             * normal_density(x[2], y[2], e);
    };
    auto coupled = [&](const log_rates& x, const log_rates& y) {
        const double u = x[0] - y[0], v = x[1] - y[1], w = x[2] - y[2];
        const double det2 = a * b - c * c;
        const double quadratic = (b * u * u - 2.0 * c * u * v + a * v * v) / det2 + w * w / e;
        const double scale = std::pow(2.0 * std::numbers::pi, 3) * det2 * e;
        return std::exp(-0.5 * quadratic) / std::sqrt(scale);
    };

    struct test_case {
        matrix3 covariance;
        bool is_coupled;
    };
    const test_case cases[] = {{{{{a, 0.0, 0.0}, {0.0, b, 0.0}, {0.0, 0.0, e}}}, false},
                               {{{{a, c, 0.0}, {c, b, 0.0}, {0.0, 0.0, e}}}, true}};
    for (const test_case& t : cases) {
        std::vector<double> expected;
        double total = 0.0;
        for (const log_rates& x : proposed) {
            double mixture = 0.0;
            for (std::size_t j = 0; j < 2; ++j) {
                mixture += previous.weights[j]
                         * (t.is_coupled ? coupled(x, previous.points[j])
                                         : diagonal(x, previous.points[j]));
            }
            expected.push_back(prior(x) / mixture);
            total += expected.back();
        }
        const std::vector<double> weights =
            ground_truth::importance_weights(s, previous, t.covariance, proposed);
        ASSERT_EQ(weights.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_NEAR(weights[i], expected[i] / total, 1e-12) << t.is_coupled;
    }
}

TEST(GroundTruthPmc, ToleranceIsJustAboveTheQuantileAndDropsAPointMass)
{
    // Exact. Distances 1..10: the 0.3 quantile is 3, and acceptance is strict,
    // so the tolerance is the next double above 3. Half the distances on a
    // point mass at 7 that the previous tolerance just admitted: the point
    // mass itself becomes the tolerance. Never below the target.
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> ten = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(ground_truth::next_tolerance(ten, 0.3, inf, 0.5), std::nextafter(3.0, inf));
    EXPECT_EQ(ground_truth::next_tolerance(ten, 0.5, inf, 0.5), std::nextafter(5.0, inf));
    EXPECT_EQ(ground_truth::next_tolerance(ten, 0.3, inf, 4.0), 4.0);
    const std::vector<double> mass = {7, 7, 7, 7, 7, 7, 2, 3, 1, 7};
    EXPECT_EQ(ground_truth::next_tolerance(mass, 0.5, std::nextafter(7.0, inf), 0.5), 7.0);
}

TEST(GroundTruthPmc, AGenerationThatAcceptsAllReturnsThePrior)
{
    // With every simulation accepted the weighted sample must estimate the
    // prior of the initial draw whatever population the kernel starts from:
    // here prior draws with birth scaled by 1.4 (mutation stays below it). So
    // the prior, the Jacobian and the mixture must all be right. Exact means:
    // birth 1, mutation 2 - pi^2/6, death shape / rate. Bound: 4 standard
    // errors of self-normalised importance sampling,
    // sqrt(sum w_i^2 (x_i - mean)^2).
    pmc_settings s;
    s.model.pop_limit = 3;
    s.model.tolerance = std::numeric_limits<double>::infinity();
    s.particles = 3000;
    std::mt19937_64 generator(201);
    pmc_population start;
    for (int i = 0; i < s.particles; ++i) {
        const rate_triple r = ground_truth::draw_prior(s.model, generator);
        start.points.push_back({std::log(1.4 * r.birth), std::log(r.mutation),
                                std::log(r.death)});
    }
    start.weights.assign(start.points.size(), 1.0 / s.particles);
    std::uint64_t simulations = 0;
    const pmc_population next =
        ground_truth::next_generation(s, start, std::numeric_limits<double>::infinity(),
                                      generator, simulations);
    EXPECT_EQ(simulations, static_cast<std::uint64_t>(s.particles));

    const double exact[3] = {1.0, 2.0 - std::numbers::pi * std::numbers::pi / 6.0,
                             s.model.death_prior.shape / s.model.death_prior.rate};
    for (int k = 0; k < 3; ++k) {
        double mean = 0.0;
        for (std::size_t i = 0; i < next.points.size(); ++i)
            mean += next.weights[i] * std::exp(next.points[i][k]);
        double spread = 0.0;
        for (std::size_t i = 0; i < next.points.size(); ++i) {
            const double delta = std::exp(next.points[i][k]) - mean;
            spread += next.weights[i] * next.weights[i] * delta * delta;
        }
        EXPECT_NEAR(mean, exact[k], 4.0 * std::sqrt(spread)) << k;
    }
}

struct seed_spread {
    double mean = 0.0;
    double standard_error = 0.0;
};

seed_spread across(std::span<const double> values)
{
    double mean = 0.0;
    for (const double v : values)
        mean += v;
    mean /= static_cast<double>(values.size());
    double squares = 0.0;
    for (const double v : values)
        squares += (v - mean) * (v - mean);
    const double n = static_cast<double>(values.size());
    return {mean, std::sqrt(squares / (n - 1.0) / n)};
}

TEST(GroundTruthPmc, AgreesWithRejectionAtALooseTolerance)
{
    // The posterior means of 12 seeds of 500 particles against rejection ABC
    // on the same model and data, whole population and scored extinctions,
    // then sampled and resimulated. Bound: 4 standard errors, the sampler's
    // from the spread of its means across seeds and rejection's its own,
    // combined. Every run also reaches the target through falling
    // tolerances and counts each generation's simulations.
    struct test_case {
        int sample_size;
        bool resimulate;
        std::uint64_t draws;
    };
    const test_case cases[] = {{0, false, 1000000}, {20, true, 200000}};
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.sample_size);
        pmc_settings s;
        s.model.pop_limit = 30;
        s.model.max_events = 20000;
        s.model.sample_size = c.sample_size;
        s.model.resimulate = c.resimulate;
        s.model.tolerance = 0.3;
        s.model.draws = c.draws;
        s.model.threads = 4;
        const ground_truth::abc_result truth = ground_truth::rejection_abc(s.model);
        s.particles = 500;
        std::vector<double> birth, mutation, death;
        for (std::uint64_t seed = 1; seed <= 12; ++seed) {
            s.model.seed = seed;
            const ground_truth::pmc_result r = ground_truth::abc_pmc(s);
            std::uint64_t counted = 0;
            for (std::size_t g = 0; g < r.generations.size(); ++g) {
                counted += r.generations[g].simulations;
                EXPECT_GE(r.generations[g].simulations, 500u);
                if (g > 0) {
                    EXPECT_LT(r.generations[g].tolerance, r.generations[g - 1].tolerance);
                }
            }
            EXPECT_EQ(counted, r.simulations);
            EXPECT_EQ(r.generations.back().tolerance, 0.3);
            birth.push_back(r.birth.mean);
            mutation.push_back(r.mutation.mean);
            death.push_back(r.death.mean);
        }
        const std::pair<seed_spread, ground_truth::estimate> pairs[] = {
            {across(birth), truth.birth},
            {across(mutation), truth.mutation},
            {across(death), truth.death}};
        for (const auto& [pmc, rejection] : pairs) {
            EXPECT_NEAR(pmc.mean, rejection.mean,
                        4.0 * std::hypot(pmc.standard_error, rejection.standard_error));
        }
    }
}

TEST(GroundTruthPmc, BadSettingsAndARunOutBoundAreErrors)
{
    // The bound lies below what the generations need at this setting (about
    // 5000 simulations at 500 particles), so the run must fail, not return.
    pmc_settings s;
    s.model.pop_limit = 30;
    s.model.max_events = 20000;
    s.model.tolerance = 0.3;
    s.particles = 500;
    s.max_simulations = 1500;
    EXPECT_THROW(ground_truth::abc_pmc(s), std::runtime_error);
    s.max_simulations = 0;
    s.quantile = 1.0;
    EXPECT_THROW(ground_truth::abc_pmc(s), std::invalid_argument);
    s.quantile = 0.5;
    s.particles = 1;
    EXPECT_THROW(ground_truth::abc_pmc(s), std::invalid_argument);
}

}  // namespace

#include "abc_pmc.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include <boost/math/special_functions/gamma.hpp>

namespace ground_truth {
namespace {

constexpr double minus_infinity = -std::numeric_limits<double>::infinity();

double log_gamma_density(const gamma_prior& prior, double x)
{
    return prior.shape * std::log(prior.rate) + (prior.shape - 1.0) * std::log(x) - prior.rate * x
         - std::lgamma(prior.shape);
}

// log P(shape, x); where P underflows, the leading term of its series,
// x^shape e^-x / Gamma(shape + 1), which it then equals to working precision.
double log_lower_gamma(double shape, double x)
{
    const double p = boost::math::gamma_p(shape, x);
    if (p > 0.0)
        return std::log(p);
    return shape * std::log(x) - x - std::lgamma(shape + 1.0);
}

// Lower triangular L with L L^T = a; throws when a is not positive definite.
matrix3 cholesky(const matrix3& a)
{
    // Row i needs only the rows above it and the entries to its left, so one pass is enough. Only
    // a's lower triangle is read: a corner of 4, 2, 5 gives 2, then 2 / 2 = 1, then sqrt(5 - 1) =
    // 2.
    matrix3 l{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j <= i; ++j) {
            double sum = a[i][j];
            for (int k = 0; k < j; ++k)
                sum -= l[i][k] * l[j][k];
            if (i == j) {
                // Written as a negation so that a NaN pivot throws as well. A population whose
                // points all coincide ends here.
                if (!(sum > 0.0) || !std::isfinite(sum))
                    throw std::runtime_error("the kernel covariance is not positive definite");
                l[i][i] = std::sqrt(sum);
            } else {
                l[i][j] = sum / l[j][j];
            }
        }
    }
    return l;
}

// Solves L y = v by forward substitution, so that y.y is v^T a^-1 v.
log_rates forward_solve(const matrix3& l, const log_rates& v)
{
    log_rates y{};
    for (int i = 0; i < 3; ++i) {
        double sum = v[i];
        for (int k = 0; k < i; ++k)
            sum -= l[i][k] * y[k];
        y[i] = sum / l[i][i];
    }
    return y;
}

// Taking out the largest term keeps the sum from underflowing: for -1000 twice, each exp(v) would
// be 0, but this gives -1000 + log 2. values must not be empty.
double log_sum_exp(std::span<const double> values)
{
    const double top = *std::max_element(values.begin(), values.end());
    // With a top of -infinity, v - top would be NaN.
    if (!std::isfinite(top))
        return top;
    double sum = 0.0;
    for (const double v : values)
        sum += std::exp(v - top);
    return top + std::log(sum);
}

std::vector<double> normalised(std::span<const double> log_weights)
{
    const double total = log_sum_exp(log_weights);
    if (!std::isfinite(total))
        throw std::runtime_error("no proposal has a positive weight");
    std::vector<double> weights(log_weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i)
        weights[i] = std::exp(log_weights[i] - total);
    return weights;
}

// n equal weights give n; 0.5, 0.25, 0.25 give 1 / 0.375, about 2.67. The weights must sum to 1.
double effective_sample_size(std::span<const double> weights)
{
    double squares = 0.0;
    for (const double w : weights)
        squares += w * w;
    return 1.0 / squares;
}

void check_bound(const pmc_settings& settings, std::uint64_t simulations, double tolerance)
{
    if (settings.max_simulations != 0 && simulations > settings.max_simulations) {
        throw std::runtime_error("the bound of " + std::to_string(settings.max_simulations)
                                 + " simulations ran out at tolerance "
                                 + std::to_string(tolerance) + ", above the target");
    }
}

pmc_summary weighted_summary(const pmc_population& population,
                             double (*quantity)(const rate_triple&))
{
    double mean = 0.0;
    for (std::size_t i = 0; i < population.points.size(); ++i)
        mean += population.weights[i] * quantity(rates_of(population.points[i]));
    double squares = 0.0;
    for (std::size_t i = 0; i < population.points.size(); ++i) {
        const double delta = quantity(rates_of(population.points[i])) - mean;
        squares += population.weights[i] * delta * delta;
    }
    return {mean, std::sqrt(squares)};
}

}  // namespace

double regularized_lower_gamma(double shape, double x)
{
    if (!(shape > 0.0) || std::isnan(x))
        throw std::invalid_argument("the gamma distribution needs a positive shape");
    if (x <= 0.0)
        return 0.0;
    if (std::isinf(x))
        return 1.0;
    return std::exp(log_lower_gamma(shape, x));
}

double log_prior(const abc_settings& settings, const rate_triple& rates)
{
    const double b = rates.birth, m = rates.mutation, d = rates.death;
    if (!(b > 0.0 && m > 0.0 && d > 0.0 && m < b) || !std::isfinite(b) || !std::isfinite(d))
        return minus_infinity;
    const gamma_prior& mp = settings.mutation_prior;
    return log_gamma_density(settings.birth_prior, b) + log_gamma_density(mp, m)
         - log_lower_gamma(mp.shape, mp.rate * b) + log_gamma_density(settings.death_prior, d);
}

double log_prior_of_logs(const abc_settings& settings, const log_rates& point)
{
    const double value = log_prior(settings, rates_of(point));
    // Returned before the logs are added: an infinite coordinate would otherwise turn -infinity
    // into NaN.
    if (!std::isfinite(value))
        return minus_infinity;
    return value + point[0] + point[1] + point[2];
}

rate_triple rates_of(const log_rates& point)
{
    return {std::exp(point[0]), std::exp(point[1]), std::exp(point[2])};
}

matrix3 weighted_covariance(const pmc_population& population)
{
    log_rates mean{};
    for (std::size_t i = 0; i < population.points.size(); ++i) {
        for (int k = 0; k < 3; ++k)
            mean[k] += population.weights[i] * population.points[i][k];
    }
    matrix3 cov{};
    for (std::size_t i = 0; i < population.points.size(); ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                cov[j][k] += population.weights[i] * (population.points[i][j] - mean[j])
                           * (population.points[i][k] - mean[k]);
            }
        }
    }
    return cov;
}

std::vector<double> importance_weights(const abc_settings& settings,
                                       const pmc_population& previous, const matrix3& covariance,
                                       std::span<const log_rates> proposed)
{
    const matrix3 l = cholesky(covariance);
    const double log_norm =
        -1.5 * std::log(2.0 * std::numbers::pi) - std::log(l[0][0] * l[1][1] * l[2][2]);
    std::vector<double> log_weights(proposed.size());
    std::vector<double> terms(previous.points.size());
    for (std::size_t i = 0; i < proposed.size(); ++i) {
        for (std::size_t j = 0; j < previous.points.size(); ++j) {
            log_rates delta{};
            for (int k = 0; k < 3; ++k)
                delta[k] = proposed[i][k] - previous.points[j][k];
            const log_rates y = forward_solve(l, delta);
            const double quadratic = y[0] * y[0] + y[1] * y[1] + y[2] * y[2];
            terms[j] = std::log(previous.weights[j]) + log_norm - 0.5 * quadratic;
        }
        log_weights[i] = log_prior_of_logs(settings, proposed[i]) - log_sum_exp(terms);
    }
    return normalised(log_weights);
}

pmc_population next_generation(const pmc_settings& settings, const pmc_population& previous,
                               double tolerance, std::mt19937_64& generator,
                               std::uint64_t& simulations)
{
    matrix3 covariance = weighted_covariance(previous);
    for (auto& row : covariance) {
        for (double& x : row)
            x *= 2.0;
    }
    const matrix3 l = cholesky(covariance);

    std::vector<double> cumulative(previous.weights.size());
    double running = 0.0;
    for (std::size_t j = 0; j < cumulative.size(); ++j) {
        running += previous.weights[j];
        cumulative[j] = running;
    }
    std::uniform_real_distribution<double> unit(0.0, running);
    std::normal_distribution<double> normal(0.0, 1.0);

    pmc_population next;
    const auto count = static_cast<std::size_t>(settings.particles);
    next.points.reserve(count);
    next.distances.reserve(count);
    std::uint64_t off_support = 0;
    while (next.points.size() < count) {
        const double u = unit(generator);
        const auto found = std::upper_bound(cumulative.begin(), cumulative.end(), u);
        const std::size_t j =
            std::min<std::size_t>(static_cast<std::size_t>(found - cumulative.begin()),
                                  cumulative.size() - 1);
        const log_rates z{normal(generator), normal(generator), normal(generator)};
        log_rates point = previous.points[j];
        for (int a = 0; a < 3; ++a) {
            for (int k = 0; k <= a; ++k)
                point[a] += l[a][k] * z[k];
        }
        // Off the prior's support the weight would be zero: drawn again
        // without a simulation.
        if (!std::isfinite(log_prior_of_logs(settings.model, point))) {
            if (++off_support > 100000000)
                throw std::runtime_error("the kernel keeps proposing off the prior's support");
            continue;
        }
        const sim_outcome outcome =
            replicate(rates_of(point), settings.model, generator, simulations);
        const double d = distance(outcome, settings.model);
        if (d < tolerance) {
            next.points.push_back(point);
            next.distances.push_back(d);
        } else {
            check_bound(settings, simulations, tolerance);
        }
    }
    next.weights = importance_weights(settings.model, previous, covariance, next.points);
    return next;
}

double next_tolerance(std::span<const double> distances, double quantile, double previous,
                      double target)
{
    // Sorts a copy, so the population's distances stay in step with its points.
    std::vector<double> sorted(distances.begin(), distances.end());
    std::sort(sorted.begin(), sorted.end());
    const auto n = static_cast<double>(sorted.size());
    // The smallest rank that covers the quantile, counted from 0: 5 distances at 0.5 give
    // ceil(2.5) - 1 = 2, the third smallest. distances must not be empty.
    const auto k = static_cast<std::size_t>(std::max(std::ceil(quantile * n) - 1.0, 0.0));
    const double at = sorted[std::min(k, sorted.size() - 1)];
    // Acceptance is strict, so the value just above the quantile keeps its
    // share; on a point mass of distances (every extinct population scores
    // alike) that may not fall, and then the point mass itself is dropped.
    double tolerance = std::nextafter(at, std::numeric_limits<double>::infinity());
    if (!(tolerance < previous))
        tolerance = at;
    // Landing exactly on target is what ends the loop in abc_pmc.
    return std::max(tolerance, target);
}

pmc_result abc_pmc(const pmc_settings& settings)
{
    validate(settings.model);
    if (settings.particles < 2)
        throw std::invalid_argument("particles must be at least 2");
    if (!(settings.quantile > 0.0 && settings.quantile < 1.0))
        throw std::invalid_argument("quantile must lie strictly between 0 and 1");
    if (!(settings.model.tolerance > 0.0))
        throw std::invalid_argument("the target tolerance must be above 0");

    std::seed_seq sequence{static_cast<std::uint32_t>(settings.model.seed & 0xffffffffu),
                           static_cast<std::uint32_t>(settings.model.seed >> 32), 0x706d63u};
    std::mt19937_64 generator(sequence);

    pmc_result result;
    const double infinity = std::numeric_limits<double>::infinity();
    pmc_population population;
    const auto count = static_cast<std::size_t>(settings.particles);
    for (std::size_t i = 0; i < count; ++i) {
        const rate_triple rates = draw_prior(settings.model, generator);
        const sim_outcome outcome =
            replicate(rates, settings.model, generator, result.simulations);
        population.points.push_back({std::log(rates.birth), std::log(rates.mutation),
                                     std::log(rates.death)});
        population.distances.push_back(distance(outcome, settings.model));
    }
    population.weights.assign(count, 1.0 / static_cast<double>(count));
    result.generations.push_back({infinity, result.simulations, static_cast<double>(count)});

    double tolerance = infinity;
    const double target = settings.model.tolerance;
    while (tolerance > target) {
        tolerance = next_tolerance(population.distances, settings.quantile, tolerance, target);
        const std::uint64_t before = result.simulations;
        population =
            next_generation(settings, population, tolerance, generator, result.simulations);
        result.generations.push_back({tolerance, result.simulations - before,
                                      effective_sample_size(population.weights)});
    }

    result.birth = weighted_summary(population, [](const rate_triple& r) { return r.birth; });
    result.mutation =
        weighted_summary(population, [](const rate_triple& r) { return r.mutation; });
    result.death = weighted_summary(population, [](const rate_triple& r) { return r.death; });
    result.birth_minus_death =
        weighted_summary(population, [](const rate_triple& r) { return r.birth - r.death; });
    result.population = std::move(population);
    return result;
}

}  // namespace ground_truth

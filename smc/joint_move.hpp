// The adaptive sampler's move: one random-walk proposal of all three rates
// at once, in the coordinates log(birth - mutation), log(mutation / (birth -
// mutation)) and log(death), with a normal step whose covariance is the
// weighted population's times a scale factor. Beside it: the score of a
// replicate under a tolerance or a tempered bridge across a point mass of
// distances, and the density of the prior the initial draw samples in those
// coordinates, which the move leaves invariant.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "random/random.hpp"
#include "smc/population.hpp"
#include "smc/priors.hpp"
#include "smc/smc.hpp"

namespace abc {

using joint_point = std::array<double, NPARAM>;

// The move's coordinates of a rate triple in the domain.
inline joint_point joint_coordinates(double birth, double mutation, double death)
{
    const double gap = birth - mutation;
    return {std::log(gap), std::log(mutation / gap), std::log(death)};
}

// The rates of a point; false when they fall outside the domain (a
// coordinate whose exponential underflows or overflows).
inline bool joint_rates(const joint_point& x, double& birth, double& mutation, double& death)
{
    const double gap = bounded_exp(x[0]);
    mutation = gap * bounded_exp(x[1]);
    birth = mutation + gap;
    death = bounded_exp(x[2]);
    return rates_in_domain(birth, mutation, death) && gap > 0.0 && gap < 1e300 && mutation < 1e300
        && death < 1e300;
}

// The log density, up to a constant, of the prior the initial draw samples,
// pi_b(b) pi_m(m) / F_m(b) pi_d(d) on m < b, taken to the move's
// coordinates: their Jacobian is m (b - m) d.
double log_joint_prior(double birth, double mutation, double death, const gamma_priors& priors);

// What a replicate scores: 1 strictly below the tolerance; while a bridge
// crosses a point mass, `level` from the tolerance up to strictly below
// `upper`; 0 above. A particle's score is the sum over its replicates, an
// unbiased estimate (up to the replicates' count) of the likelihood of the
// tempered target, so a Metropolis-Hastings move on it is exact.
struct bridge_score {
    double epsilon = 0;
    double upper = 0;
    double level = 0;  // 0: no bridge, the plain tolerance

    double of(double distance) const
    {
        if (epsilon > distance) {
            return 1.0;
        }
        return level > 0.0 && upper > distance ? level : 0.0;
    }
};

double particle_score(const replicate_table& dist, std::int32_t p, const bridge_score& score);

// A lower triangular factor (row-major), as the kernel's and the
// mixture's normals carry: factor * z, the step of a draw from standard
// normals z, and the w solving factor * w = r by forward substitution, the
// standardised value of a point.
using lower_factor = std::array<double, NPARAM * NPARAM>;

inline joint_point lower_times(const lower_factor& factor, const joint_point& z)
{
    joint_point step{};
    for (std::int32_t i = 0; i < NPARAM; ++i) {
        double sum = 0.0;
        for (std::int32_t j = 0; j <= i; ++j) {
            sum = sum + factor[static_cast<std::size_t>(i * NPARAM + j)] * z[j];
        }
        step[i] = sum;
    }
    return step;
}

inline joint_point lower_solve(const lower_factor& factor, const joint_point& r)
{
    joint_point w{};
    for (std::int32_t i = 0; i < NPARAM; ++i) {
        double left = r[i];
        for (std::int32_t j = 0; j < i; ++j) {
            left = left - factor[static_cast<std::size_t>(i * NPARAM + j)] * w[j];
        }
        w[i] = left / factor[static_cast<std::size_t>(i * NPARAM + i)];
    }
    return w;
}

// The proposal: the weighted mean of the population's coordinates and the
// lower Cholesky factor (row-major) of their weighted covariance;
// kernel_of_population gives a diagonal of the weighted spread when the
// covariance is not positive definite.
struct joint_kernel {
    joint_point mean{};
    lower_factor factor{};
};

// The moves of an iteration alternate two proposals: a random walk, x +
// scale * factor * z, and an independent draw from the normal of the
// population's mean and covariance, widened by this factor on the spread
// (its covariance twice the population's), mean + scale * factor * z, which
// carries the ratio of its densities at the two points. An accepted
// independent draw forgets where the particle was, which the random walk
// does only after many accepted steps where the data are rarely matched.
inline constexpr double independent_widening = 1.4142135623730951;
joint_kernel kernel_of_population(const population& pop);
// The same from points in the coordinates and their weights (normalised),
// for callers that keep the coordinates: each costs three logarithms.
joint_kernel kernel_of_points(std::span<const joint_point> at, std::span<const double> weight);
// The coordinates of every particle, in particle order.
std::vector<joint_point> coordinates_of(const population& pop);

// The scale factors the moves try side by side (on the kernel's factor);
// each iteration goes on with the one that moved farthest per simulation.
inline constexpr std::array<double, 5> scale_trials{0.5, 0.7071067811865476, 1.0,
                                                    1.4142135623730951, 2.0};

// What one particle's moves did: proposals (on a live particle), accepted
// ones and simulations, and per trial scale the simulations, the accepted
// moves and their squared jumps (in the kernel's metric).
struct joint_counters {
    std::int64_t proposed = 0;
    std::int64_t accepted = 0;
    std::array<std::int64_t, scale_trials.size()> simulations{};
    std::array<std::int64_t, scale_trials.size()> moved{};
    std::array<double, scale_trials.size()> jumps{};
};

// One move of particle p: three normal draws, the proposal (a random walk,
// or with `independent` a draw around the kernel's mean), then the
// Metropolis-Hastings decision on the prior ratio (and for an independent
// draw the ratio of the proposal's densities) and the ratio of the
// particle scores, with one simulation per replicate through
// replicate(birth, mutation, death), the caller's simulation of one
// replicate, which returns its distance. A
// proposal outside the domain is rejected without a simulation. With
// early_decision the uniform is drawn first and no replicate runs once the
// decision cannot change; the chance of acceptance is the same. A particle
// whose score is 0 does not move (it carries no weight). `trial` names the
// entry of scale_trials the scale is, for the counters.
template <class Replicate, class Uniform>
void move_joint(population& pop, std::int32_t p, const joint_kernel& kernel, double scale,
                std::size_t trial, const bridge_score& score, const gamma_priors& priors,
                joint_counters& own, Replicate& replicate, Uniform& uniform, normal_spare& spare,
                bool early_decision, bool independent = false)
{
    const std::int32_t nrep = pop.dist.nrep;
    const double now = particle_score(pop.dist, p, score);
    if (!(now > 0.0)) {
        return;
    }
    own.proposed += 1;
    joint_point z{};
    for (double& v : z) {
        v = normal_draw(uniform, spare);
    }
    const joint_point x = joint_coordinates(pop.birth[p], pop.mutation[p], pop.death[p]);
    const joint_point step = lower_times(kernel.factor, z);
    joint_point y{};
    for (std::int32_t i = 0; i < NPARAM; ++i) {
        y[i] = (independent ? kernel.mean[i] : x[i]) + scale * step[i];
    }
    // An independent draw: log q(x) - log q(y), q the normal it draws from,
    // whose standardised value at y is z and at x the w solving
    // scale * factor * w = x - mean.
    double proposal_ratio = 0.0;
    if (independent) {
        joint_point r{};
        for (std::int32_t i = 0; i < NPARAM; ++i) {
            r[i] = (x[i] - kernel.mean[i]) / scale;
        }
        const joint_point w = lower_solve(kernel.factor, r);
        double wx = 0.0;
        double zz = 0.0;
        for (std::int32_t i = 0; i < NPARAM; ++i) {
            wx = wx + w[i] * w[i];
            zz = zz + z[i] * z[i];
        }
        proposal_ratio = 0.5 * zz - 0.5 * wx;
    }
    double nb = 0;
    double nm = 0;
    double nd = 0;
    if (!joint_rates(y, nb, nm, nd)) {
        return;
    }
    const double prior_ratio =
        log_joint_prior(nb, nm, nd, priors)
        - log_joint_prior(pop.birth[p], pop.mutation[p], pop.death[p], priors) + proposal_ratio;
    std::array<double, 1000> drawn{};  // replicates are at most 1000
    double got = 0.0;
    bool take = true;
    if (early_decision) {
        const double log_u = std::log(uniform());
        for (std::int32_t r = 0; r < nrep; ++r) {
            // Even if every replicate still to run scored 1.
            if (!(prior_ratio + std::log((got + (nrep - r)) / now) > log_u)) {
                take = false;
                break;
            }
            drawn[r] = replicate(nb, nm, nd);
            own.simulations[trial] += 1;
            got += score.of(drawn[r]);
        }
        take = take && prior_ratio + std::log(got / now) > log_u;
    } else {
        for (std::int32_t r = 0; r < nrep; ++r) {
            drawn[r] = replicate(nb, nm, nd);
            own.simulations[trial] += 1;
            got += score.of(drawn[r]);
        }
        take = got > 0.0 && prior_ratio + std::log(got / now) > std::log(uniform());
    }
    if (!take) {
        return;
    }
    own.accepted += 1;
    own.moved[trial] += 1;
    double jump = 0.0;
    for (const double v : z) {
        jump = jump + v * v;
    }
    own.jumps[trial] += scale * scale * jump;
    std::int32_t hits = 0;
    for (std::int32_t r = 0; r < nrep; ++r) {
        pop.dist[r][p] = drawn[r];
        hits += score.of(drawn[r]) > 0.0 ? 1 : 0;
    }
    pop.birth[p] = nb;
    pop.mutation[p] = nm;
    pop.death[p] = nd;
    pop.nhit[p] = hits;
}

}  // namespace abc

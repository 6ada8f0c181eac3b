#include "smc/joint_move.hpp"

#include <vector>

namespace abc {

double log_joint_prior(double birth, double mutation, double death, const gamma_priors& priors)
{
    double lp = log_prior(birth, priors.birth_prior_shape, priors.birth_prior_inv_scale);
    lp = lp + log_prior(mutation, priors.mutation_prior_shape, priors.mutation_prior_inv_scale);
    lp = lp - log_mutation_cdf(birth, priors);
    lp = lp + log_prior(death, priors.death_prior_shape, priors.death_prior_inv_scale);
    // The three added logs are the Jacobian's; they need 0 < mutation < birth and death > 0 to
    // stay finite.
    return lp + std::log(mutation) + std::log(birth - mutation) + std::log(death);
}

// A sum of 0 makes move_joint leave the particle where it is.
double particle_score(const replicate_table& dist, std::int32_t p, const bridge_score& score)
{
    double total = 0.0;
    for (std::int32_t r = 0; r < dist.nrep; ++r) {
        total = total + score.of(dist[r][p]);
    }
    return total;
}

std::vector<joint_point> coordinates_of(const population& pop)
{
    std::vector<joint_point> at(static_cast<std::size_t>(particle_count(pop)));
    for (std::size_t p = 0; p < at.size(); ++p) {
        at[p] = joint_coordinates(pop.birth[p], pop.mutation[p], pop.death[p]);
    }
    return at;
}

joint_kernel kernel_of_population(const population& pop)
{
    std::vector<double> weight(pop.logw.size());
    normalised_weights(pop.logw, weight);
    return kernel_of_points(coordinates_of(pop), weight);
}

joint_kernel kernel_of_points(std::span<const joint_point> at, std::span<const double> weight)
{
    joint_point mean{};
    for (std::size_t p = 0; p < at.size(); ++p) {
        const joint_point& x = at[p];
        for (std::int32_t i = 0; i < NPARAM; ++i) {
            mean[i] = mean[i] + weight[p] * x[i];
        }
    }
    std::array<double, NPARAM * NPARAM> cov{};
    for (std::size_t p = 0; p < at.size(); ++p) {
        const joint_point& x = at[p];
        for (std::int32_t i = 0; i < NPARAM; ++i) {
            for (std::int32_t j = 0; j <= i; ++j) {
                cov[i * NPARAM + j] =
                    cov[i * NPARAM + j] + weight[p] * (x[i] - mean[i]) * (x[j] - mean[j]);
            }
        }
    }
    // A floor under the spread, as the reference scales have, so that a
    // population of copies of one particle can still move.
    for (std::int32_t i = 0; i < NPARAM; ++i) {
        cov[i * NPARAM + i] = cov[i * NPARAM + i] + 1e-6;
    }
    joint_kernel k;
    k.mean = mean;
    bool definite = true;
    for (std::int32_t i = 0; i < NPARAM && definite; ++i) {
        for (std::int32_t j = 0; j <= i; ++j) {
            double s = cov[i * NPARAM + j];
            for (std::int32_t q = 0; q < j; ++q) {
                s = s - k.factor[i * NPARAM + q] * k.factor[j * NPARAM + q];
            }
            if (i == j) {
                if (!(s > 0.0) || !std::isfinite(s)) {
                    definite = false;
                    break;
                }
                k.factor[i * NPARAM + i] = std::sqrt(s);
            } else {
                k.factor[i * NPARAM + j] = s / k.factor[j * NPARAM + j];
            }
        }
    }
    if (!definite) {
        k.factor = {};
        for (std::int32_t i = 0; i < NPARAM; ++i) {
            const double v = cov[i * NPARAM + i];
            k.factor[i * NPARAM + i] = std::isfinite(v) && v > 0.0 ? std::sqrt(v) : 1e-3;
        }
    }
    return k;
}

}  // namespace abc

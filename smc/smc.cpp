#include "smc/smc.hpp"

#include <algorithm>

double extreme_value(std::span<const double> values, bool want_max)
{
    double result = values[0];
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (want_max ? values[i] > result : values[i] < result) {
            result = values[i];
        }
    }
    return result;
}

// Distances are finite, so any correct ascending sort gives the same array.
void sort_ascending(std::span<double> values)
{
    std::sort(values.begin(), values.end());
}

double next_tolerance(double level, const replicate_table& dist, const particle_counts& nhit,
                      std::int32_t nlive)
{
    particle_reals min_dist;
    std::int32_t found = 0;
    for (std::int32_t p = 0; p < NPART; ++p) {
        if (nhit[p] > 0) {
            double m = dist[0][p];
            for (std::int32_t r = 1; r < NREP; ++r) {
                if (dist[r][p] < m) {
                    m = dist[r][p];
                }
            }
            min_dist[found++] = m;
        }
    }
    if (found == 0) {
        return 0.0;
    }
    sort_ascending(std::span<double>(min_dist.data(), static_cast<std::size_t>(found)));
    std::int32_t i = static_cast<std::int32_t>(static_cast<double>(nlive) * level) - 1;
    i = std::clamp(i, 0, found - 1);
    return min_dist[i] + 1e-6;
}

std::int32_t count_within(const replicate_table& dist, double epsilon, std::int32_t p)
{
    std::int32_t hits = 0;
    for (std::int32_t r = 0; r < NREP; ++r) {
        if (epsilon > dist[r][p]) {
            ++hits;
        }
    }
    return hits;
}

void normalised_weights(const particle_reals& logw, particle_reals& weight)
{
    const double m = extreme_value(logw, true);
    double total = 0.0;
    for (std::int32_t i = 0; i < NPART; ++i) {
        weight[i] = bounded_exp(logw[i] - m);
        total = total + weight[i];
    }
    for (std::int32_t i = 0; i < NPART; ++i) {
        weight[i] = weight[i] / total;
    }
}

void update_scales(const particle_reals& logw, const particle_reals& birth,
                   const particle_reals& mutation, const particle_reals& death,
                   scale_vector& sigma)
{
    particle_reals weight;
    normalised_weights(logw, weight);
    scale_vector mean{};
    scale_vector secmom{};
    for (std::int32_t p = 0; p < NPART; ++p) {
        const double gap = birth[p] - mutation[p];
        const std::array<double, NPARAM> x{std::log(gap), std::log(mutation[p] / gap),
                                           std::log(death[p])};
        for (std::int32_t k = 0; k < NPARAM; ++k) {
            mean[k] = weight[p] * x[k] + mean[k];
            secmom[k] = (weight[p] * x[k]) * x[k] + secmom[k];
        }
    }
    for (std::int32_t k = 0; k < NPARAM; ++k) {
        sigma[k] = std::sqrt((secmom[k] - mean[k] * mean[k]) + 1e-6);
    }
}

namespace detail {

double log_ess(const particle_reals& logw, particle_reals& ell)
{
    const double M = extreme_value(logw, true);
    double T = 0.0;
    for (std::int32_t k = 0; k < NPART; ++k) {
        T = T + bounded_exp(logw[k] - M);
    }
    const double c = -M - std::log(T);
    for (std::int32_t k = 0; k < NPART; ++k) {
        ell[k] = logw[k] + c;
    }
    const double M2 = extreme_value(ell, true);
    double S = 0.0;
    for (std::int32_t k = 0; k < NPART; ++k) {
        S = S + bounded_exp(2.0 * (ell[k] - M2));
    }
    return -2.0 * M2 - std::log(S);
}

void systematic_resample(replicate_table& dist, particle_reals& birth,
                         particle_reals& mutation, particle_reals& death, particle_reals& logw,
                         particle_counts& nhit, const particle_reals& ell, double u)
{
    const replicate_table old_dist = dist;
    const particle_reals old_birth = birth;
    const particle_reals old_mutation = mutation;
    const particle_reals old_death = death;
    const particle_counts old_nhit = nhit;

    particle_reals K;
    for (std::int32_t k = 0; k < NPART; ++k) {
        const double scaled = static_cast<double>(NPART) * bounded_exp(ell[k]);
        K[k] = k == 0 ? scaled : scaled + K[k - 1];
    }
    // Each particle gets one offspring per point j - u (j = 1..NPART) in its
    // stretch of the running sums; the last count is taken from NPART so the
    // counts add up exactly whatever the rounding of the sums.
    particle_counts n;
    std::int32_t below = 0;
    for (std::int32_t k = 0; k + 1 < NPART; ++k) {
        const auto upto = static_cast<std::int32_t>(u + K[k]);
        n[k] = upto - below;
        below = upto;
    }
    n[NPART - 1] = NPART - below;

    // Guarded so that counts thrown off by non-finite weights can never
    // write past the population.
    std::int32_t s = 0;
    for (std::int32_t k = 0; k < NPART; ++k) {
        for (std::int32_t j = 0; j < n[k] && s < NPART; ++j, ++s) {
            for (std::int32_t r = 0; r < NREP; ++r) {
                dist[r][s] = old_dist[r][k];
            }
            birth[s] = old_birth[k];
            mutation[s] = old_mutation[k];
            death[s] = old_death[k];
            nhit[s] = old_nhit[k];
        }
        logw[k] = 0.0;
    }
}

}  // namespace detail

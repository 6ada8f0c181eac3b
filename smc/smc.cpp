#include "smc/smc.hpp"

#include <algorithm>

namespace abc {

// Needs at least one value, as the first is read unconditionally. A later NaN is passed over
// because its comparison is false, but a NaN in first place is returned.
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

double next_tolerance(double level, const replicate_table& dist,
                      std::span<const std::int32_t> nhit, std::int32_t nlive)
{
    std::vector<double> min_dist;
    min_dist.reserve(static_cast<std::size_t>(std::max(nlive, 0)));
    for (std::int32_t p = 0; p < dist.npart; ++p) {
        if (nhit[p] > 0) {
            min_dist.push_back(best_distance(dist, p));
        }
    }
    const auto found = static_cast<std::int32_t>(min_dist.size());
    if (found == 0) {
        return 0.0;
    }
    sort_ascending(min_dist);
    std::int32_t i = static_cast<std::int32_t>(static_cast<double>(nlive) * level) - 1;
    i = std::clamp(i, 0, found - 1);
    return min_dist[static_cast<std::size_t>(i)] + 1e-6;
}

double best_distance(const replicate_table& dist, std::int32_t p)
{
    double m = dist[0][p];
    for (std::int32_t r = 1; r < dist.nrep; ++r) {
        if (dist[r][p] < m) {
            m = dist[r][p];
        }
    }
    return m;
}

std::int32_t count_within(const replicate_table& dist, double epsilon, std::int32_t p)
{
    std::int32_t hits = 0;
    for (std::int32_t r = 0; r < dist.nrep; ++r) {
        if (epsilon > dist[r][p]) {
            ++hits;
        }
    }
    return hits;
}

double band_score(const replicate_table& dist, const tolerance_band& band, std::int32_t p)
{
    double score = 0.0;
    for (std::int32_t r = 0; r < dist.nrep; ++r) {
        score = score + replicate_score(band, dist[r][p]);
    }
    return score;
}

// Subtracting the largest log weight makes the largest exponent 0, so very negative log weights do
// not all underflow together and leave a zero total. The output must be at least as long as the
// input, which must not be empty.
void normalised_weights(std::span<const double> logw, std::span<double> weight)
{
    const double m = extreme_value(logw, true);
    double total = 0.0;
    for (std::size_t i = 0; i < logw.size(); ++i) {
        weight[i] = bounded_exp(logw[i] - m);
        total = total + weight[i];
    }
    for (std::size_t i = 0; i < logw.size(); ++i) {
        weight[i] = weight[i] / total;
    }
}

void update_scales(const population& pop, scale_vector& sigma)
{
    const std::int32_t npart = particle_count(pop);
    std::vector<double> weight(static_cast<std::size_t>(npart));
    normalised_weights(pop.logw, weight);
    scale_vector mean{};
    scale_vector secmom{};
    for (std::int32_t p = 0; p < npart; ++p) {
        const double gap = pop.birth[p] - pop.mutation[p];
        const std::array<double, NPARAM> x{std::log(gap), std::log(pop.mutation[p] / gap),
                                           std::log(pop.death[p])};
        for (std::int32_t k = 0; k < NPARAM; ++k) {
            mean[k] = weight[p] * x[k] + mean[k];
            secmom[k] = (weight[p] * x[k]) * x[k] + secmom[k];
        }
    }
    for (std::int32_t k = 0; k < NPARAM; ++k) {
        // The variance is the second moment less the squared mean. For identical particles it is
        // about 0, and the added term leaves a spread near 0.001 instead of none, also absorbing a
        // slightly negative rounding result.
        sigma[k] = std::sqrt((secmom[k] - mean[k] * mean[k]) + 1e-6);
    }
}

namespace detail {

// Returns the log of 1 / sum(w * w) for normalised weights w, and leaves their logs in ell. Four
// equal log weights of 0 give T = 4, each ell = -log 4 and S = 4, so the result is 2 log 4 - log 4
// = log 4, four effective particles.
double log_ess(std::span<const double> logw, std::span<double> ell)
{
    const std::size_t n = logw.size();
    const double M = extreme_value(logw, true);
    double T = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        T = T + bounded_exp(logw[k] - M);
    }
    const double c = -M - std::log(T);
    for (std::size_t k = 0; k < n; ++k) {
        ell[k] = logw[k] + c;
    }
    // A second shift is needed because squaring doubles the exponents; -2 * M2 undoes it in the
    // result.
    const double M2 = extreme_value(ell, true);
    double S = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        S = S + bounded_exp(2.0 * (ell[k] - M2));
    }
    return -2.0 * M2 - std::log(S);
}

// Expects normalised log weights, so that the running sums end near npart, and u between 0 and 1.
// Weights 0.5, 0.25, 0.125, 0.125 with u = 0.6 give sums 2, 3, 3.5, 4, truncated values 2, 3, 4,
// and so 2, 1, 1 and 0 offspring.
void systematic_resample(population& pop, std::span<const double> ell, double u)
{
    // Slots are overwritten while later parents are still to be read: two offspring of particle 0
    // already fill slot 1, so parents come from this copy.
    const population old = pop;
    const std::int32_t npart = particle_count(pop);
    const double scale = static_cast<double>(npart);

    std::vector<double> K(static_cast<std::size_t>(npart));
    for (std::int32_t k = 0; k < npart; ++k) {
        const double scaled = scale * bounded_exp(ell[k]);
        K[k] = k == 0 ? scaled : scaled + K[k - 1];
    }
    // Each particle gets one offspring per point j - u (j = 1..npart) in its
    // stretch of the running sums; the last count is taken from npart so the
    // counts add up exactly whatever the rounding of the sums.
    std::vector<std::int32_t> n(static_cast<std::size_t>(npart));
    std::int32_t below = 0;
    for (std::int32_t k = 0; k + 1 < npart; ++k) {
        const auto upto = static_cast<std::int32_t>(u + K[k]);
        n[k] = upto - below;
        below = upto;
    }
    n[npart - 1] = npart - below;

    // Guarded so that counts thrown off by non-finite weights can never
    // write past the population.
    std::int32_t s = 0;
    for (std::int32_t k = 0; k < npart; ++k) {
        for (std::int32_t j = 0; j < n[k] && s < npart; ++j, ++s) {
            for (std::int32_t r = 0; r < pop.dist.nrep; ++r) {
                pop.dist[r][s] = old.dist[r][k];
            }
            pop.birth[s] = old.birth[k];
            pop.mutation[s] = old.mutation[k];
            pop.death[s] = old.death[k];
            pop.nhit[s] = old.nhit[k];
        }
        // The offspring counts now carry the weights, so every slot restarts at an equal log
        // weight.
        pop.logw[k] = 0.0;
    }
}

}  // namespace detail

}  // namespace abc

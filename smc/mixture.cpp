#include "smc/mixture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "smc/smc.hpp"

namespace abc {

mixture_proposal make_mixture(const population& pop, double widening)
{
    std::vector<double> weight(pop.logw.size());
    normalised_weights(pop.logw, weight);
    mixture_proposal q;
    const joint_kernel k = kernel_of_population(pop);
    const double root = std::sqrt(widening);
    double log_det = 0.0;
    for (std::int32_t i = 0; i < NPARAM; ++i) {
        for (std::int32_t j = 0; j <= i; ++j) {
            q.factor[static_cast<std::size_t>(i * NPARAM + j)] =
                root * k.factor[static_cast<std::size_t>(i * NPARAM + j)];
        }
        log_det = log_det + std::log(q.factor[static_cast<std::size_t>(i * NPARAM + i)]);
    }
    q.log_normal = -log_det - 0.5 * NPARAM * std::log(2.0 * std::acos(-1.0));
    double total = 0.0;
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        const double w = weight[static_cast<std::size_t>(p)];
        if (!(w > 0.0)) {
            continue;
        }
        q.centre.push_back(joint_coordinates(pop.birth[p], pop.mutation[p], pop.death[p]));
        total = total + w;
        q.log_weight.push_back(w);
        q.cumulative.push_back(total);
    }
    for (std::size_t c = 0; c < q.centre.size(); ++c) {
        q.log_weight[c] = std::log(q.log_weight[c] / total);
        q.cumulative[c] = q.cumulative[c] / total;
    }
    if (!q.cumulative.empty()) {
        q.cumulative.back() = 1.0;
    }
    return q;
}

double log_mixture_density(const mixture_proposal& q, const joint_point& y)
{
    // The terms in centre order, summed after their largest is taken out:
    // the same sum on every process and thread.
    std::vector<double> term(q.centre.size());
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < q.centre.size(); ++c) {
        joint_point r{};
        for (std::int32_t i = 0; i < NPARAM; ++i) {
            r[i] = y[i] - q.centre[c][i];
        }
        const joint_point w = lower_solve(q.factor, r);
        double square = 0.0;
        for (std::int32_t i = 0; i < NPARAM; ++i) {
            square = square + w[i] * w[i];
        }
        term[c] = q.log_weight[c] - 0.5 * square;
        top = std::max(top, term[c]);
    }
    if (top == -std::numeric_limits<double>::infinity()) {
        return top;
    }
    double sum = 0.0;
    for (const double t : term) {
        sum = sum + std::exp(t - top);
    }
    return top + std::log(sum) + q.log_normal;
}

std::size_t mixture_centre(const mixture_proposal& q, double u)
{
    const auto at = std::upper_bound(q.cumulative.begin(), q.cumulative.end(), u);
    const auto k = static_cast<std::size_t>(at - q.cumulative.begin());
    return std::min(k, q.cumulative.size() - 1);
}

}  // namespace abc

#include "smc/mixture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "smc/smc.hpp"

std::vector<std::int32_t> systematic_picks(std::span<const double> logw, std::int32_t n,
                                           double u)
{
    std::vector<std::int32_t> picks;
    if (logw.empty() || n <= 0) {
        return picks;
    }
    const double top = *std::max_element(logw.begin(), logw.end());
    double total = 0.0;
    for (const double l : logw) {
        total = total + std::exp(l - top);
    }
    const double scale = static_cast<double>(n) / total;
    double running = 0.0;
    std::int32_t j = 0;
    for (std::size_t k = 0; k < logw.size() && j < n; ++k) {
        running = running + scale * std::exp(logw[k] - top);
        // The last stretch takes every point left, whatever the rounding.
        const bool last = k + 1 == logw.size();
        while (j < n && (last || static_cast<double>(j) + u < running)) {
            picks.push_back(static_cast<std::int32_t>(k));
            ++j;
        }
    }
    return picks;
}

namespace {

// The particles of weight above 0 as (particle, weight) pairs, at most
// mixture_most_centres of them: all, or that many systematic picks, each
// particle once with its picks' share.
void centres_of(std::span<const double> weight, std::vector<std::int32_t>& which,
                std::vector<double>& share)
{
    for (std::size_t p = 0; p < weight.size(); ++p) {
        if (weight[p] > 0.0) {
            which.push_back(static_cast<std::int32_t>(p));
            share.push_back(weight[p]);
        }
    }
    if (which.size() <= static_cast<std::size_t>(mixture_most_centres)) {
        return;
    }
    std::vector<double> logw(share.size());
    for (std::size_t c = 0; c < share.size(); ++c) {
        logw[c] = std::log(share[c]);
    }
    const std::vector<std::int32_t> picks = systematic_picks(logw, mixture_most_centres, 0.5);
    std::vector<std::int32_t> kept;
    std::vector<double> counts;
    for (const std::int32_t k : picks) {
        const std::int32_t p = which[static_cast<std::size_t>(k)];
        if (!kept.empty() && kept.back() == p) {
            counts.back() = counts.back() + 1.0;
        } else {
            kept.push_back(p);
            counts.push_back(1.0);
        }
    }
    which = std::move(kept);
    share = std::move(counts);
}

}  // namespace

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
    std::vector<std::int32_t> which;
    std::vector<double> share;
    centres_of(weight, which, share);
    double total = 0.0;
    for (std::size_t c = 0; c < which.size(); ++c) {
        const std::int32_t p = which[c];
        q.centre.push_back(joint_coordinates(pop.birth[p], pop.mutation[p], pop.death[p]));
        total = total + share[c];
        q.log_weight.push_back(share[c]);
        q.cumulative.push_back(total);
    }
    for (std::size_t c = 0; c < q.centre.size(); ++c) {
        q.log_weight[c] = std::log(q.log_weight[c] / total);
        q.cumulative[c] = q.cumulative[c] / total;
    }
    if (!q.cumulative.empty()) {
        q.cumulative.back() = 1.0;
        q.origin = q.centre.front();
    }
    for (auto& column : q.white) {
        column.resize(q.centre.size());
    }
    for (std::size_t c = 0; c < q.centre.size(); ++c) {
        joint_point r{};
        for (std::int32_t i = 0; i < NPARAM; ++i) {
            r[i] = q.centre[c][i] - q.origin[i];
        }
        const joint_point w = lower_solve(q.factor, r);
        for (std::int32_t i = 0; i < NPARAM; ++i) {
            q.white[static_cast<std::size_t>(i)][c] = w[i];
        }
    }
    return q;
}

double log_mixture_density(const mixture_proposal& q, const joint_point& y)
{
    const std::size_t n = q.centre.size();
    if (n == 0) {
        return -std::numeric_limits<double>::infinity();
    }
    joint_point r{};
    for (std::int32_t i = 0; i < NPARAM; ++i) {
        r[i] = y[i] - q.origin[i];
    }
    const joint_point z = lower_solve(q.factor, r);
    // The terms first (a loop without branches or calls), then their sum
    // in centre order after the largest is taken out.
    std::vector<double> term(n);
    const double* const w0 = q.white[0].data();
    const double* const w1 = q.white[1].data();
    const double* const w2 = q.white[2].data();
    const double* const lw = q.log_weight.data();
    for (std::size_t c = 0; c < n; ++c) {
        const double a = z[0] - w0[c];
        const double b = z[1] - w1[c];
        const double d = z[2] - w2[c];
        term[c] = lw[c] - 0.5 * (a * a + b * b + d * d);
    }
    double top = term[0];
    for (std::size_t c = 1; c < n; ++c) {
        top = std::max(top, term[c]);
    }
    if (!(top > -std::numeric_limits<double>::infinity())) {
        return -std::numeric_limits<double>::infinity();
    }
    double sum = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
        sum = sum + std::exp(term[c] - top);
    }
    return top + std::log(sum) + q.log_normal;
}

std::size_t mixture_centre(const mixture_proposal& q, double u)
{
    const auto at = std::upper_bound(q.cumulative.begin(), q.cumulative.end(), u);
    const auto k = static_cast<std::size_t>(at - q.cumulative.begin());
    return std::min(k, q.cumulative.size() - 1);
}

#include "smc/mixture.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "smc/smc.hpp"

namespace abc {

std::vector<std::int32_t> systematic_picks_of_weights(std::span<const double> weight,
                                                      std::int32_t n, double u)
{
    std::vector<std::int32_t> picks;
    if (weight.empty() || n <= 0) {
        return picks;
    }
    double total = 0.0;
    for (const double w : weight) {
        total = total + w;
    }
    const double scale = static_cast<double>(n) / total;
    double running = 0.0;
    std::int32_t j = 0;
    for (std::size_t k = 0; k < weight.size() && j < n; ++k) {
        running = running + scale * weight[k];
        // The last stretch takes every point left, whatever the rounding.
        const bool last = k + 1 == weight.size();
        while (j < n && (last || static_cast<double>(j) + u < running)) {
            picks.push_back(static_cast<std::int32_t>(k));
            ++j;
        }
    }
    return picks;
}

std::vector<std::int32_t> systematic_picks(std::span<const double> logw, std::int32_t n, double u)
{
    if (logw.empty()) {
        return {};
    }
    const double top = *std::max_element(logw.begin(), logw.end());
    std::vector<double> weight(logw.size());
    for (std::size_t k = 0; k < logw.size(); ++k) {
        weight[k] = std::exp(logw[k] - top);
    }
    return systematic_picks_of_weights(weight, n, u);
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
    const std::vector<std::int32_t> picks =
        systematic_picks_of_weights(share, mixture_most_centres, 0.5);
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

// exp(x) for x at most 0, within 2 ulp of the exact value, and 0 below
// about -708 (where it would leave the normal numbers) and for minus
// infinity: e^x = 2^k e^r with k the integer nearest x / ln 2 and |r| at
// most ln 2 / 2, e^r by its Taylor polynomial to degree 13 (the rest below
// 1e-17). Plain operations without a branch or a call, so that a loop of
// them runs on vector lanes with the results it gives one at a time.
inline __attribute__((always_inline)) double exp_nonpositive(double x)
{
    constexpr double shifter = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to integers
    constexpr double log2e = 1.4426950408889634;
    constexpr double ln2_high = 0.693147180369123816490;  // its low bits 0: k * ln2_high is exact
    constexpr double ln2_low = 1.90821492927058770002e-10;
    const double t = x * log2e + shifter;
    const double k = t - shifter;
    const double r = (x - k * ln2_high) - k * ln2_low;
    double p = 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // k as an integer from t's low bits; below -1022 (and for minus
    // infinity, whose bits read as a negative integer) all bits of the
    // result are cleared.
    const std::int64_t n = std::bit_cast<std::int64_t>(t) - std::bit_cast<std::int64_t>(shifter);
    const auto gone = static_cast<std::uint64_t>((n + 1022) >> 63);
    const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(n + 1023) << 52);
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(p * scale) & ~gone);
}

// The sum of e^(t - shift) over the n terms t (each at most shift), with
// the exponentials in `out`: four running sums over them in turn, then
// added in order, the same rounding on any machine.
inline __attribute__((always_inline)) double sum_exp_on(const double* term, double* out,
                                                        std::size_t n, double shift)
{
    for (std::size_t c = 0; c < n; ++c) {
        out[c] = exp_nonpositive(term[c] - shift);
    }
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t c = 0;
    for (; c + 4 <= n; c += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            part[j] = part[j] + out[c + j];
        }
    }
    for (; c < n; ++c) {
        part[c % 4] = part[c % 4] + out[c];
    }
    return (part[0] + part[1]) + (part[2] + part[3]);
}

double sum_exp_plain(const double* term, double* out, std::size_t n, double shift)
{
    return sum_exp_on(term, out, n, shift);
}

#if defined(__x86_64__) || defined(__i386__)
// The same built for wider vector units, where the processor has them
// (chosen at run time): each lane rounds as one alone, so the sums are the
// plain build's.
__attribute__((target("avx2"))) double sum_exp_avx2(const double* term, double* out,
                                                    std::size_t n, double shift)
{
    return sum_exp_on(term, out, n, shift);
}

__attribute__((target("avx512f"))) double sum_exp_avx512(const double* term, double* out,
                                                         std::size_t n, double shift)
{
    return sum_exp_on(term, out, n, shift);
}
#endif

double sum_exp(const double* term, double* out, std::size_t n, double shift)
{
#if defined(__x86_64__) || defined(__i386__)
    static const auto chosen = [] {
        if (__builtin_cpu_supports("avx512f")) {
            return &sum_exp_avx512;
        }
        return __builtin_cpu_supports("avx2") ? &sum_exp_avx2 : &sum_exp_plain;
    }();
    return chosen(term, out, n, shift);
#else
    return sum_exp_plain(term, out, n, shift);
#endif
}

}  // namespace

mixture_proposal make_mixture(const population& pop, double widening)
{
    return mixture_of_points(coordinates_of(pop), pop.logw, widening);
}

mixture_proposal mixture_of_points(std::span<const joint_point> at, std::span<const double> logw,
                                   double widening)
{
    std::vector<double> weight(logw.size());
    normalised_weights(logw, weight);
    mixture_proposal q;
    const joint_kernel k = kernel_of_points(at, weight);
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
        q.centre.push_back(at[static_cast<std::size_t>(p)]);
        total = total + share[c];
        q.log_weight.push_back(share[c]);
        q.cumulative.push_back(total);
    }
    for (std::size_t c = 0; c < q.centre.size(); ++c) {
        q.log_weight[c] = std::log(q.log_weight[c] / total);
        q.cumulative[c] = q.cumulative[c] / total;
    }
    if (!q.cumulative.empty()) {
        q.heaviest = *std::max_element(q.log_weight.begin(), q.log_weight.end());
        q.cumulative.back() = 1.0;
        q.origin = q.centre.front();
    }
    const std::size_t n = q.cumulative.size();
    q.guide.resize(n);
    for (std::size_t j = 0, c = 0; j < n; ++j) {
        const double at = static_cast<double>(j) / static_cast<double>(n);
        while (c + 1 < n && !(q.cumulative[c] > at)) {
            ++c;
        }
        q.guide[j] = static_cast<std::uint32_t>(c);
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
    // The terms in a loop without branches or calls, then their sum in
    // centre order after the largest weight is taken out; a point so far
    // from every centre that this sum comes near the least numbers takes
    // out the largest term instead.
    // Buffers of the thread's own, kept from call to call: the density is
    // taken once per draw with a hit, and a pair of fresh arrays each time
    // (zeroed, then one copied) cost as much as a tenth of the terms.
    static thread_local std::vector<double> terms;
    static thread_local std::vector<double> scratch;
    if (terms.size() < n) {
        terms.resize(n);
        scratch.resize(n);
    }
    double* const term = terms.data();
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
    const double sum = sum_exp(term, scratch.data(), n, q.heaviest);
    if (sum > 1e-200) {
        return q.heaviest + std::log(sum) + q.log_normal;
    }
    double top = term[0];
    for (std::size_t c = 1; c < n; ++c) {
        top = std::max(top, term[c]);
    }
    if (!(top > -std::numeric_limits<double>::infinity())) {
        return -std::numeric_limits<double>::infinity();
    }
    return top + std::log(sum_exp(term, scratch.data(), n, top)) + q.log_normal;
}

std::size_t mixture_centre(const mixture_proposal& q, double u)
{
    const std::size_t n = q.cumulative.size();
    const double scaled = u * static_cast<double>(n);
    std::size_t j = scaled > 0.0 ? static_cast<std::size_t>(scaled) : 0;
    std::size_t c = q.guide[std::min(j, n - 1)];
    // The guide's point may lie just above u by the rounding of u * n: step
    // back over the centres whose sums exceed u, then on to the first that
    // does.
    while (c > 0 && q.cumulative[c - 1] > u) {
        --c;
    }
    while (c + 1 < n && !(q.cumulative[c] > u)) {
        ++c;
    }
    return c;
}

}  // namespace abc

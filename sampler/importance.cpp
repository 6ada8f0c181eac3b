#include "sampler/importance.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "sampler/steps.hpp"
#include "sampler/sweep.hpp"
#include "smc/joint_move.hpp"
#include "smc/mixture.hpp"

double weights_ess(std::span<const double> logw)
{
    if (logw.empty()) {
        return 0.0;
    }
    const double top = *std::max_element(logw.begin(), logw.end());
    double first = 0.0;
    double second = 0.0;
    for (const double l : logw) {
        const double w = std::exp(l - top);
        first = first + w;
        second = second + w * w;
    }
    return second > 0.0 ? first * first / second : 0.0;
}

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

std::uint64_t hilbert_index(std::array<std::uint32_t, 3> x, int bits)
{
    // The axes to the curve's transposed index (Skilling's transform), then
    // its bits interleaved from the highest.
    const std::uint32_t top = 1u << (bits - 1);
    for (std::uint32_t q = top; q > 1; q >>= 1) {
        const std::uint32_t p = q - 1;
        for (std::size_t i = 0; i < 3; ++i) {
            if ((x[i] & q) != 0) {
                x[0] ^= p;
            } else {
                const std::uint32_t t = (x[0] ^ x[i]) & p;
                x[0] ^= t;
                x[i] ^= t;
            }
        }
    }
    for (std::size_t i = 1; i < 3; ++i) {
        x[i] ^= x[i - 1];
    }
    std::uint32_t t = 0;
    for (std::uint32_t q = top; q > 1; q >>= 1) {
        if ((x[2] & q) != 0) {
            t ^= q - 1;
        }
    }
    for (std::uint32_t& v : x) {
        v ^= t;
    }
    std::uint64_t h = 0;
    for (int b = bits - 1; b >= 0; --b) {
        for (const std::uint32_t v : x) {
            h = (h << 1) | ((v >> b) & 1u);
        }
    }
    return h;
}

namespace {

std::vector<std::size_t> identity(std::size_t n)
{
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    return order;
}

}  // namespace

std::vector<std::size_t> hilbert_order(std::span<const std::array<double, 3>> points)
{
    constexpr int bits = 16;
    const std::size_t n = points.size();
    std::vector<std::array<std::uint32_t, 3>> cell(n);
    for (std::size_t c = 0; c < 3; ++c) {
        std::vector<std::size_t> by = identity(n);
        std::stable_sort(by.begin(), by.end(), [&](std::size_t a, std::size_t b) {
            return points[a][c] < points[b][c];
        });
        for (std::size_t r = 0; r < n; ++r) {
            cell[by[r]][c] = static_cast<std::uint32_t>((static_cast<std::uint64_t>(r) << bits) / n);
        }
    }
    std::vector<std::uint64_t> key(n);
    for (std::size_t i = 0; i < n; ++i) {
        key[i] = hilbert_index(cell[i], bits);
    }
    std::vector<std::size_t> order = identity(n);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key[a] < key[b]; });
    return order;
}

namespace {

// What the stage draws from: the mixture on the population it started
// from (a set share, which keeps covering what that population held where
// the stage's own draws are still few) and the mixture on the draws so far.
struct stage_proposal {
    double start_share = importance_start_share;
    mixture_proposal start;
    mixture_proposal now;

    double log_density(const joint_point& y) const
    {
        const double a = std::log(start_share) + log_mixture_density(start, y);
        const double b = std::log1p(-start_share) + log_mixture_density(now, y);
        const double top = std::max(a, b);
        if (top == -std::numeric_limits<double>::infinity()) {
            return top;
        }
        return top + std::log(std::exp(a - top) + std::exp(b - top));
    }
};

// One draw: its rates, false when they fall outside the domain (no
// simulation then, and no weight: the prior holds nothing there).
template <class Uniform>
bool draw_from(const stage_proposal& q, Uniform& uniform, normal_spare& spare, double& birth,
               double& mutation, double& death)
{
    const double u = uniform();
    const bool first = u < q.start_share;
    const mixture_proposal& mix = first ? q.start : q.now;
    const double v = first ? u / q.start_share : (u - q.start_share) / (1.0 - q.start_share);
    const joint_point& c = mix.centre[mixture_centre(mix, v)];
    joint_point z{};
    for (double& x : z) {
        x = normal_draw(uniform, spare);
    }
    const joint_point step = lower_times(mix.factor, z);
    joint_point y{};
    for (std::int32_t i = 0; i < NPARAM; ++i) {
        y[i] = c[i] + step[i];
    }
    return joint_rates(y, birth, mutation, death);
}

// The draws kept so far, in the order of their streams: those with a
// replicate below the tolerance the mixture was last built at, all that
// any later tolerance (never above it) can weigh. A draw's base log weight
// is the prior's log density over its proposal's; at a tolerance it
// weighs that times its share of replicates below.
struct weighted_draws {
    std::int32_t nrep = 1;
    std::vector<double> birth;
    std::vector<double> mutation;
    std::vector<double> death;
    std::vector<double> base;
    std::vector<double> dist;  // nrep per draw

    std::int32_t below(std::size_t k, double epsilon) const
    {
        std::int32_t n = 0;
        for (std::int32_t r = 0; r < nrep; ++r) {
            n += epsilon > dist[k * static_cast<std::size_t>(nrep) + r] ? 1 : 0;
        }
        return n;
    }
    // The log weights at a tolerance of the draws with a replicate below
    // it, and which draws they are.
    void weights_at(double epsilon, std::vector<double>& logw,
                    std::vector<std::size_t>& which) const
    {
        logw.clear();
        which.clear();
        for (std::size_t k = 0; k < base.size(); ++k) {
            const std::int32_t n = below(k, epsilon);
            if (n > 0) {
                logw.push_back(base[k] + std::log(static_cast<double>(n) / nrep));
                which.push_back(k);
            }
        }
    }
    double ess_at(double epsilon) const
    {
        std::vector<double> logw;
        std::vector<std::size_t> which;
        weights_at(epsilon, logw, which);
        return weights_ess(logw);
    }
};

// The least tolerance from the target up to `upper` (just above a kept
// distance) at which the draws are worth at least `least` particles;
// `upper` when none is. The worth grows with the tolerance, about.
double least_tolerance(const weighted_draws& kept, double target, double upper, double least)
{
    if (kept.ess_at(target) >= least) {
        return target;
    }
    std::vector<double> at;
    for (const double d : kept.dist) {
        if (d >= target && upper > d) {
            at.push_back(d);
        }
    }
    sort_ascending(at);
    at.erase(std::unique(at.begin(), at.end()), at.end());
    const auto tolerance_at = [&](std::size_t i) {
        return std::nextafter(at[i], std::numeric_limits<double>::infinity());
    };
    if (at.empty() || !(kept.ess_at(tolerance_at(at.size() - 1)) >= least)) {
        return upper;
    }
    std::size_t lo = 0;
    std::size_t hi = at.size() - 1;
    if (kept.ess_at(tolerance_at(lo)) >= least) {
        return tolerance_at(lo);
    }
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (kept.ess_at(tolerance_at(mid)) >= least) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return tolerance_at(hi);
}

// The mixture on npart centres picked systematically (at the middle point:
// no draw) from the draws weighted at a tolerance.
mixture_proposal mixture_of_draws(const weighted_draws& kept, double epsilon, std::int32_t npart,
                                  std::int32_t nrep)
{
    std::vector<double> logw;
    std::vector<std::size_t> which;
    kept.weights_at(epsilon, logw, which);
    const std::vector<std::int32_t> picks = systematic_picks(logw, npart, 0.5);
    population centres = make_population(npart, nrep);
    for (std::int32_t p = 0; p < npart; ++p) {
        const std::size_t k = which[static_cast<std::size_t>(picks[static_cast<std::size_t>(p)])];
        centres.birth[p] = kept.birth[k];
        centres.mutation[p] = kept.mutation[k];
        centres.death[p] = kept.death[k];
    }
    return make_mixture(centres, importance_widening);
}

}  // namespace

bool importance_iteration(sampler_state& state, const sweep_context& context,
                          const progress_sink& progress, iteration_record& record)
{
    const run_settings& s = context.settings;
    const model_settings model = model_of(s, state.scales);
    const auto sweep = static_cast<std::uint32_t>(state.iteration + 1);
    const double epsilon_before = state.epsilon;
    const double wanted = static_cast<double>(s.npart);
    const double rebuild = importance_rebuild * s.npart;
    stage_proposal q;
    q.start = make_mixture(state.pop, importance_widening);
    q.now = q.start;
    double built_at = state.epsilon;  // the tolerance q.now stands for

    // A batch's streams are numbered from batch * npart, below 2^32.
    const std::int64_t stream_room =
        static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()) / s.npart;
    const auto most = static_cast<std::int32_t>(std::min<std::int64_t>(s.max_draws, stream_room));
    population batch = make_population(s.npart, s.nrep);
    std::vector<std::int64_t> ran(static_cast<std::size_t>(s.npart));
    weighted_draws kept;
    kept.nrep = s.nrep;
    std::int64_t proposed = 0;
    std::int32_t batches = 0;
    double ess = 0.0;
    while (batches < most && !(ess >= wanted)) {
        std::fill(ran.begin(), ran.end(), 0);
        const std::int64_t before = state.simulations;
        each_slot(
            state, context, stream_kind::importance, sweep,
            static_cast<std::uint32_t>(static_cast<std::int64_t>(batches) * s.npart),
            [&](std::int32_t p, simulator_workspace& w, auto& uniform, normal_spare& spare) {
                double b = 0;
                double m = 0;
                double d = 0;
                batch.logw[p] = dead_logw;
                batch.nhit[p] = 0;
                if (!draw_from(q, uniform, spare, b, m, d)) {
                    return;
                }
                batch.birth[p] = b;
                batch.mutation[p] = m;
                batch.death[p] = d;
                std::int32_t near = 0;
                for (std::int32_t r = 0; r < s.nrep; ++r) {
                    if (context.stop()) {
                        return;
                    }
                    const simulation_result one = simulate(b, m, d, model, w, uniform);
                    ran[static_cast<std::size_t>(p)] += one.tries;
                    batch.dist[r][p] = one.distance;
                    near += built_at > one.distance ? 1 : 0;
                }
                batch.nhit[p] = near;
                if (near > 0) {
                    batch.logw[p] = log_joint_prior(b, m, d, s.priors)
                                  - q.log_density(joint_coordinates(b, m, d));
                }
            },
            [&](std::int32_t finished) {
                if (progress) {
                    progress({sweep_progress::sweep, state.iteration + 1, s.epsilon_target,
                              finished, s.npart,
                              before + static_cast<std::int64_t>(finished) * s.nrep});
                }
            });
        // Every process gathers the batch and then ends the stage together,
        // if a stop came to any of them.
        gather_population(batch, context.nodes, true);
        if (context.nodes.several()) {
            context.nodes.gather_counters(ran, 1);
            if (!context.nodes.all_agree(!context.stop())) {
                return false;
            }
        } else if (context.stop()) {
            return false;
        }
        for (std::int32_t p = 0; p < s.npart; ++p) {
            state.simulations += ran[static_cast<std::size_t>(p)];
            if (batch.nhit[p] <= 0) {
                continue;
            }
            kept.birth.push_back(batch.birth[p]);
            kept.mutation.push_back(batch.mutation[p]);
            kept.death.push_back(batch.death[p]);
            kept.base.push_back(batch.logw[p]);
            for (std::int32_t r = 0; r < s.nrep; ++r) {
                kept.dist.push_back(batch.dist[r][p]);
            }
        }
        proposed += s.npart;
        batches += 1;
        ess = kept.ess_at(s.epsilon_target);
        if (ess >= wanted) {
            break;
        }
        const double next = least_tolerance(kept, s.epsilon_target, built_at, rebuild);
        if (kept.ess_at(next) >= rebuild) {
            built_at = next;
            q.now = mixture_of_draws(kept, built_at, s.npart, s.nrep);
        }
    }
    std::vector<double> logw;
    std::vector<std::size_t> which;
    kept.weights_at(s.epsilon_target, logw, which);
    if (logw.empty()) {
        // The target in the shortest form that reads back to it.
        char target[32];
        char* const end = std::to_chars(target, target + sizeof target, s.epsilon_target).ptr;
        state.failure = "the importance stage drew no rates with a replicate below the target "
                      + std::string(target, end) + " in " + std::to_string(proposed)
                      + " draws; give a larger --max-draws, or a larger --target-tolerance";
        return false;
    }
    std::vector<std::array<double, 3>> rates(which.size());
    for (std::size_t i = 0; i < which.size(); ++i) {
        rates[i] = {kept.birth[which[i]], kept.mutation[which[i]], kept.death[which[i]]};
    }
    const std::vector<std::size_t> order = hilbert_order(rates);
    std::vector<double> ordered(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        ordered[i] = logw[order[i]];
    }
    // The same uniform as a resampling of the layout takes.
    double u = 0.0;
    if (s.layout == stream_layout::single) {
        u = state.stream();
    } else {
        philox_stream stream = make_philox_stream(s.seed, stream_kind::resampling, sweep, 0);
        u = stream();
    }
    const std::vector<std::int32_t> picks = systematic_picks(ordered, s.npart, u);
    population& pop = state.pop;
    for (std::int32_t p = 0; p < s.npart; ++p) {
        const std::size_t k = which[order[static_cast<std::size_t>(picks[static_cast<std::size_t>(p)])]];
        pop.birth[p] = kept.birth[k];
        pop.mutation[p] = kept.mutation[k];
        pop.death[p] = kept.death[k];
        pop.logw[p] = 0.0;
        pop.nhit[p] = kept.below(k, s.epsilon_target);
        for (std::int32_t r = 0; r < s.nrep; ++r) {
            pop.dist[r][p] = kept.dist[k * static_cast<std::size_t>(s.nrep) + r];
        }
    }
    const auto hits = static_cast<std::int64_t>(logw.size());
    run_counters& counters = state.counters;
    for (auto& k : counters.mcmca) {
        k[0] += proposed;
        k[1] += hits;
    }
    counters.ess = ess;
    counters.resr[0] += 1;
    counters.resr[1] += 1;
    // The sample rests on the draws' worth in particles.
    state.fewest_live =
        std::min(state.fewest_live, static_cast<std::int32_t>(std::min(ess, wanted)));
    state.epsilon = s.epsilon_target;
    state.adaptive.level = 0.0;
    state.adaptive.upper = 0.0;
    state.reached_target = true;
    state.iteration += 1;
    scale_vector sigma{};
    for (std::int32_t i = 0; i < NPARAM; ++i) {
        sigma[i] = q.now.factor[static_cast<std::size_t>(i * NPARAM + i)];
    }
    record = adaptive_record(state, context, epsilon_before, sigma,
                             static_cast<double>(hits) / static_cast<double>(proposed));
    record.level = 0.0;
    record.scale = importance_widening;
    record.moves = batches;
    return true;
}

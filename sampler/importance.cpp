#include "sampler/importance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "sampler/steps.hpp"
#include "sampler/sweep.hpp"
#include "smc/joint_move.hpp"
#include "smc/mixture.hpp"

namespace abc {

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
            cell[by[r]][c] =
                static_cast<std::uint32_t>((static_cast<std::uint64_t>(r) << bits) / n);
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

double stage_proposal::log_density(const joint_point& y) const
{
    const double a = std::log(start_share) + log_mixture_density(start, y);
    const double b = std::log1p(-start_share) + log_mixture_density(now, y);
    const double top = std::max(a, b);
    if (top == -std::numeric_limits<double>::infinity()) {
        return top;
    }
    return top + std::log(std::exp(a - top) + std::exp(b - top));
}

std::int32_t weighted_draws::below(std::size_t k, double epsilon) const
{
    std::int32_t n = 0;
    for (std::int32_t r = 0; r < nrep; ++r) {
        n += epsilon > dist[k * static_cast<std::size_t>(nrep) + r] ? 1 : 0;
    }
    return n;
}

void weighted_draws::weights_at(double epsilon, std::vector<double>& logw,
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

void weighted_draws::linear_weights_at(double epsilon, std::vector<double>& w,
                                       std::vector<std::size_t>& which) const
{
    w.clear();
    which.clear();
    for (std::size_t k = 0; k < base.size(); ++k) {
        const std::int32_t n = below(k, epsilon);
        if (n > 0) {
            w.push_back(share[k] * n);
            which.push_back(k);
        }
    }
}

void weighted_draws::take_new()
{
    const std::size_t known = share.size();
    const double most = base.empty() ? 0.0 : *std::max_element(base.begin(), base.end());
    const bool again = known == 0 || most > top;
    top = again ? most : top;
    share.resize(base.size());
    if (again) {
        target_first = 0.0;
        target_second = 0.0;
        // The table's running sums hold the old shares.
        ascending.clear();
        sorted = 0;
    }
    for (std::size_t k = again ? 0 : known; k < base.size(); ++k) {
        share[k] = std::exp(base[k] - top) / nrep;
        const double w = share[k] * below(k, target);
        target_first = target_first + w;
        target_second = target_second + w * w;
    }
}

void weighted_draws::sort_all()
{
    const std::size_t before = ascending.size();
    if (sorted == share.size() && before == first.size()) {
        return;
    }
    for (std::size_t k = sorted; k < share.size(); ++k) {
        std::vector<double> own(dist.begin() + static_cast<std::ptrdiff_t>(k * nrep),
                                dist.begin() + static_cast<std::ptrdiff_t>((k + 1) * nrep));
        sort_ascending(own);
        for (std::size_t j = 0; j < own.size(); ++j) {
            ascending.push_back({own[j], static_cast<std::uint32_t>(k),
                                 static_cast<std::uint32_t>(j)});
        }
    }
    sorted = share.size();
    const auto less = [](const replicate_at& a, const replicate_at& b) {
        if (a.distance != b.distance) {
            return a.distance < b.distance;
        }
        return a.draw != b.draw ? a.draw < b.draw : a.rank < b.rank;
    };
    const auto middle = ascending.begin() + static_cast<std::ptrdiff_t>(before);
    std::sort(middle, ascending.end(), less);
    std::inplace_merge(ascending.begin(), middle, ascending.end(), less);
    first.resize(ascending.size());
    second.resize(ascending.size());
    double one = 0.0;
    double two = 0.0;
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        const double w = share[ascending[i].draw];
        one = one + w;
        two = two + static_cast<double>(2 * ascending[i].rank + 1) * (w * w);
        first[i] = one;
        second[i] = two;
    }
}

double weighted_draws::ess_at(double epsilon) const
{
    if (epsilon == target) {
        return target_second > 0.0 ? target_first * target_first / target_second : 0.0;
    }
    const auto at =
        std::partition_point(ascending.begin(), ascending.end(),
                             [&](const replicate_at& r) { return epsilon > r.distance; });
    const auto n = static_cast<std::size_t>(at - ascending.begin());
    if (n == 0 || !(second[n - 1] > 0.0)) {
        return 0.0;
    }
    return first[n - 1] * first[n - 1] / second[n - 1];
}

double least_tolerance(weighted_draws& kept, double target, double upper, double least)
{
    if (kept.ess_at(target) >= least) {
        return target;
    }
    kept.sort_all();
    std::vector<double> at;
    for (const auto& r : kept.ascending) {
        if (r.distance >= target && upper > r.distance
            && (at.empty() || at.back() != r.distance)) {
            at.push_back(r.distance);
        }
    }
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

mixture_proposal mixture_of_draws(const weighted_draws& kept, double epsilon, std::int32_t npart)
{
    std::vector<double> weight;
    std::vector<std::size_t> which;
    kept.linear_weights_at(epsilon, weight, which);
    const std::int32_t n = std::min(npart, mixture_most_centres);
    const std::vector<std::int32_t> picks = systematic_picks_of_weights(weight, n, 0.5);
    // Each centre's coordinates once, its weight equal.
    std::vector<joint_point> centres(static_cast<std::size_t>(n));
    for (std::size_t p = 0; p < centres.size(); ++p) {
        const std::size_t k = which[static_cast<std::size_t>(picks[p])];
        centres[p] = joint_coordinates(kept.birth[k], kept.mutation[k], kept.death[k]);
    }
    return mixture_of_points(centres, std::vector<double>(centres.size(), 0.0),
                             importance_widening);
}

importance_stage start_stage(const population& pop, double epsilon, double target,
                             std::int32_t nrep)
{
    importance_stage stage;
    auto q = std::make_shared<stage_proposal>();
    q->start = make_mixture(pop, importance_widening);
    q->now = q->start;
    stage.q = std::move(q);
    stage.built_at = epsilon;
    stage.kept.nrep = nrep;
    stage.kept.target = target;
    return stage;
}

void keep_draws(const population& batch, weighted_draws& kept)
{
    for (std::int32_t p = 0; p < particle_count(batch); ++p) {
        if (batch.nhit[p] <= 0) {
            continue;
        }
        kept.birth.push_back(batch.birth[p]);
        kept.mutation.push_back(batch.mutation[p]);
        kept.death.push_back(batch.death[p]);
        kept.base.push_back(batch.logw[p]);
        for (std::int32_t r = 0; r < batch.dist.nrep; ++r) {
            kept.dist.push_back(batch.dist[r][p]);
        }
    }
    kept.take_new();
}

void rebuild_mixture(importance_stage& stage, double target, double least, std::int32_t npart)
{
    const double next = least_tolerance(stage.kept, target, stage.built_at, least);
    const std::size_t n = stage.kept.base.size();
    const bool due = next < stage.built_at || n >= stage.built_on + stage.built_on / 10 + 1;
    if (due && stage.kept.ess_at(next) >= least) {
        stage.built_at = next;
        stage.built_on = n;
        stage.q = std::make_shared<const stage_proposal>(
            stage_proposal{stage.q->start_share, stage.q->start,
                           mixture_of_draws(stage.kept, stage.built_at, npart)});
    }
}

void resample_along_curve(const weighted_draws& kept, std::span<const double> logw,
                          std::span<const std::size_t> which, double target, double u,
                          population& pop)
{
    const std::int32_t npart = particle_count(pop);
    const std::int32_t nrep = pop.dist.nrep;
    std::vector<std::array<double, 3>> rates(which.size());
    for (std::size_t i = 0; i < which.size(); ++i) {
        rates[i] = {kept.birth[which[i]], kept.mutation[which[i]], kept.death[which[i]]};
    }
    const std::vector<std::size_t> order = hilbert_order(rates);
    std::vector<double> ordered(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        ordered[i] = logw[order[i]];
    }
    const std::vector<std::int32_t> picks = systematic_picks(ordered, npart, u);
    for (std::int32_t p = 0; p < npart; ++p) {
        const std::size_t k =
            which[order[static_cast<std::size_t>(picks[static_cast<std::size_t>(p)])]];
        pop.birth[p] = kept.birth[k];
        pop.mutation[p] = kept.mutation[k];
        pop.death[p] = kept.death[k];
        pop.logw[p] = 0.0;
        pop.nhit[p] = kept.below(k, target);
        for (std::int32_t r = 0; r < nrep; ++r) {
            pop.dist[r][p] = kept.dist[k * static_cast<std::size_t>(nrep) + r];
        }
    }
}

namespace {

// The uniform a resampling of the layout takes: the run's stream, or the
// resampling stream of the sweep.
double resampling_uniform(sampler_state& state, const run_settings& s, std::uint32_t sweep)
{
    if (s.layout == stream_layout::single) {
        return state.stream();
    }
    philox_stream stream = make_philox_stream(s.seed, stream_kind::resampling, sweep, 0);
    return stream();
}

}  // namespace

bool importance_iteration(sampler_state& state, const sweep_context& context,
                          const progress_sink& progress, iteration_record& record)
{
    const run_settings& s = context.settings;
    const auto sweep = static_cast<std::uint32_t>(state.iteration + 1);
    const double epsilon_before = state.epsilon;
    const double wanted = static_cast<double>(s.npart);
    const double rebuild = importance_rebuild * s.npart;
    importance_stage stage = start_stage(state.pop, state.epsilon, s.epsilon_target, s.nrep);

    // A batch's streams are numbered from batch * npart, below 2^32.
    const std::int64_t stream_room =
        static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()) / s.npart;
    const auto most = static_cast<std::int32_t>(std::min<std::int64_t>(s.max_draws, stream_room));
    // Batch b draws from the stage as the fold of batch b - 2 left it, so
    // three batches may be in hand at once: b % 3 names each one's source,
    // draws and simulations.
    std::array<batch_source, 3> source;
    source.fill({stage.q, stage.built_at});
    std::array<population, 3> drawn;
    std::array<std::vector<std::int64_t>, 3> ran;
    for (std::size_t i = 0; i < 3; ++i) {
        drawn[i] = make_population(s.npart, s.nrep);
        ran[i].assign(static_cast<std::size_t>(s.npart), 0);
    }
    const model_settings model = model_of(s, state.scales);
    const auto draw = [&](std::int32_t b, std::int32_t p, simulator_workspace& w, auto& uniform,
                          normal_spare& spare) {
        const auto i = static_cast<std::size_t>(b % 3);
        std::int64_t& tries = ran[i][static_cast<std::size_t>(p)];
        auto replicate = [&](double birth, double mutation,
                             double death) -> std::optional<double> {
            if (context.stop()) {
                return std::nullopt;
            }
            const simulation_result one = simulate(birth, mutation, death, model, w, uniform);
            tries += one.tries;
            return one.distance;
        };
        draw_one(*source[i].q, source[i].built_at, s.priors, drawn[i], p, replicate, uniform,
                 spare);
    };
    const auto gather = [&](std::int32_t b) {
        const auto i = static_cast<std::size_t>(b % 3);
        gather_population(drawn[i], context.nodes, true);
        if (context.nodes.several()) {
            context.nodes.gather_counters(ran[i], 1);
            return context.nodes.all_agree(!context.stop());
        }
        return !context.stop();
    };
    std::int32_t batches = 0;
    bool enough = false;
    const auto fold = [&](std::int32_t b) {
        const auto i = static_cast<std::size_t>(b % 3);
        for (std::int64_t& n : ran[i]) {
            state.simulations += n;
            n = 0;
        }
        keep_draws(drawn[i], stage.kept);
        batches = b + 1;
        enough = enough || stage.kept.ess_at(s.epsilon_target) >= wanted;
        if (enough || b + 2 >= most) {
            return false;
        }
        rebuild_mixture(stage, s.epsilon_target, rebuild, s.npart);
        source[(i + 2) % 3] = {stage.q, stage.built_at};
        return true;
    };
    const std::int64_t before = state.simulations;
    const auto finished = [&](std::int64_t slots) {
        if (progress) {
            progress({sweep_progress::sweep, state.iteration + 1, s.epsilon_target,
                      static_cast<std::int32_t>(slots % s.npart), s.npart,
                      before + slots * s.nrep, static_cast<std::int32_t>(slots / s.npart) + 1,
                      most});
        }
    };
    if (!each_batch(state, context, stream_kind::importance, sweep, most, draw, gather, fold,
                    finished)) {
        return false;
    }
    const std::int64_t proposed = static_cast<std::int64_t>(batches) * s.npart;
    const double ess = stage.kept.ess_at(s.epsilon_target);
    std::vector<double> logw;
    std::vector<std::size_t> which;
    stage.kept.weights_at(s.epsilon_target, logw, which);
    if (logw.empty()) {
        state.failure = "the importance stage drew no rates with a replicate below the target "
                      + shortest_text(s.epsilon_target) + " in " + std::to_string(proposed)
                      + " draws; give a larger --max-draws, or a larger --target-tolerance";
        return false;
    }
    resample_along_curve(stage.kept, logw, which, s.epsilon_target,
                         resampling_uniform(state, s, sweep), state.pop);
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
        sigma[i] = stage.q->now.factor[static_cast<std::size_t>(i * NPARAM + i)];
    }
    record = adaptive_record(state, context, epsilon_before, sigma,
                             static_cast<double>(hits) / static_cast<double>(proposed));
    record.level = 0.0;
    record.scale = importance_widening;
    record.moves = batches;
    return true;
}

}  // namespace abc

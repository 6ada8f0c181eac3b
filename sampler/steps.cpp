#include "sampler/steps.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace abc {

const char* stop_rule_name(stop_rule r)
{
    switch (r) {
    case stop_rule::none:
        return "none";
    case stop_rule::target:
        return "target";
    case stop_rule::max_iterations:
        return "max-iterations";
    case stop_rule::max_simulations:
        return "max-simulations";
    case stop_rule::max_seconds:
        return "max-seconds";
    case stop_rule::min_acceptance:
        return "min-acceptance";
    case stop_rule::min_tolerance_drop:
        return "min-tolerance-drop";
    case stop_rule::finish:
        return "finish";
    }
    return "none";
}

std::string shortest_text(double x)
{
    char text[32];
    char* const end = std::to_chars(text, text + sizeof text, x).ptr;
    return std::string(text, end);
}

stop_rule stop_rule_named(std::string_view name)
{
    for (const stop_rule r :
         {stop_rule::target, stop_rule::max_iterations, stop_rule::max_simulations,
          stop_rule::max_seconds, stop_rule::min_acceptance, stop_rule::min_tolerance_drop,
          stop_rule::finish}) {
        if (name == stop_rule_name(r)) {
            return r;
        }
    }
    return stop_rule::none;
}

stop_rule due_stop(const run_settings& s, const iteration_record& r)
{
    if (r.last) {
        return stop_rule::target;
    }
    if (s.max_iterations > 0 && r.iteration >= s.max_iterations) {
        return stop_rule::max_iterations;
    }
    if (s.max_simulations > 0 && r.simulations >= s.max_simulations) {
        return stop_rule::max_simulations;
    }
    if (s.max_seconds > 0 && r.seconds >= s.max_seconds) {
        return stop_rule::max_seconds;
    }
    if (s.min_acceptance > 0 && r.acceptance < s.min_acceptance) {
        return stop_rule::min_acceptance;
    }
    if (s.min_tolerance_drop > 0 && !fall_back_step(r)
        && (r.epsilon_before - r.epsilon) / r.epsilon_before < s.min_tolerance_drop) {
        return stop_rule::min_tolerance_drop;
    }
    return stop_rule::none;
}

bool fall_back_step(const iteration_record& r)
{
    // Two units in the last place of the tolerance before cover the
    // rounding of the step's subtraction and of the quantile's 1e-6 above
    // the point mass that the largest best distance falls back to.
    const double before = r.epsilon_before;
    const double slack =
        2.0 * (std::nextafter(before, std::numeric_limits<double>::infinity()) - before);
    return before - r.epsilon <= epsilon_step + slack;
}

double acceptance_between(const move_counters& before, const move_counters& after)
{
    std::int64_t proposed = 0;
    std::int64_t accepted = 0;
    for (std::int32_t k = 0; k < NPARAM; ++k) {
        proposed += after[k][0] - before[k][0];
        accepted += after[k][1] - before[k][1];
    }
    return proposed > 0 ? static_cast<double>(accepted) / static_cast<double>(proposed) : 0.0;
}

void fill_boundaries(std::span<iteration_record> records, double epsilon_start)
{
    double epsilon = epsilon_start;
    move_counters counters{};
    for (iteration_record& r : records) {
        r.epsilon_before = epsilon;
        r.acceptance = acceptance_between(counters, r.mcmca);
        epsilon = r.epsilon;
        counters = r.mcmca;
    }
}

std::int32_t count_live(std::span<const std::int32_t> nhit)
{
    std::int32_t nlive = 0;
    for (const std::int32_t h : nhit) {
        if (h > 0) {
            ++nlive;
        }
    }
    return nlive;
}

std::int32_t failed_prior_draw(const population& pop)
{
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        if (pop.nhit[p] < 0) {
            return p;
        }
    }
    return -1;
}

double lower_tolerance(const population& pop, double level, double epsilon_prev,
                       std::int32_t nlive)
{
    double epsilon = next_tolerance(level, pop.dist, pop.nhit, nlive);
    const auto any_below = [&pop](double e) {
        for (const double d : pop.dist.values) {
            if (e > d) {
                return true;
            }
        }
        return false;
    };
    if (!any_below(epsilon)) {
        epsilon = epsilon_prev - epsilon_step;
    }
    if (epsilon < epsilon_prev) {
        return epsilon;
    }
    // The quantile lies on a point mass within 1e-6 below the previous
    // tolerance (every population that dies out scores the same distance),
    // or the step is finer than the previous tolerance can show: the same
    // tolerance again would repeat the same iteration for ever. The largest
    // best distance of a live particle strictly below the previous tolerance
    // drops the point mass out, since a distance equal to the tolerance is
    // no hit.
    double below = -std::numeric_limits<double>::infinity();
    for (std::int32_t p = 0; p < pop.dist.npart; ++p) {
        if (pop.nhit[p] > 0) {
            const double m = best_distance(pop.dist, p);
            if (m < epsilon_prev && m > below) {
                below = m;
            }
        }
    }
    return std::isfinite(below) ? below : std::nextafter(epsilon_prev, 0.0);
}

void reweight(population& pop, double epsilon)
{
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        if (pop.nhit[p] > 0) {
            const std::int32_t hits = count_within(pop.dist, epsilon, p);
            if (hits > 0) {
                pop.logw[p] +=
                    std::log(static_cast<double>(hits) / static_cast<double>(pop.nhit[p]));
                pop.nhit[p] = hits;
                continue;
            }
            pop.nhit[p] = 0;
        }
        pop.logw[p] = dead_logw;
    }
}

std::int32_t crossing_floor(std::int32_t npart)
{
    return std::max<std::int32_t>(1, (npart + 9) / 10);
}

std::int32_t count_live_at(const population& pop, double epsilon)
{
    std::int32_t n = 0;
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        if (pop.nhit[p] > 0 && count_within(pop.dist, epsilon, p) > 0) {
            ++n;
        }
    }
    return n;
}

namespace {

// The log weights after reweighting from one band to the next; a particle
// that would score 0 gets -infinity.
std::vector<double> weights_after(const population& pop, const tolerance_band& from,
                                  const tolerance_band& to)
{
    std::vector<double> logw(pop.logw.size(), -std::numeric_limits<double>::infinity());
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        if (pop.nhit[p] <= 0) {
            continue;
        }
        const double old_score = band_score(pop.dist, from, p);
        const double new_score = band_score(pop.dist, to, p);
        if (old_score > 0.0 && new_score > 0.0) {
            logw[p] = pop.logw[p] + std::log(new_score / old_score);
        }
    }
    return logw;
}

}  // namespace

double ess_after(const population& pop, const tolerance_band& from, const tolerance_band& to)
{
    const std::vector<double> logw = weights_after(pop, from, to);
    const double top = *std::max_element(logw.begin(), logw.end());
    if (!std::isfinite(top)) {
        return 0.0;
    }
    double sum = 0.0;
    double squares = 0.0;
    for (const double x : logw) {
        const double w = std::exp(x - top);  // 0 for a particle that scores 0
        sum += w;
        squares += w * w;
    }
    return sum * sum / squares;
}

double next_alpha(const population& pop, const tolerance_band& held)
{
    const double half = 0.5 * static_cast<double>(particle_count(pop));
    const auto ess = [&](double alpha) {
        return ess_after(pop, held, {held.lower, held.upper, alpha});
    };
    if (ess(0.0) >= half) {
        return 0.0;
    }
    // Halving is as far as one step goes: with weights all alike the half
    // point can lie many orders of magnitude lower, and a step that long
    // leaves the sweeps no time to move the particles below `lower`.
    double lo = 0.5 * held.alpha;
    if (ess(lo) >= half) {
        return lo;
    }
    double hi = held.alpha;
    for (int k = 0; k < 60; ++k) {
        const double mid = 0.5 * (lo + hi);
        if (ess(mid) >= half) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return hi;
}

void reweight_band(population& pop, const tolerance_band& from, const tolerance_band& to)
{
    const std::vector<double> logw = weights_after(pop, from, to);
    const double below = to.alpha > 0.0 ? to.upper : to.lower;
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        if (std::isfinite(logw[p])) {
            pop.logw[p] = logw[p];
            pop.nhit[p] = count_within(pop.dist, below, p);
        } else {
            pop.nhit[p] = 0;
            pop.logw[p] = dead_logw;
        }
    }
}

tolerance_step next_step(const population& pop, const run_settings& s, const sampler_state& state)
{
    const crossing_state& c = state.crossing;
    if (c.alpha > 0.0) {
        const tolerance_band held{c.lower, c.upper, c.alpha};
        return {{c.lower, c.upper, next_alpha(pop, held)}, held, true, false};
    }
    double epsilon = lower_tolerance(pop, s.quantile_level, state.epsilon, count_live(pop.nhit));
    bool target = false;
    if (s.epsilon_target >= epsilon) {
        epsilon = s.epsilon_target;
        target = true;
    }
    if (count_live_at(pop, epsilon) >= crossing_floor(particle_count(pop))) {
        return {plain_band(epsilon), plain_band(epsilon), false, target};
    }
    const tolerance_band held{epsilon, state.epsilon, 1.0};
    return {{epsilon, state.epsilon, next_alpha(pop, held)}, held, true, false};
}

}  // namespace abc

// The fast simulator: the literal simulator's results from a prefix tree
// over the integer type counts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/count_tree.hpp"
#include "model/distance.hpp"
#include "model/sample.hpp"
#include "random/random.hpp"

// The same process, with the type draw taken from a prefix tree over the
// integer counts (count_tree.hpp) instead of a scan of the binary64
// frequencies. A removed type keeps its slot with a count of 0: adding a
// zero term changes neither the running sum of the scan nor the diversity
// sum, and the live types stay in creation order.
//
// The scan picks the first type whose rounded running sum of
// type_count[k] / n_indiv exceeds the uniform u. That sum adds at most
// K = MAX_EVENTS_MAX + 1 rounded quotients (one per slot): each quotient is
// off by at most 2^-53 of itself (2^-53 in all, as they sum to 1) and each
// addition by at most 2^-53 of a partial sum below 1 + 1e-9, so every partial
// sum lies within (1 + K (1 + 1e-9)) 2^-53 < 1.2e-10 of the exact prefix sum.
// The tree finds the type whose exact stretch of prefix counts holds
// x = u n_indiv (itself rounded, by at most 2^-53 n_indiv). Every boundary
// between two types' stretches is an integer, so when x lies farther than
// type_draw_guard n_indiv from every integer, more than eight times both
// errors together, both must agree; when it lies closer (about one draw in
// 10^5 at 10^4 individuals), the scan decides. The fast path thus tests the
// fraction of x alone, and never waits for the tree's answer to do it.

inline constexpr double type_draw_guard = 1e-9;

static_assert(MAX_EVENTS_MAX + 1 <= count_tree_capacity(), "the count tree must hold every slot");
static_assert(POP_LIMIT_MAX <= INT16_MAX, "the count tree's sums must fit 16 bits");

// Working storage of the fast simulator, reused from call to call, for
// simulations of at most slots - 1 events. Each call starts by clearing what
// the previous one used.
struct simulator_workspace {
    std::vector<std::int32_t> type_count;
    count_tree tree;
    std::int32_t used = 0;  // slots the last call touched
    sample_workspace sample;
};

// A workspace for simulations of at most max_events events.
simulator_workspace make_workspace(std::int32_t max_events);

// Clears the previous call's slots and places the founder in slot 0.
void start_population(simulator_workspace& w);

// The type the literal scan of type_count[0..used) / n_indiv picks for u.
std::int32_t scan_type(const std::int32_t* type_count, std::int32_t used, std::int32_t n_indiv,
                       double u);

// Whether the literal scan and the tree could disagree about the draw u:
// x = u n_indiv lies within the guard of an integer.
inline bool near_boundary(double x, std::int32_t target, double n)
{
    const double fraction = x - static_cast<double>(target);
    const double guard = type_draw_guard * n;
    return fraction <= guard || fraction >= 1.0 - guard;
}

// The type that the literal scan picks for the draw u, found in the tree
// of the given depth.
template <std::int32_t Depth>
inline std::int32_t draw_type(const tree_levels& t, const std::int32_t* type_count,
                              std::int32_t used, std::int32_t n_indiv, double u)
{
    const double n = static_cast<double>(n_indiv);
    const double x = u * n;
    const auto target = static_cast<std::int32_t>(x);
    if (near_boundary(x, target, n)) [[unlikely]] {
        return scan_type(type_count, used, n_indiv, u);
    }
    return tree_find<Depth>(t, target);
}

// draw_type, with delta added to the count of the type drawn in the tree.
template <std::int32_t Depth>
inline std::int32_t draw_type_add(const tree_levels& t, const std::int32_t* type_count,
                                  std::int32_t used, std::int32_t n_indiv, double u,
                                  std::int32_t delta)
{
    const double n = static_cast<double>(n_indiv);
    const double x = u * n;
    const auto target = static_cast<std::int32_t>(x);
    if (near_boundary(x, target, n)) [[unlikely]] {
        const std::int32_t l = scan_type(type_count, used, n_indiv, u);
        tree_add<Depth>(t, l, delta);
        return l;
    }
    return tree_find_add<Depth>(t, target, delta);
}

inline std::int32_t draw_type(simulator_workspace& w, std::int32_t used, std::int32_t n_indiv,
                              double u)
{
    const tree_levels t = levels_of(w.tree);
    return with_depth(w.tree.depth, [&]<std::int32_t D>() {
        return draw_type<D>(t, w.type_count.data(), used, n_indiv, u);
    });
}

namespace detail {

// Where a simulation stands between runs of events.
struct simulation_state {
    std::int32_t n_types = 1;
    std::int32_t n_indiv = 1;
    std::int32_t n_events = 0;
    std::int32_t used = 1;  // slots ever used
    std::int32_t only = 0;  // the slot of the one type while n_types is 1
};

// Simulates events with the tree at depth Depth until the population stops
// (true) or the tree must grow before the next event could add a type
// (false). At least one event when there is room.
template <std::int32_t Depth, class Uniform>
bool run_events(simulation_state& s, simulator_workspace& w, const model_settings& model,
                const std::array<double, 3>& one_type, const std::array<double, 3>& several,
                Uniform& uniform)
{
    const tree_levels t = levels_of(w.tree);
    std::int32_t* count = w.type_count.data();
    const std::int32_t pop_limit = model.pop_limit;
    const std::int32_t max_events = model.max_events;
    std::int32_t n_types = s.n_types;
    std::int32_t n_indiv = s.n_indiv;
    std::int32_t n_events = s.n_events;
    std::int32_t used = s.used;
    std::int32_t only = s.only;
    bool stopped = false;

    while (Depth == TREE_LEVELS || used < tree_span(Depth)) {
        // One type draws no type, only the event; several draw the type,
        // then the event. Births and deaths, nearly all events, update the
        // type's count by +1 or -1 without a branch on the kind, which is
        // close to a coin toss, in the same pass through the tree as the
        // type's search; the rarer split of a mutating type follows.
        const bool one = n_types == 1;
        const double u = one ? 0.0 : uniform();
        const std::int32_t kind = categorical_draw3(one ? one_type : several, uniform);
        if (one && kind == event_death) {
            n_types = 0;  // extinct, whatever the count of the one type
        } else {
            const std::int32_t delta = static_cast<std::int32_t>(kind == event_birth)
                                     - static_cast<std::int32_t>(kind == event_death);
            std::int32_t l = only;
            if (one) {
                tree_add<Depth>(t, l, delta);
            } else {
                l = draw_type_add<Depth>(t, count, used, n_indiv, u, delta);
            }
            count[l] += delta;
            n_indiv += delta;
            if (kind == event_mutation && count[l] > 1) {
                --count[l];
                tree_add<Depth>(t, l, -1);
                count[used] = 1;
                tree_add<Depth>(t, used, 1);
                ++used;
                ++n_types;
            }
            if (count[l] == 0 && --n_types == 1) {
                only = tree_find<Depth>(t, 0);
            }
        }
        ++n_events;
        if (!(n_types > 0 && n_indiv < pop_limit && n_events < max_events)) {
            stopped = true;
            break;
        }
    }
    s = simulation_state{n_types, n_indiv, n_events, used, only};
    return stopped;
}

}  // namespace detail

// The literal simulator's result, bit for bit, from the same uniforms in
// the same number: one population (or, conditioned on survival, as many as
// it takes up to model.extinction_tries), observed. The workspace must hold
// model.max_events events.
template <class Uniform>
simulation_result simulate_fast(double birth, double mutation, double death,
                                const model_settings& model, simulator_workspace& w,
                                Uniform& uniform)
{
    const auto one_type = event_probabilities(birth, mutation, death, true);
    const auto several = event_probabilities(birth, mutation, death, false);
    for (std::int32_t tries = 1;; ++tries) {
        start_population(w);
        detail::simulation_state s;
        while (!with_depth(w.tree.depth, [&]<std::int32_t D>() {
            return detail::run_events<D>(s, w, model, one_type, several, uniform);
        })) {
            count_tree_grow(w.tree);
        }
        w.used = s.used;
        if (s.n_types > 0 || tries >= model.extinction_tries) {
            simulation_result r =
                observe(std::span<const std::int32_t>(w.type_count.data(), s.used), s.n_types,
                        s.n_indiv, s.n_events, model, w.sample, uniform);
            r.tries = tries;
            return r;
        }
    }
}

template <class Uniform>
double simulate_distance_fast(double birth, double mutation, double death,
                              const model_settings& model, simulator_workspace& w,
                              Uniform& uniform)
{
    return simulate_fast(birth, mutation, death, model, w, uniform).distance;
}

// The fast simulator: the literal simulator's results from a prefix tree
// over the integer type counts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/count_tree.hpp"
#include "model/distance.hpp"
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
// x = u n_indiv (itself rounded, by at most 2^-53 n_indiv). When x lies
// within type_draw_guard n_indiv of a boundary, more than eight times both
// errors together, the scan decides instead; elsewhere both must agree. The
// boundary at 0 (nothing before: the running sum is exactly 0) and the one
// at n_indiv (the last live type takes every draw the others leave) need no
// guard.

inline constexpr double type_draw_guard = 1e-9;

static_assert(MAX_EVENTS_MAX + 1 <= count_tree_capacity(), "the count tree must hold every slot");
static_assert(POP_LIMIT_MAX <= INT16_MAX, "the count tree's sums must fit 16 bits");

// Working storage of the fast simulator, reused from call to call, for
// simulations of at most slots - 1 events. Each call starts by clearing what
// the previous one used.
struct simulator_workspace {
    std::vector<std::int32_t> type_count;
    count_tree tree;
    std::int32_t slots = 0;
    std::int32_t used = 0;  // slots the last call touched
};

// A workspace for simulations of at most max_events events.
simulator_workspace make_workspace(std::int32_t max_events);

// Clears the previous call's slots and places the founder in slot 0.
void start_population(simulator_workspace& w);

// The type the literal scan of type_count[0..used) / n_indiv picks for u.
std::int32_t scan_type(const std::int32_t* type_count, std::int32_t used, std::int32_t n_indiv,
                       double u);

// The type that the literal scan picks for the draw u, found in the tree.
inline std::int32_t draw_type(const simulator_workspace& w, std::int32_t used,
                              std::int32_t n_indiv, double u)
{
    const double n = static_cast<double>(n_indiv);
    const double x = u * n;
    std::int32_t below;
    const std::int32_t l = count_tree_find(w.tree, static_cast<std::int32_t>(x), below);
    const std::int32_t above = below + w.type_count[l];
    const double guard = type_draw_guard * n;
    const auto near_lower = static_cast<int>(below > 0) & static_cast<int>(x - below <= guard);
    const auto near_upper =
        static_cast<int>(above < n_indiv) & static_cast<int>(above - x <= guard);
    if ((near_lower | near_upper) != 0) {
        return scan_type(w.type_count.data(), used, n_indiv, u);
    }
    return l;
}

// The literal simulator's distance, bit for bit, from the same uniforms in
// the same number. The workspace must hold model.max_events events.
template <class Uniform>
double simulate_distance_fast(double birth, double mutation, double death,
                              const model_settings& model, simulator_workspace& w,
                              Uniform& uniform)
{
    start_population(w);
    const auto one_type = event_probabilities(birth, mutation, death, true);
    const auto several = event_probabilities(birth, mutation, death, false);
    std::int32_t* count = w.type_count.data();
    const std::int32_t pop_limit = model.pop_limit;
    const std::int32_t max_events = model.max_events;
    std::int32_t n_types = 1;
    std::int32_t n_indiv = 1;
    std::int32_t n_events = 0;
    std::int32_t used = 1;
    std::int32_t only = 0;  // the slot of the one type while n_types is 1

    const auto add_type = [&] {
        if (used == count_tree_span(w.tree)) {
            count_tree_grow(w.tree);
        }
        count[used] = 1;
        count_tree_add(w.tree, used, 1);
        ++used;
        ++n_types;
    };

    do {
        // One type draws no type, only the event; several draw the type
        // first. Births and deaths, nearly all events, then update the
        // type's count by +1 or -1 without a branch on the kind, which is
        // close to a coin toss; the rarer split of a mutating type follows.
        const bool one = n_types == 1;
        const std::int32_t l = one ? only : draw_type(w, used, n_indiv, uniform());
        const std::int32_t kind = categorical_draw3(one ? one_type : several, uniform);
        if (one && kind == event_death) {
            n_types = 0;  // extinct, whatever the count of the one type
        } else {
            const std::int32_t delta = static_cast<std::int32_t>(kind == event_birth)
                                     - static_cast<std::int32_t>(kind == event_death);
            count[l] += delta;
            count_tree_add(w.tree, l, delta);
            n_indiv += delta;
            if (kind == event_mutation && count[l] > 1) {
                --count[l];
                count_tree_add(w.tree, l, -1);
                add_type();
            }
            if (count[l] == 0 && --n_types == 1) {
                std::int32_t before;
                only = count_tree_find(w.tree, 0, before);
            }
        }
        ++n_events;
    } while (n_types > 0 && n_indiv < pop_limit && n_events < max_events);

    w.used = used;
    return population_distance(std::span<const std::int32_t>(count, used), n_types, n_indiv,
                               model);
}

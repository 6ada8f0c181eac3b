// The fast simulator: the literal simulator's results from a prefix tree
// over the integer type counts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "model/count_tree.hpp"
#include "model/distance.hpp"
#include "model/sample.hpp"
#include "model/uniform_simulator.hpp"
#include "random/philox_stream.hpp"
#include "random/random.hpp"

namespace abc {

// The same process, with the type draw taken from a prefix tree over the
// integer counts (count_tree.hpp) instead of a scan of the binary64
// frequencies. A removed type keeps its slot with a count of 0: adding a
// zero term changes neither the running sum of the scan nor the diversity
// sum, and the live types stay in creation order. When the slots run out,
// the removed types' slots are squeezed out (in order), so the slots stay in
// proportion to the live types, not to the events.
//
// The scan picks the first type whose rounded running sum of
// type_count[k] / n_indiv exceeds the uniform u. That sum adds at most
// K = n_types rounded quotients: each quotient is off by at most 2^-53 of
// itself (2^-53 in all, as they sum to 1) and each addition by at most 2^-53
// of a partial sum below 1 + 1e-9, so every partial sum lies within
// (1 + K (1 + 1e-9)) 2^-53 of the exact prefix sum. The tree finds the type
// whose exact stretch of prefix counts holds x = u n_indiv (itself rounded,
// by at most 2^-53 n_indiv). Every boundary between two types' stretches is
// an integer, so when x lies farther than the guard from every integer,
// eight times both errors together, both must agree; when it lies closer,
// the scan decides. The fast path thus tests the fraction of x alone, and
// never waits for the tree's answer to do it.
//
// The narrow layout's populations (at most 32767 individuals, so K below
// 32767) take the fixed guard type_draw_guard n_indiv, above the bound for
// K up to 10^6: about one draw in 10^5 scans at 10^4 individuals. The wide
// layout's guard follows the live types, 2^-50 (K + 3) n_indiv, since K may
// reach 10^8: a scan of the K types in about 1.8e-15 K n_indiv of the draws.
//
// That share grows with both K and n_indiv, and each scan reads K slots: at
// 10^8 individuals in 10^6 types a fifth of the draws would read 10^6 slots
// each, a cost per event in proportion to the types. So the wide layout
// scans only while the guard times K + 3 stays within 1/2, half a slot read
// per draw on average: while n_indiv (K + 3)^2 <= 2^49, which every
// population of the narrow layout's size meets (at most 32767 (32770)^2,
// about 2^45) and, for example, 10^5 individuals in 7 10^4 types, 10^6 in
// 2 10^4, 10^8 in 2300. There the fast simulator gives the literal one's
// results bit for bit. Past it, the literal scan's own rounding, up to
// (K + 3) 2^-53 of the population in the running sum, is what decides the
// draws within the guard; the wide layout takes the tree's exact prefix
// instead, the draw of each type with its count's share of the population.
// Then the two simulators sample the same process but may part at a draw
// the scan's rounding misplaces: some of the draws within the guard, a
// share of at most 2^-49 (K + 3) n_indiv of them.

inline constexpr double type_draw_guard = 1e-9;

// The largest population limit of the narrow layout: its tree's sums hold
// any count of individuals up to it.
inline constexpr std::int32_t NARROW_POP_LIMIT = INT16_MAX;

enum class tree_layout { narrow, wide };

// The layout a limit needs: the narrow one wherever it holds the population.
inline tree_layout layout_for(std::int32_t pop_limit)
{
    return pop_limit <= NARROW_POP_LIMIT ? tree_layout::narrow : tree_layout::wide;
}

static_assert(POP_LIMIT_MAX <= INT32_MAX, "the wide tree's sums must fit 32 bits");
static_assert(POP_LIMIT_MAX < wide_tree_sum_bound,
              "the wide tree's search orders its sums as binary32 numbers");
static_assert(POP_LIMIT_MAX < wide_count_tree_capacity() / 2,
              "the wide tree must hold twice the types of the largest population");

// The slots in use from which the wide layout keeps the counts in its
// tree's leaves alone: a second line to miss on per event then costs more
// than reading the count off the leaf, which lengthens the search's chain
// and, with the counts in the caches, costs more than it saves.
inline constexpr std::int32_t leaves_only_slots = 1 << 19;

// Working storage of the simulators, reused from call to call and grown
// as the types of a call need. Each call starts by clearing what the
// previous one used. The wide tree is allocated once a wide simulation runs,
// the order-free simulator's arrays once it runs.
struct simulator_workspace {
    std::vector<std::int32_t> type_count;               // per slot; its size is the slots held
    std::int32_t leaves_only_from = leaves_only_slots;  // tests lower it
    count_tree tree;                                    // the narrow layout's
    wide_count_tree wide_tree;                          // the wide layout's
    std::int32_t used = 0;                              // slots the last call touched
    tree_layout layout = tree_layout::narrow;           // of the last call
    sample_workspace sample;
    uniform_workspace uniform;  // the order-free simulator's
};

// A workspace whose first simulations run up to max_events events without
// regrowing, for small event caps; past workspace_first_slots slots it
// grows when a simulation needs it.
inline constexpr std::int32_t workspace_first_slots = 1 << 16;
simulator_workspace make_workspace(std::int64_t max_events);

// Clears the previous call's slots and places the founder in slot 0 of the
// layout's tree.
void start_population(simulator_workspace& w, tree_layout layout = tree_layout::narrow);

// Squeezes the slots with a count of 0 out of the first `used` (the live
// types keep their order), doubling the slots held when the live types
// fill more than half of them, and fills the layout's tree again. Returns the slots in use
// after it.
std::int32_t make_room(simulator_workspace& w, tree_layout layout, std::int32_t used);

// The type the literal scan of type_count[0..used) / n_indiv picks for u.
std::int32_t scan_type(const std::int32_t* type_count, std::int32_t used, std::int32_t n_indiv,
                       double u);

// Whether the literal scan and the tree could disagree about the draw u:
// x = u n_indiv lies within the guard of an integer.
inline bool near_boundary(double x, std::int32_t target, double guard)
{
    const double fraction = x - static_cast<double>(target);
    return fraction <= guard || fraction >= 1.0 - guard;
}

// The guard of a type draw among n_types types of n individuals.
template <class Sum>
inline double draw_guard(std::int32_t n_types, double n)
{
    if constexpr (sizeof(Sum) == 2) {
        (void)n_types;
        return type_draw_guard * n;
    } else {
        return ((static_cast<double>(n_types) + 3.0) * 0x1p-50) * n;
    }
}

// Whether a draw within the guard takes the literal scan: always in the
// narrow layout; in the wide one while the scans cost half a slot read per
// draw or less.
template <class Sum>
inline bool scan_decides(std::int32_t n_types, double guard)
{
    if constexpr (sizeof(Sum) == 2) {
        (void)n_types;
        (void)guard;
        return true;
    } else {
        return guard * (static_cast<double>(n_types) + 3.0) <= 0.5;
    }
}

// The literal scan of the counts count_of(0 .. used - 1) / n_indiv for u,
// wherever the counts are kept.
template <class Count>
std::int32_t literal_scan(Count count_of, std::int32_t used, std::int32_t n_indiv, double u)
{
    const double n = static_cast<double>(n_indiv);
    double cum = 0.0;
    std::int32_t left = n_indiv;
    for (std::int32_t k = 0; k < used; ++k) {
        const std::int32_t count = count_of(k);
        if (count == 0) {
            continue;
        }
        left -= count;
        const double next = cum + static_cast<double>(count) / n;
        if (left == 0 || (next > u && cum <= u)) {
            return k;
        }
        cum = next;
    }
    return used - 1;  // not reached: the counts of the slots sum to n_indiv
}

// The scan over the counts held in a tree's leaves (slots 0 .. used - 1),
// which the wide layout keeps in place of type_count while it simulates.
template <class Sum>
[[gnu::noinline]] std::int32_t scan_leaves(const typename basic_count_tree<Sum>::node* leaves,
                                           std::int32_t used, std::int32_t n_indiv, double u)
{
    return literal_scan([leaves](std::int32_t k) { return leaf_count<Sum>(leaves, k); }, used,
                        n_indiv, u);
}

// Copies the counts of slots 0 .. used - 1 out of the tree's leaves.
template <class Sum>
void counts_from_leaves(const basic_count_tree<Sum>& tree, std::int32_t used,
                        std::int32_t* type_count)
{
    const auto* leaves = tree.nodes.data() + tree.base[0];
    for (std::int32_t k = 0; k < used; ++k) {
        type_count[k] = leaf_count<Sum>(leaves, k);
    }
}

// The draw k places after the stream's next one, where the stream already
// holds it, else -1: the simulator reads the uniforms of events to come to
// ask for their leaves early. Streams that hold no draws ahead give -1.
inline double upcoming_draw(const random_stream& s, std::int32_t k)
{
    const std::int32_t at = s.mt_index + k;
    return at < MT_WORDS ? s.draws[static_cast<std::size_t>(at)] : -1.0;
}

inline double upcoming_draw(const philox_stream& s, std::int32_t k)
{
    const std::int32_t at = s.next + k;
    return at < s.held ? s.draws[static_cast<std::size_t>(at)] : -1.0;
}

template <class Uniform>
double upcoming_draw(const Uniform&, std::int32_t)
{
    return -1.0;
}

// The type that the literal scan picks for the draw u, found in the tree
// of the given depth.
template <std::int32_t Depth, class Sum>
inline std::int32_t draw_type(const basic_tree_levels<Sum>& t, const std::int32_t* type_count,
                              std::int32_t used, std::int32_t n_types, std::int32_t n_indiv,
                              double u)
{
    const double n = static_cast<double>(n_indiv);
    const double x = u * n;
    const auto target = static_cast<std::int32_t>(x);
    const double guard = draw_guard<Sum>(n_types, n);
    if (near_boundary(x, target, guard) && scan_decides<Sum>(n_types, guard)) [[unlikely]] {
        return scan_type(type_count, used, n_indiv, u);
    }
    return tree_find<Depth>(t, target);
}

// draw_type, with delta added to the count of the type drawn in the tree.
// The wide layout's scan reads the counts off the leaves (with many slots
// type_count is not kept up to date while it simulates); with found, it
// gives the count drawn, before delta.
template <std::int32_t Depth, class Sum>
inline std::int32_t draw_type_add(const basic_tree_levels<Sum>& t, const std::int32_t* type_count,
                                  std::int32_t used, std::int32_t n_types, std::int32_t n_indiv,
                                  double u, std::int32_t delta, std::int32_t* found = nullptr)
{
    const double n = static_cast<double>(n_indiv);
    const double x = u * n;
    const auto target = static_cast<std::int32_t>(x);
    const double guard = draw_guard<Sum>(n_types, n);
    if (near_boundary(x, target, guard) && scan_decides<Sum>(n_types, guard)) [[unlikely]] {
        std::int32_t l = 0;
        if constexpr (sizeof(Sum) == 2) {
            l = scan_type(type_count, used, n_indiv, u);
        } else {
            l = scan_leaves<Sum>(t.level[0], used, n_indiv, u);
            if (found != nullptr) {
                *found = leaf_count<Sum>(t.level[0], l);
            }
        }
        tree_add<Depth>(t, l, delta);
        return l;
    }
    return tree_find_add<Depth>(t, target, delta, found);
}

// The type drawn for u from the workspace's tree of that layout, with
// n_types live types among the first `used` slots.
inline std::int32_t draw_type(simulator_workspace& w, std::int32_t used, std::int32_t n_indiv,
                              double u, tree_layout layout = tree_layout::narrow,
                              std::int32_t n_types = 0)
{
    if (n_types == 0) {
        for (std::int32_t k = 0; k < used; ++k) {
            n_types += w.type_count[k] > 0 ? 1 : 0;
        }
    }
    const auto draw = [&](auto& tree) {
        const auto t = levels_of(tree);
        constexpr std::int32_t levels = std::remove_reference_t<decltype(tree)>::levels;
        return with_depth<levels>(tree.depth, [&]<std::int32_t D>() {
            return draw_type<D>(t, w.type_count.data(), used, n_types, n_indiv, u);
        });
    };
    return layout == tree_layout::narrow ? draw(w.tree) : draw(w.wide_tree);
}

namespace detail {

// Where a simulation stands between runs of events.
struct simulation_state {
    std::int32_t n_types = 1;
    std::int32_t n_indiv = 1;
    std::int64_t n_events = 0;
    std::int32_t used = 1;  // slots ever used, since the last squeeze
    std::int32_t only = 0;  // the slot of the one type while n_types is 1
};

// The wide layout asks for the nodes an event will read while the tree is
// too large for the caches: a miss to memory takes about as long as a few
// events. The stream already holds the uniforms of the next events (two per
// event while several types live: the type's, then the event's), so far
// events_ahead events ahead it asks for the node of the level above the
// leaves that holds u n_indiv in the tree as it is now, and half as far
// ahead, that node being in the caches by then, for the leaf below it. The
// events in between move the target and the sums by a few individuals,
// which seldom takes it to another leaf.
inline constexpr std::int32_t events_ahead = 8;

struct node_requests {
    // Per event to come, in a ring: the node of level 1 asked for (-1 for
    // none) and the target left within it.
    std::array<std::int32_t, events_ahead> node;
    std::array<std::int32_t, events_ahead> rem;
    std::int32_t at = 0;  // the current event's place in the ring
};

// `leaves` is the number of leaf nodes: a node's sums may have fallen below
// the target left in it since it was asked for, which points the search
// past its last child.
template <std::int32_t Depth, class Sum, class Uniform>
inline void ask_ahead(const basic_tree_levels<Sum>& t, std::int32_t leaves,
                      const Uniform& uniform, std::int32_t n_indiv, node_requests& r)
{
    constexpr std::int32_t half = events_ahead / 2;
    const std::int32_t near = (r.at + half) % events_ahead;
    if (r.node[near] >= 0) {
        std::int32_t rem = r.rem[near];
        const std::int32_t leaf = tree_path<1, 1>(t, r.node[near], rem);
        __builtin_prefetch(t.level[0] + std::min(leaf, leaves - 1), 1);
    }
    // The current event's place is free: its leaf was asked for half the
    // distance ago.
    const double u = upcoming_draw(uniform, 2 * events_ahead);
    std::int32_t node = -1;
    std::int32_t rem = static_cast<std::int32_t>(u * static_cast<double>(n_indiv));
    if (u >= 0.0) {
        node = tree_path<Depth - 1, 2>(t, 0, rem);
        __builtin_prefetch(t.level[1] + node, 1);
    }
    r.node[r.at] = node;
    r.rem[r.at] = rem;
    r.at = (r.at + 1) % events_ahead;
}

// Simulates events with the tree at depth Depth until the population stops
// (true) or the tree must grow, or the slots be squeezed, before the next
// event could add a type (false). At least one event when there is room.
// type_count follows the tree, except with Leaves (wide trees of many
// slots), where the counts are in the tree's leaves alone and the caller
// fills type_count from them.
template <std::int32_t Depth, bool Leaves, class Sum, class Uniform>
bool run_events(simulation_state& s, simulator_workspace& w, basic_count_tree<Sum>& tree,
                const model_settings& model, const std::array<double, 3>& one_type,
                const std::array<double, 3>& several, Uniform& uniform)
{
    static_assert(!Leaves || sizeof(Sum) == 4, "the narrow layout keeps type_count");
    // From six levels on (a million slots and more) the leaves and the level
    // above them no longer stay in the caches; asking ahead in smaller trees
    // costs more than it saves.
    constexpr bool asks_ahead = sizeof(Sum) == 4 && Depth >= 6;
    const basic_tree_levels<Sum> t = levels_of(tree);
    std::int32_t* count = w.type_count.data();
    const std::int32_t pop_limit = model.pop_limit;
    const std::int64_t max_events = model.max_events;
    const std::int32_t room =
        std::min(tree_span(Depth), static_cast<std::int32_t>(w.type_count.size()));
    std::int32_t n_types = s.n_types;
    std::int32_t n_indiv = s.n_indiv;
    std::int64_t n_events = s.n_events;
    std::int32_t used = s.used;
    std::int32_t only = s.only;
    node_requests requests;
    requests.node.fill(-1);
    const std::int32_t leaves = (tree.slots + TREE_FANOUT - 1) / TREE_FANOUT;
    bool stopped = false;

    while (used < room) {
        // One type draws no type, only the event; several draw the type,
        // then the event. Births and deaths, nearly all events, update the
        // type's count by +1 or -1 without a branch on the kind, which is
        // close to a coin toss, in the same pass through the tree as the
        // type's search; the rarer split of a mutating type follows.
        const bool one = n_types == 1;
        if constexpr (asks_ahead) {
            if (!one) {
                ask_ahead<Depth>(t, leaves, uniform, n_indiv, requests);
            }
        }
        const double u = one ? 0.0 : uniform();
        const std::int32_t kind = categorical_draw3(one ? one_type : several, uniform);
        if (one && kind == event_death) {
            n_types = 0;  // extinct, whatever the count of the one type
        } else {
            const std::int32_t delta = static_cast<std::int32_t>(kind == event_birth)
                                     - static_cast<std::int32_t>(kind == event_death);
            std::int32_t l = only;
            std::int32_t found = n_indiv;  // the one type holds every individual
            if (one) {
                tree_add<Depth>(t, l, delta);
            } else if constexpr (Leaves) {
                l = draw_type_add<Depth>(t, count, used, n_types, n_indiv, u, delta, &found);
            } else {
                l = draw_type_add<Depth>(t, count, used, n_types, n_indiv, u, delta);
            }
            std::int32_t after = 0;  // the count of type l after the event
            if constexpr (Leaves) {
                after = found + delta;
            } else {
                count[l] += delta;
            }
            n_indiv += delta;
            if constexpr (Leaves) {
                // The count is read off the leaf again rather than taken
                // from `after`: a test of a value in a register would be
                // folded with the kind's into one branch, and a mispredicted
                // one would wait for the whole search; a read is not
                // hoisted above the kind's test, which is settled early.
                if (kind == event_mutation && leaf_count<Sum>(t.level[0], l) > 1) {
                    tree_add<Depth>(t, l, -1);
                    tree_add<Depth>(t, used, 1);
                    --after;
                    ++used;
                    ++n_types;
                }
            } else if (kind == event_mutation && count[l] > 1) {
                tree_add<Depth>(t, l, -1);
                tree_add<Depth>(t, used, 1);
                --count[l];
                count[used] = 1;
                ++used;
                ++n_types;
            }
            if constexpr (!Leaves) {
                after = count[l];
            }
            if (after == 0 && --n_types == 1) {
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

// One population to its stop on the layout whose tree is `tree`.
template <class Sum, class Uniform>
detail::simulation_state run_population(simulator_workspace& w, basic_count_tree<Sum>& tree,
                                        tree_layout layout, const model_settings& model,
                                        const std::array<double, 3>& one_type,
                                        const std::array<double, 3>& several, Uniform& uniform)
{
    constexpr std::int32_t levels = basic_count_tree<Sum>::levels;
    constexpr bool wide = sizeof(Sum) == 4;
    start_population(w, layout);
    simulation_state s;
    // type_count is filled from the leaves before every squeeze and at the
    // end, and the slots only grow within a simulation, so a run of events
    // that keeps type_count always starts from counts that hold.
    while (!with_depth<levels>(tree.depth, [&]<std::int32_t D>() {
        const auto slots = static_cast<std::int32_t>(w.type_count.size());
        if (wide && std::min(tree_span(D), slots) >= w.leaves_only_from) {
            return run_events<D, wide>(s, w, tree, model, one_type, several, uniform);
        }
        return run_events<D, false>(s, w, tree, model, one_type, several, uniform);
    })) {
        if (s.used == static_cast<std::int32_t>(w.type_count.size())) {
            if constexpr (wide) {
                counts_from_leaves(tree, s.used, w.type_count.data());
            }
            s.used = make_room(w, layout, s.used);
            if (s.n_types == 1) {
                s.only = 0;  // the one live slot, first after the squeeze
            }
        } else {
            count_tree_grow(tree);
        }
    }
    if constexpr (wide) {
        counts_from_leaves(tree, s.used, w.type_count.data());
    }
    w.used = s.used;
    return s;
}

}  // namespace detail

// The literal simulator's result, bit for bit, from the same uniforms in
// the same number: one population (or, conditioned on survival, as many as
// it takes up to model.extinction_tries), observed, on the given layout's
// tree. Any layout holds a population of up to 32767 individuals; larger
// ones need the wide one.
template <class Uniform>
simulation_result simulate_fast_on(tree_layout layout, double birth, double mutation,
                                   double death, const model_settings& model,
                                   simulator_workspace& w, Uniform& uniform)
{
    const auto one_type = event_probabilities(birth, mutation, death, true);
    const auto several = event_probabilities(birth, mutation, death, false);
    for (std::int32_t tries = 1;; ++tries) {
        const detail::simulation_state s =
            layout == tree_layout::narrow
                ? detail::run_population(w, w.tree, layout, model, one_type, several, uniform)
                : detail::run_population(w, w.wide_tree, layout, model, one_type, several,
                                         uniform);
        if (s.n_types > 0 || tries >= model.extinction_tries) {
            simulation_result r =
                observe(std::span<const std::int32_t>(w.type_count.data(), s.used), s.n_types,
                        s.n_indiv, s.n_events, model, w.sample, uniform);
            r.tries = tries;
            return r;
        }
    }
}

// The fast simulator on the layout that the population limit needs.
template <class Uniform>
simulation_result simulate_fast(double birth, double mutation, double death,
                                const model_settings& model, simulator_workspace& w,
                                Uniform& uniform)
{
    return simulate_fast_on(layout_for(model.pop_limit), birth, mutation, death, model, w,
                            uniform);
}

template <class Uniform>
double simulate_distance_fast(double birth, double mutation, double death,
                              const model_settings& model, simulator_workspace& w,
                              Uniform& uniform)
{
    return simulate_fast(birth, mutation, death, model, w, uniform).distance;
}

}  // namespace abc

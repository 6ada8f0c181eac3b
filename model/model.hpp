// Forward model: one realisation of the type process for a rate triple,
// scored by its distance to the observed number of types and diversity.
//
// A population starts from one individual of one type. Each event picks a
// type with probability proportional to its count, then a birth, mutation or
// death with probabilities proportional to the rates. It stops at pop_limit
// individuals, at extinction (any death while one type exists) or after
// MAX_EVENTS + 1 events. Both simulators need pop_limit <= MAX_TYPES.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "model/count_tree.hpp"
#include "random/random.hpp"

inline constexpr std::int32_t MAX_TYPES = 11000;
inline constexpr std::int32_t MAX_EVENTS = 20000;

enum event_kind : std::int32_t { event_birth = 0, event_mutation = 1, event_death = 2 };

// Birth, mutation and death probabilities. The rates are summed in another
// order while a single type exists; both orders are part of the model's
// numbers.
inline std::array<double, 3> event_probabilities(double birth, double mutation, double death,
                                                 bool one_type)
{
    const double s = one_type ? (birth + death) + mutation : (birth + mutation) + death;
    std::array<double, 3> prob{};
    prob[0] = birth / s;
    prob[1] = mutation / s;
    prob[2] = (1.0 - prob[0]) - prob[1];
    return prob;
}

// One minus the sum of squared type frequencies, summed in type order.
// Needs at least one type and one individual; zero counts add nothing.
double type_diversity(std::span<const std::int32_t> type_count, std::int32_t n_indiv);

// Distance of a stopped population to the observed statistics: type_count
// holds the counts to sum (zeros allowed), n_types the live types; n_types 0
// is an extinct population, scored as no types with diversity 1.
double population_distance(std::span<const std::int32_t> type_count, std::int32_t n_types,
                           std::int32_t n_indiv, double obs_types, double obs_diversity,
                           std::int32_t types_scale);

// State of one literal simulation: counts in creation order, entries 0 to
// n_types - 1 in use; n_types 0 marks extinction.
struct type_population {
    std::vector<std::int32_t> type_count = std::vector<std::int32_t>(MAX_TYPES);
    std::vector<double> prob = std::vector<double>(MAX_TYPES);  // type frequencies of one draw
    std::int32_t n_types = 1;
    std::int32_t n_indiv = 1;

    type_population() { type_count[0] = 1; }
};

// One event of the rules as they read: with several types every frequency is
// recomputed and scanned, and a removed type shifts the ones behind it down.
// One uniform with a single type (the event), two with several (the type,
// then the event).
template <class Uniform>
void literal_event(type_population& pop, double birth, double mutation, double death,
                   Uniform& uniform)
{
    auto& count = pop.type_count;
    if (pop.n_types == 1) {
        const auto ev = event_probabilities(birth, mutation, death, true);
        switch (categorical_draw(std::span<const double>(ev), uniform)) {
        case event_birth:
            ++count[0];
            ++pop.n_indiv;
            break;
        case event_mutation:
            if (count[0] > 1) {
                --count[0];
                count[1] = 1;
                pop.n_types = 2;
            }
            break;
        default:
            pop.n_types = 0;  // extinct, whatever the count of the one type
            break;
        }
        return;
    }
    auto& prob = pop.prob;
    for (std::int32_t k = 0; k < pop.n_types; ++k) {
        prob[k] = static_cast<double>(count[k]) / static_cast<double>(pop.n_indiv);
    }
    const std::int32_t l = categorical_draw(std::span<const double>(prob.data(), pop.n_types), uniform);
    const auto ev = event_probabilities(birth, mutation, death, false);
    switch (categorical_draw(std::span<const double>(ev), uniform)) {
    case event_birth:
        ++count[l];
        ++pop.n_indiv;
        break;
    case event_mutation:
        if (count[l] > 1) {
            --count[l];
            count[pop.n_types] = 1;
            ++pop.n_types;
        }
        break;
    default:
        --pop.n_indiv;
        if (count[l] > 1) {
            --count[l];
        } else {
            for (std::int32_t k = l; k + 1 < pop.n_types; ++k) {
                count[k] = count[k + 1];
            }
            --pop.n_types;
        }
        break;
    }
}

// The reference simulator: the rules as they read, one literal_event at a
// time. The fast simulator must agree with it bit for bit and draw for draw.
template <class Uniform>
double simulate_distance_literal(double birth, double mutation, double death, double obs_types,
                                 double obs_diversity, std::int32_t pop_limit,
                                 std::int32_t types_scale, Uniform& uniform)
{
    type_population pop;
    std::int32_t n_events = 0;
    do {
        literal_event(pop, birth, mutation, death, uniform);
        ++n_events;
    } while (pop.n_types > 0 && pop.n_indiv < pop_limit && n_events <= MAX_EVENTS);
    const std::span<const std::int32_t> live(pop.type_count.data(),
                                             static_cast<std::size_t>(pop.n_types));
    return population_distance(live, pop.n_types, pop.n_indiv, obs_types, obs_diversity,
                               types_scale);
}

// ------------------------------------------------------- fast simulator
//
// The same process, with the type draw taken from a Fenwick tree over the
// integer counts instead of a scan of the binary64 frequencies. A removed
// type keeps its slot with a count of 0: adding a zero term changes neither
// the running sum of the scan nor the diversity sum, and the order of the
// live types stays the creation order.
//
// The tree (count_tree.hpp) finds the slot holding a given integer prefix.
// The scan picks the first type whose rounded running sum of
// type_count[k] / n_indiv exceeds the uniform u. That sum adds at most
// K = MAX_SLOTS rounded quotients: each quotient is off by at most 2^-53 of
// itself (2^-53 in all, as they sum to 1) and each addition by at most 2^-53
// of a partial sum below 1 + 1e-11, so every partial sum lies within
// (1 + K (1 + 1e-11)) 2^-53 < 2.3e-12 of the exact prefix sum. The tree
// finds the type whose exact stretch of prefix counts holds x = u n_indiv
// (itself rounded, by at most 2^-53 n_indiv). When x lies within
// type_draw_guard n_indiv of a boundary, far more than both errors, the scan
// decides instead; elsewhere both must agree. The boundary at 0 (nothing
// before: the running sum is exactly 0) and the one at n_indiv (the last
// live type takes every draw the others leave) need no guard.

inline constexpr double type_draw_guard = 1e-9;

// Slots: one per type ever created, at most one founder plus one per event.
inline constexpr std::int32_t MAX_SLOTS = MAX_EVENTS + 2;
static_assert(MAX_SLOTS <= count_tree_capacity(), "the count tree must hold every slot");
static_assert(MAX_TYPES <= INT16_MAX, "the count tree's sums must fit 16 bits");

// Working storage of the fast simulator, reused from call to call. Each
// call starts by clearing what the previous one used.
struct simulator_workspace {
    std::vector<std::int32_t> type_count = std::vector<std::int32_t>(MAX_SLOTS);
    count_tree tree = make_count_tree(MAX_SLOTS);
    std::int32_t used = 0;  // slots the last call touched
};

// The calling thread's workspace, taken at full capacity on first use.
simulator_workspace& workspace_for_thread();

// Clears the previous call's slots and places the founder in slot 0.
void start_population(simulator_workspace& w);

// The type the literal scan of type_count[0..used) / n_indiv picks for u.
std::int32_t scan_type(const std::int32_t* type_count, std::int32_t used, std::int32_t n_indiv,
                       double u);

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
// the same number.
template <class Uniform>
double simulate_distance_fast(double birth, double mutation, double death, double obs_types,
                              double obs_diversity, std::int32_t pop_limit,
                              std::int32_t types_scale, Uniform& uniform)
{
    simulator_workspace& w = workspace_for_thread();
    start_population(w);
    const auto one_type = event_probabilities(birth, mutation, death, true);
    const auto several = event_probabilities(birth, mutation, death, false);
    std::int32_t* count = w.type_count.data();
    std::int32_t n_types = 1;
    std::int32_t n_indiv = 1;
    std::int32_t n_events = 0;
    std::int32_t used = 1;
    std::int32_t only = 0;  // the slot of the one type while n_types is 1

    const auto add_type = [&] {
        if (used == w.tree.span) {
            count_tree_grow(w.tree);
        }
        count[used] = 1;
        count_tree_add(w.tree, used, 1);
        ++used;
        ++n_types;
    };

    do {
        if (n_types == 1) {
            switch (categorical_draw3(one_type, uniform)) {
            case event_birth:
                ++count[only];
                count_tree_add(w.tree, only, 1);
                ++n_indiv;
                break;
            case event_mutation:
                if (count[only] > 1) {
                    --count[only];
                    count_tree_add(w.tree, only, -1);
                    add_type();
                }
                break;
            default:
                n_types = 0;
                break;
            }
        } else {
            // Births and deaths, nearly all events, update the type's count
            // by +1 or -1 without a branch on the kind, which is close to a
            // coin toss; the rarer split of a mutating type follows.
            const std::int32_t l = draw_type(w, used, n_indiv, uniform());
            const std::int32_t kind = categorical_draw3(several, uniform);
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
    } while (n_types > 0 && n_indiv < pop_limit && n_events <= MAX_EVENTS);

    w.used = used;
    return population_distance(std::span<const std::int32_t>(count, used), n_types, n_indiv,
                               obs_types, obs_diversity, types_scale);
}

// The simulator the sampler runs. ABC_SMC_LITERAL_SIMULATOR selects the
// literal one, for timing the whole program against it.
template <class Uniform>
double simulate_distance(double birth, double mutation, double death, double obs_types,
                         double obs_diversity, std::int32_t pop_limit, std::int32_t types_scale,
                         Uniform& uniform)
{
#if defined(ABC_SMC_LITERAL_SIMULATOR)
    return simulate_distance_literal(birth, mutation, death, obs_types, obs_diversity, pop_limit,
                                     types_scale, uniform);
#else
    return simulate_distance_fast(birth, mutation, death, obs_types, obs_diversity, pop_limit,
                                  types_scale, uniform);
#endif
}

// The simulator written as the rules read: the model to read first, kept as
// the reference that the fast simulator (fast_simulator.hpp) is proven
// against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "model/distance.hpp"
#include "model/sample.hpp"
#include "random/random.hpp"

namespace abc {

// State of one literal simulation: counts in creation order, entries 0 to
// n_types - 1 in use; n_types 0 marks extinction.
struct type_population {
    std::vector<std::int32_t> type_count;
    std::vector<double> prob;  // type frequencies of one draw
    std::int32_t n_types = 1;
    std::int32_t n_indiv = 1;
};

// One individual of one type, with room for the types of a population of
// up to pop_limit individuals, up to a first allotment: a running simulation
// has fewer individuals than pop_limit, every type holds at least one, and a
// mutation appends at most one type; literal_event makes more room as the
// types need it.
inline type_population make_type_population(std::int32_t pop_limit)
{
    const auto capacity = static_cast<std::size_t>(std::min(pop_limit, 1 << 16)) + 1;
    type_population pop{std::vector<std::int32_t>(capacity), std::vector<double>(capacity)};
    pop.type_count[0] = 1;
    return pop;
}

// One event of the rules as they read: with several types every frequency is
// recomputed and scanned, and a removed type shifts the ones behind it down.
// One uniform with a single type (the event), two with several (the type,
// then the event).
template <class Uniform>
void literal_event(type_population& pop, double birth, double mutation, double death,
                   Uniform& uniform)
{
    auto& count = pop.type_count;
    if (static_cast<std::size_t>(pop.n_types) + 1 >= count.size()) {
        count.resize(2 * count.size(), 0);
        pop.prob.resize(count.size(), 0.0);
    }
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
    const std::int32_t l =
        categorical_draw(std::span<const double>(prob.data(), pop.n_types), uniform);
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
// time, and the population observed; conditioned on survival it starts
// again from one individual, up to model.extinction_tries times. The fast
// simulator must agree with it bit for bit and draw for draw.
template <class Uniform>
simulation_result simulate_literal(double birth, double mutation, double death,
                                   const model_settings& model, Uniform& uniform)
{
    sample_workspace sample;
    for (std::int32_t tries = 1;; ++tries) {
        type_population pop = make_type_population(model.pop_limit);
        std::int64_t n_events = 0;
        do {
            literal_event(pop, birth, mutation, death, uniform);
            ++n_events;
        } while (pop.n_types > 0 && pop.n_indiv < model.pop_limit && n_events < model.max_events);
        if (pop.n_types > 0 || tries >= model.extinction_tries) {
            const std::span<const std::int32_t> live(pop.type_count.data(),
                                                     static_cast<std::size_t>(pop.n_types));
            simulation_result r =
                observe(live, pop.n_types, pop.n_indiv, n_events, model, sample, uniform);
            r.tries = tries;
            return r;
        }
    }
}

template <class Uniform>
double simulate_distance_literal(double birth, double mutation, double death,
                                 const model_settings& model, Uniform& uniform)
{
    return simulate_literal(birth, mutation, death, model, uniform).distance;
}

}  // namespace abc

// Forward model: one realisation of the type process for a rate triple,
// scored by its distance to the observed number of types and diversity.
//
// A population starts from one individual of one type. Each event picks a
// type with probability proportional to its count, then a birth, mutation or
// death with probabilities proportional to the rates. It stops at pop_limit
// individuals, at extinction (any death while one type exists) or after
// max_events events. The simulators need pop_limit <= POP_LIMIT_MAX and
// max_events <= MAX_EVENTS_MAX.
//
// Read model/literal_simulator.hpp first: it is the model, written event
// by event as the rules read. The fast simulator the runs use
// (fast_simulator.hpp) is its proven equivalent, bit for bit on the same
// draws: the bound beside its type draw says why, and the tests hold it
// to the literal one on every kind of stop and at every tree boundary
// (tests/model/fast_model_test.cpp, layouts_test.cpp). The order-free
// simulator (uniform_simulator.hpp) samples the same process with other
// digits; its tests hold its law to the literal one's and to the exact
// chain's (tests/model/uniform_simulator_test.cpp).
//
//   simulate, simulate_distance  the simulator the sampler runs: the type draw
//                              model.draw names (the fast one for ordered)
//   simulate_observed          a simulation and the individuals per type it observed
//   simulate_fast, simulate_distance_fast  prefix-tree type draw, bit-identical results
//                              (fast_simulator.hpp: where, in the wide layout)
//   simulate_uniform           the order-free draw: the individual drawn uniformly,
//                              the same law with other digits (uniform_simulator.hpp)
//   simulate_literal, simulate_distance_literal  the rules as they read, kept as the reference
//   observe, draw_sample       what is observed: the population or a sample of it
//   event_probabilities, type_diversity, population_distance   shared pieces
#pragma once

#include <cstdint>
#include <vector>

#include "model/distance.hpp"
#include "model/fast_simulator.hpp"
#include "model/literal_simulator.hpp"
#include "model/sample.hpp"
#include "model/uniform_simulator.hpp"

namespace abc {

// The simulator the sampler runs, on the type draw the settings name.
// ABC_SMC_LITERAL_SIMULATOR selects the literal one for the ordered draw,
// for timing the whole program against it. The workspace is the fast and
// the order-free simulators'; the literal one takes its own.
template <class Uniform>
simulation_result simulate(double birth, double mutation, double death,
                           const model_settings& model, simulator_workspace& w, Uniform& uniform)
{
    if (model.draw == type_draw::uniform) {
        return simulate_uniform(birth, mutation, death, model, w.uniform, w.sample, uniform);
    }
#if defined(ABC_SMC_LITERAL_SIMULATOR)
    return simulate_literal(birth, mutation, death, model, uniform);
#else
    return simulate_fast(birth, mutation, death, model, w, uniform);
#endif
}

// The distance alone, as the sampler scores a replicate.
template <class Uniform>
double simulate_distance(double birth, double mutation, double death, const model_settings& model,
                         simulator_workspace& w, Uniform& uniform)
{
    return simulate(birth, mutation, death, model, w, uniform).distance;
}

// A simulation and what it observed, the individuals per type of the
// population or of its sample, into counts: in the order of the types'
// slots (the ordered draw's creation order, the order-free draw's ids),
// types without individuals left out, empty for a population that died
// out. The counts add up to result.individuals, and type_diversity of them
// in this order is result.diversity bit for bit (a slot of 0 adds 0 to the
// sum). The ordered draw always runs the fast simulator, which keeps the
// counts in its workspace; its results are the literal one's.
template <class Uniform>
simulation_result simulate_observed(double birth, double mutation, double death,
                                    const model_settings& model, simulator_workspace& w,
                                    Uniform& uniform, std::vector<std::int32_t>& counts)
{
    const bool ordered = model.draw == type_draw::ordered;
    const simulation_result r =
        ordered ? simulate_fast(birth, mutation, death, model, w, uniform)
                : simulate_uniform(birth, mutation, death, model, w.uniform, w.sample, uniform);
    counts.clear();
    if (r.died_out) {
        return r;
    }
    const std::span<const std::int32_t> slots =
        ordered
            ? std::span<const std::int32_t>(w.type_count.data(), static_cast<std::size_t>(w.used))
            : uniform_counts(w.uniform);
    std::int64_t total = 0;
    for (const std::int32_t c : slots) {
        total += c;
    }
    const bool sampled = model.sample_size > 0 && model.sample_size < total;
    for (const std::int32_t c :
         sampled ? std::span<const std::int32_t>(w.sample.picked) : slots) {
        if (c > 0) {
            counts.push_back(c);
        }
    }
    return r;
}

}  // namespace abc

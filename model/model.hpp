// Forward model: one realisation of the type process for a rate triple,
// scored by its distance to the observed number of types and diversity.
//
// A population starts from one individual of one type. Each event picks a
// type with probability proportional to its count, then a birth, mutation or
// death with probabilities proportional to the rates. It stops at pop_limit
// individuals, at extinction (any death while one type exists) or after
// max_events events. Both simulators need pop_limit <= POP_LIMIT_MAX and
// max_events <= MAX_EVENTS_MAX.
//
//   simulate, simulate_distance  the simulator the sampler runs (the fast one)
//   simulate_distance_fast     prefix-tree type draw, bit-identical results
//                              (fast_simulator.hpp: where, in the wide layout)
//   simulate_distance_literal  the rules as they read, kept as the reference
//   observe, draw_sample       what is observed: the population or a sample of it
//   event_probabilities, type_diversity, population_distance   shared pieces
#pragma once

#include <cstdint>

#include "model/distance.hpp"
#include "model/fast_simulator.hpp"
#include "model/literal_simulator.hpp"
#include "model/sample.hpp"

// The simulator the sampler runs. ABC_SMC_LITERAL_SIMULATOR selects the
// literal one, for timing the whole program against it.
// The workspace is the fast simulator's; the literal one takes its own.
template <class Uniform>
simulation_result simulate(double birth, double mutation, double death, const model_settings& model,
                           simulator_workspace& w, Uniform& uniform)
{
#if defined(ABC_SMC_LITERAL_SIMULATOR)
    (void)w;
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

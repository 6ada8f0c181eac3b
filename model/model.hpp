// Forward model: one realisation of the type process for a rate triple,
// scored by its distance to the observed number of types and diversity.
//
// A population starts from one individual of one type. Each event picks a
// type with probability proportional to its count, then a birth, mutation or
// death with probabilities proportional to the rates. It stops at pop_limit
// individuals, at extinction (any death while one type exists) or after
// MAX_EVENTS + 1 events. Both simulators need pop_limit <= MAX_TYPES.
//
//   simulate_distance          the simulator the sampler runs (the fast one)
//   simulate_distance_fast     prefix-tree type draw, bit-identical results
//   simulate_distance_literal  the rules as they read, kept as the reference
//   event_probabilities, type_diversity, population_distance   shared pieces
#pragma once

#include <cstdint>

#include "model/distance.hpp"
#include "model/fast_simulator.hpp"
#include "model/literal_simulator.hpp"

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

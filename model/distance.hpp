// The model's settings, its event probabilities and the distance of a
// stopped population to the observed statistics, shared by both simulators.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "model/statistics.hpp"

namespace abc {

// How an event finds the type it acts on, each the same process with its
// own digits. ordered: the type whose stretch of the individuals, in the
// types' creation order, holds the uniform, as the rules read. uniform: one
// individual drawn uniformly, and its type (model/uniform_simulator.hpp).
enum class type_draw { ordered, uniform };

// What a simulation runs under and is scored against.
struct model_settings {
    double obs_types;          // observed number of types
    double obs_diversity;      // observed type diversity
    std::int32_t pop_limit;    // individuals at which a simulation stops
    std::int32_t types_scale;  // divisor of the difference in types
    std::int64_t max_events;   // events simulated at most
    // Individuals of the simple random sample the statistics are taken
    // from; 0: the whole population.
    std::int32_t sample_size = 0;
    // Simulations of one replicate until its population survives: 1 scores
    // a population that died out as such; more condition on survival, and
    // a replicate that died out every time scores as died out.
    std::int32_t extinction_tries = 1;
    type_draw draw = type_draw::ordered;
    // The statistics of the type counts a simulation is scored on, with
    // their observed values and scales; none (count 0): the two numbers
    // above, unscaled. Scales of 0: not yet fixed (the prior draw, which
    // fixes them), so every simulation keeps its statistics and its
    // distance waits.
    scaled_distance spectrum{};
};

// The tries of a replicate conditioned on survival.
inline constexpr std::int32_t resimulate_tries = 1000;

// What one simulation ended with, as observed: the statistics of the whole
// population or of its sample, and the distance to the observed ones.
struct simulation_result {
    std::int32_t types;        // 0 when it died out
    double diversity;          // 1 when it died out
    std::int32_t individuals;  // observed: the sample's size, or the population's
    std::int64_t events;       // simulated in the population observed, its last try
    bool died_out;
    double distance;
    // Populations simulated for it: 1, or under resimulate every try.
    std::int32_t tries = 1;
    // Every statistic of what was observed, when the model scores the
    // spectrum (model_settings::spectrum); else unset.
    statistic_values statistics{};
};

// The largest settings the simulators can hold: counts of individuals fit
// 32 bits, and the fast simulator's slots, which follow the live types, a
// tree of seven levels; events are counted in 64 bits.
inline constexpr std::int32_t POP_LIMIT_MAX = 100000000;
inline constexpr std::int64_t MAX_EVENTS_MAX = 10000000000;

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

// Distance of statistics to the observed ones: |obs_diversity - diversity|
// + |types - obs_types| / types_scale.
double distance_of(std::int32_t types, double diversity, const model_settings& model);

// Whether the model scores the spectrum's statistics, and whether their
// scales are fixed.
inline bool scores_spectrum(const model_settings& model)
{
    return model.spectrum.count > 0;
}
inline bool scales_fixed(const model_settings& model)
{
    return model.spectrum.scale[0] > 0;
}

// The statistics of what a simulation observed (`counts`, zeros allowed;
// none for a population that died out) and, once the scales are fixed,
// its scaled distance in place of the two numbers'; nothing for a model
// that scores the two numbers.
void score_spectrum(simulation_result& r, std::span<const std::int32_t> counts,
                    const model_settings& model);

// Distance of a stopped population to the observed statistics: type_count
// holds the counts to sum (zeros allowed), n_types the live types; n_types 0
// is an extinct population, scored as no types with diversity 1 (and, with
// the spectrum's statistics, as spectrum_statistics scores no counts).
double population_distance(std::span<const std::int32_t> type_count, std::int32_t n_types,
                           std::int32_t n_indiv, const model_settings& model);

}  // namespace abc

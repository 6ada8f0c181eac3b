// The sampler's state and what it reports: the loop's whole state as one
// value (sampler_state), so that a run can be carried on from any iteration
// boundary; the record of each finished iteration; where a sweep is; and
// the sinks that receive them. What stores or prints a run needs this and
// the settings, never the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "random/random.hpp"
#include "smc/population.hpp"

namespace abc {

// Run-wide counters and slots; never reset during a run.
struct run_counters {
    scale_vector sigma{1.0, 1.0, 1.0};
    move_counters mcmca{};
    resample_counters resr{};
    double ess = 0;  // effective sample size at the last resampling check
};

// Why the iterations ended: at the target, by a stopping rule, or (finish)
// because a resumed run was asked to close where it stood.
enum class stop_rule {
    none,
    target,
    max_iterations,
    max_simulations,
    max_seconds,
    min_acceptance,
    min_tolerance_drop,
    finish
};

// The rule's option name without dashes ("target" for the target).
const char* stop_rule_name(stop_rule r);
stop_rule stop_rule_named(std::string_view name);  // none for a name of no rule

// The crossing of a point mass of distances under way (alpha above 0): the
// tempered band from the tolerance held (upper) toward the next (lower), the
// iteration it started after, and the steps it took so far. alpha 0: none.
struct crossing_state {
    double lower = 0;
    double upper = 0;
    double alpha = 0;
    std::int32_t from = 0;
    std::int32_t steps = 0;
};

// Why the loop could not go on, where it was not asked to stop: the
// crossing did not reach its lower tolerance within its steps (or lost
// every particle), or the proposal scales stopped being finite numbers.
enum class run_fault { none, crossing, scales };

// What the adaptive sampler carries from one iteration to the next besides
// the population. Its target scores a replicate 1 strictly below the
// tolerance; while it bridges a point mass of distances, `level` (in (0, 1))
// between the tolerance and `upper`, and 0 above.
struct adaptive_state {
    double level = 0;        // the bridge's score; 0: no bridge
    double upper = 0;        // the bridge's upper tolerance
    double scale = 1.3741;   // the joint move's factor on the population's spread
    std::int32_t moves = 1;  // moves per particle in the next iteration
};

struct sampler_state {
    population pop;
    run_counters counters;
    random_stream stream;                    // the single layout's stream; unused per particle
    double epsilon = 0;                      // the tolerance of the last iteration
    std::int32_t iteration = 0;              // iterations finished
    bool reached_target = false;             // the last iteration's tolerance is the target
    std::int64_t simulations = 0;            // simulations run so far, the prior's included
    stop_rule stopped_by = stop_rule::none;  // once the iterations ended
    crossing_state crossing;
    // The fewest particles alive after any reweighting so far (the prior
    // draw's all count): how few the sample has rested on.
    std::int32_t fewest_live = 0;
    run_fault fault = run_fault::none;  // set when run_smc returns false for it
    adaptive_state adaptive;            // the adaptive sampler's; unused by the reference
    // The scaled distance's scale of each statistic, in the run's order,
    // fixed by the prior draw; empty for the plain distance.
    std::vector<double> scales;
    std::string failure;  // why the loop could not go on, when it ended so; else empty
    // The iteration after which a stopping rule came due while the run
    // stood between two tolerances (a bridge or a crossing), which held it
    // off until it ended, and the point mass it stood at; 0 when no rule
    // waited. Said when the run stops, not kept in a history.
    std::int32_t held_after = 0;
    double held_at = 0;
};

// A number as the failures write it: the shortest form that reads back to
// it.
std::string shortest_text(double x);

// What one iteration did, as the progress line and the history record it.
struct iteration_record {
    std::int32_t iteration;  // from 1
    double epsilon;          // its tolerance
    double ess;              // effective sample size at its resampling check
    bool resampled;
    std::int32_t nlive;        // live particles after its sweep
    scale_vector sigma;        // the scales its sweep used
    move_counters mcmca;       // cumulative over the run
    resample_counters resr;    // cumulative over the run
    std::int64_t simulations;  // so far
    bool last;                 // its tolerance reached the target
    double epsilon_before;     // the tolerance it started from
    double acceptance;         // its share of accepted moves (counted proposals), 0 without any
    double seconds;            // wall seconds of the run at its end, earlier parts included
    // A step of a crossing: the alpha its sweep's band had (0 at the step
    // that ends it); 0 outside a crossing.
    double alpha = 0;
    bool crossing = false;  // a step of a crossing, its last included
    // The adaptive sampler's choices for it: the bridge's score (0 without),
    // the joint move's scale factor and the moves per particle; 0, 0, 0 for
    // the reference sampler.
    double level = 0;
    double scale = 0;
    std::int32_t moves = 0;
};

// Called after every iteration with its record and the state after it;
// returning false ends the run there.
using iteration_sink = std::function<bool(const iteration_record&, const sampler_state&)>;

// Where a run is, as a sweep goes: handed to the progress sink, which may
// be empty, from one thread; showing it a few times a second at most is the
// sink's business.
struct sweep_progress {
    enum phase_type { prior_draw, sweep, closing } phase;
    std::int32_t iteration;    // the iteration of the sweep (phase sweep)
    double epsilon;            // its tolerance (not for the prior draw)
    std::int32_t finished;     // particles finished in this sweep, about
    std::int32_t particles;    // of these
    std::int64_t simulations;  // simulations run so far in the run, about
    // The adaptive sampler's importance stage: its batch (from 1) and the
    // most it may run; 0, 0 outside it.
    std::int32_t batch = 0;
    std::int32_t batches = 0;
    // The adaptive sampler's bridge across a point mass: its level, 0 off it.
    double level = 0;
};
using progress_sink = std::function<void(const sweep_progress&)>;

}  // namespace abc

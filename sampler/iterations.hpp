// The outer loop both samplers run through: from the state at an iteration
// boundary, one iteration after another, each handed to the sinks, until a
// stopping rule holds at a boundary that every process agrees on. What an
// iteration is comes in as a step; the resume preamble, the rule that
// holds stops off between two tolerances and the sinks are written here
// once.
#pragma once

#include <functional>
#include <vector>

#include "sampler/context.hpp"
#include "sampler/state.hpp"

namespace abc {

// A sampler as the outer loop runs it.
struct iteration_steps {
    // Whether the state stands between two tolerances (a crossing, or a
    // bridge, under way): its population weighs a point mass of distances
    // by a level between them, so it is the ABC posterior of no tolerance
    // and no rule may close the run there.
    std::function<bool(const sampler_state&)> between_tolerances;
    // One iteration from the state at a boundary: its record, or false
    // when the run cannot go on (state.fault or state.failure says why, or
    // a stop request abandoned it; the same on every process).
    std::function<bool(iteration_record&)> iterate;
};

// The iterations until a stopping rule holds: true with state.stopped_by
// set to it; false when a step, a sink or a stop request ended the run
// early. `resumed_at` is the record of a resumed run's last iteration, at
// whose boundary the rules are asked first (and settings.finish closes
// it); a new run whose state reached the target (one killed in its
// closing pass) stops at once.
bool run_iterations(sampler_state& state, const sweep_context& context,
                    const std::vector<iteration_sink>& sinks, const iteration_record* resumed_at,
                    const iteration_steps& steps);

}  // namespace abc

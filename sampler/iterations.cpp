#include "sampler/iterations.hpp"

#include "sampler/steps.hpp"
#include "sampler/sweep.hpp"

namespace abc {

bool run_iterations(sampler_state& state, const sweep_context& context,
                    const std::vector<iteration_sink>& sinks, const iteration_record* resumed_at,
                    const iteration_steps& steps)
{
    const run_settings& s = context.settings;
    const auto rule_at = [&](stop_rule due) {
        if (steps.between_tolerances(state)) {
            if (due != stop_rule::none && state.held_after == 0) {
                state.held_after = state.iteration;
                state.held_at = state.epsilon;
            }
            return stop_rule::none;
        }
        return due == stop_rule::none && s.finish ? stop_rule::finish : due;
    };
    stop_rule rule = stop_rule::none;
    if (resumed_at != nullptr) {
        rule = due_stop(s, *resumed_at);
    } else if (state.reached_target) {
        rule = stop_rule::target;
    }
    rule = agreed(rule_at(rule), context.nodes);
    while (rule == stop_rule::none) {
        iteration_record record{};
        if (!steps.iterate(record)) {
            return false;
        }
        if (!hand_to_sinks(record, state, sinks, context)) {
            return false;
        }
        rule = agreed(rule_at(due_stop(s, record)), context.nodes);
    }
    state.stopped_by = rule;
    return true;
}

}  // namespace abc

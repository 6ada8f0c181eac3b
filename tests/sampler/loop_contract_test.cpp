// The loop's contract with its sinks and its stop request, for both
// samplers: every sink sees each finished iteration in order; a sink that
// refuses ends the run at once, at the boundary it refused, with nothing
// run after it and no sink behind it shown that record; a stop requested
// before the first iteration runs no simulation and shows no sink
// anything; a stop a sink asks for is seen by the sinks of that iteration
// and ends the run before anything after it simulates, and a run stopped
// so reports it even where a stopping rule ended its iterations. None of
// these is a fault; scales that stop being numbers are one.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "sampler/sampler.hpp"

using namespace abc;

namespace {

// A small model whose tolerances keep falling for the few iterations the
// rule allows, so that every run ends by max-iterations unless cut short.
run_settings small_run(sampler_method method)
{
    run_settings s;
    s.npart = 16;
    s.obs_types = 3;
    s.obs_diversity = 0.5;
    s.pop_limit = 20;
    s.types_scale = 10;
    s.max_events = 1000;
    s.epsilon_target = 1e-9;
    s.max_iterations = 4;
    s.method = method;
    if (method == sampler_method::adaptive) {
        s.nrep = 1;
        s.resample_below = 1.0;
        s.correction = mutation_correction::exact;
        s.layout = stream_layout::per_particle;
        s.early_decision = true;
    }
    return s;
}

// What one sink saw: the iterations of its records in turn, and the state
// at each as the record describes it.
struct seen {
    std::vector<std::int32_t> iterations;
    std::int64_t last_simulations = -1;
    bool state_matches = true;

    void take(const iteration_record& r, const sampler_state& state)
    {
        iterations.push_back(r.iteration);
        last_simulations = r.simulations;
        state_matches = state_matches && state.iteration == r.iteration
                     && state.simulations == r.simulations && state.epsilon == r.epsilon;
    }
};

std::vector<std::int32_t> first_iterations(std::int32_t n)
{
    std::vector<std::int32_t> v;
    for (std::int32_t i = 1; i <= n; ++i) {
        v.push_back(i);
    }
    return v;
}

}  // namespace

TEST(LoopContract, SinksRefusalsAndStops)
{
    constexpr std::int32_t before_the_run = -1;
    const struct {
        const char* name;
        sampler_method method;
        std::int32_t refuse_at;  // the first sink refuses this iteration; 0: none
        std::int32_t stop_at;    // it asks for a stop at this one (or before the run); 0: none
    } cases[] = {
        {"reference, to its rule", sampler_method::reference, 0, 0},
        {"reference, a refusal", sampler_method::reference, 2, 0},
        {"reference, a stop before the first iteration", sampler_method::reference, 0,
         before_the_run},
        {"reference, a stop asked by a sink", sampler_method::reference, 0, 2},
        {"reference, a stop asked where the rule ends it", sampler_method::reference, 0, 4},
        {"adaptive, to its rule", sampler_method::adaptive, 0, 0},
        {"adaptive, a refusal", sampler_method::adaptive, 1, 0},
        {"adaptive, a stop before the first iteration", sampler_method::adaptive, 0,
         before_the_run},
        {"adaptive, a stop asked by a sink", sampler_method::adaptive, 0, 3},
        {"adaptive, a stop asked where the rule ends it", sampler_method::adaptive, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_settings s = small_run(c.method);
        std::vector<simulator_workspace> workspaces(1);
        workspaces[0] = make_workspace(s.max_events);
        std::atomic<bool> stop_flag{false};
        const sweep_context context{s, workspaces, 1, single_process(), {&stop_flag}};
        sampler_state state = draw_prior(context, {});
        ASSERT_EQ(state.simulations, static_cast<std::int64_t>(s.npart) * s.nrep);
        const std::int64_t prior_simulations = state.simulations;
        if (c.stop_at == before_the_run) {
            stop_flag = true;
        }

        seen front;
        seen behind;
        const std::vector<iteration_sink> sinks{[&](const iteration_record& r,
                                                    const sampler_state& st) {
                                                    front.take(r, st);
                                                    if (r.iteration == c.stop_at) {
                                                        stop_flag = true;
                                                    }
                                                    return r.iteration != c.refuse_at;
                                                },
                                                [&](const iteration_record& r,
                                                    const sampler_state& st) {
                                                    behind.take(r, st);
                                                    return true;
                                                }};
        const bool finished = run_smc(state, context, sinks, {});

        // A refusal or a stop is never a fault, and a run stopped says so
        // even where the rule had ended its iterations: what it closed with
        // was cut short.
        const bool cut_short = c.refuse_at != 0 || c.stop_at != 0;
        const bool rule_held =
            c.refuse_at == 0 && (c.stop_at == 0 || c.stop_at == s.max_iterations);
        EXPECT_EQ(finished, !cut_short);
        EXPECT_EQ(state.stopped_by, rule_held ? stop_rule::max_iterations : stop_rule::none);
        EXPECT_EQ(state.fault, run_fault::none);
        EXPECT_EQ(state.failure, "");
        EXPECT_TRUE(front.state_matches);
        EXPECT_TRUE(behind.state_matches);

        const std::int32_t shown = c.refuse_at != 0            ? c.refuse_at
                                 : c.stop_at == before_the_run ? 0
                                 : c.stop_at != 0              ? c.stop_at
                                                               : s.max_iterations;
        EXPECT_EQ(front.iterations, first_iterations(shown));
        EXPECT_EQ(behind.iterations, first_iterations(c.refuse_at != 0 ? shown - 1 : shown));
        if (c.refuse_at != 0) {
            // Left at the boundary it refused, with nothing run after it.
            EXPECT_EQ(state.iteration, c.refuse_at);
            EXPECT_EQ(state.simulations, front.last_simulations);
        } else if (c.stop_at == before_the_run) {
            EXPECT_EQ(state.simulations, prior_simulations);
        } else if (c.stop_at != 0) {
            EXPECT_EQ(state.simulations, front.last_simulations);
        }
    }
}

// A particle whose rates have drifted to where the scales' coordinates
// overflow (a dead particle takes every proposal in the domain, and
// mutation / (birth - mutation) underflows to 0 here) makes the scales
// not numbers: the loop stops with the fault before any sink sees the
// iteration, so that nothing stores or prints scales that mean nothing.
TEST(RunSmc, ScalesThatAreNotNumbersAreAFault)
{
    run_settings s = small_run(sampler_method::reference);
    s.npart = 4;
    s.nrep = 1;
    std::vector<simulator_workspace> workspaces(1);
    workspaces[0] = make_workspace(s.max_events);
    const sweep_context context{s, workspaces, 1};
    sampler_state state;
    state.pop = make_population(s.npart, s.nrep);
    for (std::int32_t p = 0; p < s.npart; ++p) {
        const bool drifted = p == 3;
        state.pop.birth[p] = drifted ? 1e300 : 1.0;
        state.pop.mutation[p] = drifted ? 1e-300 : 0.5;
        state.pop.death[p] = 0.2;
        state.pop.dist[0][p] = drifted ? 5.0 : 0.1;
        state.pop.nhit[p] = drifted ? 0 : 1;
        state.pop.logw[p] = drifted ? dead_logw : 0.0;
    }
    state.counters.sigma = {0.0, 0.0, 0.0};  // every proposal is the current rates
    state.epsilon = 10.0;
    state.iteration = 1;  // scales of its own already, as a resumed run has
    state.fewest_live = s.npart;
    state.stream = make_stream(s.seed);
    std::int32_t seen = 0;
    const std::vector<iteration_sink> sinks{[&](const iteration_record&, const sampler_state&) {
        ++seen;
        return true;
    }};
    EXPECT_FALSE(run_smc(state, context, sinks, {}));
    EXPECT_EQ(state.fault, run_fault::scales);
    EXPECT_EQ(seen, 0);
    EXPECT_FALSE(std::isfinite(state.counters.sigma[1]));
}

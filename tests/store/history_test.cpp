// The history from store to read: what a run stores reads back exactly, as
// a resumed run needs it, and a finished run's final sample and seconds
// with it.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "settings/record.hpp"
#include "store/history.hpp"
#include "tests/support/temp_folder.hpp"

using namespace abc;

namespace {

sampler_state state_after(std::int32_t iteration, const run_settings& s)
{
    sampler_state state;
    state.pop = make_population(s.npart, s.nrep);
    for (std::int32_t p = 0; p < s.npart; ++p) {
        state.pop.birth[p] = 1.5 + iteration + p / 3.0;
        state.pop.mutation[p] = 0.25 / (p + 1);
        state.pop.death[p] = std::nextafter(0.2, 0.0) + iteration;
        state.pop.logw[p] = p == 1 ? -300.0 : -std::log(2.0) * p;
        state.pop.nhit[p] = p == 1 ? 0 : 1 + p % 2;
        for (std::int32_t r = 0; r < s.nrep; ++r) {
            state.pop.dist[r][p] = 0.03936 + (r + 2 * p) / 7.0;
        }
    }
    state.counters.sigma = {0.5 / (iteration + 1), 1e-5, 2.0};
    state.counters.mcmca = {{{10 * iteration, 3}, {7, 2 * iteration}, {5, 5}}};
    state.counters.resr = {iteration, 1};
    state.counters.ess = 33.125;
    state.epsilon = 1.0 / (iteration + 3);
    state.iteration = iteration;
    state.simulations = 6 * iteration + 8;
    // Iteration 2 is a step of a crossing under way.
    if (iteration == 2) {
        state.crossing = {0.25, 0.2500010000000001, 0.0625, 1, 4};
    }
    state.fewest_live = 4 - iteration;
    // What the adaptive sampler carries on: a bridge under way after
    // iteration 2, the scale factor and moves it chose.
    state.adaptive = {iteration == 2 ? 0.375 : 0.0, iteration == 2 ? 0.0625 : 0.0,
                      1.25 + iteration / 8.0, 3 + iteration};
    state.stream = make_stream(7 + static_cast<std::uint32_t>(iteration));
    for (int i = 0; i < 100 * iteration; ++i) {
        state.stream();
    }
    return state;
}

iteration_record record_of(const sampler_state& state)
{
    iteration_record r{state.iteration,
                       state.epsilon,
                       state.counters.ess,
                       state.iteration % 2 == 0,
                       3,
                       state.counters.sigma,
                       state.counters.mcmca,
                       state.counters.resr,
                       state.simulations,
                       false,
                       0.0,
                       0.0,
                       1.5 * state.iteration};
    r.crossing = state.crossing.alpha > 0.0;
    r.alpha = state.crossing.alpha;
    r.level = state.adaptive.level;
    r.scale = state.adaptive.scale * 0.5;
    r.moves = state.adaptive.moves + 1;
    return r;
}

// Compares the population columns only; counters, tolerance, crossing and stream are left to the
// caller. The equality is exact, with no allowance for rounding.
void expect_same(const sampler_state& a, const sampler_state& b)
{
    EXPECT_EQ(a.pop.birth, b.pop.birth);
    EXPECT_EQ(a.pop.mutation, b.pop.mutation);
    EXPECT_EQ(a.pop.death, b.pop.death);
    EXPECT_EQ(a.pop.logw, b.pop.logw);
    EXPECT_EQ(a.pop.nhit, b.pop.nhit);
    EXPECT_EQ(a.pop.dist.values, b.pop.dist.values);
}

}  // namespace

TEST(History, StoredIterationsReadBackAsTheyWere)
{
    const temp_folder folder;
    const std::string path = (folder.path / "run.db").string();
    run_settings s;
    s.npart = 4;
    s.nrep = 3;
    s.seed = 11;
    s.layout = stream_layout::per_particle;
    s.obs_counts = {5, 1, 2};
    std::string problem;
    bool refused = false;
    {
        history_handle h = create_history(path, false, s, problem, refused);
        ASSERT_TRUE(h) << problem;
        EXPECT_EQ(store_iteration(*h, state_after(0, s), nullptr, 0.0, 0.0), "");
        for (std::int32_t t = 1; t <= 2; ++t) {
            const sampler_state now = state_after(t, s);
            const iteration_record r = record_of(now);
            EXPECT_EQ(store_iteration(*h, now, &r, r.seconds, 0.25 * t), "");
        }
    }

    stored_run run;
    history_handle h = open_history(path, run, problem);
    ASSERT_TRUE(h) << problem;
    EXPECT_FALSE(run.finished);
    ASSERT_TRUE(run.has_checkpoint);
    EXPECT_EQ(run.observed_counts, s.obs_counts);
    EXPECT_EQ(run.elapsed, 3.0);
    ASSERT_EQ(run.records.size(), 2u);
    for (std::int32_t t = 1; t <= 2; ++t) {
        const iteration_record want = record_of(state_after(t, s));
        const iteration_record& got = run.records[static_cast<std::size_t>(t - 1)];
        EXPECT_EQ(got.iteration, want.iteration);
        EXPECT_EQ(got.epsilon, want.epsilon);
        EXPECT_EQ(got.ess, want.ess);
        EXPECT_EQ(got.resampled, want.resampled);
        EXPECT_EQ(got.nlive, want.nlive);
        EXPECT_EQ(got.sigma, want.sigma);
        EXPECT_EQ(got.mcmca, want.mcmca);
        EXPECT_EQ(got.resr, want.resr);
        EXPECT_EQ(got.simulations, want.simulations);
        EXPECT_EQ(got.last, want.last);
        EXPECT_EQ(got.seconds, want.seconds);
        EXPECT_EQ(got.crossing, want.crossing);
        EXPECT_EQ(got.alpha, want.alpha);
        EXPECT_EQ(got.level, want.level);
        EXPECT_EQ(got.scale, want.scale);
        EXPECT_EQ(got.moves, want.moves);
    }
    run_settings back;
    ASSERT_EQ(settings_from_entries(run.settings, back), "");
    EXPECT_EQ(describe_settings(back).size(), describe_settings(s).size());
    ASSERT_EQ(read_state(*h, back, run), "");
    const sampler_state want = state_after(2, s);
    expect_same(run.state, want);
    EXPECT_EQ(run.state.counters.sigma, want.counters.sigma);
    EXPECT_EQ(run.state.counters.mcmca, want.counters.mcmca);
    EXPECT_EQ(run.state.counters.resr, want.counters.resr);
    EXPECT_EQ(run.state.counters.ess, want.counters.ess);
    EXPECT_EQ(run.state.epsilon, want.epsilon);
    EXPECT_EQ(run.state.iteration, 2);
    EXPECT_EQ(run.state.simulations, want.simulations);
    EXPECT_EQ(run.cpu_seconds, 0.5);
    EXPECT_EQ(run.state.crossing.lower, want.crossing.lower);
    EXPECT_EQ(run.state.crossing.upper, want.crossing.upper);
    EXPECT_EQ(run.state.crossing.alpha, want.crossing.alpha);
    EXPECT_EQ(run.state.crossing.from, want.crossing.from);
    EXPECT_EQ(run.state.crossing.steps, want.crossing.steps);
    EXPECT_EQ(run.state.fewest_live, 2);
    EXPECT_EQ(run.state.adaptive.level, want.adaptive.level);
    EXPECT_EQ(run.state.adaptive.upper, want.adaptive.upper);
    EXPECT_EQ(run.state.adaptive.scale, want.adaptive.scale);
    EXPECT_EQ(run.state.adaptive.moves, want.adaptive.moves);
    sampler_state continued = want;
    for (int i = 0; i < 700; ++i) {
        ASSERT_EQ(run.state.stream(), continued.stream()) << "draw " << i;
    }

    // Finished: the final sample, the seconds and the died-out share.
    ASSERT_EQ(store_resumed(*h, back), "");
    // The closing pass moves the population of the last iteration.
    sampler_state last = state_after(2, s);
    for (double& b : last.pop.birth) {
        b += 0.125;
    }
    ASSERT_EQ(store_final(*h, last, 4.75, 0.25, 3, informed_summary(last.pop, back.priors)), "");
    h.reset();
    stored_run done;
    h = open_history(path, done, problem);
    ASSERT_TRUE(h) << problem;
    EXPECT_TRUE(done.finished);
    EXPECT_EQ(done.cpu_seconds, 4.75);
    ASSERT_EQ(read_state(*h, back, done), "");
    expect_same(done.state, last);
    EXPECT_EQ(done.state.fewest_live, 2);
}

// A failed crossing takes its steps out of the history: what is left reads
// as the run stopped at the iteration before it, and resumes from there.
TEST(History, DroppedIterationsLeaveTheOneBefore)
{
    const temp_folder folder;
    const std::string path = (folder.path / "run.db").string();
    run_settings s;
    s.npart = 4;
    s.nrep = 3;
    std::string problem;
    bool refused = false;
    {
        history_handle h = create_history(path, false, s, problem, refused);
        ASSERT_TRUE(h) << problem;
        EXPECT_EQ(store_iteration(*h, state_after(0, s), nullptr, 0.0, 0.0), "");
        for (std::int32_t t = 1; t <= 3; ++t) {
            const sampler_state now = state_after(t, s);
            const iteration_record r = record_of(now);
            EXPECT_EQ(store_iteration(*h, now, &r, r.seconds, 0.25 * t), "");
        }
        EXPECT_EQ(drop_iterations_after(*h, 1), "");
        store_failure(*h, "the crossing failed");
    }
    stored_run run;
    history_handle h = open_history(path, run, problem);
    ASSERT_TRUE(h) << problem;
    ASSERT_EQ(run.records.size(), 1u);
    ASSERT_EQ(read_state(*h, s, run), "");
    EXPECT_EQ(run.state.iteration, 1);
    EXPECT_EQ(run.state.crossing.alpha, 0.0);
    EXPECT_EQ(run.cpu_seconds, 0.25);
    expect_same(run.state, state_after(1, s));
}

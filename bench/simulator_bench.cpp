// Events per second of the literal and the fast simulator on representative
// rate triples, the fast one on both layouts' streams; the cost per event
// from 10^4 to 10^8 individuals; the sample draw of a large population. Both simulators
// consume the same stream and simulate the same events, so the events are
// counted once per stream, with the literal event step.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "model/model.hpp"
#include "random/philox_stream.hpp"
#include "random/random.hpp"

using namespace abc;

namespace {

struct triple {
    double birth, mutation, death;
};

// High mutation as drawn from the priors: thousands of types at the
// population limit (0), or runs to the event limit and early extinctions (1,
// 2); and rates near the observed statistics, a few hundred types at the
// limit (3).
constexpr triple triples[] = {
    {2.0, 1.5, 0.05},
    {1.6, 1.2, 0.27},
    {0.75, 0.48, 0.21},
    {1.0, 0.1, 0.1},
};

constexpr int calls_per_round = 8;
constexpr model_settings reference{328.0, 0.99344, 10000, 10000, 20001};

// Events of calls_per_round simulations from the start of the stream.
template <class Stream>
std::int64_t count_events(const triple& t, Stream uniform)
{
    std::int64_t events = 0;
    for (int c = 0; c < calls_per_round; ++c) {
        type_population pop = make_type_population(reference.pop_limit);
        std::int32_t n = 0;
        do {
            literal_event(pop, t.birth, t.mutation, t.death, uniform);
            ++n;
        } while (pop.n_types > 0 && pop.n_indiv < reference.pop_limit
                 && n < reference.max_events);
        events += n;
    }
    return events;
}

// The fast simulator on either layout's stream, and the literal one.
enum class source { literal, single_stream, philox };

template <source kind>
void simulator(benchmark::State& state)
{
    const triple t = triples[state.range(0)];
    const std::int64_t events =
        kind == source::philox
            ? count_events(t, make_philox_stream(MT_DEFAULT_SEED, stream_kind::particle, 1, 0))
            : count_events(t, make_stream(MT_DEFAULT_SEED));
    simulator_workspace w = make_workspace(reference.max_events);
    for (auto _ : state) {
        random_stream stream = make_stream(MT_DEFAULT_SEED);
        philox_stream philox = make_philox_stream(MT_DEFAULT_SEED, stream_kind::particle, 1, 0);
        for (int c = 0; c < calls_per_round; ++c) {
            double d = 0;
            if constexpr (kind == source::literal) {
                d = simulate_distance_literal(t.birth, t.mutation, t.death, reference, stream);
            } else if constexpr (kind == source::single_stream) {
                d = simulate_distance_fast(t.birth, t.mutation, t.death, reference, w, stream);
            } else {
                d = simulate_distance_fast(t.birth, t.mutation, t.death, reference, w, philox);
            }
            benchmark::DoNotOptimize(d);
        }
    }
    state.SetItemsProcessed(state.iterations() * events);
    state.counters["events_per_call"] = static_cast<double>(events) / calls_per_round;
}

void literal_simulator(benchmark::State& state)
{
    simulator<source::literal>(state);
}
void fast_simulator(benchmark::State& state)
{
    simulator<source::single_stream>(state);
}
void fast_simulator_philox(benchmark::State& state)
{
    simulator<source::philox>(state);
}

// The cost per event as the population limit grows: one population from one
// individual to the limit (10^4: the narrow tree; 10^6 and 10^8: the wide
// one), under the events cap that a given limit gets by default. Rates near
// the reference data's posterior (a few hundred types at 10^4) and with ten
// times the mutation (thousands of types); a population that dies out is
// simulated again, as --on-extinction resimulate does, so each call grows
// to the limit. The bytes are those the workspace holds afterwards: they
// follow the types, not the limit. The third argument 1 runs the wide
// layout where the narrow one would do, for the cost of the layout alone;
// 2 runs the order-free draw (its bytes: the pages its populations wrote).
void per_event_cost(benchmark::State& state)
{
    const auto limit = static_cast<std::int32_t>(state.range(0));
    constexpr triple rates[] = {{1.0, 0.1, 0.1}, {1.0, 1.0, 0.1}, {1.0, 0.01, 0.1}};
    const triple t = rates[state.range(1)];
    model_settings m = reference;
    m.pop_limit = limit;
    m.max_events = 10 * std::int64_t{limit};
    m.extinction_tries = resimulate_tries;
    simulator_workspace w = make_workspace(m.max_events);
    philox_stream stream = make_philox_stream(MT_DEFAULT_SEED, stream_kind::particle, 1, 0);
    std::int64_t events = 0;
    std::int64_t types = 0;
    const std::int64_t how = state.range(2);
    m.draw = how == 2 ? type_draw::uniform : type_draw::ordered;
    std::int64_t most_ids = 0;
    for (auto _ : state) {
        const simulation_result r =
            how == 1
                ? simulate_fast_on(tree_layout::wide, t.birth, t.mutation, t.death, m, w, stream)
                : simulate(t.birth, t.mutation, t.death, m, w, stream);
        events += r.events;
        types += r.types;
        most_ids = std::max<std::int64_t>(most_ids, w.uniform.ids);
        benchmark::DoNotOptimize(r.distance);
    }
    const double bytes =
        how == 2
            ? static_cast<double>((limit + most_ids) * sizeof(std::int32_t))
            : static_cast<double>(w.type_count.capacity() * sizeof(std::int32_t)
                                  + w.tree.nodes.capacity() * sizeof(count_tree::node)
                                  + w.wide_tree.nodes.capacity() * sizeof(wide_count_tree::node));
    state.SetItemsProcessed(events);
    state.counters["events_per_call"] = static_cast<double>(events) / state.iterations();
    state.counters["types"] = static_cast<double>(types) / state.iterations();
    state.counters["workspace_bytes"] = bytes;
}

// A sample of 200 from populations of 10^6 and 10^8 individuals in 10^4
// types: a search of the counts per individual drawn, whatever the
// population.
void sample_draw(benchmark::State& state)
{
    const auto n_indiv = static_cast<std::int32_t>(state.range(0));
    const std::int32_t types = 10000;
    std::vector<std::int32_t> counts(types, n_indiv / types);
    sample_workspace w;
    philox_stream stream = make_philox_stream(MT_DEFAULT_SEED, stream_kind::particle, 1, 0);
    for (auto _ : state) {
        draw_sample(counts, n_indiv, 200, w, stream);
        benchmark::DoNotOptimize(w.picked.data());
    }
}

// The two layouts' streams alone, for scale.
void uniform_draws(benchmark::State& state)
{
    random_stream stream = make_stream(MT_DEFAULT_SEED);
    for (auto _ : state) {
        benchmark::DoNotOptimize(stream());
    }
    state.SetItemsProcessed(state.iterations());
}

void philox_draws(benchmark::State& state)
{
    philox_stream stream = make_philox_stream(MT_DEFAULT_SEED, stream_kind::particle, 1, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(stream());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(literal_simulator)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(fast_simulator)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(fast_simulator_philox)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(per_event_cost)
    ->ArgsProduct({{10000, 1000000}, {0, 1, 2}, {0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(per_event_cost)->ArgsProduct({{10000}, {0, 1, 2}, {1}})->Unit(benchmark::kMillisecond);
BENCHMARK(per_event_cost)
    ->ArgsProduct({{10000, 1000000}, {0, 1, 2}, {2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(per_event_cost)
    ->ArgsProduct({{100000000}, {0, 1, 2}, {2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// Ten times the mutation would hold about 6 10^7 types at 10^8, near a
// gigabyte of slots: left out.
BENCHMARK(per_event_cost)
    ->ArgsProduct({{100000000}, {0, 2}, {0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(sample_draw)->Arg(1000000)->Arg(100000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(uniform_draws);
BENCHMARK(philox_draws);
BENCHMARK_MAIN();

// Events per second of the literal and the fast simulator on representative
// rate triples, the fast one on both layouts' streams. Both simulators
// consume the same stream and simulate the same events, so the events are
// counted once per stream, with the literal event step.
#include <cstdint>
#include <random>

#include <benchmark/benchmark.h>

#include "model/model.hpp"
#include "random/philox_stream.hpp"
#include "random/random.hpp"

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
        } while (pop.n_types > 0 && pop.n_indiv < reference.pop_limit && n < reference.max_events);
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

void literal_simulator(benchmark::State& state) { simulator<source::literal>(state); }
void fast_simulator(benchmark::State& state) { simulator<source::single_stream>(state); }
void fast_simulator_philox(benchmark::State& state) { simulator<source::philox>(state); }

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
BENCHMARK(uniform_draws);
BENCHMARK(philox_draws);
BENCHMARK_MAIN();

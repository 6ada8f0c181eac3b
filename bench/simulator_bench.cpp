// Speed of the forward model on representative rate triples.
#include <benchmark/benchmark.h>

#include "model/model.hpp"
#include "random/random.hpp"

namespace {

struct triple {
    double birth, mutation, death;
};

// High mutation as drawn from the priors, and rates near the observed
// statistics (few hundred types at the population limit).
constexpr triple triples[] = {
    {1.6, 1.2, 0.27},
    {0.75, 0.48, 0.21},
    {0.55, 0.06, 0.34},
    {0.30, 0.08, 0.23},
};

void literal_simulator(benchmark::State& state)
{
    const triple t = triples[state.range(0)];
    std::mt19937 engine = mt_engine();
    engine_uniform uniform{&engine};
    for (auto _ : state) {
        benchmark::DoNotOptimize(simulate_distance_literal(t.birth, t.mutation, t.death, 328.0,
                                                           0.99344, 10000, 10000, uniform));
    }
}

}  // namespace

BENCHMARK(literal_simulator)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// Simulations for their own sake, as the simulate command runs them: rows
// of rates (given, or drawn from the priors as the prior draw draws a
// particle's), each simulated once and observed, on the threads. Row i
// draws from the stream named (seed, simulation, i), so every row is a pure
// function of the seed, the settings and its place, whatever the threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/distance.hpp"
#include "sampler/run_settings.hpp"
#include "sampler/stop.hpp"

namespace abc {

struct simulation_row {
    double birth = 0;
    double mutation = 0;
    double death = 0;
    simulation_result result{};
    bool drawn = true;  // false: the prior draw of its rates gave up
    // What it observed, the individuals per type (simulate_observed), when
    // asked for.
    std::vector<std::int32_t> counts;
};

// Simulates rows[k] as row first + k, for every k. With draw_rates its
// rates are first drawn from the priors of s, on the row's stream; otherwise
// they are taken as they are. With keep_counts each row keeps the
// individuals per type it observed. A stop request leaves the rows
// unfinished. The scaled distance scores with `scales` (a run's); without
// them the rows keep their statistics and no distance.
void simulate_rows(std::span<simulation_row> rows, std::uint64_t first, bool draw_rates,
                   const run_settings& s, std::int32_t threads, const stop_request& stop,
                   bool keep_counts = false, std::span<const double> scales = {});

}  // namespace abc

// What a run's threads may hold against what the machine has: the
// order-free type draw keeps an array of every individual and a count per
// type in each thread's workspace, up to 0.8 GB at 10^8 individuals, so a
// run whose threads could need more than the machine's memory is refused
// at its start, before it writes anything.
#pragma once

#include <cstdint>
#include <string>

#include "sampler/run_settings.hpp"

namespace abc {

// The threads a run's simulations run on: one for the single stream, else
// those asked for, or every core.
std::int32_t run_threads(const run_settings& s);

// The machine's memory in bytes; 0 when it cannot be told.
std::int64_t machine_memory();

// Why `threads` workspaces of the type draw s names would not fit `memory`
// bytes, with the figures, or "" when they would (or no figure is known).
std::string workspace_problem(const run_settings& s, std::int32_t threads,
                              std::int64_t memory = machine_memory());

}  // namespace abc

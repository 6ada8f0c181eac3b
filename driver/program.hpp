// A run, from checked settings to its exit status.
//
// Its start: draw and simulate every particle from the priors (or take a
// resumed run's stored state, its iterations printed again), and start the
// clock. Its sinks: each iteration, as the loop lowers the tolerance from
// the start to the target, handed to the progress line, the history and
// the status line. Its finish: stop the clock, and on a stop, a fault or a
// sink that could not go on, say why; else write the results
// (driver/outcome.hpp) and close the history.
#pragma once

#include <ostream>

#include "sampler/cluster.hpp"
#include "sampler/run_settings.hpp"
#include "store/history.hpp"

namespace abc {

// The processor time of the process in whole milliseconds: the clock of
// the "CPU Time" figure.
long long process_ms();

// One run with checked settings, written to out; returns the exit status.
// Memory that runs out and output that cannot be written end the run with
// a message on standard error and EXIT_RUN_FAILED; SIGINT and SIGTERM end it
// within a simulation, with 128 + the signal. With a history, every
// iteration is stored as it ends, and a failed or interrupted run is marked
// so; `resumed` is a stored run to go on with. On several processes the
// first alone writes: the others get no history and an output that
// discards.
int run_program(const run_settings& s, std::ostream& out, run_history* history = nullptr,
                stored_run* resumed = nullptr, const cluster& nodes = single_process());

}  // namespace abc

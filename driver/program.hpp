// The program: from its arguments to its exit status.
//
// A run: parse and check the settings; draw and simulate every particle from
// the priors; start the clock; lower the tolerance from the start to the
// target, each iteration handed to its sinks (the progress line, the
// history, the status line); resample and move once more; stop the clock;
// print the particles and the seconds; write the CSV sample when asked.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "sampler/cluster.hpp"
#include "sampler/settings.hpp"
#include "sampler/state.hpp"
#include "store/history.hpp"

// Exit statuses besides 0 and 128 + a signal.
inline constexpr int EXIT_RUN_FAILED = 1;  // output could not be written, memory ran out
// A bad option, bad observed data, a file that cannot serve.
inline constexpr int EXIT_USAGE = 2;

// Ignores SIGPIPE and SIGXFSZ: a closed pipe or a file size limit then
// fails the write, which is reported, instead of killing the program
// without a word.
void report_write_failures();

// The processor time of the process in whole milliseconds: the clock of
// the "CPU Time" figure.
long long process_ms();

// One line on standard error, "abc_smc: " first. Takes a view, so that
// reporting a failed allocation allocates nothing; written whole, so that
// a byte of 0 in it cannot cut it short.
void say(std::string_view message);

// What is wrong when the run's files would overwrite one another: --output
// naming the --types-file, or the history at db (given for a new run, or
// resumed) or one of its journals; or the --types-file naming the history.
// Empty when nothing is.
std::string conflicting_files(const run_settings& s, const std::string& db);

// The results of a run that ended: the final report on out, the notes on
// how it ended and the summary of the final sample on standard error, and
// the CSV sample when one is asked for. `last` is the record of the last
// iteration, if any, which a stop by the tolerance-drop rule explains.
// Returns the exit status.
int write_results(std::ostream& out, const run_settings& s, const sampler_state& state,
                  double cpu_seconds, const cluster& nodes,
                  const iteration_record* last = nullptr);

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

// The whole program: the arguments (argv[0] is the program's name) parsed,
// the run, the exit status. Usage errors get one line on standard error,
// nothing on out, and EXIT_USAGE.
int run_main(int argc, const char* const* argv, std::ostream& out,
             const cluster& nodes = single_process());

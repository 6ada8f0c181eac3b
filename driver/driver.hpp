// Sampler driver: the program from its arguments to its exit status.
//
// A run: parse and check the settings; draw and simulate every particle from
// the priors; start the clock; lower the tolerance from the start to the
// target, one progress line per iteration; resample and move once more;
// stop the clock; print the particles and the seconds; write the CSV sample
// when asked.
#pragma once

#include <ostream>
#include <string>

#include "driver/cluster.hpp"
#include "driver/history.hpp"
#include "driver/options.hpp"
#include "driver/report.hpp"
#include "driver/sampler.hpp"
#include "driver/settings.hpp"

// Ignores SIGPIPE and SIGXFSZ: a closed pipe or a file size limit then
// fails the write, which is reported, instead of killing the program
// without a word.
void report_write_failures();

// SIGINT and SIGTERM ask the run to stop (stop_requested); a second one
// ends the process at once, with one line on standard error.
void install_stop_handlers();

// What is wrong when the run's files would overwrite one another: --output
// naming the --types-file, or the history at db (given for a new run, or
// resumed) or one of its journals; or the --types-file naming the history.
// Empty when nothing is.
std::string conflicting_files(const run_settings& s, const std::string& db);

// The processor time of the process in whole milliseconds: the clock of
// the "CPU Time" figure.
long long process_ms();

// One run with checked settings, written to out; returns the exit status.
// Memory that runs out and output that cannot be written end the run with
// a message on standard error and EXIT_RUN_FAILED; SIGINT and SIGTERM end it
// after the particles in progress, with 128 + the signal. With a history,
// every iteration is stored as it ends, and a failed run is marked so;
// `resumed` is a stored run to go on with.
// On several processes the first alone writes: the others get no history
// and an output that discards.
int run_program(const run_settings& s, std::ostream& out, run_history* history = nullptr,
                stored_run* resumed = nullptr, const cluster& nodes = single_process());

// The whole program: the arguments (argv[0] is the program's name) parsed,
// the run, the exit status. Usage errors get one line on standard error,
// nothing on out, and EXIT_USAGE.
int run_main(int argc, const char* const* argv, std::ostream& out,
             const cluster& nodes = single_process());

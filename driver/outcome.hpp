// The outcome of the program: its exit statuses, its one-line messages on
// standard error, the files of a run that would overwrite one another, and
// the results of a run that ended, whether it ran now or was stored.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "sampler/cluster.hpp"
#include "sampler/run_settings.hpp"
#include "sampler/state.hpp"

namespace abc {

// Exit statuses besides 0 and 128 + a signal.
inline constexpr int EXIT_RUN_FAILED = 1;  // output could not be written, memory ran out
// A bad option, bad observed data, a file that cannot serve.
inline constexpr int EXIT_USAGE = 2;

// Why a run ends when standard output fails.
inline constexpr const char* write_failed =
    "cannot write the output (standard output failed); run abandoned";

// Ignores SIGPIPE and SIGXFSZ: a closed pipe or a file size limit then
// fails the write, which is reported, instead of killing the program
// without a word.
void report_write_failures();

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
// `store_last`, when given, is the run's last store (the history's final
// sample): it runs once the sample is written beside its name, and the
// sample takes its place only when it returns no problem; one it returns is
// said, the sample dropped and the run failed. Returns the exit status.
int write_results(std::ostream& out, const run_settings& s, const sampler_state& state,
                  double cpu_seconds, const cluster& nodes,
                  const iteration_record* last = nullptr,
                  const std::function<std::string()>& store_last = {});

}  // namespace abc

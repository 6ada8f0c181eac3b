// A live status line on a terminal's standard error: where the run is (the
// prior draw, an iteration and its tolerance against the target, or the
// closing sweep; the adaptive sampler's importance batch or bridge level),
// an estimate of the iterations left, the particles done of
// the sweep's, the simulations and their rate, and the time since the run
// started. Redrawn at most a few times a second, never wider than the
// terminal (the least useful fields give way first), and cleared before
// anything is written to standard output (which may be the same terminal),
// at the end, and when a signal ends the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "sampler/state.hpp"

namespace abc {

struct status_line {
    std::FILE* err = nullptr;  // null: no status line
    double target = 0;
    double elapsed_before = 0;  // seconds a resumed run had run before
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point shown;
    std::int64_t first_simulations = -1;  // simulations when the rate's clock started
    bool drawn = false;                   // on the terminal, not cleared
    // The start tolerance, then that of every finished iteration.
    std::vector<double> tolerances;
};

// A status line on err when it is a terminal and not turned off; otherwise
// one that shows nothing.
status_line make_status_line(std::FILE* err, bool quiet, double target, double elapsed_before,
                             double epsilon_start);

// Takes a finished iteration's tolerance into the estimate of the
// iterations left.
void note_iteration(status_line& line, const iteration_record& r);

// The columns of the terminal f is, or `otherwise` when it is none.
int terminal_columns(std::FILE* f, int otherwise = 80);

// Redraws the line, unless it was drawn less than 0.2 s ago and not `now`.
void show_status(status_line& line, const sweep_progress& at, bool now);

// Clears what is drawn, if anything.
void clear_status(status_line& line);

// The iterations still to run after the last tolerance's until the
// tolerance reaches the target (and that one's too while it runs), if it
// keeps falling as it did in the recent iterations: their logarithmic
// falls give a mean and its standard error, and the estimate is the
// remaining logarithmic distance over the mean, with a range from the mean
// plus and minus Student's 95 % multiple of the standard error. Not stable,
// and not given, before three recent falls (the first, from the start
// tolerance, is not one), or while the range's slower end would never come.
struct iterations_estimate {
    bool stable = false;
    double low = 0;  // iterations, at the faster fall
    double mid = 0;
    double high = 0;  // at the slower fall
};
// `tolerances`: the start tolerance, then each finished iteration's.
iterations_estimate estimate_left(std::span<const double> tolerances, double target,
                                  bool running);

// The estimate as shown: "~12 left (9-17)", or without its range, to two
// significant digits at most; "~12 left (9+)" when the slow end lies beyond
// ten times the estimate; empty when not stable.
std::string left_text(const iterations_estimate& e, bool with_range);

// What the status text is made of.
struct status_facts {
    sweep_progress at;
    double target = 0;
    double previous =
        0;  // the tolerance before at's; the tolerance shows enough digits to differ
    iterations_estimate left;
    double seconds = 0;  // since the run started
    double rate = 0;     // simulations a second
};

// The status text for a terminal of `columns` columns, narrower than it:
// the least useful fields (the simulations, their rate, the particles, the
// target, the time, the importance batch or the bridge's level) are dropped
// in that order until it fits, then the program's name; then the
// iteration, the tolerance and the estimate are shortened ("iter 8, tol
// 0.0817, ~5 left"), and cut only where even that does not fit.
std::string status_text(const status_facts& facts, int columns);

}  // namespace abc

// A live status line on a terminal's standard error: where the run is (the
// prior draw, an iteration and its tolerance against the target, or the
// closing sweep), the particles done of the sweep's, the simulations and
// their rate, and the time since the run started. Redrawn at most a few
// times a second, never wider than the terminal, and cleared before
// anything is written to standard output (which may be the same terminal)
// and at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "sampler/state.hpp"

struct status_line {
    std::FILE* err = nullptr;  // null: no status line
    double target = 0;
    double elapsed_before = 0;  // seconds a resumed run had run before
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point shown;
    std::int64_t first_simulations = -1;  // simulations when the rate's clock started
    bool drawn = false;                   // on the terminal, not cleared
};

// A status line on err when it is a terminal and not turned off; otherwise
// one that shows nothing.
status_line make_status_line(std::FILE* err, bool quiet, double target, double elapsed_before);

// Redraws the line, unless it was drawn less than 0.2 s ago and not `now`.
void show_status(status_line& line, const sweep_progress& at, bool now);

// Clears what is drawn, if anything.
void clear_status(status_line& line);

// The status text for a terminal of `columns` columns: cut to fit.
std::string status_text(const sweep_progress& at, double target, double seconds, double rate,
                        int columns);

// A live status line on a terminal's standard error: the iteration, the
// tolerance against the target, the simulations done and their rate, and
// the time elapsed. Redrawn at most a few times a second, cleared at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

struct status_line {
    std::FILE* err = nullptr;  // null: no status line
    double target = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point shown;
    std::int64_t first_simulations = 0;  // simulations done when the clock started
};

// A status line on err when it is a terminal and not turned off; otherwise
// one that shows nothing.
status_line make_status_line(std::FILE* err, bool quiet, double target,
                             std::int64_t simulations);

// iteration 0 is the closing sweep.
void show_status(status_line& line, std::int32_t iteration, double epsilon,
                 std::int64_t simulations, bool now);

void clear_status(status_line& line);

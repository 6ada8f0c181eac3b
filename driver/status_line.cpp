#include "driver/status_line.hpp"

#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_between(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

status_line make_status_line(std::FILE* err, bool quiet, double target,
                             std::int64_t simulations)
{
    status_line line;
    if (!quiet && err != nullptr && isatty(fileno(err)) != 0) {
        line.err = err;
    }
    line.target = target;
    line.start = clock_type::now();
    line.shown = line.start;
    line.first_simulations = simulations;
    return line;
}

void show_status(status_line& line, std::int32_t iteration, double epsilon,
                 std::int64_t simulations, bool now)
{
    if (line.err == nullptr) {
        return;
    }
    const auto t = clock_type::now();
    if (!now && seconds_between(line.shown, t) < 0.2) {
        return;
    }
    line.shown = t;
    const double elapsed = seconds_between(line.start, t);
    const double rate =
        elapsed > 0 ? static_cast<double>(simulations - line.first_simulations) / elapsed : 0.0;
    const auto whole = static_cast<long long>(elapsed);
    char where[48];
    if (iteration > 0) {
        std::snprintf(where, sizeof where, "iteration %d", static_cast<int>(iteration));
    } else {
        std::snprintf(where, sizeof where, "closing sweep");
    }
    std::fprintf(line.err,
                 "\r\033[Kabc_smc: %s, tolerance %.6g (target %.6g), %lld simulations, %.0f/s, "
                 "%lld:%02lld elapsed",
                 where, epsilon, line.target, static_cast<long long>(simulations), rate,
                 whole / 60, whole % 60);
    std::fflush(line.err);
}

void clear_status(status_line& line)
{
    if (line.err != nullptr) {
        std::fputs("\r\033[K", line.err);
        std::fflush(line.err);
    }
}

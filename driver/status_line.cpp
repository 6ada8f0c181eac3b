#include "driver/status_line.hpp"

#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_between(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

int terminal_columns(std::FILE* f)
{
    winsize size{};
    if (ioctl(fileno(f), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

}  // namespace

status_line make_status_line(std::FILE* err, bool quiet, double target, double elapsed_before)
{
    status_line line;
    if (!quiet && err != nullptr && isatty(fileno(err)) != 0) {
        line.err = err;
    }
    line.target = target;
    line.elapsed_before = elapsed_before;
    line.start = clock_type::now();
    line.shown = line.start;
    return line;
}

std::string status_text(const sweep_progress& at, double target, double seconds, double rate,
                        int columns)
{
    char text[256];
    const auto whole = static_cast<long long>(seconds);
    const std::int32_t finished = at.finished < at.particles ? at.finished : at.particles;
    if (at.phase == sweep_progress::prior_draw) {
        std::snprintf(text, sizeof text, "abc_smc: prior draw, particle %d of %d, %lld:%02lld",
                      static_cast<int>(finished), static_cast<int>(at.particles), whole / 60,
                      whole % 60);
    } else {
        char where[48];
        if (at.phase == sweep_progress::sweep) {
            std::snprintf(where, sizeof where, "iteration %d", static_cast<int>(at.iteration));
        } else {
            std::snprintf(where, sizeof where, "closing sweep");
        }
        std::snprintf(text, sizeof text,
                      "abc_smc: %s, tolerance %.6g (target %.6g), particle %d of %d, "
                      "%lld simulations, %.0f/s, %lld:%02lld",
                      where, at.epsilon, target, static_cast<int>(finished),
                      static_cast<int>(at.particles), static_cast<long long>(at.simulations),
                      rate, whole / 60, whole % 60);
    }
    std::string shown(text);
    // A line as wide as the terminal makes it wrap at the last column, and
    // a wrapped line is not cleared by returning to its start.
    const auto room = static_cast<std::size_t>(columns > 1 ? columns - 1 : 1);
    if (shown.size() > room) {
        shown.resize(room);
    }
    return shown;
}

void show_status(status_line& line, const sweep_progress& at, bool now)
{
    if (line.err == nullptr) {
        return;
    }
    const auto t = clock_type::now();
    if (line.first_simulations < 0) {
        line.first_simulations = at.simulations;
    }
    if (!now && line.drawn && seconds_between(line.shown, t) < 0.2) {
        return;
    }
    line.shown = t;
    const double elapsed = seconds_between(line.start, t);
    const double rate = elapsed > 0
                          ? static_cast<double>(at.simulations - line.first_simulations) / elapsed
                          : 0.0;
    const std::string text =
        status_text(at, line.target, line.elapsed_before + elapsed, rate,
                    terminal_columns(line.err));
    std::fprintf(line.err, "\r\033[K%s", text.c_str());
    std::fflush(line.err);
    line.drawn = true;
}

void clear_status(status_line& line)
{
    if (line.err != nullptr && line.drawn) {
        std::fputs("\r\033[K", line.err);
        std::fflush(line.err);
        line.drawn = false;
    }
}

#include "driver/status_line.hpp"

#include <algorithm>
#include <cmath>

#include <sys/ioctl.h>
#include <unistd.h>

#include "driver/signals.hpp"
#include "settings/text.hpp"

namespace abc {

int terminal_columns(std::FILE* f, int otherwise)
{
    winsize size{};
    if (isatty(fileno(f)) != 0 && ioctl(fileno(f), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return otherwise;
}

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_between(clock_type::time_point a, clock_type::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Recent falls the estimate rests on, at most and at least.
constexpr std::size_t most_falls = 6;
constexpr std::size_t fewest_falls = 3;

// The 97.5 % quantiles of Student's t with 2 to 5 degrees of freedom: with
// so few falls their spread is itself uncertain, and two standard errors
// would claim more than they know.
constexpr double t_quantile[] = {4.303, 3.182, 2.776, 2.571};

// An iteration count to two significant digits at most: a count in the
// hundreds is not known to the iteration.
long long rounded(double x)
{
    if (x < 100) {
        return std::llround(x);
    }
    const double unit = std::pow(10.0, std::floor(std::log10(x)) - 1);
    return std::llround(std::round(x / unit) * unit);
}

}  // namespace

status_line make_status_line(std::FILE* err, bool quiet, double target, double elapsed_before,
                             double epsilon_start)
{
    status_line line;
    if (!quiet && err != nullptr && isatty(fileno(err)) != 0) {
        line.err = err;
    }
    line.target = target;
    line.elapsed_before = elapsed_before;
    line.start = clock_type::now();
    line.shown = line.start;
    line.tolerances.push_back(epsilon_start);
    return line;
}

void note_iteration(status_line& line, const iteration_record& r)
{
    line.tolerances.push_back(r.epsilon);
}

iterations_estimate estimate_left(std::span<const double> tolerances, double target, bool running)
{
    iterations_estimate e;
    // The first fall, from the start tolerance, says how far above the
    // distances the start was, not how fast they fall.
    if (tolerances.size() < fewest_falls + 2 || !(target > 0)) {
        return e;
    }
    const std::size_t n = std::min(most_falls, tolerances.size() - 2);
    const std::size_t from = tolerances.size() - n;
    double sum = 0;
    for (std::size_t i = from; i < tolerances.size(); ++i) {
        sum += std::log(tolerances[i - 1] / tolerances[i]);
    }
    const double mean = sum / static_cast<double>(n);
    double squares = 0;
    for (std::size_t i = from; i < tolerances.size(); ++i) {
        const double d = std::log(tolerances[i - 1] / tolerances[i]) - mean;
        squares += d * d;
    }
    const double se = std::sqrt(squares / static_cast<double>(n - 1) / static_cast<double>(n));
    const double margin = t_quantile[n - fewest_falls] * se;
    const double slowest = mean - margin;
    const double distance = std::log(tolerances.back() / target);
    if (!(slowest > 0) || !std::isfinite(distance) || (distance <= 0 && !running)) {
        return e;
    }
    // The last iteration is clamped at the target, so it counts whole. A
    // fall barely above 0 would give counts beyond any integer: a billion
    // stands for them.
    const auto count = [distance, running](double fall) {
        const double after = distance > 0 ? std::ceil(distance / fall) : 0.0;
        return std::clamp(after, distance > 0 ? 1.0 : 0.0, 1e9) + (running ? 1.0 : 0.0);
    };
    e.stable = true;
    e.low = count(mean + margin);
    e.mid = count(mean);
    e.high = count(slowest);
    return e;
}

std::string left_text(const iterations_estimate& e, bool with_range)
{
    if (!e.stable) {
        return {};
    }
    const long long low = rounded(e.low);
    const long long high = rounded(e.high);
    char text[80];
    if (with_range && e.high > 10 * e.mid) {
        // The slow end says little beyond "much longer".
        std::snprintf(text, sizeof text, "~%lld left (%lld+)", rounded(e.mid), low);
    } else if (with_range && low != high) {
        std::snprintf(text, sizeof text, "~%lld left (%lld-%lld)", rounded(e.mid), low, high);
    } else {
        std::snprintf(text, sizeof text, "~%lld left", rounded(e.mid));
    }
    return text;
}

std::string status_text(const status_facts& f, int columns)
{
    const sweep_progress& at = f.at;
    const auto whole = static_cast<long long>(f.seconds);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%lld:%02lld", whole / 60, whole % 60);
    const std::int32_t finished = at.finished < at.particles ? at.finished : at.particles;
    const std::string particle =
        "particle " + std::to_string(finished) + " of " + std::to_string(at.particles);

    // In the order shown; `drop` ranks what gives way first (highest), 0
    // stays; `glue` is what comes before the field.
    // `brief` is the field's shorter form, for a terminal too narrow for
    // the essential ones in full.
    struct field {
        std::string text;
        std::string brief;
        int drop;
        const char* glue;
    };
    std::vector<field> fields;
    if (at.phase == sweep_progress::prior_draw) {
        fields = {{"prior draw", "prior", 0, ""},
                  {particle, std::to_string(finished) + "/" + std::to_string(at.particles), 0,
                   ", "},
                  {clock, clock, 1, ", "}};
    } else {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.0f/s", f.rate);
        const std::string tolerance = text_apart(at.epsilon, f.previous);
        const bool closing = at.phase == sweep_progress::closing;
        // A long importance stage or bridge shows where it is, so that it
        // does not look stuck: the batch, and the bridge's level.
        const std::string stage = at.batch > 0 ? "importance batch " + std::to_string(at.batch)
                                                     + " of at most " + std::to_string(at.batches)
                                               : std::string();
        const std::string bridge =
            at.level > 0 ? "bridge level " + six_digits(at.level) : std::string();
        fields = {{closing ? std::string("closing sweep")
                           : "iteration " + std::to_string(at.iteration),
                   closing ? std::string("closing") : "iter " + std::to_string(at.iteration), 0,
                   ""},
                  {"tolerance " + tolerance, "tol " + tolerance, 0, ", "},
                  {"(target " + six_digits(f.target) + ")", "", 3, " "},
                  {left_text(f.left, true), left_text(f.left, true), 0, ", "},
                  {stage, "", 1, ", "},
                  {bridge, "", 1, ", "},
                  {particle, "", 4, ", "},
                  {std::to_string(at.simulations) + " simulations", "", 6, ", "},
                  {rate, "", 5, ", "},
                  {clock, "", 2, ", "}};
    }
    const auto compose = [&fields](int most, bool named, bool brief) {
        std::string text = named ? "abc_smc: " : "";
        bool first = true;
        for (const field& x : fields) {
            const std::string& shown = brief ? x.brief : x.text;
            if (x.drop <= most && !shown.empty()) {
                text += first ? "" : x.glue;
                text += shown;
                first = false;
            }
        }
        return text;
    };
    // A line as wide as the terminal makes it wrap at the last column, and
    // a wrapped line is not cleared by returning to its start.
    const auto room = static_cast<std::size_t>(columns > 1 ? columns - 1 : 1);
    for (int most = 6; most >= 0; --most) {
        std::string text = compose(most, true, false);
        if (text.size() <= room) {
            return text;
        }
    }
    std::string text = compose(0, false, false);
    if (text.size() > room) {
        text = compose(0, false, true);
    }
    if (text.size() > room && at.phase == sweep_progress::sweep) {
        fields[3].brief = left_text(f.left, false);  // the estimate without its range
        text = compose(0, false, true);
    }
    if (text.size() > room) {
        text.resize(room);
    }
    return text;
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
    // The tolerances up to iteration i - 1's, then iteration i's: while i
    // runs, the noted ones end with i - 1's; once it finished, with its own.
    const std::vector<double>& eps = line.tolerances;
    std::size_t before = eps.size();
    if (at.phase == sweep_progress::sweep && at.iteration >= 1
        && static_cast<std::size_t>(at.iteration) < eps.size()) {
        before = static_cast<std::size_t>(at.iteration);
    }
    const double previous = before > 0 ? eps[before - 1] : at.epsilon;
    iterations_estimate left;
    if (at.phase == sweep_progress::sweep) {
        std::vector<double> seen(eps.begin(), eps.begin() + static_cast<std::ptrdiff_t>(before));
        seen.push_back(at.epsilon);
        left = estimate_left(seen, line.target, before == eps.size());
    }
    const std::string text =
        status_text({at, line.target, previous, left, line.elapsed_before + elapsed, rate},
                    terminal_columns(line.err));
    std::fprintf(line.err, "\r\033[K%s", text.c_str());
    std::fflush(line.err);
    line.drawn = true;
    mark_status_drawn(fileno(line.err));
}

void clear_status(status_line& line)
{
    if (line.err != nullptr && line.drawn) {
        std::fputs("\r\033[K", line.err);
        std::fflush(line.err);
        line.drawn = false;
        mark_status_drawn(-1);
    }
}

}  // namespace abc

#include "store/sample_csv.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sampler/informed.hpp"
#include "settings/record.hpp"
#include "settings/text.hpp"
#include "store/file_calls.hpp"

namespace abc {

namespace {

// The bounds of a sample's text: no line the program writes is longer, no
// sample holds more rows (--particles at most) nor more # lines above them.
constexpr std::size_t most_line_bytes = std::size_t{1} << 16;
constexpr std::int64_t most_rows = 1000000;
constexpr std::int64_t most_head_lines = 10000;

// The lines of a file read in pieces through a descriptor, each within
// most_line_bytes; a byte 0 is refused, since no text file holds one.
struct line_source {
    int fd = -1;
    std::string name;
    std::string buffer;
    std::size_t at = 0;
    bool done = false;
    bool fifo = false;
    bool started = false;

    ~line_source()
    {
        if (fd >= 0) {
            fs_close(fd);
        }
    }

    // Opens path without waiting for a FIFO's writer: with none, the first
    // read finds the end at once.
    std::string start(const std::string& path)
    {
        name = quote(path);
        fd = fs_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) {
            return "cannot read " + name + ": " + std::strerror(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            return name + " is a directory, not a sample";
        }
        fifo = S_ISFIFO(st.st_mode);
        const int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
            return "cannot read " + name + ": " + std::strerror(errno);
        }
        return {};
    }

    // The next line, without its line end, into line; `ended` tells whether
    // it had one. False at the end of the file, or with `problem` set.
    bool next(std::string& line, bool& ended, std::int64_t number, std::string& problem)
    {
        for (;;) {
            const std::size_t end = buffer.find('\n', at);
            if (end != std::string::npos || done) {
                const std::size_t stop = end != std::string::npos ? end : buffer.size();
                if (stop - at > most_line_bytes) {
                    break;
                }
                if (at == buffer.size() && done) {
                    return false;
                }
                line.assign(buffer, at, stop - at);
                ended = end != std::string::npos;
                at = ended ? end + 1 : buffer.size();
                return true;
            }
            if (buffer.size() - at > most_line_bytes) {
                break;
            }
            buffer.erase(0, at);
            at = 0;
            char piece[1 << 16];
            const ssize_t n = ::read(fd, piece, sizeof piece);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                problem = "cannot read " + name + ": " + std::strerror(errno);
                return false;
            }
            if (n == 0) {
                done = true;
                if (!started && fifo) {
                    problem = name
                            + " is a FIFO that nothing writes to (no writer): nothing "
                              "to read";
                    return false;
                }
                continue;
            }
            started = true;
            if (std::memchr(piece, 0, static_cast<std::size_t>(n)) != nullptr) {
                problem = name
                        + " holds a byte 0, which no text file does; not a sample "
                          "written by --output";
                return false;
            }
            buffer.append(piece, static_cast<std::size_t>(n));
        }
        problem = name + " line " + std::to_string(number) + " is longer than "
                + std::to_string(most_line_bytes) + " bytes, more than any line of a sample";
        return false;
    }
};

// Whether a sample of the version on its first line (`# abc_smc X.Y.Z`)
// closes with its end mark: every one but those of a version before end
// marks, 0.3.0.
bool needs_end_mark(std::string_view first_line)
{
    constexpr std::string_view lead = "# abc_smc ";
    if (first_line.substr(0, lead.size()) != lead) {
        return true;
    }
    const std::optional<version_numbers> v = read_version(first_line.substr(lead.size()));
    return !v || *v >= version_numbers{0, 3, 0};
}

// A value on one comment line: backslashes and line breaks escaped.
std::string one_line(std::string_view s)
{
    std::string t;
    for (const char c : s) {
        // Escaped as well, so that a backslash followed by the letter n in a value does not come
        // back as a line break.
        if (c == '\\') {
            t += "\\\\";
        } else if (c == '\n') {
            t += "\\n";
        } else if (c == '\r') {
            // A bare carriage return at the end of a line would be dropped by the reader as part
            // of a CRLF ending.
            t += "\\r";
        } else {
            t += c;
        }
    }
    return t;
}

std::string from_one_line(std::string_view s)
{
    std::string t;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Pairs are taken from the left, so an escaped backslash followed by n stays those two
        // characters. A lone backslash at the end is kept.
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char next = s[++i];
            t += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            t += s[i];
        }
    }
    return t;
}

bool ends_with(std::string_view s, std::string_view end)
{
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Takes the mark off a recorded value: " (default)", or " (derived from
// NAME)" after a value that followed the setting NAME. Returns whether the
// value was left to the program.
bool take_mark(std::string& value, std::string& derived_from)
{
    constexpr std::string_view mark = " (default)";
    if (ends_with(value, mark)) {
        value.erase(value.size() - mark.size());
        return true;
    }
    constexpr std::string_view derived = " (derived from ";
    const std::size_t at = value.rfind(derived);
    if (at != std::string::npos && ends_with(value, ")")) {
        const std::size_t from = at + derived.size();
        const std::string name = value.substr(from, value.size() - 1 - from);
        if (find_option(name) != nullptr) {
            derived_from = name;
            value.erase(at);
            return true;
        }
    }
    return false;
}

}  // namespace

std::string setting_line(const setting_entry& e)
{
    const std::string mark = !e.derived_from.empty() ? " (derived from " + e.derived_from + ")"
                           : e.is_default            ? " (default)"
                                                     : "";
    return "# " + e.name + " = " + one_line(e.value) + mark + "\n";
}

std::string sample_csv(const run_settings& s, const sampler_state& state)
{
    const population& pop = state.pop;
    std::string text = std::string("# abc_smc ") + program_version() + "\n";
    text += "# the final sample: one row per particle, all of equal weight\n";
    for (const setting_entry& e : describe_settings(s)) {
        text += setting_line(e);
    }
    if (!state.scales.empty()) {
        text += "# distance scales = " + exact_list(state.scales)
              + " (of the statistics in their order, fixed by the prior draw)\n";
    }
    text += "# iterations = " + std::to_string(state.iteration) + "\n";
    const std::string ended = state.reached_target
                                ? std::string(" (the target)\n")
                                : std::string(" (above the target: --")
                                      + stop_rule_name(state.stopped_by) + " ended the run)\n";
    text += "# final tolerance = " + exact_text(state.epsilon) + ended;
    text += std::string("# stopped by = ") + stop_rule_name(state.stopped_by) + "\n";
    text += "# simulations = " + std::to_string(state.simulations)
          + " (every population simulated, the prior draw's and every try included)\n";
    text += "# died-out share = " + six_digits(died_out_share(pop, s, state.scales))
          + " (of the replicates behind the sample, those whose population died out, at the "
            "distance "
          + exact_text(extinct_distance(s, state.scales))
          + (extinct_distance(s, state.scales) < state.epsilon
                 ? ", below the final tolerance: hits whatever the rates)\n"
                 : ", not below the final tolerance)\n");
    text += "# distinct particles = " + std::to_string(distinct_particles(pop)) + "\n";
    text += "# fewest live particles = " + std::to_string(state.fewest_live) + "\n";
    for (const quantity_summary& q : informed_summary(pop, s.priors)) {
        text += std::string("# contraction of ") + q.name + " = " + six_digits(q.contraction)
              + " (" + q.word + "; 95 % interval " + six_digits(q.post.low) + " to "
              + six_digits(q.post.high) + ", the prior's " + six_digits(q.prior_low) + " to "
              + six_digits(q.prior_high) + ")\n";
    }
    text += "birth,mutation,death\n";
    char row[128];
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g\n", pop.birth[p], pop.mutation[p],
                      pop.death[p]);
        text += row;
    }
    text += end_mark(particle_count(pop));
    return text;
}

std::string end_mark(std::int64_t rows)
{
    return "# rows = " + std::to_string(rows) + "\n";
}

std::string read_sample_csv(const std::string& path, sample_file& sample)
{
    line_source in;
    std::string problem = in.start(path);
    if (!problem.empty()) {
        return problem;
    }
    const auto at_line = [&path](std::int64_t number) {
        return quote(path) + " line " + std::to_string(number);
    };
    std::string line;
    bool ended = true;
    bool header = false;
    bool marked = false;
    bool needs_mark = true;
    std::int64_t number = 0;
    while (in.next(line, ended, number + 1, problem)) {
        ++number;
        // --output ends every line with a line end: a last line without one
        // may be a number cut short.
        if (!ended) {
            return at_line(number) + " ends without a line end; the file is cut short";
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A byte-order mark, as some editors put before the first line.
        if (number == 1 && line.rfind("\xef\xbb\xbf", 0) == 0) {
            line.erase(0, 3);
        }
        if (number == 1) {
            needs_mark = needs_end_mark(line);
        }
        if (marked) {
            return at_line(number) + ": " + quote(line) + " follows the end mark";
        }
        if (!header && line.rfind("#", 0) == 0) {
            if (number > most_head_lines) {
                return at_line(number) + ": more than " + std::to_string(most_head_lines)
                     + " # lines, more than a sample holds";
            }
            const std::size_t eq = line.find(" = ");
            if (line.rfind("# ", 0) == 0 && eq != std::string::npos) {
                std::string value = line.substr(eq + 3);
                std::string derived_from;
                const bool is_default = take_mark(value, derived_from);
                sample.lines.push_back({line.substr(2, eq - 2), from_one_line(value), is_default,
                                        derived_from});
            }
            continue;
        }
        if (!header) {
            if (line != "birth,mutation,death") {
                return at_line(number)
                     + ": expected the header birth,mutation,death of a sample written by "
                       "--output";
            }
            header = true;
            continue;
        }
        if (line + "\n" == end_mark(static_cast<std::int64_t>(sample.rows.size()))) {
            marked = true;
            continue;
        }
        if (line.rfind("# rows = ", 0) == 0) {
            return at_line(number) + ": the end mark " + quote(line) + " does not count the "
                 + std::to_string(sample.rows.size())
                 + " rows above it; the file is cut short or edited";
        }
        if (static_cast<std::int64_t>(sample.rows.size()) == most_rows) {
            return at_line(number) + ": more than " + std::to_string(most_rows)
                 + " particles, more than a sample holds";
        }
        std::array<double, 3> row{};
        std::size_t at = 0;
        bool ok = true;
        for (std::size_t k = 0; k < 3 && ok; ++k) {
            const std::size_t end = k < 2 ? line.find(',', at) : line.size();
            ok = end != std::string::npos;
            if (ok) {
                const auto r = std::from_chars(line.data() + at, line.data() + end, row[k]);
                ok = r.ec == std::errc() && r.ptr == line.data() + end && std::isfinite(row[k]);
                at = end + 1;
            }
        }
        if (!ok) {
            return at_line(number) + ": " + quote(line)
                 + " is not a particle birth,mutation,death";
        }
        sample.rows.push_back(row);
    }
    if (!problem.empty()) {
        return problem;
    }
    if (!header || sample.rows.empty()) {
        return quote(path) + " holds no particles of a sample written by --output";
    }
    if (!marked && needs_mark) {
        return quote(path) + " ends before its end mark '# rows = "
             + std::to_string(sample.rows.size()) + "'; the file is cut short";
    }
    return {};
}

}  // namespace abc

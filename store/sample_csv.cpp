#include "store/sample_csv.hpp"

#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "settings/record.hpp"
#include "settings/text.hpp"

namespace abc {

namespace {

// A value on one comment line: backslashes and line breaks escaped.
std::string one_line(std::string_view s)
{
    std::string t;
    for (const char c : s) {
        if (c == '\\') {
            t += "\\\\";
        } else if (c == '\n') {
            t += "\\n";
        } else if (c == '\r') {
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
    text += "# iterations = " + std::to_string(state.iteration) + "\n";
    const std::string ended = state.reached_target
                                ? std::string(" (the target)\n")
                                : std::string(" (above the target: --")
                                      + stop_rule_name(state.stopped_by) + " ended the run)\n";
    text += "# final tolerance = " + exact_text(state.epsilon) + ended;
    text += std::string("# stopped by = ") + stop_rule_name(state.stopped_by) + "\n";
    text += "# simulations = " + std::to_string(state.simulations)
          + " (every population simulated, the prior draw's and every try included)\n";
    text += "# died-out share = " + six_digits(died_out_share(pop, s))
          + " (of the replicates behind the sample, those whose population died out, at the "
            "distance "
          + exact_text(extinct_distance(s))
          + (extinct_distance(s) < state.epsilon
                 ? ", below the final tolerance: hits whatever the rates)\n"
                 : ", not below the final tolerance)\n");
    text += "# distinct particles = " + std::to_string(distinct_particles(pop)) + "\n";
    text += "# fewest live particles = " + std::to_string(state.fewest_live) + "\n";
    text += "birth,mutation,death\n";
    char row[128];
    for (std::int32_t p = 0; p < particle_count(pop); ++p) {
        std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g\n", pop.birth[p], pop.mutation[p],
                      pop.death[p]);
        text += row;
    }
    return text;
}

std::string read_sample_csv(const std::string& path, sample_file& sample)
{
    std::ifstream in(path);
    if (!in) {
        return "cannot read " + quote(path) + ": " + std::strerror(errno);
    }
    std::string line;
    bool header = false;
    for (std::int64_t number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A byte-order mark, as some editors put before the first line.
        if (number == 1 && line.rfind("\xef\xbb\xbf", 0) == 0) {
            line.erase(0, 3);
        }
        if (!header && line.rfind("# ", 0) == 0) {
            const std::size_t eq = line.find(" = ");
            if (eq != std::string::npos) {
                std::string value = line.substr(eq + 3);
                std::string derived_from;
                const bool is_default = take_mark(value, derived_from);
                sample.lines.push_back(
                    {line.substr(2, eq - 2), from_one_line(value), is_default, derived_from});
            }
            continue;
        }
        if (!header) {
            if (line != "birth,mutation,death") {
                return quote(path) + " line " + std::to_string(number)
                     + ": expected the header birth,mutation,death of a sample written by "
                       "--output";
            }
            header = true;
            continue;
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
            return quote(path) + " line " + std::to_string(number) + ": " + quote(line)
                 + " is not a particle birth,mutation,death";
        }
        // --output ends every row with a newline: a last row without one
        // may be a number cut short.
        if (in.eof()) {
            return quote(path) + " line " + std::to_string(number)
                 + " ends without a newline; the file may be cut short";
        }
        sample.rows.push_back(row);
    }
    if (in.bad()) {
        return "cannot read " + quote(path);
    }
    if (!header || sample.rows.empty()) {
        return quote(path) + " holds no particles of a sample written by --output";
    }
    return {};
}

}  // namespace abc

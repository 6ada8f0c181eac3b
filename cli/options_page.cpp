#include "cli/options_page.hpp"

#include <algorithm>
#include <vector>

#include "settings/checks.hpp"

namespace abc {

namespace {

const char* command_word(command c)
{
    return c == command::run ? "run" : "simulate";
}

// A table cell: Markdown reads a bar as the next cell.
std::string cell(std::string_view text)
{
    std::string out;
    for (const char ch : text) {
        if (ch == '|') {
            out += '\\';
        }
        out += ch;
    }
    return out;
}

std::string default_text(const option& o, const run_settings& s)
{
    if (!o.has_default) {
        return {};
    }
    return o.default_for ? o.default_for(s) : o.write(view_of(s));
}

// The default of a new run, and the adaptive sampler's and the scaled
// distance's where those differ.
std::string default_cell(const option& o, command c)
{
    if (o.type_name.empty()) {
        return {};
    }
    // Each with the defaults that follow other options, as a new run takes
    // them (the last stage's before the unmoved share's).
    run_settings usual;
    follow_defaults(usual, {});
    const std::string plain = default_text(o, usual);
    if (c != command::run) {
        return cell(o.simulate_default.empty() ? plain : o.simulate_default);
    }
    run_settings adaptive;
    adaptive.method = sampler_method::adaptive;
    follow_defaults(adaptive, {});
    const std::string other = o.default_for ? default_text(o, adaptive) : plain;
    run_settings spectrum;
    spectrum.statistics.push_back(statistic::singletons);
    spectrum.distance = distance_kind::scaled;
    const std::string scaled = o.default_for ? default_text(o, spectrum) : plain;
    std::string text = plain;
    if (other != plain) {
        text += "; " + other + " with `--method adaptive`";
    }
    if (scaled != plain) {
        text += "; " + scaled + " with `--statistics` beyond types,diversity";
    }
    return cell(text);
}

}  // namespace

std::string options_markdown(command c)
{
    std::vector<std::string> groups;
    for (const option& o : options()) {
        if (takes(o, c) && std::find(groups.begin(), groups.end(), o.group) == groups.end()) {
            groups.push_back(o.group);
        }
    }
    std::string out;
    for (const std::string& group : groups) {
        out +=
            "### " + group + "\n\n| option | default | accepted | meaning |\n|---|---|---|---|\n";
        for (const option& o : options()) {
            if (!takes(o, c) || o.group != group) {
                continue;
            }
            const std::string& help =
                c == command::simulate && !o.simulate_help.empty() ? o.simulate_help : o.help;
            const std::string name =
                "--" + o.name + (o.type_name.empty() ? "" : " " + o.type_name);
            out += "| `" + name + "` | " + default_cell(o, c) + " | "
                 + (o.type_name.empty() ? std::string() : cell(o.accepted)) + " | " + cell(help)
                 + " |\n";
        }
        out += '\n';
    }
    out.pop_back();
    return out;
}

std::string begin_marker(command c)
{
    return std::string("<!-- generated options: ") + command_word(c) + " -->";
}

std::string with_generated_options(std::string_view page, std::string& problem)
{
    problem.clear();
    std::string out;
    bool found = false;
    std::size_t at = 0;
    while (at < page.size()) {
        const std::size_t next = std::min(page.find('\n', at), page.size() - 1) + 1;
        const std::string_view line = page.substr(at, next - at);
        out += line;
        at = next;
        for (const command c : {command::run, command::simulate}) {
            if (line != begin_marker(c) + "\n") {
                continue;
            }
            // The end marker on a line of its own.
            std::size_t end = at;
            while (end < page.size()
                   && page.substr(end, end_marker.size() + 1) != std::string(end_marker) + "\n") {
                end = std::min(page.find('\n', end), page.size() - 1) + 1;
            }
            if (end >= page.size()) {
                problem = begin_marker(c) + " without its " + std::string(end_marker);
                return std::string(page);
            }
            out += '\n';
            out += options_markdown(c);
            out += '\n';
            at = end;
            found = true;
        }
    }
    if (!found) {
        problem = "no " + begin_marker(command::run) + " or " + begin_marker(command::simulate);
        return std::string(page);
    }
    return out;
}

}  // namespace abc

#include "settings_args.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

namespace ground_truth {

// Accepts the text only if std::stod consumes all of it. The name is used just to build the error
// message, so it is passed without the leading dashes.
double parse_double(const std::string& name, const std::string& text)
{
    std::size_t used = 0;
    double value = 0.0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        // Text that is not a number and a number out of range both land here, and zero sends them
        // to the same error below.
        used = 0;
    }
    // Comparing with the full length rejects trailing characters: "12abc" converts to 12 with used
    // at 2, but the size is 5.
    if (used == 0 || used != text.size()) {
        throw std::invalid_argument("--" + name + " needs a number, not '" + text + "'");
    }
    return value;
}

long long parse_integer(const std::string& name, const std::string& text, long long low,
                        long long high)
{
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < low || value > high) {
        throw std::invalid_argument("--" + name + " needs an integer from " + std::to_string(low)
                                    + " to " + std::to_string(high) + ", not '" + text + "'");
    }
    return value;
}

std::uint64_t parse_unsigned(const std::string& name, const std::string& text)
{
    std::size_t used = 0;
    unsigned long long value = 0;
    // stoull accepts a leading minus sign and wraps it round.
    const bool signed_text = text.find('-') != std::string::npos;
    try {
        value = std::stoull(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (signed_text || used == 0 || used != text.size()) {
        throw std::invalid_argument("--" + name + " needs a non-negative integer, not '" + text
                                    + "'");
    }
    return value;
}

namespace {

using setter_function =
    std::function<void(abc_settings&, const std::string&, const std::string&)>;

std::map<std::string, setter_function> setters()
{
    constexpr long long int_max = std::numeric_limits<int>::max();
    constexpr long long i64_max = std::numeric_limits<std::int64_t>::max();
    constexpr long long unsigned_max = std::numeric_limits<unsigned>::max();
    return {
        {"birth_shape", [](abc_settings& s, const std::string& n,
                           const std::string& v) { s.birth_prior.shape = parse_double(n, v); }},
        {"birth_rate", [](abc_settings& s, const std::string& n,
                          const std::string& v) { s.birth_prior.rate = parse_double(n, v); }},
        {"mutation_shape",
         [](abc_settings& s, const std::string& n, const std::string& v) {
             s.mutation_prior.shape = parse_double(n, v);
         }},
        {"mutation_rate",
         [](abc_settings& s, const std::string& n, const std::string& v) {
             s.mutation_prior.rate = parse_double(n, v);
         }},
        {"death_shape", [](abc_settings& s, const std::string& n,
                           const std::string& v) { s.death_prior.shape = parse_double(n, v); }},
        {"death_rate", [](abc_settings& s, const std::string& n,
                          const std::string& v) { s.death_prior.rate = parse_double(n, v); }},
        {"pop_limit",
         [](abc_settings& s, const std::string& n, const std::string& v) {
             s.pop_limit = static_cast<int>(parse_integer(n, v, 1, int_max));
         }},
        {"max_events",
         [](abc_settings& s, const std::string& n, const std::string& v) {
             s.max_events = parse_integer(n, v, 0, i64_max);
         }},
        {"obs_types",
         [](abc_settings& s, const std::string& n, const std::string& v) {
             s.obs_types = static_cast<int>(parse_integer(n, v, 0, int_max));
         }},
        {"obs_diversity", [](abc_settings& s, const std::string& n,
                             const std::string& v) { s.obs_diversity = parse_double(n, v); }},
        {"types_scale", [](abc_settings& s, const std::string& n,
                           const std::string& v) { s.types_scale = parse_double(n, v); }},
        {"tolerance", [](abc_settings& s, const std::string& n,
                         const std::string& v) { s.tolerance = parse_double(n, v); }},
        {"draws", [](abc_settings& s, const std::string& n,
                     const std::string& v) { s.draws = parse_unsigned(n, v); }},
        {"seed", [](abc_settings& s, const std::string& n,
                    const std::string& v) { s.seed = parse_unsigned(n, v); }},
        {"sample_size",
         [](abc_settings& s, const std::string& n, const std::string& v) {
             s.sample_size = static_cast<int>(parse_integer(n, v, 0, int_max));
         }},
        {"on_extinction",
         [](abc_settings& s, const std::string& n, const std::string& v) {
             if (v != "score" && v != "resimulate") {
                 throw std::invalid_argument("--" + n + " needs score or resimulate, not '" + v
                                             + "'");
             }
             s.resimulate = v == "resimulate";
         }},
        {"threads",
         [](abc_settings& s, const std::string& n, const std::string& v) {
             s.threads = static_cast<unsigned>(parse_integer(n, v, 0, unsigned_max));
         }},
    };
}

}  // namespace

// Strips the leading dashes and normalises the rest, so --pop-limit and --pop_limit both give
// pop_limit. It does not check that the option exists; a bare "--" yields an empty name.
std::string option_name(const std::string& arg)
{
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (arg.rfind("--", 0) != 0)
        throw std::invalid_argument("expected --name, got '" + arg + "'");
    std::string name = arg.substr(2);
    for (char& c : name) {
        if (c == '-')
            c = '_';
    }
    return name;
}

// The static local is initialised on the first call, and the returned reference stays valid for
// later calls.
const std::map<std::string, setter_function>& known_options()
{
    static const std::map<std::string, setter_function> known = setters();
    return known;
}

bool is_option(const std::string& name)
{
    return known_options().contains(name);
}

// Returns false for an unknown name and leaves settings untouched; exceptions from the setter pass
// through to the caller.
bool set_option(abc_settings& settings, const std::string& name, const std::string& value)
{
    const std::map<std::string, setter_function>& known = known_options();
    const auto found = known.find(name);
    if (found == known.end())
        return false;
    // The name is handed on so that the parser can quote the option in its error message.
    found->second(settings, name, value);
    return true;
}

}  // namespace ground_truth

// The command line: every option declared once, with its name, its default
// (the run_settings value's), its check, its help and how its value is
// written back. From that one declaration come the parser, --help, the
// messages, the settings recorded beside a run's results
// (describe_settings) and the reading back of stored ones
// (settings_from_entries).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sampler/settings.hpp"

struct parse_outcome {
    enum { run, printed, usage_error } action = run;
    std::string text;  // printed: the help or version text; usage_error: the one-line message
    std::string note;  // run: a one-line note for standard error at the start, or empty
    run_settings settings;
    std::vector<std::string> given;  // the options given, by name without dashes
};

// Parses the arguments (argv[0] is the program) and checks every value and
// the settings together; a types file is read here.
parse_outcome parse_options(int argc, const char* const* argv);

// The simulate command's request: the model, the observed data, the seed
// and the output as a run takes them (the same options), and where the
// rates come from.
struct simulate_request {
    run_settings settings;
    double birth = 0;
    double mutation = 0;
    double death = 0;
    bool from_prior = false;
    std::string from;             // a run's CSV sample or history
    std::int64_t replicates = 1;  // per rate triple, prior draw or particle
    bool observed = false;        // observed data given: distances are written
    // The individuals per type of every simulation, one line each in the
    // types file's format; empty for none.
    std::string counts;
};

struct simulate_outcome {
    enum { run, printed, usage_error } action = run;
    std::string text;
    std::string note;  // as parse_outcome's
    simulate_request request;
    std::vector<std::string> given;
};

// Parses `abc_smc simulate ...` (argv[1] is "simulate").
simulate_outcome parse_simulate(int argc, const char* const* argv);

// The recorded settings a simulation depends on: the model, the observed
// data, the priors and the seed.
std::vector<setting_entry> describe_model_settings(const run_settings& s);

// Whether a name is that of a stopping rule: recorded, but free to change
// when a run is resumed.
bool stopping_setting(std::string_view name);

// The stopping rules given (by name) in `from`, and whether to finish, into
// `to`.
void take_stopping_rules(const run_settings& from, const std::vector<std::string>& given,
                         run_settings& to);

// Whether a name is that of a setting recorded beside a run's results.
bool recorded_setting(std::string_view name);

// Every setting that shapes the results, in the order of the options table,
// each in a form that reads back exactly and marked when it is the default.
std::vector<setting_entry> describe_settings(const run_settings& s);

// The events cap of a run whose --population-limit is given and whose
// --max-events is not: room for a population to grow to its limit when its
// births outpace its deaths by a fair margin (growth to pop_limit takes
// about (pop_limit - 1) (birth + mutation + death) / (birth - death)
// events).
std::int64_t default_max_events(std::int32_t pop_limit);

// Stored settings back as a value over the defaults: each checked as a typed
// value would be, then all of them together. The observed data are the
// stored numbers: a stored types file is recorded, not read again. Returns
// what is wrong, or an empty string.
std::string settings_from_entries(std::span<const setting_entry> entries, run_settings& s);

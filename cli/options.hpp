// The command line: the options table (settings/options.hpp) bound to the
// arguments of a run and of the simulate command. From the table come the
// parser, --help and the messages; the types file named is read here, and
// the settings are then checked together (settings/checks.hpp).
#pragma once

#include <string>
#include <vector>

#include "settings/options.hpp"

namespace abc {

struct parse_outcome {
    enum { run, printed, usage_error } action = run;
    std::string text;  // printed: the help or version text; usage_error: the one-line message
    std::vector<std::string> notes;  // run: one-line notes for standard error at the start
    run_settings settings;
    std::vector<std::string> given;  // the options given, by name without dashes
};

// The width --help is wrapped to where standard output is no terminal.
inline constexpr int piped_help_width = 100;

// Parses the arguments (argv[0] is the program) and checks every value and
// the settings together; a types file is read here. --help is wrapped to
// help_width columns.
parse_outcome parse_options(int argc, const char* const* argv, int help_width = piped_help_width);

// The simulate command's request: the model, the observed data, the seed
// and the output as a run takes them (the same options), and its own
// choices: where the rates come from, the replicates, the counts file.
struct simulate_request {
    run_settings settings;
    simulate_choices choices;
    bool observed = false;  // observed data given: distances are written
};

struct simulate_outcome {
    enum { run, printed, usage_error } action = run;
    std::string text;
    std::vector<std::string> notes;  // as parse_outcome's
    simulate_request request;
    std::vector<std::string> given;
};

// Parses `abc_smc simulate ...` (argv[1] is "simulate").
simulate_outcome parse_simulate(int argc, const char* const* argv,
                                int help_width = piped_help_width);

// The text with every line longer than width broken at spaces; a broken
// line goes on under its own text (an option's help under the help).
std::string wrap_help(std::string_view text, int width);

// The option of the command nearest a mistyped name (without its dashes):
// one edit away (a letter left out, added, changed, or two swapped), two
// for longer names, or the one name it begins; empty for none, or for two
// as near.
std::string nearest_option(std::string_view typed, command c);

}  // namespace abc

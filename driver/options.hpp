// The command line: every option declared once, with its default, its
// range and its help text, turned into one run_settings value.
#pragma once

#include <string>
#include <vector>

#include "driver/settings.hpp"

// Exit statuses of the program.
inline constexpr int EXIT_RUN_FAILED = 1;  // output could not be written, memory ran out
inline constexpr int EXIT_USAGE = 2;       // a bad option or bad observed data

struct parse_outcome {
    enum { run, done, usage_error } action = run;
    std::string text;  // done: the help or version text; usage_error: the one-line message
    run_settings settings;
    std::vector<std::string> given;  // the options given, by name without dashes
};

// Parses the arguments (argv[0] is the program) and checks every value and
// the settings together; a types file is read here.
parse_outcome parse_options(int argc, const char* const* argv);

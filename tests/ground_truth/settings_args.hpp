// Reads the ground truth's model and data settings from `--name value` pairs,
// shared by its programs so that one command line means the same to each.
#pragma once

#include <cstdint>
#include <string>

#include "rejection_abc.hpp"

namespace ground_truth {

// Each throws std::invalid_argument naming the option and the text refused.
double parse_double(const std::string& name, const std::string& text);
long long parse_integer(const std::string& name, const std::string& text, long long low,
                        long long high);
std::uint64_t parse_unsigned(const std::string& name, const std::string& text);

// The name of `--some-name` or `--some_name` as some_name; throws unless the
// argument starts with two dashes.
std::string option_name(const std::string& arg);

bool is_option(const std::string& name);

// Applies one setting by its name; false when no setting has that name.
bool set_option(abc_settings& settings, const std::string& name, const std::string& value);

}  // namespace ground_truth

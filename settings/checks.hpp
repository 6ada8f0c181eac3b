// The settings checked together, once each value has passed its own check,
// and the defaults that follow other settings. The observed data are data
// here: the numbers given or stored, or the counts of a types file that
// the command line has read into the settings; no file is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sampler/run_settings.hpp"

namespace abc {

// The defaults that follow other settings, for the options of a new run
// not given (by name, in `given`): the sampler's own, and the events cap
// that follows a given population limit.
void follow_defaults(run_settings& s, const std::vector<std::string>& given);

// The simulate command's own defaults (option::simulate_default), for the
// options not given.
void follow_simulate_defaults(run_settings& s, const std::vector<std::string>& given);

// The events cap of a run whose --population-limit is given and whose
// --max-events is not: room for a population to grow to its limit when its
// births outpace its deaths by a fair margin (growth to pop_limit takes
// about (pop_limit - 1) (birth + mutation + death) / (birth - death)
// events).
std::int64_t default_max_events(std::int32_t pop_limit);

// The events cap follows a given population limit unless given itself.
void events_follow_limit(run_settings& s, const std::vector<std::string>& given);

// The note for a population limit that the given events cap cannot let a
// population reach, or "".
std::string events_note(const run_settings& s, const std::vector<std::string>& given);

// What can be checked before the observed data are at hand: the options
// that need or exclude one another, the forms of the observed data, and
// for a new run the tolerances. A resumed run's settings are the stored
// ones, checked when they are read back, so that the options given beside
// --resume are checked no further. Returns what is wrong, or "".
std::string check_choices(const run_settings& s, const std::vector<std::string>& given);

// Statistics beyond the number of types and the diversity need the counts
// of a types file (`from_file`). Returns what is wrong, or "".
std::string check_statistics(const run_settings& s, bool from_file);

// A new run's observed data against its model and priors: the observed
// numbers, and `from_file` when they and the counts are those of the types
// file, whose name s holds. Returns what is wrong, or "".
std::string check_observed(const run_settings& s, bool from_file);

// Both, for settings whose observed data are the numbers they hold (stored
// ones, whose types file is recorded, not read again).
std::string check_settings(const run_settings& s, const std::vector<std::string>& given);

}  // namespace abc

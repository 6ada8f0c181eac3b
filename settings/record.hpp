// The settings as they are recorded beside results: each recorded option
// of the table in a form that reads back exactly, marked when it is the
// default, for a run (the CSV header, the history) and for the simulate
// command's header; and recorded settings read back into a value, the
// stopping rules and the unrecorded options carried over on resume.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/options.hpp"

namespace abc {

// Every setting that shapes a run's results, in the order of the options
// table, each in a form that reads back exactly and marked when it is the
// default.
std::vector<setting_entry> describe_settings(const run_settings& s);

// The simulate command's header: where the rates came from (`rates`), its
// recorded options and the run's settings a simulation depends on (the
// model, the observed data unless `observed` is false, the priors and the
// seed), in the order of the table; without observed data, a last entry
// says there are none.
std::vector<setting_entry> describe_simulate_settings(const run_settings& s,
                                                      const simulate_choices& c, bool observed);

// Whether a name is that of a setting recorded beside a run's results.
bool recorded_setting(std::string_view name);

// Whether a name is that of a stopping rule: recorded, but free to change
// when a run is resumed.
bool stopping_setting(std::string_view name);

// The stopping rules given (by name) in `from`, and whether to finish, into
// `to`.
void take_stopping_rules(const run_settings& from, const std::vector<std::string>& given,
                         run_settings& to);

// Every option of a run that is not recorded (threads, output, quiet, the
// files of the history...) from `from` into `to`: what a resumed run takes
// from its command line rather than from its history.
void take_unrecorded(const run_settings& from, run_settings& to);

// Stored settings back as a value over the defaults: each checked as a typed
// value would be, then all of them together. The observed data are the
// stored numbers: a stored types file is recorded, not read again. Returns
// what is wrong, or an empty string.
std::string settings_from_entries(std::span<const setting_entry> entries, run_settings& s);

}  // namespace abc

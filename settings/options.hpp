// The options table: every option of the program declared once, with its
// name, the commands that take it, its group and help, what it accepts, how
// a typed value is checked and stored, and how the stored value is written
// back so that it reads back to the same. The command line (cli/) binds
// the table to the arguments; describing and restoring the recorded
// settings (settings/record.hpp) and checking them together
// (settings/checks.hpp) read it too. Beside it: the names of the settings'
// choices and the program's version, as options and files write them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sampler/run_settings.hpp"

namespace abc {

// What the simulate command takes besides a run's settings: where the
// rates come from, how many simulations each source of rates gets, and
// where the individuals per type go.
struct simulate_choices {
    double birth = 0;
    double mutation = 0;
    double death = 0;
    bool from_prior = false;
    std::string from;             // a run's CSV sample or history
    std::int64_t replicates = 1;  // per rate triple, prior draw or particle
    // The individuals per type of every simulation, one line each in the
    // types file's format; empty for none.
    std::string counts;
};

// What an option reads into or writes from: a run's settings and the
// simulate command's own choices, held by reference.
template <class Run, class Choices>
struct values_of {
    Run& run;
    Choices& simulate;
};
using option_values = values_of<run_settings, simulate_choices>;
using option_view = values_of<const run_settings, const simulate_choices>;

// A run's settings, with the simulate command's choices at their defaults.
option_view view_of(const run_settings& s);

// The commands: a run (the program without a command word) and simulate.
enum class command { run, simulate };

// One option of the table. A recorded option shapes the results: it is
// written beside them (the CSV header, the history, simulate's header) and
// a run's is checked on resume.
struct option {
    std::string name;       // without the dashes
    std::string group;      // of --help
    std::string type_name;  // of its value in --help; empty for a flag, which takes none
    std::string help;
    std::string accepted;  // what it accepts, as messages say
    bool recorded;
    // Checks the text and stores the value; returns what is wrong, or "".
    std::function<std::string(const std::string&, option_values)> read;
    std::function<std::string(option_view)> write;
    std::function<void(option_view, option_values)> copy;  // its value, from one to the other
    bool for_run = true;
    bool for_simulate = false;
    bool stopping = false;    // a stopping rule: recorded, and free to change on resume
    bool has_default = true;  // false: no value stands when it is not given
    // The simulate command's words, where a run's speak of its results.
    std::string simulate_help = {};
    // The default when it depends on other settings: what a new run takes
    // when the option is not given, and what marks a recorded value as the
    // default; none: the value's.
    std::function<std::string(const run_settings&)> default_for = {};
    // The one sampler whose runs take it; none: both samplers'.
    std::optional<sampler_method> only_sampler = {};
    // The simulate command's default where it is not a run's; empty: a
    // run's.
    std::string simulate_default = {};
};

// Whether the command takes the option.
bool takes(const option& o, command c);

// The table, in the order of --help and of the recorded settings.
const std::vector<option>& options();

// The command's option of that name, or nullptr.
const option* find_option(std::string_view name, command c = command::run);

// Whether the option of that name is among those given.
bool named(const std::vector<std::string>& given, std::string_view name);

// One setting as it is recorded beside results: its option name, its value
// in a form that reads back exactly, and whether it was left to the
// program: a default, or a value that follows another setting (the events
// cap that follows a given population limit), whose name it then holds.
struct setting_entry {
    std::string name;
    std::string value;
    bool is_default;
    std::string derived_from = {};
};

// The names of the mutation update's correction terms, of the stream
// layouts, of the rules for populations that die out, of the type draws,
// of the samplers and of the adaptive sampler's last stages, as options
// take them.
const char* correction_name(mutation_correction c);
const char* layout_name(stream_layout l);
const char* extinction_name(extinction_rule r);
const char* type_draw_name(type_draw d);
const char* method_name(sampler_method m);
const char* last_stage_name(last_stage_kind k);
const char* distance_name(distance_kind d);

// The program's version, as --version prints it and its files record it.
const char* program_version();

// A version's numbers, from its text X.Y.Z (what follows them is ignored);
// none when it does not begin so.
using version_numbers = std::array<int, 3>;
std::optional<version_numbers> read_version(std::string_view text);

// The first version whose draws a stored run goes on with: its order-free
// type draw takes its events from words of the simulation's own, and the
// adaptive sampler's importance stage draws from narrower normals; a run
// stored by an earlier one would go on with other digits.
inline constexpr version_numbers same_draws_since{0, 3, 1};

}  // namespace abc

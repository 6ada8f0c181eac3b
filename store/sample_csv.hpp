// The final sample as a self-describing CSV file's text: # lines with the
// program's version, every setting (defaults marked), how the loop ended
// and how much of the sample rests on populations that died out, a header
// birth,mutation,death, and one row per particle with 17 significant
// digits, which read back to the exact values.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "sampler/run_settings.hpp"
#include "sampler/state.hpp"
#include "settings/options.hpp"

namespace abc {

// One setting as a `# name = value` line: the value on one line, its
// backslashes and line breaks escaped (read_sample_csv undoes that), and
// " (default)" after a default, " (derived from NAME)" after a value that
// followed the setting NAME.
std::string setting_line(const setting_entry& e);

// The sample of a run with the settings s, which it records as the options
// table describes them.
std::string sample_csv(const run_settings& s, const sampler_state& state);

// A CSV sample read back: its `# name = value` lines (the default's mark
// dropped, escapes undone) and its particles.
struct sample_file {
    std::vector<setting_entry> lines;
    std::vector<std::array<double, 3>> rows;
};

// Returns what is wrong, naming the line, or an empty string.
std::string read_sample_csv(const std::string& path, sample_file& sample);

}  // namespace abc

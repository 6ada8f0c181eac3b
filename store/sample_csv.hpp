// The final sample as a self-describing CSV file's text: # lines with the
// program's version, every setting (defaults marked), how the loop ended
// and how much of the sample rests on populations that died out, a header
// birth,mutation,death, one row per particle with 17 significant digits,
// which read back to the exact values, and the end mark `# rows = N`, by
// which a reader tells a whole file from one cut short.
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

// The last line of every CSV-like file the program writes: the count of its
// rows, a comment to CSV readers.
std::string end_mark(std::int64_t rows);

// A CSV sample read back: its `# name = value` lines (the default's mark
// dropped, escapes undone) and its particles.
struct sample_file {
    std::vector<setting_entry> lines;
    std::vector<std::array<double, 3>> rows;
};

// Reads it in pieces, bounded by what a sample holds (lines of at most 64
// KiB, at most 10,000 # lines and 10^6 rows), without waiting on a FIFO that
// nothing writes to; a sample of version 0.3.0 or later must close with its
// end mark. Returns what is wrong, naming the line, or an empty string.
std::string read_sample_csv(const std::string& path, sample_file& sample);

}  // namespace abc

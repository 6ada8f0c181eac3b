// The final sample as a self-describing CSV file's text: # lines with the
// program's version, every setting (defaults marked), how the loop ended
// and how much of the sample rests on populations that died out, a header
// birth,mutation,death, and one row per particle with 17 significant
// digits, which read back to the exact values.
#pragma once

#include <span>
#include <string>

#include "sampler/settings.hpp"
#include "sampler/state.hpp"

// `settings` describes the settings s, as the command line records them.
std::string sample_csv(const run_settings& s, std::span<const setting_entry> settings,
                       const sampler_state& state);

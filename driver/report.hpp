// What a run writes: the progress lines and the final report on standard
// output, and the final sample as a self-describing CSV file.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "driver/sampler.hpp"
#include "driver/settings.hpp"
#include "smc/population.hpp"

// Each writer ends every line with a flush and returns whether the stream
// took everything, so that a cut-short output is never followed by success.
bool write_progress_line(std::ostream& out, double ess, double epsilon, std::int32_t nlive,
                         const scale_vector& sigma, const move_counters& mcmca);

// The line holding a single space, one line per particle (birth in a field
// of 3, then mutation and death), another single space, "CPU Time" and the
// seconds.
bool write_report(std::ostream& out, const population& pop, double cpu_seconds);

// The final sample as CSV: # lines with the program's version, every
// setting (defaults marked) and how the loop ended, a header
// birth,mutation,death, and one row per particle with 17 significant
// digits, which read back to the exact values.
std::string sample_csv(const run_settings& s, const sampler_state& state);

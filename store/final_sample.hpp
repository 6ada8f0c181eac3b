// A run's final sample read back for a new use of it (simulate --from):
// its particles and the run's settings, from its CSV sample (--output) or
// its history (--db), whichever the file is. A history's sample is the one
// read_state reads for a resumed finished run.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "sampler/run_settings.hpp"

namespace abc {

// The particles of the final sample at path and the settings of the run
// that made it. A CSV sample must carry its # settings lines and as many
// rows of rates the program could hold as its '# particles' line says; a
// history must hold a finished run. The scaled distance's scales come with
// them (the CSV's '# distance scales' line; none for the plain distance),
// and from a history the counts of the run's types file (a CSV names the
// file, which its reader reads). Returns what is wrong, naming the file, or
// "".
std::string read_final_sample(const std::string& path, run_settings& s,
                              std::vector<std::array<double, 3>>& particles,
                              std::vector<double>& scales);

}  // namespace abc

// What a run prints on standard output: one progress line per iteration,
// then the final report.
#pragma once

#include <cstdint>
#include <ostream>

#include "sampler/state.hpp"
#include "smc/population.hpp"

namespace abc {

// Each writer ends every line with a flush and returns whether the stream
// took everything, so that a cut-short output is never followed by success.
// Numbers have six significant digits; the tolerance has more when it takes
// them to tell it from the tolerance before (a fall-back step of a
// millionth), so that two iterations never show the same tolerance.
bool write_progress_line(std::ostream& out, double ess, double epsilon, std::int32_t nlive,
                         const scale_vector& sigma, const move_counters& mcmca,
                         int epsilon_digits = 6);

// The line holding a single space, one line per particle (birth in a field
// of 3, then mutation and death), another single space, "CPU Time" and the
// seconds.
bool write_report(std::ostream& out, const population& pop, double cpu_seconds);

// The progress line of an iteration's record.
bool write_progress_line(std::ostream& out, const iteration_record& r);

}  // namespace abc

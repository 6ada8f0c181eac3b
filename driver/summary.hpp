// The closing summary of a final sample on standard error: each rate and
// each ratio to birth (mutation/birth, death/birth and the net growth per
// birth, (birth - death)/birth), as mean, standard deviation and the 2.5,
// 50 and 97.5 % quantiles over the particles, all of equal weight, beside
// the central 95 % interval of the prior the initial draw samples, the
// contraction from one to the other and its word (sampler/informed.hpp).
#pragma once

#include <string>

#include "sampler/informed.hpp"

namespace abc {

// The summary as it is printed: a line that says what it holds, a header,
// and one line per quantity, each number to six significant digits.
std::string summary_text(const population& pop, const gamma_priors& priors);

}  // namespace abc

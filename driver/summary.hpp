// The closing summary of a final sample on standard error: each rate and
// the ratios to birth that the data inform (mutation/birth, death/birth and
// the net growth per birth, (birth - death)/birth), as mean, standard
// deviation and the 2.5, 50 and 97.5 % quantiles over the particles, all of
// equal weight.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "smc/population.hpp"

namespace abc {

struct spread {
    double mean;
    double sd;      // with n - 1 in the divisor; NaN for a single value
    double low;     // 2.5 %
    double median;  // 50 %
    double high;    // 97.5 %
};

// The quantile p of values sorted ascending, interpolated linearly between
// the order statistics at (n - 1) p, as the report tool computes it, so that
// both give the same numbers for one sample.
double sorted_quantile(std::span<const double> sorted, double p);

// The spread of at least one value.
spread spread_of(std::span<const double> values);

struct summary_row {
    const char* name;
    spread s;
};

// The six rows: birth, mutation, death, then the three ratios to birth.
std::vector<summary_row> sample_summary(const population& pop);

// The summary as it is printed: a line that says what it holds, a header,
// and one line per row, each number to six significant digits.
std::string summary_text(const population& pop);

}  // namespace abc

// What the data say of each rate and each ratio to birth, measured: the
// final sample's spread beside the spread of the prior the initial draw
// samples, the contraction from one to the other, and the word it earns.
//
// The contraction is 1 - (w_post / w_prior)^2, w the width of the central
// 95 % interval (2.5 to 97.5 %): of each rate on its own scale, the scale
// its gamma prior is stated on, and of each ratio on the logarithmic scale,
// log(high / low) (of death/birth for the growth (birth - death) / birth =
// 1 - death/birth, whose interval maps onto death/birth's). For normal
// marginals (log-normal for the ratios) it is 1 - posterior variance /
// prior variance; unlike that ratio it is defined where the prior has no
// variance, as the ratios to birth have none when birth's prior reaches
// down to 0 (the exponential default). The ratios' priors span decades
// with heavy tails, whose 97.5 % point on their own scale wanders from
// sample to sample; on the log scale it does not decide the word. Words:
// "informed" from 0.75 (the interval halved, or for a ratio high / low
// brought to its square root), "weakly informed" from 0.25, "not informed"
// below; a sample of one value counts as informed (w_post 0).
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "smc/population.hpp"
#include "smc/priors.hpp"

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

// The quantities summarised, in order: birth, mutation, death,
// mutation/birth, death/birth, (birth-death)/birth.
inline constexpr std::size_t quantity_count = 6;
extern const std::array<const char*, quantity_count> quantity_names;

// Each quantity of every particle, quantity by quantity.
std::array<std::vector<double>, quantity_count> quantities_of(const population& pop);

// The central 95 % interval of each quantity under the prior the initial
// draw samples, from prior_summary_draws draws of it on a stream of their
// own (the same for every run with these priors, whatever its seed).
inline constexpr std::int32_t prior_summary_draws = 100000;
std::array<std::array<double, 2>, quantity_count> prior_intervals(const gamma_priors& priors);

inline constexpr double informed_from = 0.75;
inline constexpr double weakly_informed_from = 0.25;

// From the 95 % intervals of a quantity; on the log scale the quantity is
// positive.
double contraction_of(double post_low, double post_high, double prior_low, double prior_high,
                      bool log_scale = false);
const char* informed_word(double contraction);

struct quantity_summary {
    const char* name;
    spread post;
    double prior_low;
    double prior_high;
    double contraction;
    const char* word;
};

// The six quantities of a final sample, all of its particles of equal weight.
std::vector<quantity_summary> informed_summary(const population& pop, const gamma_priors& priors);

}  // namespace abc

// Summary statistics of an observed population's type counts, one function
// for the observed data and for every simulation, and the distance that
// scales each statistic's difference by its spread.
//
//   statistic, statistic_name, statistic_named  the fixed set and its names
//   spectrum_statistics   every statistic of one list of counts (a population
//                         or its sample; zeros skipped; none: died out)
//   scaled_distance, distance_of   the mean over the chosen statistics of
//                         |simulated - observed| / scale
//   robust_spread         a statistic's scale: simulated values' median
//                         absolute deviation from the observed value
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace abc {

// The statistics a run can be scored on. The shares of types are those of
// the doubling bins of the counts: 1, 2, 3-4, 5-8, 9-16, 17-32 and 33 or
// more individuals; they add up to 1 for a population that holds a type.
enum class statistic : std::int32_t {
    types,       // K, the distinct types
    diversity,   // 1 - sum (c/n)^2
    singletons,  // share of the types with 1 individual
    doubletons,  // ... with 2
    bin3_4,
    bin5_8,
    bin9_16,
    bin17_32,
    bin33_up,
    largest,  // the largest type's share of the individuals, max c / n
    entropy,  // Shannon entropy -sum (c/n) ln(c/n), natural logarithm
};
inline constexpr std::size_t statistic_count = 11;

// One minus the sum of squared type frequencies, summed in type order.
// Needs at least one type and one individual; zero counts add nothing.
double type_diversity(std::span<const std::int32_t> type_count, std::int32_t n_indiv);

// Every statistic's value, indexed by the statistic.
using statistic_values = std::array<double, statistic_count>;

// The name options, files and columns use ("bin3-4", "bin33+", ...).
const char* statistic_name(statistic k);

// The statistic of that name; false for none.
bool statistic_named(std::string_view name, statistic& k);

// Every statistic of one population (or sample) holding `counts`
// individuals per type, in the order given; zero counts are not types. No
// individual at all is a population that died out: no types, diversity 1
// (as the two-number distance has always scored it), every share, the
// largest share and the entropy 0. The diversity is type_diversity's over
// the counts in their order, bit for bit.
statistic_values spectrum_statistics(std::span<const std::int32_t> counts);

// The distance with scales: the statistics `which`, their observed values
// and their scales (each above 0), side by side in list order.
struct scaled_distance {
    std::int32_t count = 0;  // 0: the run scores the two numbers unscaled
    std::array<statistic, statistic_count> which{};
    std::array<double, statistic_count> observed{};
    std::array<double, statistic_count> scale{};
};

// (1/K) sum_k |values[which_k] - observed_k| / scale_k over the K chosen
// statistics, summed in list order.
double distance_of(const statistic_values& values, const scaled_distance& d);

// A statistic's scale from simulated values of it: their median absolute
// deviation from `centre` (the observed value); where that is 0 (more than
// half the values equal to it), their mean absolute deviation from it;
// where that is 0 too (all equal to it, or none), 1. A median of an even
// number of values is the mean of the two middle ones. Depends on the
// values, not their order.
double robust_spread(std::vector<double> values, double centre);

}  // namespace abc

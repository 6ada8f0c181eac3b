#include "model/statistics.hpp"

#include <algorithm>
#include <cmath>

namespace abc {

namespace {

constexpr std::array<const char*, statistic_count> names = {
    "types",   "diversity", "singletons", "doubletons", "bin3-4", "bin5-8",
    "bin9-16", "bin17-32",  "bin33+",     "largest",    "entropy"};

// The doubling bin of a count of at least 1: 0 for 1, 1 for 2, 2 for 3-4,
// ..., 6 for 33 or more.
std::size_t bin_of(std::int32_t c)
{
    std::size_t bin = 0;
    std::int64_t top = 1;
    while (c > top && bin < 6) {
        top *= 2;
        ++bin;
    }
    return bin;
}

double median_of(std::vector<double>& v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

double type_diversity(std::span<const std::int32_t> type_count, std::int32_t n_indiv)
{
    const double n = static_cast<double>(n_indiv);
    const double q0 = static_cast<double>(type_count[0]) / n;
    double sum = q0 * q0;
    for (std::size_t k = 1; k < type_count.size(); ++k) {
        const double q = static_cast<double>(type_count[k]) / n;
        sum = sum + q * q;
    }
    return 1.0 - sum;
}

const char* statistic_name(statistic k)
{
    return names[static_cast<std::size_t>(k)];
}

bool statistic_named(std::string_view name, statistic& k)
{
    for (std::size_t i = 0; i < statistic_count; ++i) {
        if (name == names[i]) {
            k = static_cast<statistic>(i);
            return true;
        }
    }
    return false;
}

statistic_values spectrum_statistics(std::span<const std::int32_t> counts)
{
    statistic_values v{};
    std::int64_t n = 0;
    std::int32_t types = 0;
    std::int32_t largest = 0;
    std::array<std::int32_t, 7> in_bin{};
    for (const std::int32_t c : counts) {
        if (c > 0) {
            n += c;
            ++types;
            largest = std::max(largest, c);
            ++in_bin[bin_of(c)];
        }
    }
    v[static_cast<std::size_t>(statistic::diversity)] = 1.0;
    if (types == 0) {
        return v;
    }
    const double k = static_cast<double>(types);
    const double total = static_cast<double>(n);
    v[static_cast<std::size_t>(statistic::types)] = k;
    v[static_cast<std::size_t>(statistic::diversity)] =
        type_diversity(counts, static_cast<std::int32_t>(n));
    for (std::size_t b = 0; b < in_bin.size(); ++b) {
        v[static_cast<std::size_t>(statistic::singletons) + b] =
            static_cast<double>(in_bin[b]) / k;
    }
    v[static_cast<std::size_t>(statistic::largest)] = static_cast<double>(largest) / total;
    double h = 0.0;
    for (const std::int32_t c : counts) {
        if (c > 0) {
            const double q = static_cast<double>(c) / total;
            h = h - q * std::log(q);
        }
    }
    v[static_cast<std::size_t>(statistic::entropy)] = h;
    return v;
}

double distance_of(const statistic_values& values, const scaled_distance& d)
{
    double sum = 0.0;
    for (std::int32_t i = 0; i < d.count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        sum = sum
            + std::fabs(values[static_cast<std::size_t>(d.which[at])] - d.observed[at])
                  / d.scale[at];
    }
    return sum / static_cast<double>(d.count);
}

double robust_spread(std::vector<double> values, double centre)
{
    if (values.empty()) {
        return 1.0;
    }
    std::vector<double> deviation;
    deviation.reserve(values.size());
    double sum = 0.0;
    for (const double x : values) {
        deviation.push_back(std::fabs(x - centre));
    }
    const double mad = median_of(deviation);
    if (mad > 0) {
        return mad;
    }
    // Summed in ascending order, so that the order of the values does not
    // reach the last digit.
    for (const double x : deviation) {
        sum += x;
    }
    const double mean = sum / static_cast<double>(deviation.size());
    return mean > 0 ? mean : 1.0;
}

}  // namespace abc

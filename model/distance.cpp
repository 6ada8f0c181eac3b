#include "model/distance.hpp"

#include <cmath>
#include <limits>

namespace abc {

double population_distance(std::span<const std::int32_t> type_count, std::int32_t n_types,
                           std::int32_t n_indiv, const model_settings& model)
{
    const double r = 1.0 / static_cast<double>(model.types_scale);
    if (n_types == 0 && scores_spectrum(model)) {
        return scales_fixed(model) ? distance_of(spectrum_statistics({}), model.spectrum)
                                   : std::numeric_limits<double>::quiet_NaN();
    }
    if (n_types == 0) {
        return std::fabs(model.obs_diversity - 1.0) + model.obs_types * r;
    }
    if (scores_spectrum(model)) {
        return distance_of(spectrum_statistics(type_count), model.spectrum);
    }
    return distance_of(n_types, type_diversity(type_count, n_indiv), model);
}

double distance_of(std::int32_t types, double diversity, const model_settings& model)
{
    const double r = 1.0 / static_cast<double>(model.types_scale);
    return std::fabs(model.obs_diversity - diversity)
         + std::fabs(static_cast<double>(types) - model.obs_types) * r;
}

void score_spectrum(simulation_result& r, std::span<const std::int32_t> counts,
                    const model_settings& model)
{
    if (!scores_spectrum(model)) {
        return;
    }
    r.statistics = spectrum_statistics(counts);
    r.distance = scales_fixed(model) ? distance_of(r.statistics, model.spectrum)
                                     : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace abc

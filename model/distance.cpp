#include "model/distance.hpp"

#include <cmath>

namespace abc {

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

double population_distance(std::span<const std::int32_t> type_count, std::int32_t n_types,
                           std::int32_t n_indiv, const model_settings& model)
{
    const double r = 1.0 / static_cast<double>(model.types_scale);
    if (n_types == 0) {
        return std::fabs(model.obs_diversity - 1.0) + model.obs_types * r;
    }
    return distance_of(n_types, type_diversity(type_count, n_indiv), model);
}

double distance_of(std::int32_t types, double diversity, const model_settings& model)
{
    const double r = 1.0 / static_cast<double>(model.types_scale);
    return std::fabs(model.obs_diversity - diversity)
         + std::fabs(static_cast<double>(types) - model.obs_types) * r;
}

}  // namespace abc

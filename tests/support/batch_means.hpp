// Means of a chain's three rates, with their Monte Carlo standard errors
// from batch means: the chain's draws summed over equal batches, whose
// means are close to independent when the batches are long.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

struct rate_means {
    std::array<double, 3> mean{};
    std::array<double, 3> se{};
};

// batch: the sums of each batch's per_batch draws of the three rates.
inline rate_means batch_means(const std::vector<std::array<double, 3>>& batch,
                              std::int32_t per_batch)
{
    const auto batches = static_cast<std::int32_t>(batch.size());
    rate_means out;
    for (int k = 0; k < 3; ++k) {
        double s = 0.0;
        double s2 = 0.0;
        for (const auto& sums : batch) {
            const double x = sums[k] / per_batch;
            s += x;
            s2 += x * x;
        }
        out.mean[k] = s / batches;
        out.se[k] = std::sqrt((s2 / batches - out.mean[k] * out.mean[k]) / (batches - 1));
    }
    return out;
}

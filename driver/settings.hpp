// The settings of a run: fixed when the program is built.
#pragma once

#include <cstdint>

#include "smc/smc.hpp"

inline constexpr std::int32_t obs_types = 328;
inline constexpr double obs_diversity = 0.99344;
inline constexpr std::int32_t pop_limit = 10000;
inline constexpr std::int32_t types_scale = 10000;

inline constexpr double birth_prior_shape = 1;
inline constexpr double birth_prior_inv_scale = 1;
inline constexpr double mutation_prior_shape = 1;
inline constexpr double mutation_prior_inv_scale = 1;
// The mean of a gamma prior is its shape over its inverse scale: here about 8.64 / 43.64 = 0.198,
// against 1 for birth and mutation.
inline constexpr double death_prior_shape = 8.641531193626376;
inline constexpr double death_prior_inv_scale = 43.644096937506944;

inline constexpr double epsilon_start = 10;
inline constexpr double epsilon_target = 0.04;
inline constexpr double quantile_level = 0.95;
inline constexpr double epsilon_step = 1e-6;
inline constexpr double dead_logw = -300;
// run_iteration raises smaller proposal scales to this, so 3e-6 becomes 1e-5; the first sweep's
// scales are used without it.
inline constexpr double sigma_floor = 1e-5;

// Filled by position: since all six values are doubles, a swapped pair would still compile.
inline constexpr gamma_priors run_priors{birth_prior_shape,    birth_prior_inv_scale,
                                         mutation_prior_shape, mutation_prior_inv_scale,
                                         death_prior_shape,    death_prior_inv_scale};

inline constexpr model_settings run_model{static_cast<double>(obs_types), obs_diversity,
                                          pop_limit, types_scale};

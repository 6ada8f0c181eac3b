// Particles placed by their coordinates in the joint move's space, for the
// tests of what works there (the mixture, the importance stage).
#pragma once

#include <cmath>
#include <vector>

#include "smc/joint_move.hpp"
#include "smc/population.hpp"

// Particles at these coordinates, with these log weights (none: all 0).
inline abc::population at_joint_points(const std::vector<abc::joint_point>& x,
                                       const std::vector<double>& logw = {})
{
    abc::population pop = abc::make_population(static_cast<std::int32_t>(x.size()), 1);
    for (std::size_t p = 0; p < x.size(); ++p) {
        const double gap = std::exp(x[p][0]);
        pop.mutation[p] = gap * std::exp(x[p][1]);
        pop.birth[p] = pop.mutation[p] + gap;
        pop.death[p] = std::exp(x[p][2]);
        pop.logw[p] = logw.empty() ? 0.0 : logw[p];
    }
    return pop;
}

// The particle population: parallel arrays, one entry per particle, sized
// when the run starts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace abc {

inline constexpr std::int32_t NPARAM = 3;  // rates: birth, mutation, death

// Replicate distances, indexed replicate first: dist[r][p] is replicate r
// of particle p. One block, a row of npart values per replicate.
struct replicate_table {
    std::int32_t npart = 0;
    std::int32_t nrep = 0;
    std::vector<double> values;

    std::span<double> operator[](std::int32_t r)
    {
        return {values.data() + static_cast<std::size_t>(r) * npart,
                static_cast<std::size_t>(npart)};
    }
    std::span<const double> operator[](std::int32_t r) const
    {
        return {values.data() + static_cast<std::size_t>(r) * npart,
                static_cast<std::size_t>(npart)};
    }
};

// A particle is alive while its nhit (replicates strictly below the current
// tolerance) is above 0; a dead one carries the log weight dead_logw.
struct population {
    std::vector<double> birth;
    std::vector<double> mutation;
    std::vector<double> death;
    std::vector<double> logw;
    std::vector<std::int32_t> nhit;
    replicate_table dist;
};

// npart particles of nrep replicates, every entry 0.
inline population make_population(std::int32_t npart, std::int32_t nrep)
{
    const auto n = static_cast<std::size_t>(npart);
    population pop;
    pop.birth.assign(n, 0.0);
    pop.mutation.assign(n, 0.0);
    pop.death.assign(n, 0.0);
    pop.logw.assign(n, 0.0);
    pop.nhit.assign(n, 0);
    pop.dist =
        replicate_table{npart, nrep, std::vector<double>(n * static_cast<std::size_t>(nrep))};
    return pop;
}

inline std::int32_t particle_count(const population& pop)
{
    return static_cast<std::int32_t>(pop.birth.size());
}

using scale_vector = std::array<double, NPARAM>;
// Per update (birth, mutation, death): proposals counted on live particles,
// proposals accepted.
using move_counters = std::array<std::array<std::int64_t, 2>, NPARAM>;
using resample_counters = std::array<std::int64_t, 2>;  // checks, resamplings

}  // namespace abc

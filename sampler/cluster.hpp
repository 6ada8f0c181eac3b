// How a run spreads over processes. Each of `size` ranks simulates a
// contiguous share of every sweep's particles; the shares are then brought
// together on every rank, which all run the cheap population steps alike.
// One process is a cluster of one, whose collective steps do nothing. The
// MPI build fills the steps in (driver/mpi_cluster.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace abc {

struct particle_share {
    std::int32_t first;
    std::int32_t last;  // one past
};

// Rank r's share of n particles.
inline particle_share share_of(std::int32_t n, std::int32_t rank, std::int32_t size)
{
    const auto at = [&](std::int32_t r) {
        return static_cast<std::int32_t>(static_cast<std::int64_t>(n) * r / size);
    };
    return {at(rank), at(rank + 1)};
}

struct cluster {
    std::int32_t rank = 0;
    std::int32_t size = 1;

    // Each gather takes an array of all particles' values, `width` values
    // per particle, in which this rank has filled its share, and fills in
    // every other rank's.
    std::function<void(std::span<double>, std::int32_t width)> gather_reals;
    std::function<void(std::span<std::int32_t>, std::int32_t width)> gather_counts;
    std::function<void(std::span<std::int64_t>, std::int32_t width)> gather_counters;
    // Whether every rank says yes.
    std::function<bool(bool)> all_agree;
    // Rank 0's bytes, to every rank.
    std::function<void(std::vector<std::uint8_t>&)> broadcast;
    // Ends every rank of the job with this status.
    std::function<void(int)> abort;

    bool several() const { return size > 1; }
    particle_share share(std::int32_t n) const { return share_of(n, rank, size); }
};

// The cluster of one process.
inline const cluster& single_process()
{
    static const cluster one;
    return one;
}

}  // namespace abc

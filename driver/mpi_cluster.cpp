#include "driver/mpi_cluster.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <mpi.h>

namespace abc {

namespace {

// Every rank's share of n particles of `width` values, as counts and
// displacements in values.
void layout_of(std::int32_t n, std::int32_t width, std::int32_t size, std::vector<int>& counts,
               std::vector<int>& displs)
{
    counts.resize(static_cast<std::size_t>(size));
    displs.resize(static_cast<std::size_t>(size));
    for (std::int32_t r = 0; r < size; ++r) {
        // With width 4, a share from particle 3 up to but excluding 5 gives count 8 and
        // displacement 12.
        const particle_share p = share_of(n, r, size);
        counts[static_cast<std::size_t>(r)] = (p.last - p.first) * width;
        displs[static_cast<std::size_t>(r)] = p.first * width;
    }
}

template <class T>
void gather(std::span<T> values, std::int32_t width, MPI_Datatype type, std::int32_t size)
{
    std::vector<int> counts;
    std::vector<int> displs;
    const auto n = static_cast<std::int32_t>(values.size() / static_cast<std::size_t>(width));
    layout_of(n, width, size, counts, displs);
    // In place: each rank's own share must already sit at its displacement in the full-length
    // array.
    MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, values.data(), counts.data(),
                   displs.data(), type, MPI_COMM_WORLD);
}

}  // namespace

cluster make_mpi_cluster()
{
    cluster c;
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    c.rank = rank;
    c.size = size;
    // size is captured by value because the closure outlives this function.
    c.gather_reals = [size](std::span<double> v, std::int32_t width) {
        gather(v, width, MPI_DOUBLE, size);
    };
    c.gather_counts = [size](std::span<std::int32_t> v, std::int32_t width) {
        gather(v, width, MPI_INT32_T, size);
    };
    c.gather_counters = [size](std::span<std::int64_t> v, std::int32_t width) {
        gather(v, width, MPI_INT64_T, size);
    };
    c.all_agree = [](bool yes) {
        int mine = yes ? 1 : 0;
        int all = 0;
        // Logical and: a single false makes the answer false on every rank.
        MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_LAND, MPI_COMM_WORLD);
        return all != 0;
    };
    c.broadcast = [](std::vector<std::uint8_t>& bytes) {
        std::uint64_t n = bytes.size();
        // The length goes first so that receivers can resize; rank 0's bytes replace theirs.
        MPI_Bcast(&n, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
        bytes.resize(n);
        // MPI counts are int, so 3000000000 bytes go as 2147483647 and then 852516353.
        constexpr std::uint64_t chunk = std::numeric_limits<int>::max();
        for (std::uint64_t at = 0; at < n; at += chunk) {
            const auto len = static_cast<int>(n - at < chunk ? n - at : chunk);
            MPI_Bcast(bytes.data() + at, len, MPI_BYTE, 0, MPI_COMM_WORLD);
        }
    };
    c.abort = [](int status) { MPI_Abort(MPI_COMM_WORLD, status); };
    return c;
}

}  // namespace abc

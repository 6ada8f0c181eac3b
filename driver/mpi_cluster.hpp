// The cluster of an MPI job: one process per rank of MPI_COMM_WORLD, the
// shares brought together with MPI_Allgatherv after every sweep.
#pragma once

#include "sampler/cluster.hpp"

namespace abc {

// After MPI_Init.
cluster make_mpi_cluster();

}  // namespace abc

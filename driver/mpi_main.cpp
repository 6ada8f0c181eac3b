// abc_smc on several processes: the same program, one MPI rank per process.
// The first rank alone writes standard output and the files; the others
// write into a stream that discards.
#include <iostream>
#include <streambuf>

#include <mpi.h>

#include "driver/commands.hpp"
#include "driver/mpi_cluster.hpp"
#include "driver/outcome.hpp"

namespace {

struct discard_buffer : std::streambuf {
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
};

}  // namespace

int main(int argc, char** argv)
{
    abc::report_write_failures();
    // Only the main thread of each process calls MPI; the sweep's threads
    // simulate between the calls.
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    const abc::cluster nodes = abc::make_mpi_cluster();
    discard_buffer nothing;
    std::ostream discarded(&nothing);
    const int status = abc::run_main(argc, argv, nodes.rank == 0 ? std::cout : discarded, nodes);
    MPI_Finalize();
    return status;
}

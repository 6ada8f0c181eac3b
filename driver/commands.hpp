// The program's commands: the arguments (argv[0] is the program's name)
// read for the command they name, a new run, a resumed one or simulate,
// that command carried out, and its exit status.
#pragma once

#include <ostream>

#include "sampler/cluster.hpp"

namespace abc {

// The whole program, its output written to out. Usage errors get one line
// on standard error, nothing on out, and EXIT_USAGE (driver/outcome.hpp).
int run_main(int argc, const char* const* argv, std::ostream& out,
             const cluster& nodes = single_process());

}  // namespace abc

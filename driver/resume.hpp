// Resuming a stored run: the first process opens, checks and reads the
// history (the options given must agree with its settings); every process
// gets its settings and state; an unfinished run goes on where it stopped,
// a finished one prints its stored result.
#pragma once

#include <ostream>

#include "cli/options.hpp"
#include "sampler/cluster.hpp"

namespace abc {

// Returns the exit status.
int resume_run(const parse_outcome& parsed, std::ostream& out, const cluster& nodes);

}  // namespace abc

// The simulate command: simulations of the model at given rates, at rates
// drawn from the priors, or at every particle of a run's final sample (the
// posterior predictive), one CSV row each, on standard output or --output.
#pragma once

#include <ostream>

namespace abc {

// argv[1] is "simulate". Returns the exit status.
int simulate_main(int argc, const char* const* argv, std::ostream& out);

}  // namespace abc

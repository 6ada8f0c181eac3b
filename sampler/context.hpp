// What a sweep runs on: the settings, the simulators' workspaces, the
// threads and processes, the stop request and the run's clock. Both loops
// (sampler.hpp, adaptive.hpp) and the sweep they share (sweep.hpp) take it,
// so it stands apart from either loop.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "model/model.hpp"
#include "sampler/cluster.hpp"
#include "sampler/run_settings.hpp"
#include "sampler/stop.hpp"

namespace abc {

// What runs a sweep's particles: the settings, a simulator workspace per
// thread, the thread count (1 for the single stream), the processes the
// particles are shared among, and what may stop the run.
struct sweep_context {
    const run_settings& settings;
    std::vector<simulator_workspace>& workspaces;
    std::int32_t threads;
    const cluster& nodes = single_process();
    stop_request stop = {};
    // Wall seconds of the run so far, its earlier parts included, for the
    // records (and the rule on them); none: 0.
    std::function<double()> seconds = {};
};

}  // namespace abc

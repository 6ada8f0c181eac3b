// What may stop a run, handed to the loop as a value: the loop asks it
// between particles and before every simulation, and a run asked to stop
// abandons the sweep in progress. The program sets the flag it reads (from
// a signal handler); tests hand their own, or none.
#pragma once

#include <atomic>

namespace abc {

struct stop_request {
    const std::atomic<bool>* flag = nullptr;  // none: the run is never stopped

    bool operator()() const { return flag != nullptr && flag->load(std::memory_order_relaxed); }
};

}  // namespace abc

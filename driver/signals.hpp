// SIGINT and SIGTERM while a run goes: the first asks it to stop, and the
// run ends with what it has stored, 128 + the signal; a second ends the
// process at once, with one line on standard error. A signal handler can
// reach nothing but static state, so the flag lives here, and the loop reads
// it through the stop request the program hands it.
#pragma once

#include <atomic>

namespace abc {

void install_stop_handlers();

// Set by the first signal.
const std::atomic<bool>& stop_flag();

// The signal that asked the run to stop, or 0.
int stop_signal();

// The descriptor of the terminal where a status line is drawn, or -1 when
// none is: a second signal, which ends the process at once, clears it
// there first, so that its message stands on a line of its own.
void mark_status_drawn(int fd);

}  // namespace abc

// SIGINT and SIGTERM: the first asks, the second ends.
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "driver/signals.hpp"

using namespace abc;

// The first signal only asks the run to stop; a second one ends the
// process at once, and says so on standard error first.
TEST(StopSignals, FirstAsksSecondEnds)
{
    EXPECT_EXIT(
        {
            install_stop_handlers();
            std::raise(SIGINT);
            if (!stop_flag().load() || stop_signal() != SIGINT) {
                std::_Exit(3);
            }
            std::raise(SIGTERM);
            std::_Exit(4);  // not reached
        },
        testing::KilledBySignal(SIGTERM), "abc_smc: a second signal; ending at once");
}

// A status line drawn on the terminal when the second signal comes: it is
// cleared first, so that the message stands on a line of its own.
TEST(StopSignals, SecondClearsTheStatusLineBeforeItsMessage)
{
    EXPECT_EXIT(
        {
            install_stop_handlers();
            mark_status_drawn(2);
            std::raise(SIGINT);
            std::raise(SIGTERM);
            std::_Exit(4);  // not reached
        },
        testing::KilledBySignal(SIGTERM), "^\r\x1b\\[Kabc_smc: a second signal; ending at once");
}

#include "driver/signals.hpp"

#include <csignal>

#include <unistd.h>

namespace abc {

namespace {

std::atomic<bool> requested{false};
volatile std::sig_atomic_t first_signal = 0;
volatile std::sig_atomic_t status_fd = -1;

extern "C" void request_stop(int signo)
{
    if (first_signal != 0) {
        const int fd = status_fd;
        if (fd >= 0) {
            constexpr char clear[] = "\r\033[K";
            const ssize_t cleared = write(fd, clear, sizeof clear - 1);
            (void)cleared;
        }
        // Fixed text through write, since stdio may not be used inside a signal handler.
        constexpr char line[] = "abc_smc: a second signal; ending at once\n";
        const ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
        (void)written;
        // Restoring the default action and raising again lets the parent see a death by signal
        // instead of an ordinary exit.
        std::signal(signo, SIG_DFL);
        std::raise(signo);
        return;
    }
    first_signal = signo;
    requested.store(true, std::memory_order_relaxed);
}

}  // namespace

void install_stop_handlers()
{
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

const std::atomic<bool>& stop_flag()
{
    return requested;
}

int stop_signal()
{
    return first_signal;
}

void mark_status_drawn(int fd)
{
    status_fd = fd;
}

}  // namespace abc

#include <csignal>
#include <iostream>

#include "driver/driver.hpp"

int main(int argc, char** argv)
{
    // A closed pipe or a full file limit then fails the write, which is
    // reported, instead of killing the program without a word.
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(SIGXFSZ)
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    return run_main(argc, argv, std::cout);
}

#include <iostream>

#include "driver/commands.hpp"
#include "driver/outcome.hpp"

int main(int argc, char** argv)
{
    report_write_failures();
    return run_main(argc, argv, std::cout);
}

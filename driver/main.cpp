#include <iostream>

#include "driver/commands.hpp"
#include "driver/outcome.hpp"

int main(int argc, char** argv)
{
    abc::report_write_failures();
    return abc::run_main(argc, argv, std::cout);
}

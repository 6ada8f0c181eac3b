#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>

#include "driver/driver.hpp"

int main()
{
    try {
        run_program(std::cout);
    } catch (const std::bad_alloc&) {
        std::fputs("abc_smc: out of memory; run abandoned\n", stderr);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

// Memory that cannot be obtained: the run stops with a message on standard
// error and a non-zero status. The global allocator is replaced so that,
// once armed, every allocation fails.
#include <cstdlib>
#include <iostream>
#include <new>
#include <sstream>

#include <gtest/gtest.h>

#include "driver/program.hpp"

using namespace abc;

namespace {
bool fail_allocations = false;
}

void* operator new(std::size_t size)
{
    if (fail_allocations) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

TEST(OutOfMemory, ReportedWithAFailureStatus)
{
    EXPECT_EXIT(
        {
            std::ostringstream out;
            const run_settings defaults;
            fail_allocations = true;
            const int status = run_program(defaults, out);
            fail_allocations = false;
            std::exit(status == EXIT_SUCCESS ? 0 : 42);
        },
        testing::ExitedWithCode(42), "abc_smc: out of memory");
}

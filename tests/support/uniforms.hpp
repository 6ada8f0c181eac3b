// Uniform sources for tests: chosen values and words, and a counted real stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "random/random.hpp"

namespace abc {

// Hands out the given values in order; drawing past the end is a test failure.
struct scripted_uniforms {
    std::vector<double> values;
    std::size_t next = 0;

    scripted_uniforms(std::initializer_list<double> v) : values(v) {}
    explicit scripted_uniforms(std::vector<double> v) : values(std::move(v)) {}

    double operator()()
    {
        if (next >= values.size()) {
            ADD_FAILURE() << "drew uniform number " << next + 1 << " of " << values.size()
                          << " scripted";
            return 0.5;
        }
        return values[next++];
    }
    bool all_used() const { return next == values.size(); }
};

// Hands out the given 64-bit words in order, as event_words would; drawing
// past the end is a test failure.
struct scripted_words {
    std::vector<std::uint64_t> values;
    std::size_t next = 0;

    explicit scripted_words(std::vector<std::uint64_t> v) : values(std::move(v)) {}

    std::uint64_t operator()()
    {
        if (next >= values.size()) {
            ADD_FAILURE() << "drew word number " << next + 1 << " of " << values.size()
                          << " scripted";
            return 0;
        }
        return values[next++];
    }
    bool all_used() const { return next == values.size(); }
};

// A fresh generator seeded like the program's, counting its draws.
struct counted_stream {
    mt_generator engine = mt_engine();
    std::int64_t drawn = 0;

    double operator()()
    {
        ++drawn;
        return mt_unit(engine());
    }
};

}  // namespace abc

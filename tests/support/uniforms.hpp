// Uniform sources for tests: chosen values and words, and a counted real stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "random/random.hpp"

namespace abc {

// Hands out the given values in order; drawing past the end is a test
// failure, and hands out `middle` then, a value from the middle of the range
// on which no draw loops (a word of 0 would keep an exact index drawing).
template <class T, T middle>
struct scripted {
    std::vector<T> values;
    std::size_t next = 0;

    scripted(std::initializer_list<T> v) : values(v) {}
    explicit scripted(std::vector<T> v) : values(std::move(v)) {}

    T operator()()
    {
        if (next >= values.size()) {
            ADD_FAILURE() << "drew value number " << next + 1 << " of " << values.size()
                          << " scripted";
            return middle;
        }
        return values[next++];
    }
    bool all_used() const { return next == values.size(); }
};

using scripted_uniforms = scripted<double, 0.5>;

// 64-bit words, as event_words hands them out.
using scripted_words = scripted<std::uint64_t, std::uint64_t{1} << 63 | std::uint64_t{1} << 31>;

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

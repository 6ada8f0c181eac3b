// A simulation's own stream of 64-bit words, for a simulator that takes one
// word per event: Philox2x64 of ten rounds (Random123's Philox2x64, its
// default), named by four draws of the stream it is made from.
//
// The stream's draws cost a Philox4x32-10 block per four of them, and their
// conversion to doubles; a word here costs half a Philox2x64-10 block, a
// scalar 64-bit product per round. Six rounds are the fewest in which
// Random123's authors know of no statistical flaw, and would be 1.2 times
// faster per event at 10^4 individuals; the ten kept are the library's
// default and the margin the per-particle streams keep too. Block b of the
// words named (k, c) is Philox2x64((b, c), k): a pure function of the four
// draws that name it, computed in integers alone, so the words, like the
// draws, are the same on every thread, process and processor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <Random123/philox.h>

#include "random/random.hpp"

namespace abc {

using event_philox = r123::Philox2x64;

struct event_words {
    // Blocks computed at a time: a population that dies out at once wastes
    // few of them.
    static constexpr std::int32_t blocks = 8;
    static constexpr std::int32_t size = 2 * blocks;

    event_philox::key_type key;
    event_philox::ctr_type counter;  // (the next block, the name's second word)
    std::array<std::uint64_t, size> words{};
    std::int32_t next = size;  // size: compute the next blocks first

    std::uint64_t operator()()
    {
        if (next >= size) [[unlikely]] {
            refill();
        }
        return words[static_cast<std::size_t>(next++)];
    }

    // The next `blocks` blocks, each block's two words in order.
    void refill()
    {
        const event_philox philox;
        for (std::int32_t b = 0; b < blocks; ++b) {
            const event_philox::ctr_type w = philox(counter, key);
            words[static_cast<std::size_t>(2 * b)] = w[0];
            words[static_cast<std::size_t>(2 * b + 1)] = w[1];
            ++counter[0];
        }
        next = 0;
    }
};

// The words not yet handed out, after a refill when none are left; and the
// stream moved on past k of them (draw_cursor reads them from registers).
inline std::span<const std::uint64_t> draws_ahead(event_words& s)
{
    if (s.next >= event_words::size) {
        s.refill();
    }
    return {s.words.data() + s.next, static_cast<std::size_t>(event_words::size - s.next)};
}

inline void take_draws(event_words& s, std::ptrdiff_t k)
{
    s.next += static_cast<std::int32_t>(k);
}

// The words named by the next four draws of `uniform` (the key, then the
// counter's second word, each from two draws' words, low half first).
template <class Uniform>
event_words make_event_words(Uniform& uniform)
{
    const auto two = [&uniform]() {
        const std::uint64_t low = draw_word(uniform());
        return low | std::uint64_t{draw_word(uniform())} << 32;
    };
    event_words s;
    s.key = {{two()}};
    s.counter = {{0, two()}};
    return s;
}

}  // namespace abc

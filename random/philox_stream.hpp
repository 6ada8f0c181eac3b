// Counter-based streams for the per-particle layout: Philox4x32-10
// (Random123), where every draw is a pure function of a key and a counter,
// so a stream is named rather than carried, and no thread or process needs
// to know what any other has drawn.
//
// Layout of a stream's name:
//   key     = (seed, kind)                 kind: 0 a particle's work, 1 a resampling,
//                                          2 a simulation of the simulate command,
//                                          3 a draw of the importance stage
//   counter = (block low 32 bits, block high 32 bits, particle, sweep)
// Block b of a stream is Philox4x32-10 of (key, counter with block b): four
// 32-bit words, handed out in order, block 0 first. Each word y becomes a
// draw as the Mersenne Twister's words do: (y + 1) mod 2^32 times MT_SCALE,
// a binary64 in [0, 1) that is never within 2.3e-10 of 1. The stream's
// normal draws keep their spare with it, so pairs never cross streams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <Random123/philox.h>

#include "random/random.hpp"

namespace abc {

enum class stream_kind : std::uint32_t {
    particle = 0,
    resampling = 1,
    simulation = 2,
    importance = 3
};

struct philox_stream {
    // Blocks computed at a time: enough for the vector paths to pay, few
    // enough that a stream's last refill wastes little. A stream's first
    // refill computes fewer: most streams are a draw of the importance stage
    // or a particle's move, which take a handful of draws, and computing
    // blocks none of them reads was much of the stage's time outside its
    // simulations. Which blocks are computed when changes no draw.
    static constexpr std::int32_t blocks = 16;
    static constexpr std::int32_t first_blocks = 8;
    static constexpr std::int32_t size = 4 * blocks;

    r123::Philox4x32::key_type key;
    r123::Philox4x32::ctr_type counter;  // of the next block to compute
    std::array<double, size> draws{};
    std::int32_t next = 0;
    std::int32_t held = 0;  // the draws computed, [0, held); 0 before the first refill
    normal_spare spare;

    double operator()()
    {
        if (next >= held) [[unlikely]] {
            refill();
        }
        return draws[static_cast<std::size_t>(next++)];
    }

    // The next blocks (first_blocks of them at the first refill, `blocks`
    // after), converted to draws.
    void refill();
};

// The draws the stream holds and has not handed out, after a refill when
// it holds none; and the stream moved on past k of them.
inline std::span<const double> draws_ahead(philox_stream& s)
{
    if (s.next >= s.held) {
        s.refill();
    }
    return {s.draws.data() + s.next, static_cast<std::size_t>(s.held - s.next)};
}

inline void take_draws(philox_stream& s, std::ptrdiff_t k)
{
    s.next += static_cast<std::int32_t>(k);
}

// The stream of (seed, kind, sweep, particle), at its first draw.
philox_stream make_philox_stream(std::uint32_t seed, stream_kind kind, std::uint32_t sweep,
                                 std::uint32_t particle);

}  // namespace abc

// The counter-based streams: Philox4x32-10 against its published known
// answers, and the layout of a stream's key and counter.
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "random/philox_stream.hpp"

using namespace abc;

namespace {

r123::Philox4x32::ctr_type philox(std::array<std::uint32_t, 4> c, std::array<std::uint32_t, 2> k)
{
    return r123::Philox4x32()({{c[0], c[1], c[2], c[3]}}, {{k[0], k[1]}});
}

}  // namespace

TEST(Philox, KnownAnswers)
{
    struct answer {
        std::array<std::uint32_t, 4> counter;
        std::array<std::uint32_t, 2> key;
        std::array<std::uint32_t, 4> words;
    };
    const answer answers[] = {
        {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
        {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
         {0xffffffff, 0xffffffff},
         {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
        {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
         {0xa4093822, 0x299f31d0},
         {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
    };
    for (const answer& a : answers) {
        const auto w = philox(a.counter, a.key);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(w[i], a.words[i]) << "word " << i;
        }
    }
}

// Key (seed, kind), counter (block low, block high, particle, sweep); the
// words of block 0, then block 1 and on, each word as the MT stream's.
TEST(PhiloxStream, KeyCounterAndWordOrder)
{
    philox_stream s = make_philox_stream(26234, stream_kind::resampling, 7, 42);
    for (std::uint32_t block = 0; block < 9; ++block) {
        const auto w = philox({block, 0, 42, 7}, {26234, 1});
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(s(), mt_unit(w[i])) << "block " << block << " word " << i;
        }
    }
    // The block number carries into the counter's second word.
    philox_stream far = make_philox_stream(1, stream_kind::particle, 0, 3);
    far.counter[0] = 0xfffffffeu;
    const std::array<std::uint32_t, 2> blocks[] = {{0xfffffffeu, 0}, {0xffffffffu, 0}, {0, 1}, {1, 1}};
    for (const auto& b : blocks) {
        const auto w = philox({b[0], b[1], 3, 0}, {1, 0});
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(far(), mt_unit(w[i])) << "block " << b[0] << "," << b[1];
        }
    }
}

// The blocks are computed several at a time, in vector registers where the
// processor has them, and one at a time where the block number's low word
// wraps: whichever way, every word is Random123's, block after block,
// across refills and through the carry.
TEST(PhiloxStream, BatchedBlocksAreRandom123sWords)
{
    for (const std::uint32_t start : {0u, 5u, 0xffffffffu - 70u, 0xffffffffu - 9u, 0xffffffffu - 3u}) {
        philox_stream s = make_philox_stream(987654321u, stream_kind::simulation, 11, 12345);
        s.counter[0] = start;
        std::array<std::uint32_t, 2> block{start, 0};
        for (int n = 0; n < 5 * philox_stream::blocks; ++n) {
            const auto w = philox({block[0], block[1], 12345, 11}, {987654321u, 2});
            for (int i = 0; i < 4; ++i) {
                ASSERT_EQ(s(), mt_unit(w[i])) << "start " << start << " block " << n;
            }
            if (++block[0] == 0) {
                ++block[1];
            }
        }
    }
}

// Streams that differ in any part of their name differ; the same name gives
// the same stream.
TEST(PhiloxStream, NamedStreamsAreDistinctAndRepeatable)
{
    const philox_stream base = make_philox_stream(5, stream_kind::particle, 2, 9);
    const philox_stream others[] = {
        make_philox_stream(6, stream_kind::particle, 2, 9),
        make_philox_stream(5, stream_kind::resampling, 2, 9),
        make_philox_stream(5, stream_kind::particle, 3, 9),
        make_philox_stream(5, stream_kind::particle, 2, 10),
    };
    philox_stream again = base;
    philox_stream first = base;
    EXPECT_EQ(first(), again());
    for (philox_stream other : others) {
        philox_stream b = base;
        EXPECT_NE(other(), b());
    }
}

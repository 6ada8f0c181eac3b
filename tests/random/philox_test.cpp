// The counter-based streams: Philox4x32-10 against its published known
// answers, the layout of a stream's key and counter, and that of a
// simulation's event words.
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "random/event_words.hpp"
#include "random/philox_stream.hpp"
#include "tests/support/uniforms.hpp"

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
    const std::array<std::uint32_t, 2> blocks[] = {{0xfffffffeu, 0},
                                                   {0xffffffffu, 0},
                                                   {0, 1},
                                                   {1, 1}};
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
    for (const std::uint32_t start :
         {0u, 5u, 0xffffffffu - 70u, 0xffffffffu - 9u, 0xffffffffu - 3u}) {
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

// A simulation's words: named by four draws' words (the key from the first
// two, the counter's second word from the next two, the low half first),
// block b Philox2x64-10 of (b, that word), its two words in order, across
// refills; and a name of other draws gives other words.
TEST(EventWords, NamedByFourDrawsBlockAfterBlock)
{
    scripted_uniforms named{mt_unit(0x01234566u), mt_unit(0x89ABCDEEu), mt_unit(0x7654320Fu),
                            mt_unit(0xFEDCBA97u)};
    event_words s = make_event_words(named);
    EXPECT_TRUE(named.all_used());
    const r123::Philox2x64_R<10> philox;
    const r123::Philox2x64_R<10>::key_type key = {{0x89ABCDEF01234567u}};
    for (std::uint64_t block = 0; block < 3 * event_words::blocks; ++block) {
        const auto w = philox({{block, 0xFEDCBA9876543210u}}, key);
        ASSERT_EQ(s(), w[0]) << "block " << block;
        ASSERT_EQ(s(), w[1]) << "block " << block;
    }
    philox_stream a = make_philox_stream(3, stream_kind::particle, 1, 0);
    philox_stream b = make_philox_stream(3, stream_kind::particle, 1, 1);
    event_words from_a = make_event_words(a);
    event_words from_b = make_event_words(b);
    EXPECT_NE(from_a(), from_b());
}

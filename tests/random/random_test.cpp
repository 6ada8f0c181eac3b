#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "random/philox_stream.hpp"
#include "random/random.hpp"
#include "tests/support/uniforms.hpp"

using namespace abc;

// Known answers of the fixed-seed stream.
TEST(UniformStream, CheckpointWords)
{
    mt_generator engine = mt_engine();
    const std::uint32_t first[] = {3665497924u, 3171230386u, 3369944262u, 2727991336u,
                                   1596673893u};
    for (const std::uint32_t word : first) {
        EXPECT_EQ(engine(), word);
    }
    for (int i = 6; i < 624; ++i) {
        engine();
    }
    EXPECT_EQ(engine(), 2547811903u);  // word 624, last of the first batch
    EXPECT_EQ(engine(), 82555675u);    // word 625 regenerates without seeding
}

TEST(UniformStream, SeededStateFollowsTheMultiplier)
{
    mt_generator engine = mt_engine();
    std::stringstream state;
    state << engine;
    std::uint32_t word0 = 0;
    std::uint32_t word1 = 0;
    state >> word0 >> word1;
    EXPECT_EQ(word0, 26234u);
    EXPECT_EQ(word1, 1811956146u);
}

TEST(UniformStream, CheckpointDraws)
{
    counted_stream s;
    EXPECT_EQ(s(), 0.8534402411896727);
    EXPECT_EQ(s(), 0.7383596121799193);
    EXPECT_EQ(s(), 0.7846262918319545);
    for (int i = 4; i < 624; ++i) {
        s();
    }
    EXPECT_EQ(s(), 0.5932086855173105);
    EXPECT_EQ(s(), 0.019221491180360296);
}

TEST(UniformStream, ExtremeWords)
{
    EXPECT_EQ(mt_unit(0xFFFFFFFFu), 0.0);
    EXPECT_EQ(mt_unit(0xFFFFFFFEu), 0.9999999997671684);
    EXPECT_EQ(mt_unit(0u), 2.328306436538694e-10);
    EXPECT_LT(mt_unit(0xFFFFFFFEu), 1.0);
    EXPECT_LT(MT_SCALE, 0x1p-32);
}

// The state as bytes: restored mid-batch, at a batch's end and with a spare
// waiting, the stream continues exactly; ill-formed bytes are refused.
TEST(RandomStream, StateBytesRoundTrip)
{
    random_stream s = make_stream(99);
    for (const int skip : {0, 1, 623 - 1, 5}) {
        for (int i = 0; i < skip; ++i) {
            s();
        }
        normal_draw(s, s.spare);
        random_stream r = make_stream(1);
        ASSERT_TRUE(restore_stream(stream_bytes(s), r));
        for (int i = 0; i < 1500; ++i) {
            ASSERT_EQ(normal_draw(r, r.spare), normal_draw(s, s.spare)) << "after " << skip;
            ASSERT_EQ(r(), s());
        }
    }
    std::vector<std::uint8_t> bytes = stream_bytes(s);
    random_stream untouched = make_stream(5);
    EXPECT_FALSE(restore_stream(std::span(bytes).first(bytes.size() - 1), untouched));
    bytes[4 * 624] = 0xff;  // a position past the batch
    EXPECT_FALSE(restore_stream(bytes, untouched));
    EXPECT_EQ(untouched(), make_stream(5)());
}

// The run's stream against the standard library's Mersenne Twister with the
// same seed: the same draws, word for word, across several regenerations,
// and the published checkpoints.
TEST(RandomStream, SameDrawsAsTheStandardEngine)
{
    for (const std::uint32_t seed : {MT_DEFAULT_SEED, 0u, 1u, 4294967295u}) {
        random_stream stream = make_stream(seed);
        mt_generator engine = mt_engine(seed);
        for (int i = 0; i < 5 * 624 + 7; ++i) {
            ASSERT_EQ(stream(), mt_unit(engine())) << "seed " << seed << " draw " << i + 1;
        }
    }
    random_stream s = make_stream(MT_DEFAULT_SEED);
    EXPECT_EQ(s.mt_state[1], 1811956146u);
    EXPECT_EQ(s(), 0.8534402411896727);
    EXPECT_EQ(s(), 0.7383596121799193);
    EXPECT_EQ(s(), 0.7846262918319545);
    for (int i = 4; i < 624; ++i) {
        s();
    }
    EXPECT_EQ(s(), 0.5932086855173105);
    EXPECT_EQ(s(), 0.019221491180360296);
}

// A run's stream is a value: a copy taken mid-stream, between a normal pair
// and its spare, continues exactly as the original does.
TEST(RandomStream, SeededFreshAndCopiedWhole)
{
    random_stream stream = make_stream(MT_DEFAULT_SEED);
    EXPECT_EQ(stream(), 0.8534402411896727);
    EXPECT_EQ(stream(), 0.7383596121799193);
    for (int i = 0; i < 700; ++i) {
        stream();
    }
    normal_draw(stream, stream.spare);
    random_stream copy = stream;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(normal_draw(copy, copy.spare), normal_draw(stream, stream.spare));
        EXPECT_EQ(copy(), stream());
    }
    EXPECT_NE(make_stream(1)(), make_stream(2)());
}

TEST(NormalDraw, PairThenBinary32Spare)
{
    counted_stream s;
    normal_spare spare;
    EXPECT_NEAR(normal_draw(s, spare), 0.446541505896, 1e-11);
    EXPECT_EQ(s.drawn, 2);
    EXPECT_EQ(normal_draw(s, spare), 0.6621328592300415);
    EXPECT_EQ(static_cast<double>(static_cast<float>(0.6621328592300415)), 0.6621328592300415);
    EXPECT_EQ(s.drawn, 2);
    normal_draw(s, spare);
    EXPECT_GE(s.drawn, 4);
}

TEST(NormalDraw, RejectsPairsOutsideTheDiscAndAtItsCentre)
{
    // (1, 1) is outside, (0, 0.5) lies on the circle (w exactly 1), (0.5,
    // 0.5) is the centre, (0.75, 0.5) gives q = (0.5, 0).
    scripted_uniforms u{0.99, 0.99, 0.0, 0.5, 0.5, 0.5, 0.75, 0.5};
    normal_spare spare;
    EXPECT_EQ(normal_draw(u, spare), 0.0);
    EXPECT_TRUE(u.all_used());
    EXPECT_NEAR(normal_draw(u, spare), 0.5 * std::sqrt(-2.0 * std::log(0.25) / 0.25), 1e-6);
}

TEST(GammaDraw, CheckpointCases)
{
    struct gamma_case {
        double a, b, expected;
    };
    const gamma_case cases[] = {
        {1.0, 1.0, 1.60706033621},                                // GS, second branch
        {8.641531193626376, 43.644096937506944, 0.270859860643},  // GKM1 with GKM3, log test
    };
    for (const auto& c : cases) {
        counted_stream s;
        EXPECT_NEAR(rgamma(s, c.a, c.b), c.expected, 1e-11) << "a=" << c.a;
        EXPECT_EQ(s.drawn, 2) << "a=" << c.a;
    }
}

TEST(GammaDraw, BoundaryShapesAndZeroUniforms)
{
    // GS: a first uniform of 0 gives x = 0, accepted at once.
    scripted_uniforms gs{0.0, 0.9};
    EXPECT_EQ(rgamma(gs, 1.0, 1.0), 0.0);
    EXPECT_TRUE(gs.all_used());

    // a = 2.5 keeps u1 as drawn: W = c2, accepted by the first test.
    scripted_uniforms keep{0.5, 0.5};
    EXPECT_NEAR(rgamma(keep, 2.5, 1.0), 2.5 - 1.0 / 15.0, 1e-12);
    // Just above 2.5 the first uniform changes and so does W.
    scripted_uniforms change{0.5, 0.5};
    EXPECT_GT(std::fabs(rgamma(change, 2.5000001, 1.0) - (2.5 - 1.0 / 15.0)), 1e-3);

    // GKM1: u1 = 0 (a <= 2.5) and u2 = 0 (W = 0) each fail their attempt.
    scripted_uniforms fails{0.0, 0.5, 0.5, 0.0, 0.5, 0.5};
    EXPECT_NEAR(rgamma(fails, 2.0, 1.0), 1.0 * ((2.0 - 1.0 / 12.0) / 1.0), 1e-12);
    EXPECT_TRUE(fails.all_used());
}

TEST(GammaDraw, OutOfRangePrintsAndDrawsNothing)
{
    const double bad[][2] = {{0.0, 1.0}, {1.0, 0.0}, {-2.0, 3.0}};
    for (const auto& ab : bad) {
        scripted_uniforms none{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(rgamma(none, ab[0], ab[1]), 0.0);
        const std::string printed = testing::internal::GetCapturedStdout();
        char expected[128];
        std::snprintf(expected, sizeof expected, "parameters out of range, a=%e\tb=%e\n", ab[0],
                      ab[1]);
        EXPECT_EQ(printed, expected);
        EXPECT_EQ(none.next, 0u);
    }
}

TEST(CategoricalDraw, TablesAndBoundaries)
{
    struct draw_case {
        std::vector<double> p;
        double u;
        std::int32_t expected;
    };
    const draw_case cases[] = {
        {{0.5, 0.3, 0.2}, 0.8534402411896727, 2},
        {{0.5, 0.3, 0.2}, 0.0, 0},
        {{0.5, 0.3, 0.2}, 0.5, 1},  // a draw on p[0] goes to the later index
        {{0.5, 0.3, 0.2}, 0.4999999999, 0},
        {{0.2, 0.2, 0.0}, 0.4, 2},
        {{0.2, 0.2, 0.0}, 0.9999999997671684, 2},
        {{0.2, 0.2, 0.0}, 0.3999999, 1},
        {{0.6, 0.6, 0.3}, 0.9999999997671684, 1},  // the last index is never reached
        {{0.6, 0.6, 0.3}, 0.6, 1},
        {{0.0, 0.5, 0.5}, 0.0, 1},
        {{0.3, 0.7}, 0.3, 1},
        {{1.0}, 0.7, 0},
    };
    for (const auto& c : cases) {
        scripted_uniforms u{c.u};
        EXPECT_EQ(categorical_draw(std::span<const double>(c.p), u), c.expected)
            << "u=" << c.u << " first p=" << c.p[0];
        EXPECT_TRUE(u.all_used());
    }
    scripted_uniforms none{};
    EXPECT_EQ(categorical_draw(std::span<const double>(), none), -1);
    EXPECT_EQ(none.next, 0u);
}

TEST(CategoricalDraw, ThreeEntryFormMatchesTheScan)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::array<double, 3> tables[] = {
        {0.5, 0.3, 0.2},
        {0.2, 0.2, 0.0},
        {0.6, 0.6, 0.3},
        {0.0, 0.0, 1.0},
        {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0},
        {nan, 0.5, 0.5},
        {0.5, nan, 0.5},
        {0.0, 1.0, 0.0},
    };
    for (const auto& p : tables) {
        std::vector<double> draws{0.0, 0.9999999997671684, 0.5, 0.4, 0.8, 0.3999999999};
        for (const double edge : {p[0], p[0] + p[1]}) {
            if (edge >= 0.0 && edge < 1.0) {
                draws.insert(draws.end(),
                             {std::nextafter(edge, 0.0), edge, std::nextafter(edge, 1.0)});
            }
        }
        for (const double u : draws) {
            scripted_uniforms a{u};
            scripted_uniforms b{u};
            EXPECT_EQ(categorical_draw3(p, a), categorical_draw(std::span<const double>(p), b))
                << "p = " << p[0] << ", " << p[1] << ", " << p[2] << "; u = " << u;
            EXPECT_TRUE(a.all_used());
        }
    }
}

// The word behind a draw, by a product and a truncation: every stream's
// draw is (y + 1) mod 2^32 times MT_SCALE, and the word comes back exactly,
// through a stride over all of them and at both ends.
TEST(ExactIndex, WordOfEveryDraw)
{
    std::int64_t checked = 0;
    for (std::uint64_t y = 0; y <= 0xFFFFFFFFu; y += 65521) {
        for (const std::uint64_t at : {y, 0xFFFFFFFFu - y}) {
            const auto word = static_cast<std::uint32_t>(at);
            ASSERT_EQ(draw_word(mt_unit(word)), static_cast<std::uint32_t>(word + 1u)) << word;
            ++checked;
        }
    }
    EXPECT_GT(checked, 130000);
}

// An index by a product is exact: of the words w, those whose low half of
// w n falls below 2^32 mod n take the high half of the next 64-bit word,
// and every index then comes from as many words. With n = 2^31 + 1 each
// index has one word, and nearly half the words are drawn again.
TEST(ExactIndex, ProductIndexDrawsAgainBelowTheRemainder)
{
    const std::uint32_t n = 0x80000001u;  // 2^32 mod n = 2^31 - 1
    scripted_words none({});
    EXPECT_EQ(index_of_word(1, n, none), 0u);  // 1 n = n: low half 2^31 + 1, kept
    // 2 n = 2^32 + 2, low half 2: drawn again; 3 n = 2^32 + 2^31 + 3: index 1.
    scripted_words again({std::uint64_t{3} << 32 | 0xFFFFFFFFu});
    EXPECT_EQ(index_of_word(2, n, again), 1u);
    EXPECT_TRUE(again.all_used());
    EXPECT_EQ(index_of_word(0xFFFFFFFFu, n, none), 0x80000000u);  // (2^32 - 1) n: index 2^31
    // Small n: the high half alone, for words whose low half is kept.
    for (const std::uint32_t small : {1u, 3u, 10000u, 100000000u}) {
        for (const std::uint32_t w : {1u, 12345u, 0x80000001u, 0xFFFFFFFFu}) {
            EXPECT_EQ(index_of_word(w, small, none),
                      static_cast<std::uint32_t>((std::uint64_t{w} * small) >> 32))
                << small << " " << w;
        }
    }
    EXPECT_TRUE(none.all_used());
}

// The words below a probability are those whose draws lie below it: the
// last of them draws below p and the next does not, at probabilities on a
// draw, between two, below the least positive draw and at or past 1.
TEST(WordsBelow, DecideAsTheDrawsDo)
{
    const auto draw = [](std::uint64_t k) { return static_cast<double>(k) * MT_SCALE; };
    const std::uint64_t all = std::uint64_t{1} << 32;
    EXPECT_EQ(words_below(0.0), 0u);
    EXPECT_EQ(words_below(-1.0), 0u);
    EXPECT_EQ(words_below(std::nan("")), 0u);
    EXPECT_EQ(words_below(1e-300), 1u);  // only the draw 0
    EXPECT_EQ(words_below(MT_SCALE), 1u);
    EXPECT_EQ(words_below(1.0), all);
    EXPECT_EQ(words_below(2.0), all);
    EXPECT_EQ(words_below(draw(all - 1)), all - 1);
    for (const double p :
         {0.5, 1.0 / 3.0, 0.9090909090909091, 0.0833333333333333, draw(123456789),
          std::nextafter(draw(123456789), 1.0), std::nextafter(draw(4000000000u), 0.0)}) {
        const std::uint64_t k = words_below(p);
        ASSERT_GT(k, 0u) << p;
        ASSERT_LT(k, all) << p;
        EXPECT_LT(draw(k - 1), p) << p;
        EXPECT_GE(draw(k), p) << p;
    }
}

// A cursor hands out the stream's own draws in order, across the stream's
// refills, shows the ones it already holds ahead, and leaves the stream
// where it stopped; other sources are drawn from as they are.
TEST(DrawCursor, SameDrawsAsTheStreamAcrossRefills)
{
    const auto check = [](auto stream) {
        auto plain = stream;
        draw_cursor<decltype(stream)> cursor{stream};
        for (int k = 0; k < 1500; ++k) {
            const double ahead = cursor.upcoming(3);
            const double d = cursor();
            ASSERT_EQ(d, plain()) << k;
            if (ahead >= 0.0) {
                auto peek = plain;
                peek();
                peek();
                ASSERT_EQ(ahead, peek()) << k;
            }
        }
        cursor.put_back();
        for (int k = 0; k < 100; ++k) {
            ASSERT_EQ(stream(), plain()) << k;
        }
    };
    check(make_stream(MT_DEFAULT_SEED));
    check(make_philox_stream(MT_DEFAULT_SEED, stream_kind::particle, 3, 7));
    scripted_uniforms values{0.25, 0.5};
    draw_cursor<scripted_uniforms> direct{values};
    EXPECT_EQ(direct.upcoming(0), -1.0);
    EXPECT_EQ(direct(), 0.25);
    direct.put_back();
    EXPECT_EQ(values(), 0.5);
}

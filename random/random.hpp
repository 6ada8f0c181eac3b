// Random variates: the one uniform stream of the run and the draws built on it.
//
// Every draw takes its uniform source as a parameter: any callable returning a
// binary64 in [0, 1). A run creates its stream (random_stream) from its seed
// and passes it down; tests pass chosen uniforms. How many uniforms a draw consumes, and in which
// order, is part of its contract, since every later number of a run depends
// on it.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace abc {

// ---------------------------------------------------------------- uniforms

inline constexpr std::uint32_t MT_DEFAULT_SEED = 26234;

// Just below 2^-32, so that no draw comes within 2.3e-10 of 1.
inline constexpr double MT_SCALE = std::bit_cast<double>(std::uint64_t{0x3DEFFFFFFFFFFFF7});

// MT19937 on 32-bit words. std::mt19937 holds its words in uint_fast32_t,
// 64 bits here, which makes its regeneration nearly three times slower; the
// recurrence and tempering are the same.
using mt_generator =
    std::mersenne_twister_engine<std::uint32_t, 32, 624, 397, 31, 0x9908B0DFu, 11, 0xFFFFFFFFu, 7,
                                 0x9D2C5680u, 15, 0xEFC60000u, 18, 1812433253u>;

// Fills the 624 state words by x[i] = 69069 x[i-1] mod 2^32 from the seed,
// with no other mixing; the generator seeded through it runs the plain
// MT19937 recurrence and tempering from that state.
struct mt_seed_sequence {
    using result_type = std::uint32_t;
    std::uint32_t seed;

    template <class It>
    void generate(It first, It last) const
    {
        std::uint32_t x = seed;
        for (; first != last; ++first) {
            *first = x;
            x *= 69069u;
        }
    }
};

// A generator seeded with `seed`; its first draw regenerates the state.
mt_generator mt_engine(std::uint32_t seed = MT_DEFAULT_SEED);

// A tempered word as a draw: (y + 1) mod 2^32 times MT_SCALE, so the word
// 2^32 - 1 gives exactly 0 and no word gives 1.
inline double mt_unit(std::uint32_t y)
{
    const std::uint32_t k = y + 1u;
    return static_cast<double>(k) * MT_SCALE;
}

// Draws from a given generator.
struct engine_uniform {
    mt_generator* engine;
    double operator()() const { return mt_unit((*engine)()); }
};

// ------------------------------------------------------------ normal draws

// The second value of each polar pair, held in binary32 until the next call.
struct normal_spare {
    std::int32_t ready = 0;
    float value = 0.0f;
};

// Standard normal by the polar method. A call either hands out the spare
// (no uniform) or draws pairs until one lies strictly inside the unit disc
// and off its centre, returns the value made from the second uniform and
// keeps the one made from the first, rounded to binary32.
template <class Uniform>
double normal_draw(Uniform& uniform, normal_spare& spare)
{
    if (spare.ready != 0) {
        spare.ready = 0;
        return static_cast<double>(spare.value);
    }
    double q1;
    double q2;
    double w;
    do {
        const double u1 = uniform();
        const double u2 = uniform();
        q1 = 2.0 * u1 - 1.0;
        q2 = 2.0 * u2 - 1.0;
        w = q1 * q1 + q2 * q2;
    } while (w >= 1.0 || w == 0.0);
    const double f = std::sqrt(std::log(w) * (-2.0) / w);
    spare.value = static_cast<float>(q1 * f);
    spare.ready = 1;
    return q2 * f;
}

// The random stream of a run: MT19937 seeded through mt_seed_sequence, and
// the spare of its normal draws, which belongs with it (the spare left by
// one caller goes to the next). Each regeneration of the 624 state words
// also tempers them and turns them into draws in one pass, so that a draw is
// a read of the next one. A plain value: a copy holds the whole state, and
// the copy continues the stream exactly where it was.
inline constexpr std::int32_t MT_WORDS = 624;

struct random_stream {
    std::array<std::uint32_t, MT_WORDS> mt_state{};  // the words of the current batch
    std::int32_t mt_index = MT_WORDS;                // next draw; MT_WORDS: regenerate first
    std::array<double, MT_WORDS> draws{};            // mt_unit of each tempered word
    normal_spare spare;

    double operator()()
    {
        if (mt_index >= MT_WORDS) [[unlikely]] {
            regenerate();
        }
        return draws[static_cast<std::size_t>(mt_index++)];
    }

    // Runs the MT19937 recurrence over the state and converts the new words.
    void regenerate();

    // Converts the current words into draws, without the recurrence.
    void convert();
};

// The draws the stream holds and has not handed out, after a regeneration
// when it holds none; and the stream moved on past k of them.
inline std::span<const double> draws_ahead(random_stream& s)
{
    if (s.mt_index >= MT_WORDS) {
        s.regenerate();
    }
    return {s.draws.data() + s.mt_index, static_cast<std::size_t>(MT_WORDS - s.mt_index)};
}

inline void take_draws(random_stream& s, std::ptrdiff_t k)
{
    s.mt_index += static_cast<std::int32_t>(k);
}

// The stream's whole state as bytes (the 624 words, the position and the
// normal spare, little-endian), and back: a stream restored from the bytes
// of another continues exactly as that one does. An ill-formed state gives
// false and leaves `to` alone.
std::vector<std::uint8_t> stream_bytes(const random_stream& s);
bool restore_stream(std::span<const std::uint8_t> bytes, random_stream& to);

// A fresh stream from a seed: the words by the 69069 recurrence, to be
// regenerated by the first draw. The seed 0, whose words would all be 0,
// starts from the state the standard library's engine gives it.
random_stream make_stream(std::uint32_t seed);

// ------------------------------------------------------------ draw cursors

// A stream whose draws (or words) are computed ahead into an array.
template <class Stream>
concept buffered_stream = requires(Stream& s)
{
    draws_ahead(s);
    take_draws(s, std::ptrdiff_t{1});
};

// A stream's draws, in the stream's order, through a position the caller
// holds in its registers. A stream keeps its position in memory, where, for
// the compiler, any store of a simulator's int32 counts may have changed it:
// each draw of an inner loop would then wait for the load. The stream moves
// on only at put_back, which must come before it is drawn from otherwise.
template <class Stream>
struct draw_cursor {
    using value_type = std::remove_cvref_t<decltype(draws_ahead(std::declval<Stream&>())[0])>;
    Stream& stream;
    const value_type* from = nullptr;  // the first draw taken since put_back
    const value_type* at = nullptr;
    const value_type* end = nullptr;

    value_type operator()()
    {
        if (at == end) [[unlikely]] {
            take_draws(stream, end - from);
            const std::span<const value_type> held = draws_ahead(stream);
            from = at = held.data();
            end = at + held.size();
        }
        return *at++;
    }

    // The draw k places after the next, where the stream already holds it,
    // else -1.
    value_type upcoming(std::ptrdiff_t k) const
    {
        return k < end - at ? at[k] : static_cast<value_type>(-1);
    }

    void put_back()
    {
        take_draws(stream, at - from);
        from = at;
    }
};

// Any other source is drawn from as it is.
template <class Uniform>
requires(!buffered_stream<Uniform>) struct draw_cursor<Uniform> {
    Uniform& stream;

    auto operator()() { return stream(); }
    double upcoming(std::ptrdiff_t) const { return -1.0; }
    void put_back() {}
};

// ------------------------------------------------------------ exact indices

// The word behind a draw: every stream's draw is k * MT_SCALE for a 32-bit
// k, and u 2^32 lies within 2^-17 below k (MT_SCALE 2^32 is 1 - 9 2^-53, and
// the product rounds by at most 2^-53 of itself), so the half added lets the
// truncation recover k exactly, as a product where a division would wait.
inline std::uint32_t draw_word(double u)
{
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(u * 0x1p32 + 0.5));
}

// How many of the words k = 0 .. 2^32 - 1 give a draw k MT_SCALE strictly
// below p. The draw rises with its word, so those words are the ones below
// this count: a word compared with it decides as its draw compared with p,
// and a uniform word falls below it with the chance a draw falls below p.
inline std::uint64_t words_below(double p)
{
    const std::uint64_t all = std::uint64_t{1} << 32;
    if (!(p > 0.0)) {
        return 0;
    }
    const double guess = p / MT_SCALE;
    std::uint64_t k = guess >= static_cast<double>(all) ? all : static_cast<std::uint64_t>(guess);
    const auto draw = [](std::uint64_t w) { return static_cast<double>(w) * MT_SCALE; };
    while (k > 0 && draw(k - 1) >= p) {
        --k;
    }
    while (k < all && draw(k) < p) {
        ++k;
    }
    return k;
}

// An integer uniform on 0 .. n - 1, exactly: the words of the draws are
// uniform on 0 .. 2^32 - 1, and the ones at or above the largest multiple
// of n are drawn again, so that every residue is equally likely. One
// uniform nearly always; n must be at least 1.
template <class Uniform>
std::uint32_t uniform_below(Uniform& uniform, std::uint32_t n)
{
    const std::uint64_t span = std::uint64_t{1} << 32;
    const std::uint64_t limit = span - span % n;
    for (;;) {
        const std::uint32_t k = draw_word(uniform());
        if (k < limit) {
            return k % n;
        }
    }
}

// An integer uniform on 0 .. n - 1, exactly, from a uniform 32-bit word, by
// a product in place of uniform_below's division, for draws in a
// simulator's every event: the high half of word * n, where a low half
// below 2^32 mod n takes another word (Lemire's method), so that every
// index comes from as many words. The others are the high halves of the
// 64-bit words of `words`, needed with a chance below n / 2^32; n must be
// at least 1.
template <class Words>
inline std::uint32_t index_of_word(std::uint32_t word, std::uint32_t n, Words& words)
{
    std::uint64_t m = std::uint64_t{word} * n;
    if (static_cast<std::uint32_t>(m) < n) [[unlikely]] {
        const std::uint32_t below = (0u - n) % n;
        while (static_cast<std::uint32_t>(m) < below) {
            m = (static_cast<std::uint64_t>(words()) >> 32) * n;
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

// ------------------------------------------------------------- gamma draws

// Gamma variate of shape a and rate b (mean a/b). Shapes up to 1 use the
// Ahrens-Dieter GS method, larger ones Cheng-Feast GKM1, with the GKM3 change
// of the first uniform above 2.5. Two uniforms per attempt. A shape or rate
// that is not positive (NaN included) prints a message, draws nothing and
// gives 0.
template <class Uniform>
double rgamma(Uniform& uniform, double a, double b)
{
    const double e = std::exp(1.0);
    if (!(a > 0.0) || !(b > 0.0)) {
        std::printf("parameters out of range, a=%e\tb=%e\n", a, b);
        return 0.0;
    }
    if (a <= 1.0) {
        for (;;) {
            const double u1 = uniform();
            const double u2 = uniform();
            if (u1 <= e / (a + e)) {
                const double x = std::exp(std::log((a + e) * u1 / e) / a);
                if (u2 <= std::exp(-x)) {
                    return x / b;
                }
            } else {
                const double x = -std::log((a + e) * (1.0 - u1) / (a * e));
                if (u2 <= std::exp((a - 1.0) * std::log(x))) {
                    return x / b;
                }
            }
        }
    }
    const double c1 = a - 1.0;
    const double c2 = (a - 1.0 / (6.0 * a)) / c1;
    const double c3 = 2.0 / c1;
    const double c4 = c3 + 2.0;
    const double c5 = 1.0 / std::sqrt(a);
    for (;;) {
        double u1 = uniform();
        const double u2 = uniform();
        if (a > 2.5) {
            u1 = (1.0 - 1.86 * u1) * c5 + u2;
        }
        if (u1 <= 0.0 || u1 >= 1.0) {
            continue;
        }
        const double W = c2 * u2 / u1;
        if ((c3 * u1 + W) + 1.0 / W <= c4) {
            return c1 * W / b;
        }
        if ((c3 * std::log(u1) - std::log(W)) + W < 1.0) {
            return c1 * W / b;
        }
    }
}

// ------------------------------------------------------- categorical draws

// Index i owns [cum_i, cum_i + p[i]) with cum_i the left-to-right binary64
// sum of the entries before it; a draw on a boundary goes to the later index
// and the last index takes every draw the others do not cover, whatever it
// holds. Exactly one uniform. The entries need not sum to 1.
//
// With a single entry that index is returned (one uniform is still drawn, so
// the stream advances as for any other call). With no entry there is no
// index: -1 comes back and nothing is drawn.
template <class Uniform>
std::int32_t categorical_draw(std::span<const double> p, Uniform& uniform)
{
    const auto count = static_cast<std::int32_t>(p.size());
    if (count < 1) {
        return -1;
    }
    const double u = uniform();
    if (count == 1 || p[0] > u) {
        return 0;
    }
    double cum = p[0];
    for (std::int32_t i = 1; i < count - 1; ++i) {
        const double next = cum + p[i];
        if (next > u && cum <= u) {
            return i;
        }
        cum = next;
    }
    return count - 1;
}

// categorical_draw over exactly three entries, with the same choice and the
// same one uniform, computed without branches: a simulated event's kind is
// close to a coin toss, and a mispredicted branch per event costs more than
// the comparisons.
template <class Uniform>
std::int32_t categorical_draw3(const std::array<double, 3>& p, Uniform& uniform)
{
    const double u = uniform();
    const auto first = static_cast<std::int32_t>(p[0] > u);
    const auto second = (1 - first) & static_cast<std::int32_t>(p[0] + p[1] > u)
                      & static_cast<std::int32_t>(p[0] <= u);
    return 2 - 2 * first - second;
}

}  // namespace abc

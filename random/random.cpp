#include "random/random.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace abc {

mt_generator mt_engine(std::uint32_t seed)
{
    mt_seed_sequence seq{seed};
    return mt_generator(seq);
}

random_stream make_stream(std::uint32_t seed)
{
    random_stream s;
    mt_seed_sequence{seed}.generate(s.mt_state.begin(), s.mt_state.end());
    // The seed 0 fills every word with 0, a state that MT19937 never leaves:
    // every draw would be the same. Like the standard library's engine, set
    // the top bit of the first word instead. No other seed is affected (69069
    // is odd, so every later word of a non-zero seed is non-zero).
    if (seed == 0) {
        s.mt_state[0] = 0x80000000u;
    }
    s.mt_index = MT_WORDS;
    return s;
}

namespace {

constexpr std::int32_t MT_SHIFT = 397;
constexpr std::uint32_t MT_TWIST = 0x9908B0DFu;

std::uint32_t twist(std::uint32_t upper, std::uint32_t lower, std::uint32_t far)
{
    const std::uint32_t y = (upper & 0x80000000u) | (lower & 0x7FFFFFFFu);
    return far ^ (y >> 1) ^ ((y & 1u) != 0 ? MT_TWIST : 0u);
}

}  // namespace

void random_stream::regenerate()
{
    // In place and in increasing order, so that the later words read ones
    // already rewritten: the MT19937 recurrence.
    std::uint32_t* x = mt_state.data();
    std::int32_t k = 0;
#if defined(__SSE2__)
    // Four words at a time where the four read no word of their own group
    // rewritten: x[k + 1 .. k + 4] are still old, and x[k + 397 ..] too
    // below k = 227, while x[k - 227 ..] are all rewritten above it.
    const __m128i upper = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i lower = _mm_set1_epi32(0x7FFFFFFF);
    const __m128i low_bit = _mm_set1_epi32(1);
    const __m128i matrix = _mm_set1_epi32(static_cast<int>(MT_TWIST));
    const auto twist4 = [&](std::int32_t at, std::int32_t far) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + at + 1));
        const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + far));
        const __m128i y = _mm_or_si128(_mm_and_si128(a, upper), _mm_and_si128(b, lower));
        const __m128i odd = _mm_cmpeq_epi32(_mm_and_si128(y, low_bit), low_bit);
        const __m128i next =
            _mm_xor_si128(_mm_xor_si128(f, _mm_srli_epi32(y, 1)), _mm_and_si128(odd, matrix));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(x + at), next);
    };
    for (; k + 4 <= MT_WORDS - MT_SHIFT; k += 4) {
        twist4(k, k + MT_SHIFT);
    }
    for (; k < MT_WORDS - MT_SHIFT; ++k) {
        x[k] = twist(x[k], x[k + 1], x[k + MT_SHIFT]);
    }
    for (; k + 4 <= MT_WORDS - 1; k += 4) {
        twist4(k, k + MT_SHIFT - MT_WORDS);
    }
#endif
    for (; k < MT_WORDS - MT_SHIFT; ++k) {
        x[k] = twist(x[k], x[k + 1], x[k + MT_SHIFT]);
    }
    for (; k < MT_WORDS - 1; ++k) {
        x[k] = twist(x[k], x[k + 1], x[k + MT_SHIFT - MT_WORDS]);
    }
    x[MT_WORDS - 1] = twist(x[MT_WORDS - 1], x[0], x[MT_SHIFT - 1]);
    convert();
    mt_index = 0;
}

void random_stream::convert()
{
    const std::uint32_t* x = mt_state.data();
    std::int32_t i = 0;
#if defined(__SSE2__)
    // Four words at a time. A word k = y + 1 (mod 2^32) becomes the binary64
    // k exactly, by way of the signed k - 2^31, then one multiplication by
    // MT_SCALE: what mt_unit does one word at a time.
    static_assert(MT_WORDS % 4 == 0, "whole groups of four words");
    const __m128i b = _mm_set1_epi32(static_cast<int>(0x9D2C5680u));
    const __m128i c = _mm_set1_epi32(static_cast<int>(0xEFC60000u));
    const __m128i one = _mm_set1_epi32(1);
    const __m128i sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128d half_range = _mm_set1_pd(2147483648.0);
    const __m128d scale = _mm_set1_pd(MT_SCALE);
    for (; i < MT_WORDS; i += 4) {
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        y = _mm_xor_si128(y, _mm_srli_epi32(y, 11));
        y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 7), b));
        y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 15), c));
        y = _mm_xor_si128(y, _mm_srli_epi32(y, 18));
        const __m128i k = _mm_xor_si128(_mm_add_epi32(y, one), sign);
        const __m128d low = _mm_add_pd(_mm_cvtepi32_pd(k), half_range);
        const __m128d high = _mm_add_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(k, 0x4E)), half_range);
        _mm_storeu_pd(draws.data() + i, _mm_mul_pd(low, scale));
        _mm_storeu_pd(draws.data() + i + 2, _mm_mul_pd(high, scale));
    }
#endif
    for (; i < MT_WORDS; ++i) {
        std::uint32_t y = x[i];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9D2C5680u;
        y ^= (y << 15) & 0xEFC60000u;
        y ^= y >> 18;
        draws[static_cast<std::size_t>(i)] = mt_unit(y);
    }
}

namespace {

void put_word(std::vector<std::uint8_t>& out, std::uint32_t w)
{
    for (int b = 0; b < 4; ++b) {
        out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    }
}

std::uint32_t get_word(std::span<const std::uint8_t> in, std::size_t at)
{
    std::uint32_t w = 0;
    for (int b = 0; b < 4; ++b) {
        w |= static_cast<std::uint32_t>(in[at + static_cast<std::size_t>(b)]) << (8 * b);
    }
    return w;
}

constexpr std::size_t stream_state_words = MT_WORDS + 3;  // words, position, spare flag, spare

}  // namespace

std::vector<std::uint8_t> stream_bytes(const random_stream& s)
{
    std::vector<std::uint8_t> out;
    out.reserve(4 * stream_state_words);
    for (const std::uint32_t w : s.mt_state) {
        put_word(out, w);
    }
    put_word(out, static_cast<std::uint32_t>(s.mt_index));
    put_word(out, static_cast<std::uint32_t>(s.spare.ready));
    put_word(out, std::bit_cast<std::uint32_t>(s.spare.value));
    return out;
}

bool restore_stream(std::span<const std::uint8_t> bytes, random_stream& to)
{
    if (bytes.size() != 4 * stream_state_words) {
        return false;
    }
    random_stream s;
    for (std::size_t i = 0; i < MT_WORDS; ++i) {
        s.mt_state[i] = get_word(bytes, 4 * i);
    }
    s.mt_index = static_cast<std::int32_t>(get_word(bytes, 4 * MT_WORDS));
    s.spare.ready = static_cast<std::int32_t>(get_word(bytes, 4 * MT_WORDS + 4));
    s.spare.value = std::bit_cast<float>(get_word(bytes, 4 * MT_WORDS + 8));
    if (s.mt_index < 0 || s.mt_index > MT_WORDS || (s.spare.ready != 0 && s.spare.ready != 1)) {
        return false;
    }
    s.convert();
    to = s;
    return true;
}

}  // namespace abc

#include "random/philox_stream.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace abc {

philox_stream make_philox_stream(std::uint32_t seed, stream_kind kind, std::uint32_t sweep,
                                 std::uint32_t particle)
{
    philox_stream s;
    s.key = {{seed, static_cast<std::uint32_t>(kind)}};
    s.counter = {{0u, 0u, particle, sweep}};
    return s;
}

namespace {

// Philox4x32-10's constants, as Random123 has them.
constexpr std::uint32_t philox_m0 = 0xD2511F53u;
constexpr std::uint32_t philox_m1 = 0xCD9E8D57u;
constexpr std::uint32_t philox_w0 = 0x9E3779B9u;
constexpr std::uint32_t philox_w1 = 0xBB67AE85u;

// The words of `blocks` blocks from the counter on, one block at a time.
void blocks_one_by_one(r123::Philox4x32::ctr_type& counter, const r123::Philox4x32::key_type& key,
                       std::int32_t blocks, double* draws)
{
    const r123::Philox4x32 philox;
    for (std::int32_t b = 0; b < blocks; ++b) {
        const r123::Philox4x32::ctr_type words = philox(counter, key);
        for (std::int32_t w = 0; w < 4; ++w) {
            draws[4 * b + w] = mt_unit(words[w]);
        }
        if (++counter[0] == 0) {
            ++counter[1];
        }
    }
}

#if defined(__SSE2__)
// The 32-bit products of four lanes by m, low and high halves: the even
// lanes' come from one 64-bit multiplication, the odd lanes' from another.
inline void mulhilo4(__m128i a, __m128i m, __m128i& lo, __m128i& hi)
{
    const __m128i low_half = _mm_set_epi32(0, -1, 0, -1);
    const __m128i even = _mm_mul_epu32(a, m);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), m);
    lo = _mm_or_si128(_mm_and_si128(even, low_half), _mm_slli_epi64(odd, 32));
    hi = _mm_or_si128(_mm_srli_epi64(even, 32), _mm_andnot_si128(low_half, odd));
}

// Four consecutive blocks at once, one per lane: the ten rounds of
// Philox4x32 with the key bumped between them, as Random123 runs them, then
// the words turned into draws in block order. The four counters differ in
// their first word alone (no carry within the four).
void four_blocks(const r123::Philox4x32::ctr_type& counter, const r123::Philox4x32::key_type& key,
                 double* draws)
{
    const auto word = [](std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); };
    __m128i c0 = _mm_add_epi32(word(counter[0]), _mm_set_epi32(3, 2, 1, 0));
    __m128i c1 = word(counter[1]);
    __m128i c2 = word(counter[2]);
    __m128i c3 = word(counter[3]);
    std::uint32_t k0 = key[0];
    std::uint32_t k1 = key[1];
    const __m128i m0 = word(philox_m0);
    const __m128i m1 = word(philox_m1);
    for (int round = 0; round < 10; ++round) {
        if (round > 0) {
            k0 += philox_w0;
            k1 += philox_w1;
        }
        __m128i lo0, hi0, lo1, hi1;
        mulhilo4(c0, m0, lo0, hi0);
        mulhilo4(c2, m1, lo1, hi1);
        c0 = _mm_xor_si128(_mm_xor_si128(hi1, c1), word(k0));
        c1 = lo1;
        c2 = _mm_xor_si128(_mm_xor_si128(hi0, c3), word(k1));
        c3 = lo0;
    }
    // Lanes are blocks and the four vectors its words: transposed, each
    // vector is one block's four words in order.
    const __m128i t0 = _mm_unpacklo_epi32(c0, c1);
    const __m128i t1 = _mm_unpacklo_epi32(c2, c3);
    const __m128i t2 = _mm_unpackhi_epi32(c0, c1);
    const __m128i t3 = _mm_unpackhi_epi32(c2, c3);
    const __m128i block[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1),
                              _mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)};
    // A word y becomes (y + 1) mod 2^32 exactly in binary64, by way of the
    // signed value less 2^31, then one multiplication by MT_SCALE: what
    // mt_unit does one word at a time.
    const __m128i one = _mm_set1_epi32(1);
    const __m128i sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128d half_range = _mm_set1_pd(2147483648.0);
    const __m128d scale = _mm_set1_pd(MT_SCALE);
    for (int b = 0; b < 4; ++b) {
        const __m128i k = _mm_xor_si128(_mm_add_epi32(block[b], one), sign);
        const __m128d low = _mm_add_pd(_mm_cvtepi32_pd(k), half_range);
        const __m128d high = _mm_add_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(k, 0x4E)), half_range);
        _mm_storeu_pd(draws + 4 * b, _mm_mul_pd(low, scale));
        _mm_storeu_pd(draws + 4 * b + 2, _mm_mul_pd(high, scale));
    }
}
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ABC_SMC_PHILOX_AVX2 1
// The same for eight blocks at once in the 256-bit registers of processors
// that have them (chosen at run time): integer operations alone, so the
// words are the same bits whichever path computes them.
__attribute__((target("avx2"))) inline __m256i word8(std::uint32_t x)
{
    return _mm256_set1_epi32(static_cast<int>(x));
}

__attribute__((target("avx2"))) inline void mulhilo8(__m256i a, __m256i m, __m256i& lo,
                                                     __m256i& hi)
{
    const __m256i low_half = _mm256_set_epi32(0, -1, 0, -1, 0, -1, 0, -1);
    const __m256i even = _mm256_mul_epu32(a, m);
    const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), m);
    lo = _mm256_or_si256(_mm256_and_si256(even, low_half), _mm256_slli_epi64(odd, 32));
    hi = _mm256_or_si256(_mm256_srli_epi64(even, 32), _mm256_andnot_si256(low_half, odd));
}

__attribute__((target("avx2"))) void eight_blocks(const r123::Philox4x32::ctr_type& counter,
                                                  const r123::Philox4x32::key_type& key,
                                                  double* draws)
{
    __m256i c0 = _mm256_add_epi32(word8(counter[0]), _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    __m256i c1 = word8(counter[1]);
    __m256i c2 = word8(counter[2]);
    __m256i c3 = word8(counter[3]);
    std::uint32_t k0 = key[0];
    std::uint32_t k1 = key[1];
    const __m256i m0 = word8(philox_m0);
    const __m256i m1 = word8(philox_m1);
    for (int round = 0; round < 10; ++round) {
        if (round > 0) {
            k0 += philox_w0;
            k1 += philox_w1;
        }
        __m256i lo0, hi0, lo1, hi1;
        mulhilo8(c0, m0, lo0, hi0);
        mulhilo8(c2, m1, lo1, hi1);
        c0 = _mm256_xor_si256(_mm256_xor_si256(hi1, c1), word8(k0));
        c1 = lo1;
        c2 = _mm256_xor_si256(_mm256_xor_si256(hi0, c3), word8(k1));
        c3 = lo0;
    }
    // Per 128-bit half, the transposition of four lanes' words: blocks 0-3
    // in the low halves, 4-7 in the high ones.
    const __m256i t0 = _mm256_unpacklo_epi32(c0, c1);
    const __m256i t1 = _mm256_unpacklo_epi32(c2, c3);
    const __m256i t2 = _mm256_unpackhi_epi32(c0, c1);
    const __m256i t3 = _mm256_unpackhi_epi32(c2, c3);
    const __m256i pair[4] = {_mm256_unpacklo_epi64(t0, t1), _mm256_unpackhi_epi64(t0, t1),
                             _mm256_unpacklo_epi64(t2, t3), _mm256_unpackhi_epi64(t2, t3)};
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256d half_range = _mm256_set1_pd(2147483648.0);
    const __m256d scale = _mm256_set1_pd(MT_SCALE);
    for (int b = 0; b < 4; ++b) {
        const __m256i k = _mm256_xor_si256(_mm256_add_epi32(pair[b], one), sign);
        const __m256d low =
            _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(k)), half_range);
        const __m256d high =
            _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(k, 1)), half_range);
        _mm256_storeu_pd(draws + 4 * b, _mm256_mul_pd(low, scale));
        _mm256_storeu_pd(draws + 4 * (b + 4), _mm256_mul_pd(high, scale));
    }
}

bool has_avx2()
{
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

// Adds n blocks to the counter's block number, carrying into its high word.
void advance(r123::Philox4x32::ctr_type& counter, std::uint32_t n)
{
    const std::uint32_t before = counter[0];
    counter[0] += n;
    if (counter[0] < before) {
        ++counter[1];
    }
}

}  // namespace

void philox_stream::refill()
{
    const std::int32_t n = held == 0 ? first_blocks : blocks;
    std::int32_t b = 0;
    // Groups of blocks while the block number's low word cannot wrap within
    // one; near a wrap, one by one.
#if defined(ABC_SMC_PHILOX_AVX2)
    static_assert(blocks % 8 == 0, "whole groups of eight blocks");
    if (has_avx2()) {
        for (; b + 8 <= n && counter[0] <= 0xFFFFFFFFu - 7u; b += 8) {
            eight_blocks(counter, key, draws.data() + 4 * b);
            advance(counter, 8);
        }
    }
#endif
#if defined(__SSE2__)
    static_assert(blocks % 4 == 0 && first_blocks % 4 == 0, "whole groups of four blocks");
    for (; b + 4 <= n && counter[0] <= 0xFFFFFFFFu - 3u; b += 4) {
        four_blocks(counter, key, draws.data() + 4 * b);
        advance(counter, 4);
    }
#endif
    blocks_one_by_one(counter, key, n - b, draws.data() + 4 * b);
    held = 4 * n;
    next = 0;
}

}  // namespace abc

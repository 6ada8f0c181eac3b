// A prefix tree over the type counts, TREE_FANOUT children per node: prefix
// search and +-1 updates touch one node per level, and the tree is only as
// deep as the slots in use need (up to TREE_LEVELS levels).
//
// Each node holds the running sums of its children (slot counts at the
// leaves, child totals above), so a search step finds the first entry above
// the target and an update adds to a node's tail: a few SSE2 operations on
// 16-bit entries where the target has them, plain loops elsewhere, and no
// branch that depends on the data. 16 bits hold any sum: a population never
// exceeds POP_LIMIT_MAX (32767) individuals.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

// ABC_SMC_PORTABLE_TREE selects the plain loops on any target (for tests).
#if defined(__SSE2__) && !defined(ABC_SMC_PORTABLE_TREE)
#define ABC_SMC_TREE_SSE2 1
#include <emmintrin.h>
#endif

inline constexpr std::int32_t TREE_BITS = 4;  // log2 of the fanout
inline constexpr std::int32_t TREE_FANOUT = 1 << TREE_BITS;
inline constexpr std::int32_t TREE_LEVELS = 5;

constexpr std::int32_t count_tree_capacity()
{
    std::int32_t slots = 1;
    for (std::int32_t l = 0; l < TREE_LEVELS; ++l) {
        slots *= TREE_FANOUT;
    }
    return slots;
}

struct count_tree {
    using node = std::array<std::int16_t, TREE_FANOUT>;
    // All levels in one array, the root first: level l (0 = leaves) starts
    // at base[l]; its node g covers children g * TREE_FANOUT onward.
    std::vector<node> nodes;
    std::array<std::int32_t, TREE_LEVELS> base{};
    std::int32_t depth = 1;  // levels in use; the root is node 0 of the top one
};

// The slots the tree's current depth covers.
inline std::int32_t count_tree_span(const count_tree& tree)
{
    return std::int32_t{1} << (TREE_BITS * tree.depth);
}

namespace detail {

// Adds delta to the running sums of children from .. TREE_FANOUT - 1.
inline void add_tail(count_tree::node& n, std::int32_t from, std::int32_t delta)
{
#if defined(ABC_SMC_TREE_SSE2)
    const __m128i before = _mm_set1_epi16(static_cast<std::int16_t>(from - 1));
    const __m128i d = _mm_set1_epi16(static_cast<std::int16_t>(delta));
    __m128i index = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    auto* p = reinterpret_cast<__m128i*>(n.data());
    for (std::int32_t q = 0; q < TREE_FANOUT / 8; ++q) {
        const __m128i add = _mm_and_si128(_mm_cmpgt_epi16(index, before), d);
        _mm_storeu_si128(p + q, _mm_add_epi16(_mm_loadu_si128(p + q), add));
        index = _mm_add_epi16(index, _mm_set1_epi16(8));
    }
#else
    for (std::int32_t c = from; c < TREE_FANOUT; ++c) {
        n[c] = static_cast<std::int16_t>(n[c] + delta);
    }
#endif
}

// The first child whose running sum exceeds rem; rem loses the sum before it.
// The running sums never decrease, so the entries not above rem form a
// prefix: its length is the index of the first entry above rem. (With
// SSE2, count_tree_find searches without this.)
inline std::int32_t descend(const count_tree::node& n, std::int32_t& rem)
{
    std::int32_t c = 0;
    for (std::int32_t k = 0; k < TREE_FANOUT; ++k) {
        c += n[k] <= rem ? 1 : 0;
    }
    rem -= c > 0 ? n[c - 1] : 0;
    return c;
}

}  // namespace detail

// A tree able to hold `slots` slots, all empty.
inline count_tree make_count_tree(std::int32_t slots)
{
    count_tree tree;
    std::array<std::int32_t, TREE_LEVELS> count{};
    std::int32_t nodes = slots;
    for (std::int32_t l = 0; l < TREE_LEVELS; ++l) {
        nodes = (nodes + TREE_FANOUT - 1) / TREE_FANOUT;
        count[l] = nodes;
    }
    std::int32_t total = 0;
    for (std::int32_t l = TREE_LEVELS - 1; l >= 0; --l) {
        tree.base[l] = total;
        total += count[l];
    }
    tree.nodes.assign(static_cast<std::size_t>(total), count_tree::node{});
    return tree;
}

// Root first: the next search starts at the root, so its update lands first.
inline void count_tree_add(count_tree& tree, std::int32_t slot, std::int32_t delta)
{
    for (std::int32_t l = tree.depth - 1; l >= 0; --l) {
        const std::int32_t index = slot >> (TREE_BITS * l);
        detail::add_tail(tree.nodes[tree.base[l] + (index >> TREE_BITS)],
                         index & (TREE_FANOUT - 1), delta);
    }
}

// Makes room for TREE_FANOUT times the slots by adding a root above the old
// one. Only its first child is non-empty, so every running sum of the new
// root is the old root's total.
inline void count_tree_grow(count_tree& tree)
{
    const count_tree::node& root = tree.nodes[tree.base[tree.depth - 1]];
    tree.nodes[tree.base[tree.depth]].fill(root[TREE_FANOUT - 1]);
    ++tree.depth;
}

// Empties slots 0 .. used - 1 (all others are empty already) and returns the
// tree to one level.
inline void count_tree_clear(count_tree& tree, std::int32_t used)
{
    std::int32_t nodes = used;
    for (std::int32_t l = 0; l < tree.depth; ++l) {
        nodes = (nodes + TREE_FANOUT - 1) / TREE_FANOUT;
        for (std::int32_t g = 0; g < nodes; ++g) {
            tree.nodes[tree.base[l] + g].fill(0);
        }
    }
    tree.depth = 1;
}

// The first slot whose inclusive prefix sum exceeds target (0 <= target <
// total); `below` receives the sum of the slots before it.
inline std::int32_t count_tree_find(const count_tree& tree, std::int32_t target,
                                    std::int32_t& below)
{
#if defined(ABC_SMC_TREE_SSE2)
    // The remainder stays in a vector, all lanes equal: the sum before the
    // chosen child is the largest entry not above it, taken by a lane-wise
    // maximum that leaves it in every lane, so no step waits for a scalar
    // read of the node and a broadcast back.
    static_assert(TREE_FANOUT == 16, "two 8-lane halves per node");
    __m128i rem = _mm_set1_epi16(static_cast<std::int16_t>(target));
    std::int32_t index = 0;
    for (std::int32_t l = tree.depth - 1; l >= 0; --l) {
        const auto* p = reinterpret_cast<const __m128i*>(tree.nodes[tree.base[l] + index].data());
        const __m128i lo = _mm_loadu_si128(p);
        const __m128i hi = _mm_loadu_si128(p + 1);
        const __m128i above_lo = _mm_cmpgt_epi16(lo, rem);
        const __m128i above_hi = _mm_cmpgt_epi16(hi, rem);
        const auto mask = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_packs_epi16(above_lo, above_hi)));
        __m128i before = _mm_max_epi16(_mm_andnot_si128(above_lo, lo),
                                       _mm_andnot_si128(above_hi, hi));
        before = _mm_max_epi16(before, _mm_shuffle_epi32(before, 0x4E));
        before = _mm_max_epi16(before, _mm_shuffle_epi32(before, 0xB1));
        before = _mm_max_epi16(before, _mm_shufflehi_epi16(_mm_shufflelo_epi16(before, 0xB1), 0xB1));
        rem = _mm_sub_epi16(rem, before);
        index = index * TREE_FANOUT + static_cast<std::int32_t>(std::countr_zero(mask));
    }
    below = target - static_cast<std::int16_t>(_mm_cvtsi128_si32(rem));
    return index;
#else
    std::int32_t rem = target;
    std::int32_t index = 0;
    for (std::int32_t l = tree.depth - 1; l >= 0; --l) {
        index = index * TREE_FANOUT + detail::descend(tree.nodes[tree.base[l] + index], rem);
    }
    below = target - rem;
    return index;
#endif
}

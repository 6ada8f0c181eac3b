// A prefix tree over the type counts, TREE_FANOUT children per node: prefix
// search and updates touch one node per level, and the tree is only as deep
// as the slots in use need (up to TREE_LEVELS levels).
//
// Each node holds the running sums of its children (slot counts at the
// leaves, child totals above), so a search step finds the first entry above
// the target and an update adds to a node's tail: a few SSE2 operations on
// 16-bit entries where the target has them, plain loops elsewhere, and no
// branch that depends on the data.
//
// Two layouts share the code: the narrow tree (count_tree) keeps 16-bit sums,
// which hold every population of at most 32767 individuals and pack a node
// into 32 bytes; the wide one (wide_count_tree) keeps 32-bit sums for larger
// populations, in 64-byte nodes, with two more levels (WIDE_TREE_LEVELS) for
// their types, and SSE2 code of its own. ABC_SMC_PORTABLE_TREE gives both
// the plain loops.
//
// The simulator's inner loop takes the depth as a template parameter and the
// levels as local pointers (tree_levels): a vector store may alias any
// memory, so the compiler would otherwise reload the tree's fields after
// every update.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "model/large_pages.hpp"

// ABC_SMC_PORTABLE_TREE selects the plain loops on any target (for tests).
#if defined(__SSE2__) && !defined(ABC_SMC_PORTABLE_TREE)
#define ABC_SMC_TREE_SSE2 1
#include <emmintrin.h>
#endif

namespace abc {

inline constexpr std::int32_t TREE_BITS = 4;  // log2 of the fanout
inline constexpr std::int32_t TREE_FANOUT = 1 << TREE_BITS;
inline constexpr std::int32_t TREE_LEVELS = 5;       // of the narrow tree
inline constexpr std::int32_t WIDE_TREE_LEVELS = 7;  // of the wide tree

// The slots a tree of the given depth covers.
constexpr std::int32_t tree_span(std::int32_t depth)
{
    return std::int32_t{1} << (TREE_BITS * depth);
}

// The levels a tree with sums of type Sum has at most.
template <class Sum>
inline constexpr std::int32_t levels_of_sum = sizeof(Sum) == 2 ? TREE_LEVELS : WIDE_TREE_LEVELS;

// The wide tree's sums stay below this bound (its search reads them as
// binary32 numbers).
inline constexpr std::int32_t wide_tree_sum_bound = 0x7F800000;

constexpr std::int32_t count_tree_capacity()
{
    return tree_span(TREE_LEVELS);
}
constexpr std::int32_t wide_count_tree_capacity()
{
    return tree_span(WIDE_TREE_LEVELS);
}

template <class Sum>
struct basic_count_tree {
    static constexpr std::int32_t levels = levels_of_sum<Sum>;
    struct alignas(sizeof(Sum) * TREE_FANOUT) node {
        std::array<Sum, TREE_FANOUT> sum;
    };
    // All levels in one array, the root first: level l (0 = leaves) starts
    // at base[l]; its node g covers children g * TREE_FANOUT onward.
    std::vector<node, large_page_allocator<node>> nodes;
    std::array<std::int32_t, levels> base{};
    std::int32_t depth = 1;  // levels in use; the root is node 0 of the top one
    std::int32_t slots = 0;  // the slots it can hold
};

using count_tree = basic_count_tree<std::int16_t>;
using wide_count_tree = basic_count_tree<std::int32_t>;
using wide_count_tree_node = wide_count_tree::node;

// The first node of every level.
template <class Sum>
struct basic_tree_levels {
    std::array<typename basic_count_tree<Sum>::node*, levels_of_sum<Sum>> level;
};

using tree_levels = basic_tree_levels<std::int16_t>;

template <class Sum>
inline basic_tree_levels<Sum> levels_of(basic_count_tree<Sum>& tree)
{
    basic_tree_levels<Sum> t{};
    for (std::int32_t l = 0; l < basic_count_tree<Sum>::levels; ++l) {
        t.level[l] = tree.nodes.data() + tree.base[l];
    }
    return t;
}

// The slots the tree's current depth covers.
template <class Sum>
inline std::int32_t count_tree_span(const basic_count_tree<Sum>& tree)
{
    return tree_span(tree.depth);
}

namespace detail {

#if defined(ABC_SMC_TREE_SSE2)
// Node stores go through a vector of 16-bit lanes, which may alias only
// 16-bit integers: an __m128i store may alias any memory, and the compiler
// would reload the simulator's other state (the stream's position, the
// counts) after every update of the tree.
using lanes = std::int16_t __attribute__((vector_size(16)));

inline void store_lanes(__m128i* p, __m128i v)
{
    *reinterpret_cast<lanes*>(p) = reinterpret_cast<lanes>(v);
}

// The running sum before the first child above the target, in every lane:
// the largest entry not above it, by a lane-wise maximum.
inline __m128i sum_before(__m128i lo, __m128i hi, __m128i above_lo, __m128i above_hi)
{
    __m128i before =
        _mm_max_epi16(_mm_andnot_si128(above_lo, lo), _mm_andnot_si128(above_hi, hi));
    before = _mm_max_epi16(before, _mm_shuffle_epi32(before, 0x4E));
    before = _mm_max_epi16(before, _mm_shuffle_epi32(before, 0xB1));
    return _mm_max_epi16(before, _mm_shufflehi_epi16(_mm_shufflelo_epi16(before, 0xB1), 0xB1));
}

// The first child above the target, from the 16-bit mask of the children
// above it. Some child always is (the target lies below the node's total);
// the bit past the mask spares the count its test for an empty mask.
inline std::int32_t first_set(std::uint32_t mask)
{
    return static_cast<std::int32_t>(std::countr_zero(mask | (1u << TREE_FANOUT)));
}
#endif

// Row c: all ones in lanes c and after, zeros before.
template <class Sum>
struct tail_table {
    alignas(64) Sum row[TREE_FANOUT][TREE_FANOUT];
};

template <class Sum>
constexpr tail_table<Sum> make_tail_table()
{
    tail_table<Sum> t{};
    for (std::int32_t c = 0; c < TREE_FANOUT; ++c) {
        for (std::int32_t k = 0; k < TREE_FANOUT; ++k) {
            t.row[c][k] = static_cast<Sum>(k >= c ? -1 : 0);
        }
    }
    return t;
}

template <class Sum>
inline constexpr tail_table<Sum> tail_masks = make_tail_table<Sum>();

#if defined(ABC_SMC_TREE_SSE2)
// Adds delta (in every lane of d) to the running sums of children from on.
inline void add_tail(count_tree::node& n, std::int32_t from, __m128i d)
{
    static_assert(TREE_FANOUT == 16, "two 8-lane halves per node");
    const auto* mask = reinterpret_cast<const __m128i*>(tail_masks<std::int16_t>.row[from]);
    auto* p = reinterpret_cast<__m128i*>(n.sum.data());
    store_lanes(p, _mm_add_epi16(_mm_load_si128(p), _mm_and_si128(_mm_load_si128(mask), d)));
    store_lanes(p + 1,
                _mm_add_epi16(_mm_load_si128(p + 1), _mm_and_si128(_mm_load_si128(mask + 1), d)));
}
#endif

// The plain loops, of every wide tree and of narrow ones without the vector
// code: a whole row masked rather than a loop from `from`, so that the
// compiler makes it a few vector operations.
template <class Node>
inline void add_tail_plain(Node& n, std::int32_t from, std::int32_t delta)
{
    using sum = typename decltype(n.sum)::value_type;
    const auto& mask = tail_masks<sum>.row[from];
    for (std::int32_t k = 0; k < TREE_FANOUT; ++k) {
        n.sum[k] = static_cast<sum>(n.sum[k] + (static_cast<sum>(delta) & mask[k]));
    }
}

// The first child whose running sum exceeds rem; rem loses the sum before it.
// The running sums never decrease, so the entries not above rem form a
// prefix: its length is the index of the first entry above rem.
template <class Node>
inline std::int32_t descend(const Node& n, std::int32_t& rem)
{
    std::int32_t c = 0;
    for (std::int32_t k = 0; k < TREE_FANOUT; ++k) {
        c += n.sum[k] <= rem ? 1 : 0;
    }
    rem -= c > 0 ? n.sum[c - 1] : 0;
    return c;
}

// descend, with delta added to the entries above rem: those of the chosen
// child and after, the ones an update of a slot below it changes.
template <class Node>
inline std::int32_t descend_add(Node& n, std::int32_t& rem, std::int32_t delta)
{
    using sum = typename decltype(n.sum)::value_type;
    std::int32_t c = 0;
    for (std::int32_t k = 0; k < TREE_FANOUT; ++k) {
        c += n.sum[k] <= rem ? 1 : 0;
    }
    const std::int32_t before = c > 0 ? n.sum[c - 1] : 0;
    for (std::int32_t k = 0; k < TREE_FANOUT; ++k) {
        n.sum[k] = static_cast<sum>(n.sum[k] + (n.sum[k] > rem ? static_cast<sum>(delta) : 0));
    }
    rem -= before;
    return c;
}

// Whether a tree with sums of type Sum takes the vector code.
template <class Sum>
inline constexpr bool vector_tree =
#if defined(ABC_SMC_TREE_SSE2)
    sizeof(Sum) == 2;
#else
    false;
#endif

#if defined(ABC_SMC_TREE_SSE2)
// The wide tree's vector code: a node is four vectors of four 32-bit lanes.
using wide_lanes = std::int32_t __attribute__((vector_size(16)));

inline void store_wide_lanes(__m128i* p, __m128i v)
{
    *reinterpret_cast<wide_lanes*>(p) = reinterpret_cast<wide_lanes>(v);
}

// The 16-bit mask of the children whose running sum exceeds rem.
inline std::uint32_t wide_above(const __m128i* v, __m128i rem, __m128i* above)
{
    for (int k = 0; k < 4; ++k) {
        above[k] = _mm_cmpgt_epi32(v[k], rem);
    }
    const __m128i lo = _mm_packs_epi32(above[0], above[1]);
    const __m128i hi = _mm_packs_epi32(above[2], above[3]);
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
}

inline void wide_add_tail(wide_count_tree_node& n, std::int32_t from, __m128i d)
{
    const auto* mask = reinterpret_cast<const __m128i*>(tail_masks<std::int32_t>.row[from]);
    auto* p = reinterpret_cast<__m128i*>(n.sum.data());
    for (int k = 0; k < 4; ++k) {
        store_wide_lanes(p + k, _mm_add_epi32(_mm_load_si128(p + k),
                                              _mm_and_si128(_mm_load_si128(mask + k), d)));
    }
}

// The sum before the first child above the target, in every lane, from the
// node's vectors and the masks of the children above it: the largest entry
// not above it, by a lane-wise maximum of binary32 lanes. A 32-bit integer
// from 0 to 0x7F800000 read as binary32 is a number (subnormal below 2^23),
// and such numbers order as the integers do; SSE2 has no 32-bit integer
// maximum. The vector stays in the vector unit, so the next level's search
// waits on no read of the node by the chosen child's index.
inline __m128i wide_sum_before(const __m128i* v, const __m128i* above)
{
    const auto below = [&](int k) { return _mm_castsi128_ps(_mm_andnot_si128(above[k], v[k])); };
    __m128 m = _mm_max_ps(_mm_max_ps(below(0), below(1)), _mm_max_ps(below(2), below(3)));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, 0x4E));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, 0xB1));
    return _mm_castps_si128(m);
}

// The running sum of the children before child c of n.
inline std::int32_t sum_before_child(const wide_count_tree_node& n, std::int32_t c)
{
    return c > 0 ? n.sum[static_cast<std::size_t>(c - 1)] : 0;
}
#endif

}  // namespace detail

// Adds delta to the count of slot, root first: the next search starts at
// the root, so its update lands first.
template <std::int32_t Depth, class Sum>
inline void tree_add(const basic_tree_levels<Sum>& t, std::int32_t slot, std::int32_t delta)
{
    if constexpr (detail::vector_tree<Sum>) {
#if defined(ABC_SMC_TREE_SSE2)
        const __m128i d = _mm_set1_epi16(static_cast<std::int16_t>(delta));
        for (std::int32_t l = Depth - 1; l >= 0; --l) {
            const std::int32_t index = slot >> (TREE_BITS * l);
            detail::add_tail(t.level[l][index >> TREE_BITS], index & (TREE_FANOUT - 1), d);
        }
#endif
    }
#if defined(ABC_SMC_TREE_SSE2)
    else if constexpr (sizeof(Sum) == 4) {
        const __m128i d = _mm_set1_epi32(delta);
        for (std::int32_t l = Depth - 1; l >= 0; --l) {
            const std::int32_t index = slot >> (TREE_BITS * l);
            detail::wide_add_tail(t.level[l][index >> TREE_BITS], index & (TREE_FANOUT - 1), d);
        }
    }
#endif
    else {
        for (std::int32_t l = Depth - 1; l >= 0; --l) {
            const std::int32_t index = slot >> (TREE_BITS * l);
            detail::add_tail_plain(t.level[l][index >> TREE_BITS], index & (TREE_FANOUT - 1),
                                   delta);
        }
    }
}

// A search that changes nothing, from node `index` of level From down to
// level To: the index of the child it finds at level To (a node of the
// level below), with rem, the target left within that child: tree_find's
// search for the wide tree and the plain loops, and the simulator's request
// for the nodes of an event to come ahead of the event.
template <std::int32_t From, std::int32_t To, class Sum>
inline std::int32_t tree_path(const basic_tree_levels<Sum>& t, std::int32_t index,
                              std::int32_t& rem)
{
#if defined(ABC_SMC_TREE_SSE2)
    if constexpr (sizeof(Sum) == 4) {
        __m128i r = _mm_set1_epi32(rem);
        for (std::int32_t l = From; l >= To; --l) {
            const auto* v = reinterpret_cast<const __m128i*>(t.level[l][index].sum.data());
            __m128i above[4];
            index = index * TREE_FANOUT + detail::first_set(detail::wide_above(v, r, above));
            r = _mm_sub_epi32(r, detail::wide_sum_before(v, above));
        }
        rem = _mm_cvtsi128_si32(r);
        return index;
    }
#endif
    for (std::int32_t l = From; l >= To; --l) {
        index = index * TREE_FANOUT + detail::descend(t.level[l][index], rem);
    }
    return index;
}

// The first slot whose inclusive prefix sum exceeds target (0 <= target <
// total). With below, also the sum of the slots before it.
template <std::int32_t Depth, class Sum>
inline std::int32_t tree_find(const basic_tree_levels<Sum>& t, std::int32_t target,
                              std::int32_t* below = nullptr)
{
    if constexpr (detail::vector_tree<Sum>) {
#if defined(ABC_SMC_TREE_SSE2)
        // The remainder stays in a vector, all lanes equal: the sum before the
        // chosen child is the largest entry not above it, taken by a lane-wise
        // maximum that leaves it in every lane, so no step waits for a scalar
        // read of the node and a broadcast back.
        __m128i rem = _mm_set1_epi16(static_cast<std::int16_t>(target));
        std::int32_t index = 0;
        for (std::int32_t l = Depth - 1; l >= 0; --l) {
            const auto* p = reinterpret_cast<const __m128i*>(t.level[l][index].sum.data());
            const __m128i lo = _mm_load_si128(p);
            const __m128i hi = _mm_load_si128(p + 1);
            const __m128i above_lo = _mm_cmpgt_epi16(lo, rem);
            const __m128i above_hi = _mm_cmpgt_epi16(hi, rem);
            const auto mask =
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(above_lo,
                                                                             above_hi)));
            index = index * TREE_FANOUT + detail::first_set(mask);
            if (l > 0 || below != nullptr) {
                rem = _mm_sub_epi16(rem, detail::sum_before(lo, hi, above_lo, above_hi));
            }
        }
        if (below != nullptr) {
            *below = target - static_cast<std::int16_t>(_mm_cvtsi128_si32(rem));
        }
        return index;
#endif
    } else {
        // The wide tree's search keeps its remainder in a vector the same way
        // (tree_path).
        std::int32_t rem = target;
        const std::int32_t index = tree_path<Depth - 1, 0>(t, 0, rem);
        if (below != nullptr) {
            *below = target - rem;
        }
        return index;
    }
}

// tree_find and tree_add of the slot found, in one pass: the entries above
// the target are the node's children from the chosen one on, which are the
// entries the update changes, and the sum before the chosen child, which
// the next level's search needs, is not among them. With found, also the
// count of the slot found before the update, read off its leaf: the wide
// layout's trees of many slots keep no other copy of the counts while they
// simulate, so that an event in a tree too large for the caches misses on
// one line, not two.
template <std::int32_t Depth, class Sum>
inline std::int32_t tree_find_add(const basic_tree_levels<Sum>& t, std::int32_t target,
                                  std::int32_t delta, std::int32_t* found = nullptr)
{
    if constexpr (detail::vector_tree<Sum>) {
#if defined(ABC_SMC_TREE_SSE2)
        const __m128i d = _mm_set1_epi16(static_cast<std::int16_t>(delta));
        __m128i rem = _mm_set1_epi16(static_cast<std::int16_t>(target));
        std::int32_t index = 0;
        for (std::int32_t l = Depth - 1; l >= 0; --l) {
            auto* p = reinterpret_cast<__m128i*>(t.level[l][index].sum.data());
            const __m128i lo = _mm_load_si128(p);
            const __m128i hi = _mm_load_si128(p + 1);
            const __m128i above_lo = _mm_cmpgt_epi16(lo, rem);
            const __m128i above_hi = _mm_cmpgt_epi16(hi, rem);
            const auto mask =
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(above_lo,
                                                                             above_hi)));
            const std::int32_t c = detail::first_set(mask);
            if (l == 0 && found != nullptr) {
                const auto& n = t.level[0][index];
                *found = n.sum[static_cast<std::size_t>(c)] - (c > 0 ? n.sum[c - 1] : 0);
            }
            index = index * TREE_FANOUT + c;
            detail::store_lanes(p, _mm_add_epi16(lo, _mm_and_si128(above_lo, d)));
            detail::store_lanes(p + 1, _mm_add_epi16(hi, _mm_and_si128(above_hi, d)));
            if (l > 0) {
                rem = _mm_sub_epi16(rem, detail::sum_before(lo, hi, above_lo, above_hi));
            }
        }
        return index;
#endif
    }
#if defined(ABC_SMC_TREE_SSE2)
    else if constexpr (sizeof(Sum) == 4) {
        const __m128i d = _mm_set1_epi32(delta);
        __m128i rem = _mm_set1_epi32(target);
        std::int32_t index = 0;
        for (std::int32_t l = Depth - 1; l >= 0; --l) {
            auto& n = t.level[l][index];
            auto* p = reinterpret_cast<__m128i*>(n.sum.data());
            const __m128i v[4] = {_mm_load_si128(p), _mm_load_si128(p + 1), _mm_load_si128(p + 2),
                                  _mm_load_si128(p + 3)};
            __m128i above[4];
            const std::int32_t c = detail::first_set(detail::wide_above(v, rem, above));
            if (l > 0) {
                rem = _mm_sub_epi32(rem, detail::wide_sum_before(v, above));
            } else if (found != nullptr) {
                *found = n.sum[static_cast<std::size_t>(c)] - detail::sum_before_child(n, c);
            }
            for (int k = 0; k < 4; ++k) {
                detail::store_wide_lanes(p + k, _mm_add_epi32(v[k], _mm_and_si128(above[k], d)));
            }
            index = index * TREE_FANOUT + c;
        }
        return index;
    }
#endif
    else {
        std::int32_t rem = target;
        std::int32_t index = 0;
        for (std::int32_t l = Depth - 1; l >= 0; --l) {
            const std::int32_t at = rem;
            const std::int32_t c = detail::descend_add(t.level[l][index], rem, delta);
            if (l == 0 && found != nullptr) {
                // Child c's entry has delta added by now; at - rem is the sum
                // before it.
                *found = t.level[0][index].sum[static_cast<std::size_t>(c)] - delta - (at - rem);
            }
            index = index * TREE_FANOUT + c;
        }
        return index;
    }
}

// The count of a slot, from its leaf.
template <class Sum>
inline std::int32_t leaf_count(const typename basic_count_tree<Sum>::node* leaves,
                               std::int32_t slot)
{
    const auto& n = leaves[slot >> TREE_BITS];
    const std::int32_t k = slot & (TREE_FANOUT - 1);
    return n.sum[static_cast<std::size_t>(k)]
         - (k > 0 ? n.sum[static_cast<std::size_t>(k - 1)] : 0);
}

// Calls f.template operator()<Depth>() for the tree's current depth, of a
// tree of at most Levels levels.
template <std::int32_t Levels = TREE_LEVELS, class F>
inline decltype(auto) with_depth(std::int32_t depth, F&& f)
{
    static_assert(Levels == 5 || Levels == 7, "one case per depth");
    if constexpr (Levels == 7) {
        switch (depth) {
        case 1:
            return f.template operator()<1>();
        case 2:
            return f.template operator()<2>();
        case 3:
            return f.template operator()<3>();
        case 4:
            return f.template operator()<4>();
        case 5:
            return f.template operator()<5>();
        case 6:
            return f.template operator()<6>();
        default:
            return f.template operator()<7>();
        }
    } else {
        switch (depth) {
        case 1:
            return f.template operator()<1>();
        case 2:
            return f.template operator()<2>();
        case 3:
            return f.template operator()<3>();
        case 4:
            return f.template operator()<4>();
        default:
            return f.template operator()<5>();
        }
    }
}

// A tree able to hold `slots` slots, all empty.
template <class Sum = std::int16_t>
inline basic_count_tree<Sum> make_count_tree(std::int32_t slots)
{
    constexpr std::int32_t levels = basic_count_tree<Sum>::levels;
    basic_count_tree<Sum> tree;
    std::array<std::int32_t, levels> count{};
    std::int32_t nodes = slots;
    for (std::int32_t l = 0; l < levels; ++l) {
        nodes = (nodes + TREE_FANOUT - 1) / TREE_FANOUT;
        count[l] = nodes;
    }
    std::int32_t total = 0;
    for (std::int32_t l = levels - 1; l >= 0; --l) {
        tree.base[l] = total;
        total += count[l];
    }
    tree.nodes.assign(static_cast<std::size_t>(total), typename basic_count_tree<Sum>::node{});
    tree.slots = slots;
    return tree;
}

template <class Sum>
inline void count_tree_add(basic_count_tree<Sum>& tree, std::int32_t slot, std::int32_t delta)
{
    constexpr std::int32_t levels = basic_count_tree<Sum>::levels;
    const basic_tree_levels<Sum> t = levels_of(tree);
    with_depth<levels>(tree.depth, [&]<std::int32_t D>() { tree_add<D>(t, slot, delta); });
}

template <class Sum>
inline std::int32_t count_tree_find(basic_count_tree<Sum>& tree, std::int32_t target,
                                    std::int32_t& below)
{
    constexpr std::int32_t levels = basic_count_tree<Sum>::levels;
    const basic_tree_levels<Sum> t = levels_of(tree);
    return with_depth<levels>(tree.depth,
                              [&]<std::int32_t D>() { return tree_find<D>(t, target, &below); });
}

// Makes room for TREE_FANOUT times the slots by adding a root above the old
// one. Only its first child is non-empty, so every running sum of the new
// root is the old root's total.
template <class Sum>
inline void count_tree_grow(basic_count_tree<Sum>& tree)
{
    const auto& root = tree.nodes[tree.base[tree.depth - 1]];
    tree.nodes[tree.base[tree.depth]].sum.fill(root.sum[TREE_FANOUT - 1]);
    ++tree.depth;
}

// Empties slots 0 .. used - 1 (all others are empty already) and returns the
// tree to one level.
template <class Sum>
inline void count_tree_clear(basic_count_tree<Sum>& tree, std::int32_t used)
{
    std::int32_t nodes = used;
    for (std::int32_t l = 0; l < tree.depth; ++l) {
        nodes = (nodes + TREE_FANOUT - 1) / TREE_FANOUT;
        for (std::int32_t g = 0; g < nodes; ++g) {
            tree.nodes[tree.base[l] + g].sum.fill(0);
        }
    }
    tree.depth = 1;
}

// An empty tree (as count_tree_clear leaves it) filled with the counts of
// slots 0 .. counts.size() - 1, at the least depth that covers one more slot
// than those: in one pass per level, rather than an update per slot.
template <class Sum>
inline void count_tree_fill(basic_count_tree<Sum>& tree, std::span<const std::int32_t> counts)
{
    const auto used = static_cast<std::int32_t>(counts.size());
    std::int32_t depth = 1;
    while (tree_span(depth) <= used) {
        ++depth;
    }
    tree.depth = depth;
    // Level l's children: the counts at the leaves, node totals above.
    std::vector<std::int32_t> totals(counts.begin(), counts.end());
    for (std::int32_t l = 0; l < depth; ++l) {
        const auto children = static_cast<std::int32_t>(totals.size());
        const std::int32_t nodes = (children + TREE_FANOUT - 1) / TREE_FANOUT;
        std::vector<std::int32_t> next(static_cast<std::size_t>(std::max(nodes, 1)), 0);
        for (std::int32_t g = 0; g < nodes; ++g) {
            auto& sum = tree.nodes[tree.base[l] + g].sum;
            std::int32_t run = 0;
            for (std::int32_t k = 0; k < TREE_FANOUT; ++k) {
                const std::int32_t c = g * TREE_FANOUT + k;
                run += c < children ? totals[c] : 0;
                sum[k] = static_cast<Sum>(run);
            }
            next[g] = run;
        }
        totals = std::move(next);
    }
}

}  // namespace abc

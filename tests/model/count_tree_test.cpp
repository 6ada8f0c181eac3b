// The count tree against plain prefix sums, through growth, updates of
// every size the simulator makes and searches for every target. Built twice:
// with the vector code and with the portable loops.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "model/count_tree.hpp"

using namespace abc;

namespace {

template <class Sum>
void expect_every_target(basic_count_tree<Sum>& tree, const std::vector<std::int32_t>& counts)
{
    std::int32_t before = 0;
    for (std::int32_t slot = 0; slot < static_cast<std::int32_t>(counts.size()); ++slot) {
        for (std::int32_t t = before; t < before + counts[slot]; ++t) {
            std::int32_t below = -1;
            ASSERT_EQ(count_tree_find(tree, t, below), slot) << "target " << t;
            ASSERT_EQ(below, before) << "target " << t;
        }
        before += counts[slot];
    }
}

// The first target of every slot, and the one before it, for counts too
// large to try every target.
void expect_slot_edges(wide_count_tree& tree, const std::vector<std::int32_t>& counts)
{
    std::int32_t before = 0;
    for (std::int32_t slot = 0; slot < static_cast<std::int32_t>(counts.size()); ++slot) {
        if (counts[slot] > 0) {
            for (const std::int32_t t : {before, before + counts[slot] - 1}) {
                std::int32_t below = -1;
                ASSERT_EQ(count_tree_find(tree, t, below), slot) << "target " << t;
                ASSERT_EQ(below, before) << "target " << t;
            }
        }
        before += counts[slot];
    }
}

}  // namespace

TEST(CountTree, MatchesPrefixSumsThroughGrowthAndUpdates)
{
    std::mt19937 g(5);
    const std::int32_t capacity = 6000;
    count_tree tree = make_count_tree(capacity);
    std::vector<std::int32_t> counts;
    std::int32_t total = 0;
    for (int step = 0; step < 20000; ++step) {
        const auto slots = static_cast<std::int32_t>(counts.size());
        if (slots == 0 || (slots < capacity && g() % 3 == 0)) {
            if (slots == count_tree_span(tree)) {
                count_tree_grow(tree);
            }
            counts.push_back(1);
            count_tree_add(tree, slots, 1);
            ++total;
        } else {
            const auto s = static_cast<std::int32_t>(g() % slots);
            const std::int32_t delta = counts[s] > 0 && g() % 2 == 0 ? -1 : 1;
            counts[s] += delta;
            count_tree_add(tree, s, delta);
            total += delta;
        }
        if (total > 0 && step % 997 == 0) {
            expect_every_target(tree, counts);
        }
    }
    expect_every_target(tree, counts);
    EXPECT_EQ(counts.size(), 6000u);
    EXPECT_EQ(tree.depth, 4);  // more than 16^3 slots need four levels

    count_tree_clear(tree, static_cast<std::int32_t>(counts.size()));
    EXPECT_EQ(tree.depth, 1);
    for (const auto& node : tree.nodes) {
        for (const std::int16_t x : node.sum) {
            ASSERT_EQ(x, 0);
        }
    }
}

// Past 16^4 slots the tree needs its fifth level; a few counts spread over
// them, the last far out, are all found.
TEST(CountTree, FifthLevel)
{
    const std::int32_t slots = 70000;
    count_tree tree = make_count_tree(slots);
    std::vector<std::int32_t> counts(slots, 0);
    for (std::int32_t s = 0; s < slots; ++s) {
        if (s == count_tree_span(tree)) {
            count_tree_grow(tree);
        }
        if (s % 9973 == 0 || s == slots - 1) {
            counts[s] = 1 + s % 5;
            count_tree_add(tree, s, counts[s]);
        }
    }
    EXPECT_EQ(tree.depth, 5);
    expect_every_target(tree, counts);
}

// The search that adds to the slot it finds, at every depth: the slot of
// tree_find, and afterwards the counts of tree_add.
TEST(CountTree, FindAndAddInOnePass)
{
    std::mt19937 g(11);
    for (std::int32_t depth = 1; depth <= 3; ++depth) {
        const std::int32_t slots = tree_span(depth) - 3;
        count_tree tree = make_count_tree(slots);
        std::vector<std::int32_t> counts(static_cast<std::size_t>(slots), 0);
        while (tree.depth < depth) {
            count_tree_grow(tree);
        }
        std::int32_t total = 0;
        for (std::int32_t s = 0; s < slots; ++s) {
            counts[s] = static_cast<std::int32_t>(g() % 3);
            count_tree_add(tree, s, counts[s]);
            total += counts[s];
        }
        const tree_levels t = levels_of(tree);
        for (int step = 0; step < 3000 && total > 0; ++step) {
            const auto target =
                static_cast<std::int32_t>(g() % static_cast<std::uint32_t>(total));
            std::int32_t below = 0;
            const std::int32_t expected = count_tree_find(tree, target, below);
            const std::int32_t delta = counts[expected] > 0 && g() % 2 == 0 ? -1 : 1;
            std::int32_t found = -1;
            const std::int32_t slot = with_depth(depth, [&]<std::int32_t D>() {
                return tree_find_add<D>(t, target, delta, &found);
            });
            ASSERT_EQ(slot, expected) << "depth " << depth << " target " << target;
            ASSERT_EQ(found, counts[slot]) << "depth " << depth << " target " << target;
            counts[slot] += delta;
            total += delta;
        }
        expect_every_target(tree, counts);
    }
}

// The wide tree: sums far past 16 bits, through growth to six levels, one-
// pass searches that add, and a tree filled from counts at once against
// one built slot by slot.
TEST(CountTree, WideTreeHoldsLargeSums)
{
    std::mt19937 g(23);
    const std::int32_t slots = 70000;
    wide_count_tree tree = make_count_tree<std::int32_t>(slots);
    std::vector<std::int32_t> counts(slots, 0);
    std::int32_t total = 0;
    for (std::int32_t s = 0; s < slots; ++s) {
        if (s == count_tree_span(tree)) {
            count_tree_grow(tree);
        }
        counts[s] = s % 7 == 0 ? 0 : static_cast<std::int32_t>(g() % 3000);
        count_tree_add(tree, s, counts[s]);
        total += counts[s];
    }
    EXPECT_EQ(tree.depth, 5);
    EXPECT_GT(total, 80000000);
    expect_slot_edges(tree, counts);
    const basic_tree_levels<std::int32_t> t = levels_of(tree);
    for (int step = 0; step < 20000; ++step) {
        const auto target = static_cast<std::int32_t>(g() % static_cast<std::uint32_t>(total));
        std::int32_t below = 0;
        const std::int32_t expected = count_tree_find(tree, target, below);
        const std::int32_t delta = counts[expected] > 0 && g() % 2 == 0 ? -1 : 1;
        std::int32_t rem = target;
        ASSERT_EQ((tree_path<4, 1>(t, 0, rem)), expected >> TREE_BITS) << "target " << target;
        std::int32_t found = -1;
        const std::int32_t slot = tree_find_add<5>(t, target, delta, &found);
        ASSERT_EQ(slot, expected) << "target " << target;
        ASSERT_EQ(found, counts[slot]) << "target " << target;
        counts[slot] += delta;
        total += delta;
    }
    expect_slot_edges(tree, counts);

    wide_count_tree filled = make_count_tree<std::int32_t>(slots);
    count_tree_fill(filled, std::span<const std::int32_t>(counts));
    EXPECT_EQ(filled.depth, 5);
    expect_slot_edges(filled, counts);
    while (tree.depth < 6) {
        count_tree_grow(tree);
    }
    expect_slot_edges(tree, counts);

    count_tree_clear(filled, slots);
    for (const auto& node : filled.nodes) {
        for (const std::int32_t x : node.sum) {
            ASSERT_EQ(x, 0);
        }
    }
}

// A wide tree of millions of slots, on the large pages its storage asks
// for: the first and last targets of scattered slots up to the last one,
// the leaf each lies in, and the counts read back off the leaves.
TEST(CountTree, WideTreeOfMillionsOfSlots)
{
    const std::int32_t slots = 3 << 20;
    wide_count_tree tree = make_count_tree<std::int32_t>(slots);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(tree.nodes.data())
                  % large_page_allocator<wide_count_tree_node>::huge_page,
              0u);
    std::vector<std::int32_t> counts(slots, 0);
    for (std::int32_t s = 0; s < slots; s += 4099) {
        counts[s] = 1 + s % 97;
    }
    counts[slots - 1] = 5;
    count_tree_fill(tree, std::span<const std::int32_t>(counts));
    EXPECT_EQ(tree.depth, 6);
    expect_slot_edges(tree, counts);
    const basic_tree_levels<std::int32_t> t = levels_of(tree);
    std::int32_t before = 0;
    for (std::int32_t s = 0; s < slots; ++s) {
        ASSERT_EQ(leaf_count<std::int32_t>(t.level[0], s), counts[s]) << "slot " << s;
        if (counts[s] > 0) {
            std::int32_t rem = before + counts[s] - 1;
            ASSERT_EQ((tree_path<5, 1>(t, 0, rem)), s >> TREE_BITS) << "slot " << s;
        }
        before += counts[s];
    }
}

// A narrow tree filled from counts at once answers as one built by updates.
TEST(CountTree, FilledAtOnceAsByUpdates)
{
    std::vector<std::int32_t> counts;
    for (std::int32_t s = 0; s < 5000; ++s) {
        counts.push_back(s % 5 == 0 ? 0 : 1 + s % 4);
    }
    count_tree tree = make_count_tree(8000);
    count_tree_fill(tree, std::span<const std::int32_t>(counts));
    EXPECT_EQ(tree.depth, 4);
    expect_every_target(tree, counts);
}

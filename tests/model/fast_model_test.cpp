// The fast simulator against the literal one: same distance bits, same
// uniforms consumed, from the same stream position.
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.hpp"
#include "tests/support/uniforms.hpp"

using namespace abc;

namespace {

struct rates {
    double birth, mutation, death;
};

constexpr model_settings reference{328.0, 0.99344, 10000, 10000, 20001};

// One workspace for every comparison, as a run reuses it: each call must
// clear what the one before left, whatever its settings.
simulator_workspace& shared_workspace()
{
    static simulator_workspace w = make_workspace(MAX_EVENTS_MAX);
    return w;
}

void expect_same(const rates& r, mt_generator& engine, std::int32_t pop_limit = 10000,
                 std::int32_t max_events = 20001)
{
    mt_generator a = engine;
    mt_generator b = engine;
    engine_uniform ua{&a};
    engine_uniform ub{&b};
    model_settings model = reference;
    model.pop_limit = pop_limit;
    model.max_events = max_events;
    const double literal = simulate_distance_literal(r.birth, r.mutation, r.death, model, ua);
    const double fast =
        simulate_distance_fast(r.birth, r.mutation, r.death, model, shared_workspace(), ub);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fast), std::bit_cast<std::uint64_t>(literal))
        << "rates " << r.birth << " " << r.mutation << " " << r.death << ": " << fast << " vs "
        << literal;
    EXPECT_TRUE(a == b) << "streams diverged for rates " << r.birth << " " << r.mutation << " "
                        << r.death;
    engine = a;
}

}  // namespace

TEST(FastSimulator, MatchesTheLiteralOnPriorDraws)
{
    mt_generator rates_engine = mt_engine(12345);
    engine_uniform ur{&rates_engine};
    mt_generator engine = mt_engine();
    for (int i = 0; i < 150; ++i) {
        const double death = rgamma(ur, 8.641531193626376, 43.644096937506944);
        const double birth = rgamma(ur, 1.0, 1.0);
        double mutation;
        do {
            mutation = rgamma(ur, 1.0, 1.0);
        } while (!(birth > mutation));
        expect_same({birth, mutation, death}, engine);
    }
}

TEST(FastSimulator, MatchesTheLiteralAtEveryKindOfStop)
{
    const rates cases[] = {
        {2.0, 1.5, 0.05},   // thousands of types at the population limit
        {1.0, 0.9, 0.95},   // many types, runs into the event limit
        {0.3, 0.08, 0.23},  // near the observed statistics
        {1.0, 0.0, 0.0},    // births only: limit without a mutation
        {0.0, 1.0, 0.0},    // idle mutations: 20001 events
        {0.2, 0.1, 1.0},    // early extinction
        {1.0, 1.0, 0.999},  // types removed and created all along
        {0.5, 0.45, 0.5},  {1e-3, 1.0, 1e-3},
    };
    mt_generator engine = mt_engine();
    for (const auto& r : cases) {
        for (int rep = 0; rep < 8; ++rep) {
            expect_same(r, engine);
        }
    }
    for (const std::int32_t limit : {1, 2, 50, 11000, POP_LIMIT_MAX}) {
        expect_same({1.0, 0.5, 0.3}, engine, limit);
    }
    // Other event caps, around and past the default one.
    for (const std::int32_t cap : {1, 2, 777, 20000, 20002, 60000}) {
        expect_same({1.0, 0.9, 0.95}, engine, 10000, cap);
    }
}

// Counts with removed types (zeros) in place; every boundary of the rounded
// running sum, hit exactly and one unit of rounding either side, must give
// the type that the literal scan of the live types gives, in either layout's
// tree.
TEST(FastSimulator, TypeDrawOnAndBesideEveryBoundary)
{
    mt_generator shape = mt_engine(777);
    std::vector<std::vector<std::int32_t>> tables = {
        {3, 0, 5, 7, 0, 1, 2},
        {0, 0, 1, 1},
        {1, 2, 0},
    };
    std::vector<std::int32_t> wide;
    for (int k = 0; k < 5000; ++k) {
        wide.push_back(shape() % 4 == 0 ? 0 : static_cast<std::int32_t>(1 + shape() % 3));
    }
    tables.push_back(wide);
    // Thousands of single-individual types: the scan's running sum drifts
    // from the exact prefix by about 2.7e-9 individuals near the end, more
    // than a margin that is not scaled by the population.
    tables.push_back(std::vector<std::int32_t>(9967, 1));

    for (const auto& counts : tables) {
        for (const tree_layout layout : {tree_layout::narrow, tree_layout::wide}) {
            simulator_workspace w = make_workspace(20001);
            w.wide_tree =
                make_count_tree<std::int32_t>(static_cast<std::int32_t>(w.type_count.size()));
            const auto used = static_cast<std::int32_t>(counts.size());
            std::int32_t n_indiv = 0;
            for (std::int32_t k = 0; k < used; ++k) {
                if (k == count_tree_span(w.tree)) {
                    count_tree_grow(w.tree);
                    count_tree_grow(w.wide_tree);
                }
                w.type_count[k] = counts[k];
                count_tree_add(w.tree, k, counts[k]);
                count_tree_add(w.wide_tree, k, counts[k]);
                n_indiv += counts[k];
            }
            std::vector<double> freq;
            std::vector<std::int32_t> slot;
            for (std::int32_t k = 0; k < used; ++k) {
                if (counts[k] > 0) {
                    freq.push_back(static_cast<double>(counts[k]) / n_indiv);
                    slot.push_back(k);
                }
            }
            std::vector<double> probes{0.0, 0.9999999997671684};
            double cum = 0.0;
            for (const double f : freq) {
                cum = cum + f;
                probes.push_back(std::nextafter(cum, 0.0));
                probes.push_back(cum);
                probes.push_back(std::nextafter(cum, 2.0));
            }
            for (const double u : probes) {
                if (!(u >= 0.0 && u < 1.0)) {
                    continue;
                }
                scripted_uniforms one{u};
                const std::int32_t literal =
                    slot[categorical_draw(std::span<const double>(freq), one)];
                EXPECT_EQ(draw_type(w, used, n_indiv, u, layout), literal) << "u=" << u;
                EXPECT_EQ(scan_type(w.type_count.data(), used, n_indiv, u), literal) << "u=" << u;
                if (layout == tree_layout::wide) {
                    // The wide event loop's draw, which reads the counts off
                    // the leaves alone (no type_count) and gives the count
                    // drawn; a delta of 0 leaves the tree as it was.
                    const auto t = levels_of(w.wide_tree);
                    const auto n_types = static_cast<std::int32_t>(freq.size());
                    std::int32_t found = -1;
                    const std::int32_t drawn =
                        with_depth<WIDE_TREE_LEVELS>(w.wide_tree.depth, [&]<std::int32_t D>() {
                            return draw_type_add<D>(t, nullptr, used, n_types, n_indiv, u, 0,
                                                    &found);
                        });
                    EXPECT_EQ(drawn, literal) << "u=" << u;
                    EXPECT_EQ(found, counts[static_cast<std::size_t>(literal)]) << "u=" << u;
                }
            }
        }
    }
}

// Past N (K + 3)^2 = 2^49 the wide layout leaves the draws within the guard
// to the tree's exact prefix: 10^8 individuals in 3000 types, each draw on
// and beside every boundary of the exact prefix sums gives the type whose
// stretch holds the integer part of u N.
TEST(FastSimulator, WideDrawsPastTheScanBoundTakeTheExactPrefix)
{
    const std::int32_t types = 3000;
    std::vector<std::int32_t> counts(types);
    std::int32_t n_indiv = 0;
    for (std::int32_t k = 0; k < types; ++k) {
        counts[k] = 30000 + (k * 7919) % 6000;
        n_indiv += counts[k];
    }
    const double n = static_cast<double>(n_indiv);
    ASSERT_GT(n * (types + 3.0) * (types + 3.0), 0x1p49);
    ASSERT_LE(n_indiv, POP_LIMIT_MAX);
    simulator_workspace w = make_workspace(20001);
    w.wide_tree = make_count_tree<std::int32_t>(static_cast<std::int32_t>(w.type_count.size()));
    for (std::int32_t k = 0; k < types; ++k) {
        if (k == count_tree_span(w.wide_tree)) {
            count_tree_grow(w.wide_tree);
        }
        w.type_count[k] = counts[k];
        count_tree_add(w.wide_tree, k, counts[k]);
    }
    std::int32_t checked = 0;
    for (std::int32_t k = 0; k < types; k += 37) {
        std::int64_t prefix = 0;
        for (std::int32_t j = 0; j < k; ++j) {
            prefix += counts[j];
        }
        const double edge = static_cast<double>(prefix) / n;
        for (const double u : {std::nextafter(edge, 0.0), edge, std::nextafter(edge, 2.0)}) {
            if (!(u >= 0.0 && u < 1.0)) {
                continue;
            }
            const auto target = static_cast<std::int64_t>(u * n);
            std::int32_t expected = 0;
            std::int64_t run = counts[0];
            while (run <= target) {
                run += counts[++expected];
            }
            EXPECT_EQ(draw_type(w, types, n_indiv, u, tree_layout::wide, types), expected)
                << "u=" << u;
            ++checked;
        }
    }
    EXPECT_GT(checked, 200);
}

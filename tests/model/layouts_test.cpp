// The fast simulator's two tree layouts against each other and against the
// literal simulator, on both layouts' streams: the narrow one where it holds
// the population, the wide one everywhere, across the limit where the
// simulator switches from one to the other; the squeeze of removed types'
// slots, from a workspace too small for its simulations; and the wide
// layout's requests for the nodes of events to come, in a tree of millions
// of slots.
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.hpp"
#include "random/philox_stream.hpp"
#include "random/random.hpp"

using namespace abc;

namespace {

struct rates {
    double birth, mutation, death;
};

// The same stream position: the next draws of both copies agree.
template <class Stream>
bool same_position(Stream a, Stream b)
{
    for (int k = 0; k < 4; ++k) {
        if (a() != b()) {
            return false;
        }
    }
    return true;
}

void expect_same_result(const simulation_result& a, const simulation_result& b,
                        const std::string& what)
{
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.distance), std::bit_cast<std::uint64_t>(b.distance))
        << what;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.diversity),
              std::bit_cast<std::uint64_t>(b.diversity))
        << what;
    EXPECT_EQ(a.types, b.types) << what;
    EXPECT_EQ(a.individuals, b.individuals) << what;
    EXPECT_EQ(a.events, b.events) << what;
    EXPECT_EQ(a.died_out, b.died_out) << what;
}

// Every simulator that can hold the limit, from one stream position: the
// literal one, the narrow and the wide layouts in a roomy workspace and in
// a tiny one (its slots squeezed and grown again and again), the wide one
// also with its counts in the leaves alone from the first slot on (as it
// simulates trees of many slots), and the layout the limit picks. All must
// give the literal result and leave the stream where it does. Returns the
// literal result; the stream moves past it.
template <class Stream>
simulation_result expect_all_agree(const rates& r, const model_settings& m, Stream& stream,
                                   simulator_workspace& roomy, simulator_workspace& tiny,
                                   const std::string& what)
{
    Stream at_literal = stream;
    const simulation_result literal =
        simulate_literal(r.birth, r.mutation, r.death, m, at_literal);
    std::vector<tree_layout> layouts{tree_layout::wide};
    if (m.pop_limit <= NARROW_POP_LIMIT) {
        layouts.push_back(tree_layout::narrow);
    }
    for (const tree_layout layout : layouts) {
        for (simulator_workspace* w : {&roomy, &tiny}) {
            for (const bool leaves : {false, true}) {
                if (leaves && layout == tree_layout::narrow) {
                    continue;
                }
                w->leaves_only_from = leaves ? 0 : leaves_only_slots;
                Stream s = stream;
                const simulation_result fast =
                    simulate_fast_on(layout, r.birth, r.mutation, r.death, m, *w, s);
                const std::string shown =
                    what + (layout == tree_layout::wide ? " wide" : " narrow")
                    + (w == &tiny ? " tiny" : " roomy") + (leaves ? " leaves" : "");
                expect_same_result(fast, literal, shown);
                EXPECT_TRUE(same_position(s, at_literal)) << shown;
                w->leaves_only_from = leaves_only_slots;
            }
        }
    }
    Stream s = stream;
    expect_same_result(simulate_fast(r.birth, r.mutation, r.death, m, roomy, s), literal,
                       what + " chosen");
    EXPECT_EQ(layout_for(m.pop_limit),
              m.pop_limit <= 32767 ? tree_layout::narrow : tree_layout::wide);
    stream = at_literal;
    return literal;
}

template <class Stream>
void agree_across_the_switch(Stream stream)
{
    // Many types at small limits; a few hundred near the switch, where the
    // literal simulator's cost per event grows with the types.
    const rates many{1.0, 0.9, 0.6};
    const rates some{1.0, 0.02, 0.1};
    struct limit_case {
        std::int32_t pop_limit;
        rates r;
        int repeats;
    };
    const limit_case cases[] = {
        {1, many, 2},     {2, many, 3},     {50, many, 6},    {3000, many, 4},
        {32766, some, 2}, {32767, some, 3}, {32768, some, 3}, {40000, some, 2},
    };
    simulator_workspace roomy = make_workspace(20001);
    simulator_workspace tiny = make_workspace(7);  // 8 slots
    int reached_switch = 0;
    for (const auto& c : cases) {
        for (int rep = 0; rep < c.repeats; ++rep) {
            model_settings m{40.0, 0.9, c.pop_limit, 100, 4 * std::int64_t{c.pop_limit} + 10};
            m.sample_size = rep % 2 == 0 ? 0 : std::max(1, c.pop_limit / 3);
            m.extinction_tries = c.pop_limit < 1000 && rep == 0 ? 1 : resimulate_tries;
            const std::string what =
                "limit " + std::to_string(c.pop_limit) + " rep " + std::to_string(rep);
            const simulation_result r = expect_all_agree(c.r, m, stream, roomy, tiny, what);
            reached_switch += c.pop_limit >= 32767 && !r.died_out && m.sample_size == 0
                           && r.individuals == c.pop_limit;
        }
    }
    // The populations at and past the switch did grow that far.
    EXPECT_GE(reached_switch, 4);
}

}  // namespace

TEST(Layouts, AgreeWithTheLiteralAcrossTheSwitchOnTheSingleStream)
{
    agree_across_the_switch(make_stream(MT_DEFAULT_SEED));
}

TEST(Layouts, AgreeWithTheLiteralAcrossTheSwitchOnPerParticleStreams)
{
    agree_across_the_switch(make_philox_stream(MT_DEFAULT_SEED, stream_kind::particle, 1, 3));
}

// Every kind of stop with many removed types, on workspaces of several sizes:
// the squeeze of dead slots keeps the live types in order, and a lone
// survivor's slot is found again after it.
TEST(Layouts, SqueezedSlotsKeepEveryResult)
{
    const rates cases[] = {
        {1.0, 1.0, 0.999}, {2.0, 1.5, 0.05},  {1.0, 0.9, 0.95},
        {0.5, 0.45, 0.5},  {1e-3, 1.0, 1e-3},
    };
    random_stream stream = make_stream(4321);
    for (const std::int64_t first : {1, 2, 15, 100}) {
        simulator_workspace roomy = make_workspace(20001);
        simulator_workspace tiny = make_workspace(first);
        for (const auto& r : cases) {
            for (const std::int32_t limit : {10, 300, 2000}) {
                model_settings m{40.0, 0.9, limit, 100, 6000};
                expect_all_agree(r, m, stream, roomy, tiny,
                                 "first " + std::to_string(first) + " limit "
                                     + std::to_string(limit));
            }
        }
    }
}

// The same stream, without the draws it holds ahead in sight: the wide
// layout cannot ask for the nodes of events to come.
template <class Stream>
struct unseen_ahead {
    Stream stream;
    double operator()() { return stream(); }
};

// Over a million types (six levels of the wide tree, where the wide layout
// asks for the nodes of events to come): the same simulation, bit for bit,
// and the stream left at the same place, whether it sees the draws ahead or
// not, on both layouts' streams.
template <class Stream>
void asking_ahead_changes_nothing(const Stream& start)
{
    model_settings m{40.0, 0.9, 2000000, 100, 20000000};
    m.extinction_tries = resimulate_tries;
    simulator_workspace seen_w = make_workspace(m.max_events);
    simulator_workspace unseen_w = make_workspace(m.max_events);
    Stream seen = start;
    unseen_ahead<Stream> unseen{start};
    const simulation_result a = simulate_fast(1.0, 1.0, 0.1, m, seen_w, seen);
    const simulation_result b = simulate_fast(1.0, 1.0, 0.1, m, unseen_w, unseen);
    ASSERT_EQ(a.individuals, m.pop_limit);
    EXPECT_GE(seen_w.wide_tree.depth, 6);
    EXPECT_GT(a.types, 1000000);
    expect_same_result(a, b, "asking ahead");
    EXPECT_TRUE(same_position(seen, unseen.stream));
    for (std::int32_t k = 0; k < seen_w.used; ++k) {
        ASSERT_EQ(seen_w.type_count[k], unseen_w.type_count[k]) << "slot " << k;
    }
}

TEST(Layouts, AskingAheadChangesNothing)
{
    asking_ahead_changes_nothing(make_stream(MT_DEFAULT_SEED));
    asking_ahead_changes_nothing(make_philox_stream(MT_DEFAULT_SEED, stream_kind::particle, 1,
                                                    3));
}

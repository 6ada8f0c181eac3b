// The sampler's state as bytes and back, as the first process hands a
// resumed run to the others: every field comes back exactly, the stream
// continues where it was, and bytes cut short are refused.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "sampler/state_bytes.hpp"

using namespace abc;

namespace {

// A state with a value of its own in every field, the stream part-way
// through a batch and holding a normal spare.
sampler_state full_state()
{
    sampler_state s;
    s.pop = make_population(5, 3);
    for (std::int32_t p = 0; p < 5; ++p) {
        s.pop.birth[p] = 1.0 + p / 7.0;
        s.pop.mutation[p] = 0.1 * p + 1e-300;
        s.pop.death[p] = std::nextafter(0.2, 1.0) * (p + 1);
        s.pop.logw[p] = p == 3 ? -300.0 : -0.5 * p;
        s.pop.nhit[p] = p % 4;
    }
    for (std::size_t i = 0; i < s.pop.dist.values.size(); ++i) {
        s.pop.dist.values[i] = 0.03936 + static_cast<double>(i) / 3.0;
    }
    s.counters.sigma = {0.25, 1.5e-5, 3.0};
    s.counters.mcmca = {{{11, 5}, {12, 6}, {13, 7}}};
    s.counters.resr = {9, 2};
    s.counters.ess = 61.25;
    s.epsilon = 0.123456789;
    s.iteration = 7;
    s.reached_target = true;
    s.simulations = 1234567890123;
    s.crossing = {0.5333333333333332, 0.5333343333333332, 0.0078125, 6, 7};
    s.fewest_live = 3;
    s.stream = make_stream(99);
    for (int i = 0; i < 700; ++i) {
        s.stream();
    }
    normal_draw(s.stream, s.stream.spare);
    return s;
}

}  // namespace

TEST(StateBytes, RoundTripKeepsEveryFieldAndTheStream)
{
    sampler_state from = full_state();
    byte_writer out;
    out.put_text("before");
    put_state(out, from);
    out.put(std::int32_t{42});

    byte_reader in{out.bytes};
    std::string text;
    in.get_text(text);
    sampler_state to;
    ASSERT_TRUE(get_state(in, 5, 3, to));
    std::int32_t after = 0;
    in.get(after);
    EXPECT_TRUE(in.ok);
    EXPECT_EQ(text, "before");
    EXPECT_EQ(after, 42);
    EXPECT_EQ(in.rest().size(), 0u);

    EXPECT_EQ(to.pop.birth, from.pop.birth);
    EXPECT_EQ(to.pop.mutation, from.pop.mutation);
    EXPECT_EQ(to.pop.death, from.pop.death);
    EXPECT_EQ(to.pop.logw, from.pop.logw);
    EXPECT_EQ(to.pop.nhit, from.pop.nhit);
    EXPECT_EQ(to.pop.dist.values, from.pop.dist.values);
    EXPECT_EQ(to.counters.sigma, from.counters.sigma);
    EXPECT_EQ(to.counters.mcmca, from.counters.mcmca);
    EXPECT_EQ(to.counters.resr, from.counters.resr);
    EXPECT_EQ(to.counters.ess, from.counters.ess);
    EXPECT_EQ(to.epsilon, from.epsilon);
    EXPECT_EQ(to.iteration, from.iteration);
    EXPECT_EQ(to.reached_target, from.reached_target);
    EXPECT_EQ(to.simulations, from.simulations);
    EXPECT_EQ(to.crossing.lower, from.crossing.lower);
    EXPECT_EQ(to.crossing.upper, from.crossing.upper);
    EXPECT_EQ(to.crossing.alpha, from.crossing.alpha);
    EXPECT_EQ(to.crossing.from, from.crossing.from);
    EXPECT_EQ(to.crossing.steps, from.crossing.steps);
    EXPECT_EQ(to.fewest_live, from.fewest_live);
    // The stream goes on alike, the spare normal first.
    EXPECT_EQ(normal_draw(to.stream, to.stream.spare),
              normal_draw(from.stream, from.stream.spare));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(to.stream(), from.stream()) << "draw " << i;
    }
}

TEST(StateBytes, BytesCutShortAreRefusedAndLeaveTheTargetAlone)
{
    byte_writer out;
    put_state(out, full_state());
    for (const std::size_t cut :
         {std::size_t{0}, std::size_t{8}, out.bytes.size() / 2, out.bytes.size() - 1}) {
        byte_reader in{std::span(out.bytes).first(cut)};
        sampler_state to;
        to.iteration = -5;
        EXPECT_FALSE(get_state(in, 5, 3, to)) << cut;
        EXPECT_FALSE(in.ok) << cut;
        EXPECT_EQ(to.iteration, -5) << cut;
    }
    // A state of another size does not read as this one.
    byte_reader in{out.bytes};
    sampler_state to;
    EXPECT_FALSE(get_state(in, 6, 3, to));
}

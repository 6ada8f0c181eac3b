// The simulate command's rows: row i is the model's own result on the
// stream (seed, simulation, i), whatever the threads and on either type
// draw, with its rates drawn from the priors on that stream first when
// asked.
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.hpp"
#include "random/philox_stream.hpp"
#include "sampler/simulations.hpp"
#include "sampler/steps.hpp"

using namespace abc;

namespace {

// Compares with exact equality, no tolerance, since both results should come from the same draws;
// the checks are non-fatal, so one bad row reports each differing field along with its stream
// index i.
void expect_same(const simulation_result& a, const simulation_result& b, std::int64_t i)
{
    EXPECT_EQ(a.types, b.types) << i;
    EXPECT_EQ(a.diversity, b.diversity) << i;
    EXPECT_EQ(a.individuals, b.individuals) << i;
    EXPECT_EQ(a.events, b.events) << i;
    EXPECT_EQ(a.died_out, b.died_out) << i;
    EXPECT_EQ(a.distance, b.distance) << i;
}

}  // namespace

TEST(SimulateRows, EachRowIsTheModelsOwnOnItsStream)
{
    run_settings s;
    s.seed = 2027;
    s.pop_limit = 300;
    s.sample_size = 40;
    s.obs_types = 12;
    s.obs_diversity = 0.85;
    constexpr std::uint64_t first = (std::uint64_t{1} << 32) - 20;  // across the counter's word
    for (const auto& [from_prior, draw] :
         {std::pair{false, type_draw::ordered}, std::pair{true, type_draw::ordered},
          std::pair{false, type_draw::uniform}, std::pair{true, type_draw::uniform}}) {
        s.draw = draw;
        std::vector<simulation_row> one(50);
        std::vector<simulation_row> four(50);
        for (std::size_t k = 0; k < one.size(); ++k) {
            one[k].birth = four[k].birth = 1.0 + 0.02 * static_cast<double>(k);
            one[k].mutation = four[k].mutation = 0.3;
            one[k].death = four[k].death = 0.25;
        }
        simulate_rows(one, first, from_prior, s, 1, {});
        simulate_rows(four, first, from_prior, s, 4, {});
        simulator_workspace w = make_workspace(s.max_events);
        for (std::size_t k = 0; k < one.size(); ++k) {
            const std::uint64_t i = first + k;
            philox_stream stream = make_philox_stream(s.seed, stream_kind::simulation,
                                                      static_cast<std::uint32_t>(i >> 32),
                                                      static_cast<std::uint32_t>(i));
            double b = 1.0 + 0.02 * static_cast<double>(k);
            double m = 0.3;
            double d = 0.25;
            if (from_prior) {
                ASSERT_TRUE(draw_prior_rates(stream, s.priors, b, m, d));
            }
            EXPECT_EQ(one[k].birth, b);
            EXPECT_EQ(one[k].mutation, m);
            EXPECT_EQ(one[k].death, d);
            const simulation_result direct = simulate(b, m, d, model_of(s), w, stream);
            expect_same(one[k].result, direct, static_cast<std::int64_t>(i));
            expect_same(four[k].result, direct, static_cast<std::int64_t>(i));
        }
    }
}

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.hpp"
#include "tests/support/uniforms.hpp"

using namespace abc;

namespace {

constexpr model_settings reference{328.0, 0.99344, 10000, 10000, 20001};
// With no types left, 328 / 10000 + (1 - 0.99344) = 0.0328 + 0.00656 = 0.03936, so extinction
// counts as diversity 1. One type has diversity 0: (328 - 1) / 10000 + 0.99344 = 1.02614.
constexpr double extinct_distance = 0.03936;
constexpr double single_type_distance = 1.02614;  // one type at the limit

model_settings with_limit(std::int32_t pop_limit)
{
    model_settings m = reference;
    m.pop_limit = pop_limit;
    return m;
}

type_population with_counts(std::vector<std::int32_t> counts)
{
    type_population pop = make_type_population(100);
    pop.n_types = static_cast<std::int32_t>(counts.size());
    pop.n_indiv = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        pop.type_count[k] = counts[k];
        pop.n_indiv += counts[k];
    }
    return pop;
}

std::vector<std::int32_t> counts_of(const type_population& pop)
{
    // Entries from n_types on are not live types, so they are left out.
    return {pop.type_count.begin(), pop.type_count.begin() + pop.n_types};
}

}  // namespace

TEST(Simulator, StopsAndTheirDistances)
{
    struct stop_case {
        const char* what;
        double birth, mutation, death;
        std::int32_t pop_limit;
        std::vector<double> uniforms;
        double distance;
    };
    // 49 births take the single founder to 50. Each event needs one uniform here, since no type is
    // drawn while only one exists.
    const std::vector<double> fifty(49, 0.1);
    std::vector<double> fifty_then_death = fifty;
    fifty_then_death.push_back(0.9);
    const stop_case cases[] = {
        {"death as first event", 1.0, 1.0, 1.0, 10000, {0.99}, extinct_distance},
        {"death of 50 of one type", 1.0, 0.0, 1.0, 10000, fifty_then_death, extinct_distance},
        {"birth reaching the limit", 1.0, 0.0, 0.5, 3, {0.1, 0.1}, single_type_distance},
    };
    for (const auto& c : cases) {
        scripted_uniforms u(c.uniforms);
        const double d =
            simulate_distance_literal(c.birth, c.mutation, c.death, with_limit(c.pop_limit), u);
        EXPECT_NEAR(d, c.distance, 1e-15) << c.what;
        EXPECT_TRUE(u.all_used()) << c.what;
    }
}

TEST(Simulator, LongRunsStopAtTheLimitOrAfter20001Events)
{
    // Births only: 9999 events, one uniform each, to reach 10000 individuals.
    counted_stream births;
    EXPECT_NEAR(simulate_distance_literal(1.0, 0.0, 0.0, reference, births), single_type_distance,
                1e-15);
    EXPECT_EQ(births.drawn, 9999);

    // Only mutations of a lone individual: nothing changes, 20001 events.
    counted_stream idle;
    // The distance equals that of 10000 individuals above, because it depends on types and
    // diversity, not on population size.
    EXPECT_NEAR(simulate_distance_literal(0.0, 1.0, 0.0, reference, idle), single_type_distance,
                1e-15);
    EXPECT_EQ(idle.drawn, 20001);
}

TEST(Simulator, DeathRemovesATypeAndKeepsTheOrder)
{
    type_population pop = with_counts({4, 1, 7});
    // Type draw 0.35 lies in [4/12, 5/12): the middle type; 0.99 is a death.
    scripted_uniforms u{0.35, 0.99, 0.9, 0.5};
    literal_event(pop, 1.0, 1.0, 1.0, u);
    EXPECT_EQ(counts_of(pop), (std::vector<std::int32_t>{4, 7}));
    EXPECT_EQ(pop.n_indiv, 11);
    // A mutation of the 7 appends the new type behind it.
    literal_event(pop, 1.0, 1.0, 1.0, u);
    EXPECT_EQ(counts_of(pop), (std::vector<std::int32_t>{4, 6, 1}));
    EXPECT_EQ(pop.n_indiv, 11);
    EXPECT_TRUE(u.all_used());
}

TEST(Simulator, MutationOfALoneIndividualChangesNothingButDrawsTwice)
{
    type_population pop = with_counts({1, 3});
    // 0.1 * 4 = 0.4 falls below the first count, 1. The expected {1, 3} also shows that the mutant
    // is not moved to the end.
    scripted_uniforms u{0.1, 0.5};  // type 0, then a mutation
    literal_event(pop, 1.0, 1.0, 1.0, u);
    EXPECT_EQ(counts_of(pop), (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(pop.n_indiv, 4);
    EXPECT_TRUE(u.all_used());
}

TEST(Simulator, LastTwoTypesLosingOneLeaveASingleType)
{
    type_population pop = with_counts({1, 3});
    scripted_uniforms u{0.1, 0.99};
    literal_event(pop, 1.0, 1.0, 1.0, u);
    EXPECT_EQ(counts_of(pop), (std::vector<std::int32_t>{3}));
    EXPECT_EQ(pop.n_indiv, 3);
}

TEST(Diversity, KnownValues)
{
    const std::vector<std::int32_t> two{1, 3};
    // 1 - (1 + 9) / 16 = 0.375, exact in binary, so plain equality holds.
    EXPECT_EQ(type_diversity(two, 4), 0.375);
    const std::vector<std::int32_t> one{9};
    EXPECT_EQ(type_diversity(one, 9), 0.0);
    // An empty slot adds nothing to the sum of squares: 1 - (4 + 4) / 16 = 0.5.
    const std::vector<std::int32_t> with_hole{2, 0, 2};
    EXPECT_EQ(type_diversity(with_hole, 4), 0.5);
}

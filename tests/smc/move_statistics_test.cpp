// The move kernel on the prior alone: with a simulator stand-in whose
// replicates always hit, the chain of sweeps must sample the prior its
// corrections target. Means are checked against the exact ones within four
// Monte Carlo standard errors, from batch means.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "random/random.hpp"
#include "smc/smc.hpp"
#include "tests/support/batch_means.hpp"

using namespace abc;

namespace {

// Means of the chain, their standard errors by 100 batch means.
rate_means run_chain(const gamma_priors& priors, mutation_correction correction,
                     const scale_vector& sigma, double birth, std::int32_t sweeps)
{
    population pop = make_population(1, 2);
    pop.birth[0] = birth;
    pop.mutation[0] = 0.5 * birth;
    pop.death[0] = 0.2;
    pop.nhit[0] = 2;
    random_stream stream = make_stream(20261221);
    auto always_hit = [](double, double, double) { return 0.0; };
    move_counters own{};
    constexpr std::int32_t batches = 100;
    const std::int32_t per_batch = sweeps / batches;
    std::vector<std::array<double, 3>> batch(batches, {0.0, 0.0, 0.0});
    for (std::int32_t i = 0; i < 1000; ++i) {  // burn-in
        move_particle(pop, 0, sigma, 1.0, priors, correction, own, always_hit, stream,
                      stream.spare);
    }
    for (std::int32_t i = 0; i < batches * per_batch; ++i) {
        move_particle(pop, 0, sigma, 1.0, priors, correction, own, always_hit, stream,
                      stream.spare);
        auto& sums = batch[static_cast<std::size_t>(i / per_batch)];
        sums[0] += pop.birth[0];
        sums[1] += pop.mutation[0];
        sums[2] += pop.death[0];
    }
    return batch_means(batch, per_batch);
}

constexpr gamma_priors reference_priors{
    1.0, 1.0, 1.0, 1.0, 8.641531193626376, 43.644096937506944};

}  // namespace

// All three updates with the exact terms leave invariant the prior the
// initial draw samples: birth from its exponential prior (mean 1), mutation
// from its exponential prior truncated below that birth, whose mean over
// births is 2 - pi^2 / 6; death keeps its gamma mean. (Without the birth
// update's F_m term the moves would sample the priors restricted to
// mutation < birth, birth mean 3/2 and mutation mean 1/2.)
TEST(MoveStatistics, ExactTermsSampleThePriorOfTheInitialDraw)
{
    const rate_means c =
        run_chain(reference_priors, mutation_correction::exact, {1.0, 1.0, 0.3}, 2.0, 200000);
    const double pi = 3.14159265358979323846;
    const double expected[] = {1.0, 2.0 - pi * pi / 6.0, 8.641531193626376 / 43.644096937506944};
    for (int k = 0; k < 3; ++k) {
        EXPECT_LT(c.se[k], 0.02) << "rate " << k << ": the chain is too short to tell";
        EXPECT_NEAR(c.mean[k], expected[k], 4.0 * c.se[k]) << "rate " << k;
    }
}

// Mutation updates alone, birth held at 2: the exact term samples the
// exponential prior on (0, 2), mean (1 - 3e^-2) / (1 - e^-2) = 0.687; the
// reference term's extra m'/m makes it m e^-m on (0, 2), mean
// (2 - 10e^-2) / (1 - 3e^-2) = 1.089.
TEST(MoveStatistics, ReferenceTermShiftsTheMutationMean)
{
    const double e2 = std::exp(-2.0);
    const struct {
        mutation_correction correction;
        double mean;
    } cases[] = {{mutation_correction::exact, (1.0 - 3.0 * e2) / (1.0 - e2)},
                 {mutation_correction::reference, (2.0 - 10.0 * e2) / (1.0 - 3.0 * e2)}};
    for (const auto& c : cases) {
        const rate_means m =
            run_chain(reference_priors, c.correction, {0.0, 1.0, 0.0}, 2.0, 200000);
        EXPECT_NEAR(m.mean[0], 2.0, 1e-12);
        EXPECT_LT(m.se[1], 0.01);
        EXPECT_NEAR(m.mean[1], c.mean, 4.0 * m.se[1])
            << (c.correction == mutation_correction::exact ? "exact" : "reference");
    }
}

// Checks the reference simulator and rejection sampler against results worked
// out by hand from the model's rules, never against a second implementation.
// Every statistical bound is 4 standard errors: with fixed seeds the tests
// are deterministic, and a correct implementation would fail one of these
// checks with a probability of about 6e-5 per check for a fresh seed.
#include "rejection_abc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using ground_truth::abc_result;
using ground_truth::abc_settings;
using ground_truth::distance;
using ground_truth::draw_prior;
using ground_truth::observe_sample;
using ground_truth::rate_triple;
using ground_truth::rejection_abc;
using ground_truth::replicate;
using ground_truth::sim_outcome;
using ground_truth::simulate;

abc_settings model_settings(int pop_limit, std::int64_t max_events)
{
    abc_settings s;
    s.pop_limit = pop_limit;
    s.max_events = max_events;
    s.obs_types = 10;
    s.obs_diversity = 0.8;
    s.types_scale = 30.0;
    return s;
}

// The binomial standard error comes from the expected share, so it does not
// vanish when the observed share happens to be 0 or 1.
void expect_share(std::int64_t hits, std::int64_t trials, double p)
{
    const double share = static_cast<double>(hits) / static_cast<double>(trials);
    const double se = std::sqrt(p * (1.0 - p) / static_cast<double>(trials));
    EXPECT_NEAR(share, p, 4.0 * se) << hits << " of " << trials;
}

// sample_stats mean against an exact mean, with the sample's own standard error.
struct sample_stats {
    std::int64_t n = 0;
    double sum = 0.0;
    double sum_squares = 0.0;
    void add(double x)
    {
        ++n;
        sum += x;
        sum_squares += x * x;
    }
    double mean() const { return sum / static_cast<double>(n); }
    double standard_error() const
    {
        const double m = mean();
        const double var = (sum_squares / static_cast<double>(n) - m * m) * static_cast<double>(n)
                         / static_cast<double>(n - 1);
        return std::sqrt(var / static_cast<double>(n));
    }
};

void expect_mean(const sample_stats& sample, double exact)
{
    EXPECT_NEAR(sample.mean(), exact, 4.0 * sample.standard_error());
}

double extinct_distance(const abc_settings& s)
{
    return std::abs(s.obs_diversity - 1.0) + s.obs_types / s.types_scale;
}

double one_type_distance(const abc_settings& s)
{
    return s.obs_diversity + (s.obs_types - 1) / s.types_scale;
}

// Under the default priors mutation, given birth b, is a unit exponential cut
// to (0, b), with mean 1 - b / (e^b - 1). Averaged over b ~ Exp(1), the second
// term is the sum over k >= 2 of 1 / k^2, i.e. pi^2 / 6 - 1.
const double default_mutation_mean = 2.0 - std::numbers::pi * std::numbers::pi / 6.0;

// P(b < d) = E[1 - exp(-d)] for b ~ Exp(1), and the Gamma(k, r) Laplace
// transform at 1 is (r / (r + 1))^k.
double default_birth_below_death()
{
    const abc_settings s;
    const double r = s.death_prior.rate;
    return 1.0 - std::pow(r / (r + 1.0), s.death_prior.shape);
}

TEST(GroundTruthSimulator, FirstEventIsABirthWithShareBOverTotal)
{
    // max_events 0 stops after exactly one event; death is tiny, so that event
    // is a birth (2 individuals, one type) or a mutation of the lone individual
    // (nothing changes). Bound: 4 binomial standard errors.
    const abc_settings s = model_settings(2, 0);
    const rate_triple rates{1.0, 0.5, 1e-9};
    std::mt19937_64 generator(101);
    const std::int64_t trials = 200000;
    std::int64_t births = 0;
    for (std::int64_t i = 0; i < trials; ++i) {
        const sim_outcome o = simulate(rates, s, generator);
        ASSERT_EQ(o.events, 1);
        if (!o.extinct && o.individuals == 2 && o.types == 1) {
            ++births;
        } else if (!o.extinct) {
            EXPECT_EQ(o.individuals, 1);
            EXPECT_EQ(o.types, 1);
        }
    }
    expect_share(births, trials, 1.0 / (1.0 + 0.5 + 1e-9));
}

TEST(GroundTruthSimulator, EventsUntilTheFirstBirthAreGeometric)
{
    // With death negligible and pop_limit 2, mutations of the lone individual
    // change nothing, so the event count is geometric with success b / (b+m+d):
    // mean 1/p = 3, variance (1-p)/p^2 = 6. Bound: 4 standard errors of the
    // mean, sqrt(6 / trials).
    const abc_settings s = model_settings(2, 1000000000);
    const rate_triple rates{1.0, 2.0, 1e-12};
    std::mt19937_64 generator(102);
    const std::int64_t trials = 200000;
    double sum = 0.0;
    for (std::int64_t i = 0; i < trials; ++i) {
        const sim_outcome o = simulate(rates, s, generator);
        ASSERT_FALSE(o.extinct);
        ASSERT_EQ(o.individuals, 2);
        ASSERT_EQ(o.types, 1);
        sum += static_cast<double>(o.events);
    }
    const double p = 1.0 / 3.0;
    EXPECT_NEAR(sum / trials, 1.0 / p, 4.0 * std::sqrt((1.0 - p) / (p * p) / trials));
}

TEST(GroundTruthSimulator, ExtinctionOnTheFirstEventHasShareDOverTotal)
{
    // One event only: death (share 2/4) kills the single type, birth (1/4)
    // gives two individuals, mutation (1/4) leaves the lone individual as it
    // was. Bounds: 4 binomial standard errors each; the extinct distance is
    // exact.
    const abc_settings s = model_settings(10, 0);
    const rate_triple rates{1.0, 1.0, 2.0};
    std::mt19937_64 generator(103);
    const std::int64_t trials = 200000;
    std::int64_t extinct = 0, births = 0, unchanged = 0;
    for (std::int64_t i = 0; i < trials; ++i) {
        const sim_outcome o = simulate(rates, s, generator);
        ASSERT_EQ(o.events, 1);
        if (o.extinct) {
            ++extinct;
            EXPECT_EQ(o.types, 0);
            EXPECT_EQ(o.individuals, 0);
            EXPECT_EQ(distance(o, s), extinct_distance(s));
        } else if (o.individuals == 2) {
            ++births;
            EXPECT_EQ(o.types, 1);
        } else {
            ++unchanged;
            EXPECT_EQ(o.individuals, 1);
            EXPECT_EQ(o.types, 1);
        }
    }
    expect_share(extinct, trials, 0.5);
    expect_share(births, trials, 0.25);
    expect_share(unchanged, trials, 0.25);
}

TEST(GroundTruthSimulator, DeathOfTheOnlyTypeEndsThePopulationAtOnce)
{
    // Without mutation there is only ever one type, so any death, whatever the
    // count, ends the run: the limit of 5 is reached only by 4 births in a row,
    // with probability (b / (b+d))^4 = (2/3)^4. (A death that merely removed
    // one individual would give about 0.52 instead.) Bound: 4 binomial
    // standard errors; the one-type distance is exact.
    const abc_settings s = model_settings(5, 1000000000);
    const rate_triple rates{2.0, 0.0, 1.0};
    std::mt19937_64 generator(104);
    const std::int64_t trials = 200000;
    std::int64_t reached = 0;
    for (std::int64_t i = 0; i < trials; ++i) {
        const sim_outcome o = simulate(rates, s, generator);
        if (o.extinct) {
            EXPECT_LE(o.events, 4);
            continue;
        }
        ++reached;
        EXPECT_EQ(o.events, 4);
        EXPECT_EQ(o.individuals, 5);
        EXPECT_EQ(o.types, 1);
        EXPECT_EQ(o.diversity, 0.0);
        EXPECT_EQ(distance(o, s), one_type_distance(s));
    }
    expect_share(reached, trials, std::pow(2.0 / 3.0, 4));
}

TEST(GroundTruthSimulator, WithoutMutationTheLimitIsReachedWithOneType)
{
    // Zero diversity and one type at the limit, so the distance is
    // obs_diversity + (obs_types - 1) / types_scale exactly; reaching 30 takes
    // 29 births in a row, probability (3 / 3.2)^29. Bound: 4 binomial standard
    // errors.
    const abc_settings s = model_settings(30, 1000000000);
    const rate_triple rates{3.0, 0.0, 0.2};
    std::mt19937_64 generator(105);
    const std::int64_t trials = 100000;
    std::int64_t reached = 0;
    for (std::int64_t i = 0; i < trials; ++i) {
        const sim_outcome o = simulate(rates, s, generator);
        if (o.extinct) {
            EXPECT_EQ(distance(o, s), extinct_distance(s));
            continue;
        }
        ++reached;
        EXPECT_EQ(o.individuals, 30);
        EXPECT_EQ(o.types, 1);
        EXPECT_EQ(o.diversity, 0.0);
        EXPECT_EQ(distance(o, s), one_type_distance(s));
    }
    expect_share(reached, trials, std::pow(3.0 / 3.2, 29));
}

TEST(GroundTruthSimulator, ThreeIndividualsEndAsTheChainWorkedByHandSays)
{
    // pop_limit 3 leaves three living states, {1}, {2} and {1,1}, and three
    // ends: extinct, {3} and {2,1}. With event shares pb, pm, pd and
    // r = pb/(pb+pd), s = pd/(pb+pd), first-step analysis gives
    //   P{3} = r pb / D, P{2,1} = r^2 pm / D, P(extinct) = (r pd + s) / D,
    // D = 1 - r s pm. This checks that a mutation of a pair founds a new type
    // and that a death in {1,1} removes a type without ending the run.
    // Bounds: 4 binomial standard errors each; the {2,1} distance is exact.
    const abc_settings s = model_settings(3, 1000000000);
    const rate_triple rates{1.3, 0.7, 0.9};
    const double total = rates.birth + rates.mutation + rates.death;
    const double pb = rates.birth / total, pm = rates.mutation / total, pd = rates.death / total;
    const double r = pb / (pb + pd), q = pd / (pb + pd);
    const double d = 1.0 - r * q * pm;

    std::mt19937_64 generator(106);
    const std::int64_t trials = 200000;
    std::int64_t extinct = 0, one_type = 0, two_types = 0;
    for (std::int64_t i = 0; i < trials; ++i) {
        const sim_outcome o = simulate(rates, s, generator);
        if (o.extinct) {
            ++extinct;
            continue;
        }
        ASSERT_EQ(o.individuals, 3);
        if (o.types == 1) {
            ++one_type;
            EXPECT_EQ(o.diversity, 0.0);
        } else {
            ASSERT_EQ(o.types, 2);
            ++two_types;
            EXPECT_DOUBLE_EQ(o.diversity, 4.0 / 9.0);
            EXPECT_DOUBLE_EQ(distance(o, s), std::abs(0.8 - 4.0 / 9.0) + 8.0 / 30.0);
        }
    }
    expect_share(one_type, trials, r * pb / d);
    expect_share(two_types, trials, r * r * pm / d);
    expect_share(extinct, trials, (r * pd + q) / d);
}

TEST(GroundTruthSimulator, FourIndividualsEndAsTheChainWorkedByHandSays)
{
    // pop_limit 4: living states {1}, {2}, {1,1}, {3}, {2,1}, {1,1,1}; ends
    // extinct, {4}, {3,1}, {2,2}, {2,1,1}. The transitions below are read off
    // the rules by hand (in {2,1} the pair is chosen with chance 2/3); the end
    // probabilities then follow by iterating x_s = sum over moves p x_t to its
    // fixed point. This reaches a death that removes a type while another type
    // has more than one individual. Bounds: 4 binomial standard errors each;
    // the diversities are exact.
    const abc_settings s = model_settings(4, 1000000000);
    const rate_triple rates{1.1, 0.8, 0.6};
    const double total = rates.birth + rates.mutation + rates.death;
    const double pb = rates.birth / total, pm = rates.mutation / total, pd = rates.death / total;

    constexpr int one = 0, two = 1, one_one = 2, three = 3, two_one = 4, one_one_one = 5,
                  living = 6;
    constexpr int extinct = 0, four = 1, three_one = 2, two_two = 3, two_one_one = 4, ends = 5;
    struct move_case {
        double p;
        int to;  // a living state, or living + an end
    };
    const std::vector<std::vector<move_case>> moves = {
        /* {1}     */ {{pb, two}, {pm, one}, {pd, living + extinct}},
        /* {2}     */ {{pb, three}, {pm, one_one}, {pd, living + extinct}},
        /* {1,1}   */ {{pb, two_one}, {pm, one_one}, {pd, one}},
        /* {3}     */ {{pb, living + four}, {pm, two_one}, {pd, living + extinct}},
        /* {2,1}   */
        {{pb * 2 / 3, living + three_one},
         {pb / 3, living + two_two},
         {pm * 2 / 3, one_one_one},
         {pm / 3, two_one},
         {pd * 2 / 3, one_one},
         {pd / 3, two}},
        /* {1,1,1} */ {{pb, living + two_one_one}, {pm, one_one_one}, {pd, one_one}},
    };
    std::vector<std::vector<double>> x(living, std::vector<double>(ends, 0.0));
    for (int sweep = 0; sweep < 5000; ++sweep) {
        for (int state = 0; state < living; ++state) {
            std::vector<double> next(ends, 0.0);
            for (const move_case& move : moves[state]) {
                for (int e = 0; e < ends; ++e) {
                    const double reached =
                        move.to >= living ? (move.to - living == e ? 1.0 : 0.0) : x[move.to][e];
                    next[e] += move.p * reached;
                }
            }
            x[state] = next;
        }
    }

    std::mt19937_64 generator(111);
    const std::int64_t trials = 200000;
    std::vector<std::int64_t> seen(ends, 0);
    for (std::int64_t i = 0; i < trials; ++i) {
        const sim_outcome o = simulate(rates, s, generator);
        if (o.extinct) {
            ++seen[extinct];
            continue;
        }
        ASSERT_EQ(o.individuals, 4);
        if (o.types == 1) {
            EXPECT_EQ(o.diversity, 0.0);
            ++seen[four];
        } else if (o.types == 3) {
            EXPECT_EQ(o.diversity, 0.625);
            ++seen[two_one_one];
        } else {
            ASSERT_EQ(o.types, 2);
            ASSERT_TRUE(o.diversity == 0.375 || o.diversity == 0.5) << o.diversity;
            ++seen[o.diversity == 0.375 ? three_one : two_two];
        }
    }
    for (int e = 0; e < ends; ++e)
        expect_share(seen[e], trials, x[one][e]);
}

TEST(GroundTruthSimulator, TheEventCapAllowsMaxEventsPlusOneEvents)
{
    // Exact: only mutations of a lone individual happen, so nothing ever stops
    // the run but the cap.
    abc_settings s = model_settings(5, 10);
    std::mt19937_64 generator(107);
    for (int i = 0; i < 1000; ++i) {
        const sim_outcome o = simulate(rate_triple{0.0, 1.0, 0.0}, s, generator);
        ASSERT_FALSE(o.extinct);
        ASSERT_EQ(o.events, 11);
        ASSERT_EQ(o.individuals, 1);
    }
    // Exact: without death and with an unreachable limit, 6 events always.
    s = model_settings(1000, 5);
    for (int i = 0; i < 1000; ++i) {
        const sim_outcome o = simulate(rate_triple{1.0, 1.0, 0.0}, s, generator);
        ASSERT_FALSE(o.extinct);
        ASSERT_EQ(o.events, 6);
        ASSERT_LE(o.individuals, 7);
    }
}

TEST(GroundTruthPrior, DefaultMarginalsMatchTheirExactMeans)
{
    // Birth ~ Exp(1) is never redrawn, so its mean stays 1; mutation's mean is
    // 2 - pi^2/6 (see default_mutation_mean); death's is shape / rate.
    // P(birth < death) is worked out in default_birth_below_death. Bounds:
    // 4 standard errors of each sample mean.
    const abc_settings s;
    std::mt19937_64 generator(108);
    sample_stats birth, mutation, death, below;
    for (int i = 0; i < 400000; ++i) {
        const rate_triple r = draw_prior(s, generator);
        ASSERT_GT(r.mutation, 0.0);
        ASSERT_LT(r.mutation, r.birth);
        ASSERT_GT(r.death, 0.0);
        birth.add(r.birth);
        mutation.add(r.mutation);
        death.add(r.death);
        below.add(r.birth < r.death ? 1.0 : 0.0);
    }
    expect_mean(birth, 1.0);
    expect_mean(mutation, default_mutation_mean);
    expect_mean(death, s.death_prior.shape / s.death_prior.rate);
    expect_mean(below, default_birth_below_death());
}

TEST(GroundTruthPrior, GammaIsParameterisedByRate)
{
    // Gamma(3, 2) has mean 1.5 and Gamma(2, 4) mean 0.5. Bounds: 4 standard
    // errors of each sample mean.
    abc_settings s;
    s.birth_prior = {3.0, 2.0};
    s.death_prior = {2.0, 4.0};
    std::mt19937_64 generator(109);
    sample_stats birth, death;
    for (int i = 0; i < 200000; ++i) {
        const rate_triple r = draw_prior(s, generator);
        birth.add(r.birth);
        death.add(r.death);
    }
    expect_mean(birth, 1.5);
    expect_mean(death, 0.5);
}

// sum over j >= k of x^j / j!, which is e^x P(Gamma(k, 1) < x) for a whole
// shape k; the series keeps its accuracy for small x where 1 - e^-x (...)
// would cancel.
double gamma_below_times_exp(int k, double x)
{
    double term = 1.0;
    for (int j = 1; j <= k; ++j)
        term *= x / j;
    double sum = 0.0;
    for (int j = k; j < k + 1000; ++j) {
        sum += term;
        if (j > x && term < 1e-18 * sum)
            break;
        term *= x / (j + 1);
    }
    return sum;
}

// moments of Gamma(k, r) cut to (0, b), for a whole shape k:
// E[m^p | m < b] = k (k+1) ... (k+p-1) / r^p * P(G_{k+p} < rb) / P(G_k < rb).
double truncated_gamma_moment(int k, double r, double b, int p)
{
    double factor = 1.0;
    for (int i = 0; i < p; ++i)
        factor *= (k + i) / r;
    return factor * gamma_below_times_exp(k + p, r * b) / gamma_below_times_exp(k, r * b);
}

TEST(GroundTruthPrior, MutationGivenBirthIsItsPriorCutBelowBirth)
{
    // Whatever birth is drawn, mutation must follow its prior restricted to
    // (0, birth): the residuals m - E[m | b] and m^2 - E[m^2 | b] average to 0.
    // The birth priors put draws on both sides of the sampler's switch
    // between redrawing and its other exact method. Bounds: 4 standard errors
    // of each mean residual.
    struct test_case {
        ground_truth::gamma_prior birth, mutation;
    };
    const test_case cases[] = {{{1.0, 1.0}, {1.0, 1.0}},
                               {{2.0, 1.0}, {3.0, 2.0}},
                               {{1.0, 1000.0}, {1.0, 1.0}},
                               {{1.0, 1.0}, {6.0, 3.0}}};
    std::uint64_t seed = 110;
    for (const test_case& c : cases) {
        abc_settings s;
        s.birth_prior = c.birth;
        s.mutation_prior = c.mutation;
        const int k = static_cast<int>(c.mutation.shape);
        std::mt19937_64 generator(seed++);
        sample_stats first, second;
        for (int i = 0; i < 200000; ++i) {
            const rate_triple r = draw_prior(s, generator);
            ASSERT_LT(r.mutation, r.birth);
            // Scaled by b^p so that tiny births weigh as much as large ones.
            const double b = r.birth;
            first.add((r.mutation - truncated_gamma_moment(k, c.mutation.rate, b, 1)) / b);
            second.add((r.mutation * r.mutation
                        - truncated_gamma_moment(k, c.mutation.rate, b, 2))
                       / (b * b));
        }
        expect_mean(first, 0.0);
        expect_mean(second, 0.0);
    }
}

TEST(GroundTruthSample, SampleMomentsAreHypergeometric)
{
    // Each type's share of a simple random sample of N from n is hypergeometric:
    // P(type i absent) = C(n - c_i, N) / C(n, N), and E[s_i^2] = var + mean^2
    // with mean N c/n and var N (c/n) (1 - c/n) (n - N) / (n - 1). So the
    // expected number of types and diversity are exact sums. Cases: tiny by
    // hand ({2,1} of 2: one type with chance 1/3), a sample of more than half,
    // and one of a single individual (diversity 0). Bounds: 4 standard errors
    // of each sample mean.
    struct test_case {
        std::vector<int> counts;
        int size;
    };
    const test_case cases[] = {{{2, 1}, 2},
                               {{3, 1, 1}, 2},
                               {{2, 2, 1}, 3},
                               {{50, 30, 10, 5, 3, 1, 1}, 20},
                               {{50, 30, 10, 5, 3, 1, 1}, 90},
                               {{4, 4}, 1}};
    std::uint64_t seed = 120;
    for (const test_case& c : cases) {
        double n = 0.0;
        for (const int k : c.counts)
            n += k;
        const double size = c.size;
        double types = 0.0, squares = 0.0;
        for (const int k : c.counts) {
            // C(n - k, N) / C(n, N) as a product, exact enough for these sizes.
            double absent = 1.0;
            for (int j = 0; j < c.size; ++j)
                absent *= (n - k - j) / (n - j);
            types += 1.0 - std::max(absent, 0.0);
            const double p = k / n;
            squares += size * p * (1.0 - p) * (n - size) / (n - 1.0) + size * size * p * p;
        }
        std::mt19937_64 generator(seed++);
        sample_stats seen_types, seen_diversity;
        for (int i = 0; i < 100000; ++i) {
            const sim_outcome o = observe_sample(c.counts, c.size, generator);
            ASSERT_EQ(o.individuals, c.size);
            ASSERT_FALSE(o.extinct);
            seen_types.add(o.types);
            seen_diversity.add(o.diversity);
        }
        if (c.size == 1) {
            EXPECT_EQ(seen_types.mean(), 1.0);
            EXPECT_EQ(seen_diversity.mean(), 0.0);
            continue;
        }
        SCOPED_TRACE(c.counts.size());
        expect_mean(seen_types, types);
        expect_mean(seen_diversity, 1.0 - squares / (size * size));
    }
}

TEST(GroundTruthSample, APopulationNoLargerThanTheSampleIsObservedWhole)
{
    // Exact: no draw is made, so the result is the population's own and the
    // generator is left as it was.
    const std::vector<int> counts = {3, 1, 2};
    for (const int size : {0, 6, 7}) {
        std::mt19937_64 generator(5), untouched(5);
        const sim_outcome o = observe_sample(counts, size, generator);
        EXPECT_EQ(o.individuals, 6);
        EXPECT_EQ(o.types, 3);
        EXPECT_DOUBLE_EQ(o.diversity, 1.0 - 14.0 / 36.0);
        EXPECT_EQ(generator(), untouched());
    }
    std::mt19937_64 generator(5);
    EXPECT_TRUE(observe_sample({}, 4, generator).extinct);
    EXPECT_THROW(observe_sample(std::vector<int>{2, 0}, 1, generator), std::invalid_argument);
}

TEST(GroundTruthSample, AReplicateIsScoredOnItsSample)
{
    // pop_limit 3 ends in {3}, {2,1} or extinct with the chances worked out in
    // ThreeIndividualsEndAsTheChainWorkedByHandSays. A sample of 2 from {3}
    // has one type; from {2,1} it has two with chance 2/3. Bounds: 4 binomial
    // standard errors; the sampled distances are exact.
    abc_settings s = model_settings(3, 1000000000);
    s.sample_size = 2;
    const rate_triple rates{1.3, 0.7, 0.9};
    const double total = rates.birth + rates.mutation + rates.death;
    const double pb = rates.birth / total, pm = rates.mutation / total, pd = rates.death / total;
    const double r = pb / (pb + pd), q = pd / (pb + pd);
    const double d = 1.0 - r * q * pm;
    const double two_types = r * r * pm / d;

    std::mt19937_64 generator(121);
    const std::int64_t trials = 200000;
    std::int64_t extinct = 0, one = 0, two = 0;
    std::uint64_t runs = 0;
    for (std::int64_t i = 0; i < trials; ++i) {
        const sim_outcome o = replicate(rates, s, generator, runs);
        if (o.extinct) {
            ++extinct;
            EXPECT_EQ(distance(o, s), extinct_distance(s));
            continue;
        }
        ASSERT_EQ(o.individuals, 2);
        if (o.types == 1) {
            ++one;
            EXPECT_EQ(distance(o, s), one_type_distance(s));
        } else {
            ASSERT_EQ(o.types, 2);
            ++two;
            EXPECT_EQ(o.diversity, 0.5);
        }
    }
    EXPECT_EQ(runs, static_cast<std::uint64_t>(trials));
    expect_share(extinct, trials, (r * pd + q) / d);
    expect_share(two, trials, two_types * 2.0 / 3.0);
    expect_share(one, trials, r * pb / d + two_types / 3.0);
}

TEST(GroundTruthResimulate, TriesUntilSurvivalAreGeometric)
{
    // Without mutation a run survives to 5 individuals only by 4 births in a
    // row, chance p = (2/3)^4 (see DeathOfTheOnlyTypeEndsThePopulationAtOnce).
    // Resimulated, a replicate dies out only after 1001 failed tries, chance
    // below 1e-95, so every replicate reaches the limit, after a geometric
    // number of runs: mean 1/p, variance (1-p)/p^2. Bound: 4 standard errors
    // of the mean.
    abc_settings s = model_settings(5, 1000000000);
    s.resimulate = true;
    const rate_triple rates{2.0, 0.0, 1.0};
    std::mt19937_64 generator(122);
    const std::int64_t trials = 100000;
    std::uint64_t runs = 0;
    for (std::int64_t i = 0; i < trials; ++i) {
        const sim_outcome o = replicate(rates, s, generator, runs);
        ASSERT_FALSE(o.extinct);
        ASSERT_EQ(o.individuals, 5);
        ASSERT_EQ(o.types, 1);
    }
    const double p = std::pow(2.0 / 3.0, 4);
    EXPECT_NEAR(static_cast<double>(runs) / trials, 1.0 / p,
                4.0 * std::sqrt((1.0 - p) / (p * p) / trials));
}

TEST(GroundTruthResimulate, AReplicateThatAlwaysDiesOutScoresAsDiedOut)
{
    // Exact: with only death the first event ends every run, so a resimulated
    // replicate takes 1 + max_resimulations runs and still scores as extinct;
    // scored at once it takes one run.
    for (const bool resimulate : {false, true}) {
        abc_settings s = model_settings(10, 1000);
        s.resimulate = resimulate;
        s.sample_size = 4;
        std::mt19937_64 generator(123);
        std::uint64_t runs = 0;
        const sim_outcome o = replicate(rate_triple{0.0, 0.0, 1.0}, s, generator, runs);
        EXPECT_TRUE(o.extinct);
        EXPECT_EQ(distance(o, s), extinct_distance(s));
        EXPECT_EQ(runs, resimulate ? 1u + ground_truth::max_resimulations : 1u);
    }
}

TEST(GroundTruthRejection, TheNewOptionsChangeNothingWhereTheyCannotAct)
{
    // Exact: a sample as large as the population limit observes every
    // population whole without a draw, so the run is the whole-population run
    // draw for draw; scoring extinctions counts one run per draw.
    abc_settings s = model_settings(20, 100000);
    s.draws = 20000;
    s.seed = 13;
    s.threads = 2;
    const abc_result whole = rejection_abc(s);
    EXPECT_EQ(whole.simulations, s.draws);
    s.sample_size = s.pop_limit;
    const abc_result sampled = rejection_abc(s);
    EXPECT_EQ(sampled.accepted, whole.accepted);
    EXPECT_EQ(sampled.birth.mean, whole.birth.mean);
    EXPECT_EQ(sampled.death.standard_error, whole.death.standard_error);
}

TEST(GroundTruthRejection, ResimulatingAcceptsOnlySurvivorsAndCountsEveryRun)
{
    // At pop_limit 2 against one type of diversity 0 a surviving replicate
    // scores exactly 0 and an extinct one 1 + 1/30, so at a tolerance of
    // 1e-12 a draw is accepted exactly when it survived. Resimulated, it
    // survives when any of its tries does: more accepted draws, and every
    // draw whose first run died out (as many as scoring rejects, in
    // expectation) runs at least twice. Bounds: the margins are many
    // standard errors wide (the counts are in the thousands); the last check
    // is exact.
    abc_settings s = model_settings(2, 1000);
    s.obs_types = 1;
    s.obs_diversity = 0.0;
    s.draws = 20000;
    s.threads = 2;
    s.tolerance = 1e-12;
    const abc_result scored = rejection_abc(s);
    s.resimulate = true;
    const abc_result resimulated = rejection_abc(s);
    EXPECT_EQ(scored.simulations, s.draws);
    EXPECT_GT(resimulated.accepted, scored.accepted);
    EXPECT_GT(resimulated.simulations, s.draws + (s.draws - scored.accepted) / 2);
    // A draw that died out every one of its 1001 tries used them all.
    const std::uint64_t never = s.draws - resimulated.accepted;
    EXPECT_GE(resimulated.simulations - s.draws, never * ground_truth::max_resimulations);
}

TEST(GroundTruthRejection, AToleranceAboveEveryDistanceReturnsThePrior)
{
    // Diversities lie in [0, 1] and type counts in [0, pop_limit], so no
    // distance reaches this tolerance. Bounds: 4 of the returned standard
    // errors, against the exact prior means.
    abc_settings s = model_settings(20, 100000);
    s.tolerance = 2.0 + (s.pop_limit + s.obs_types) / s.types_scale;
    s.draws = 200000;
    s.seed = 7;
    s.threads = 4;
    const abc_result r = rejection_abc(s);
    const double death_mean = s.death_prior.shape / s.death_prior.rate;
    EXPECT_EQ(r.draws, s.draws);
    EXPECT_EQ(r.accepted, s.draws);
    EXPECT_EQ(r.acceptance.mean, 1.0);
    EXPECT_NEAR(r.birth.mean, 1.0, 4.0 * r.birth.standard_error);
    EXPECT_NEAR(r.mutation.mean, default_mutation_mean, 4.0 * r.mutation.standard_error);
    EXPECT_NEAR(r.death.mean, death_mean, 4.0 * r.death.standard_error);
    EXPECT_NEAR(r.birth_minus_death.mean, 1.0 - death_mean,
                4.0 * r.birth_minus_death.standard_error);
    EXPECT_NEAR(r.birth_below_death.mean, default_birth_below_death(),
                4.0 * r.birth_below_death.standard_error);
    // The spreads: an Exponential(1) birth's sd is 1, a Gamma(a, r) death's
    // sqrt(a) / r, and the sd's standard error of an exponential, whose
    // fourth central moment is 9, sqrt(2 / n).
    EXPECT_NEAR(r.birth_sd.mean, 1.0, 4.0 * r.birth_sd.standard_error);
    EXPECT_NEAR(r.death_sd.mean, std::sqrt(s.death_prior.shape) / s.death_prior.rate,
                4.0 * r.death_sd.standard_error);
    EXPECT_NEAR(r.birth_sd.standard_error, std::sqrt(2.0 / s.draws),
                0.15 * std::sqrt(2.0 / s.draws));
}

TEST(GroundTruthRejection, TheToleranceIsAStrictBound)
{
    // At pop_limit 2 a run ends with one type and diversity 0 (distance exactly
    // 0 against these observations) or extinct (distance 1 + 1/30). Exact.
    abc_settings s = model_settings(2, 1000);
    s.obs_types = 1;
    s.obs_diversity = 0.0;
    s.draws = 20000;
    s.threads = 2;
    s.tolerance = 0.0;
    EXPECT_EQ(rejection_abc(s).accepted, 0u);
    s.tolerance = 1e-12;
    const std::uint64_t survivors = rejection_abc(s).accepted;
    EXPECT_GT(survivors, 0u);
    s.tolerance = 1.0 + 1.0 / 30.0;
    EXPECT_EQ(rejection_abc(s).accepted, survivors);
    s.tolerance = 1.1;
    EXPECT_EQ(rejection_abc(s).accepted, s.draws);
}

TEST(GroundTruthRejection, ASeedAndThreadCountGiveTheSameResult)
{
    abc_settings s = model_settings(20, 100000);
    s.draws = 20000;
    s.seed = 11;
    s.threads = 3;
    const abc_result a = rejection_abc(s);
    const abc_result b = rejection_abc(s);
    EXPECT_EQ(a.accepted, b.accepted);
    EXPECT_EQ(a.birth.mean, b.birth.mean);
    EXPECT_EQ(a.mutation.mean, b.mutation.mean);
    EXPECT_EQ(a.death.mean, b.death.mean);
    EXPECT_EQ(a.birth_below_death.standard_error, b.birth_below_death.standard_error);
    s.seed = 12;
    EXPECT_NE(rejection_abc(s).birth.mean, a.birth.mean);
}

TEST(GroundTruthRejection, BadSettingsAreRefused)
{
    abc_settings s;
    s.types_scale = 0.0;
    EXPECT_THROW(rejection_abc(s), std::invalid_argument);
    s = abc_settings{};
    s.death_prior.rate = -1.0;
    EXPECT_THROW(rejection_abc(s), std::invalid_argument);
    s = abc_settings{};
    s.max_events = -1;
    EXPECT_THROW(rejection_abc(s), std::invalid_argument);
    s = abc_settings{};
    s.sample_size = -1;
    EXPECT_THROW(rejection_abc(s), std::invalid_argument);
    std::mt19937_64 generator(1);
    EXPECT_THROW(simulate(rate_triple{0.0, 0.0, 0.0}, abc_settings{}, generator),
                 std::invalid_argument);
}

}  // namespace

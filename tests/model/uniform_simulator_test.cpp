// The order-free simulator: the rules' stops and draws from chosen
// uniforms; its arrays consistent with its counts through many populations
// whose types die and whose ids are reused; and its law, the joint
// distribution of (died out, types, diversity, individuals, events),
// against the literal simulator's by a two-sample chi-squared test and
// against the exact law of the process, computed here by a chain over the
// partitions of the individuals into types, by a goodness-of-fit test: with
// and without a sample of the population, scored or conditioned on survival.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>

#include "model/model.hpp"
#include "random/philox_stream.hpp"
#include "tests/support/uniforms.hpp"

using namespace abc;

namespace {

struct rates {
    double birth, mutation, death;
};

model_settings small_model(std::int32_t pop_limit, std::int64_t max_events,
                           std::int32_t sample_size = 0, std::int32_t tries = 1)
{
    model_settings m{3.0, 0.5, pop_limit, 100, max_events, sample_size, tries};
    m.draw = type_draw::uniform;
    return m;
}

simulation_result run_uniform(const rates& r, const model_settings& m, simulator_workspace& w,
                              auto& uniform)
{
    return simulate(r.birth, r.mutation, r.death, m, w, uniform);
}

}  // namespace

// The rules' stops from chosen event words: while one type lives a word's
// low half draws the kind, while several do its high half the individual
// and its low half the kind, each half the word of the draw the literal
// simulator would compare.
TEST(UniformSimulator, StopsAndDrawsAsTheRulesSay)
{
    struct stop_case {
        const char* what;
        rates r;
        std::int32_t pop_limit;
        std::int64_t max_events;
        std::vector<std::uint64_t> words;
        std::int32_t types;
        std::int32_t individuals;
        std::int64_t events;
        bool died_out;
    };
    const auto kind = [](double u) { return std::uint64_t{draw_word(u)}; };
    const auto event = [&](double individual, double u) {
        return std::uint64_t{draw_word(individual)} << 32 | kind(u);
    };
    std::vector<std::uint64_t> births_then_death(49, kind(0.1));
    births_then_death.push_back(kind(0.9));
    const stop_case cases[] = {
        {"death as the first event", {1, 1, 1}, 100, 1000, {kind(0.99)}, 0, 0, 1, true},
        {"death of 50 of one type", {1, 0, 1}, 100, 1000, births_then_death, 0, 0, 50, true},
        {"the first event at a limit of 1", {1, 0, 1}, 1, 1000, {kind(0.1)}, 1, 2, 1, false},
        {"a birth reaching the limit",
         {1, 0, 1},
         3,
         1000,
         {kind(0.1), kind(0.1)},
         1,
         3,
         2,
         false},
        // Two births, a mutation to two types; then the individual 0.7 * 3
        // = individual 2, of the old type, mutates: three types.
        {"mutations to three types",
         {1, 1, 0.5},
         100,
         4,
         {kind(0.1), kind(0.1), kind(0.5), event(0.7, 0.5)},
         3,
         3,
         4,
         false},
        // A mutation of the lone new type (individual 0) changes nothing;
        // its death leaves one type, whose next death is extinction.
        {"a lone type's mutation, death, then extinction",
         {1, 1, 1},
         100,
         1000,
         {kind(0.1), kind(0.5), event(0.1, 0.5), event(0.1, 0.99), kind(0.99)},
         0,
         0,
         5,
         true},
        {"the events cap",
         {0, 1, 0},
         100,
         7,
         std::vector<std::uint64_t>(7, kind(0.5)),
         1,
         1,
         7,
         false},
    };
    simulator_workspace w = make_workspace(1000);
    for (const stop_case& c : cases) {
        scripted_words words(c.words);
        scripted_uniforms none{};
        const simulation_result r = simulate_uniform_on(words, c.r.birth, c.r.mutation, c.r.death,
                                                        small_model(c.pop_limit, c.max_events),
                                                        w.uniform, w.sample, none);
        EXPECT_EQ(r.types, c.types) << c.what;
        EXPECT_EQ(r.died_out, c.died_out) << c.what;
        EXPECT_EQ(r.events, c.events) << c.what;
        if (!c.died_out) {
            EXPECT_EQ(r.individuals, c.individuals) << c.what;
        }
        EXPECT_TRUE(words.all_used()) << c.what;
    }
    // The samplers' simulator names its words by the stream's next four
    // draws and takes nothing else from it for a population observed whole.
    scripted_uniforms named{0.1, 0.2, 0.3, 0.4};
    run_uniform({1, 0.1, 0.1}, small_model(50, 500), w, named);
    EXPECT_TRUE(named.all_used());
}

// Through populations whose types die out and whose ids are reused, one
// workspace for all (as a thread reuses it, under growing limits): every
// id's count is its individuals in the array, the live ids are the types,
// and the diversity of the counts is the result's, bit for bit; some
// populations end with ids freed and not taken again.
TEST(UniformSimulator, CountsFollowTheIndividualsThroughReusedIds)
{
    simulator_workspace w = make_workspace(100);
    philox_stream stream = make_philox_stream(5, stream_kind::simulation, 0, 0);
    std::int64_t freed = 0;
    for (const std::int32_t limit : {50, 400, 3000}) {
        const model_settings m = small_model(limit, 10 * std::int64_t{limit});
        for (int k = 0; k < 60; ++k) {
            const simulation_result r = run_uniform({1.0, 0.6, 0.7}, m, w, stream);
            if (r.died_out) {
                continue;
            }
            const std::span<const std::int32_t> counts = uniform_counts(w.uniform);
            std::vector<std::int32_t> recount(counts.size(), 0);
            for (std::int32_t i = 0; i < r.individuals; ++i) {
                const std::int32_t id = w.uniform.type_of[static_cast<std::size_t>(i)];
                ASSERT_GE(id, 0);
                ASSERT_LT(id, static_cast<std::int32_t>(counts.size()));
                ++recount[static_cast<std::size_t>(id)];
            }
            ASSERT_EQ(recount, std::vector<std::int32_t>(counts.begin(), counts.end()));
            std::int32_t live = 0;
            for (const std::int32_t c : counts) {
                live += c > 0 ? 1 : 0;
            }
            EXPECT_EQ(live, r.types);
            EXPECT_EQ(type_diversity(counts, r.individuals), r.diversity);
            freed += std::count(counts.begin(), counts.end(), 0) > 0 ? 1 : 0;
        }
    }
    EXPECT_GT(freed, 0);
}

namespace {

// What the law is tested on: a stopped population as observed.
using outcome = std::tuple<bool, std::int32_t, std::int32_t, std::int64_t, std::int64_t>;

// Died out; types; individuals observed; the sum of squared counts, which
// with them gives the diversity (the two simulators sum it in other orders,
// so their binary64 digits may differ); events.
outcome outcome_of(const simulation_result& r)
{
    if (r.died_out) {
        return {true, 0, 0, 0, r.events};
    }
    const double n = r.individuals;
    return {false, r.types, r.individuals, std::llround((1.0 - r.diversity) * n * n), r.events};
}

using tally = std::map<outcome, double>;

// The chi-squared tail: the chance of a larger statistic with df degrees
// of freedom.
double chi_squared_tail(double statistic, std::int64_t df)
{
    return boost::math::gamma_q(static_cast<double>(df) / 2.0, statistic / 2.0);
}

// Two samples of the same size from one law? Outcomes seen fewer than
// `pooled` times in both together are pooled into one cell.
double two_sample_p(const tally& a, const tally& b, double pooled = 20)
{
    std::map<outcome, std::pair<double, double>> cells;
    for (const auto& [key, n] : a) {
        cells[key].first += n;
    }
    for (const auto& [key, n] : b) {
        cells[key].second += n;
    }
    double rest_a = 0;
    double rest_b = 0;
    double statistic = 0;
    std::int64_t used = 0;
    for (const auto& [key, ab] : cells) {
        if (ab.first + ab.second < pooled) {
            rest_a += ab.first;
            rest_b += ab.second;
            continue;
        }
        statistic += (ab.first - ab.second) * (ab.first - ab.second) / (ab.first + ab.second);
        ++used;
    }
    if (rest_a + rest_b > 0) {
        statistic += (rest_a - rest_b) * (rest_a - rest_b) / (rest_a + rest_b);
        ++used;
    }
    return chi_squared_tail(statistic, used - 1);
}

// A sample of n outcomes against a law (chances summing to 1): cells
// expected fewer than `pooled` times are pooled into one.
double goodness_of_fit_p(const tally& seen, const tally& law, double n, double pooled = 10)
{
    double rest_seen = 0;
    double rest_expected = 0;
    double statistic = 0;
    std::int64_t used = 0;
    tally left = seen;
    for (const auto& [key, p] : law) {
        const auto it = left.find(key);
        const double o = it == left.end() ? 0.0 : it->second;
        if (it != left.end()) {
            left.erase(it);
        }
        const double e = n * p;
        if (e < pooled) {
            rest_seen += o;
            rest_expected += e;
            continue;
        }
        statistic += (o - e) * (o - e) / e;
        ++used;
    }
    for (const auto& [key, o] : left) {
        rest_seen += o;  // outcomes the law gives no chance: the pooled cell
    }
    if (rest_expected > 0) {
        statistic += (rest_seen - rest_expected) * (rest_seen - rest_expected) / rest_expected;
        ++used;
    } else if (rest_seen > 0) {
        return 0.0;
    }
    return chi_squared_tail(statistic, used - 1);
}

template <class Simulate>
tally outcomes(std::int64_t replicates, Simulate simulate_one)
{
    tally t;
    for (std::int64_t k = 0; k < replicates; ++k) {
        t[outcome_of(simulate_one())] += 1;
    }
    return t;
}

struct law_case {
    const char* what;
    rates r;
    std::int32_t pop_limit;
    std::int64_t max_events;
    std::int32_t sample_size;
    std::int32_t tries;
};

// Populations that mostly die out, ones that grow with many types, ones
// near the reference data's rates, and one that wanders to the events cap;
// samples of part of the population, and survival enforced.
const law_case law_cases[] = {
    {"prior-like, many types", {2.0, 1.5, 0.05}, 12, 60, 0, 1},
    {"many die out", {0.75, 0.48, 0.21}, 10, 40, 0, 1},
    {"near the data's rates", {1.0, 0.1, 0.1}, 12, 60, 0, 1},
    {"at the events cap", {1.0, 0.9, 0.95}, 10, 25, 0, 1},
    {"a sample of 5", {2.0, 1.5, 0.3}, 12, 60, 5, 1},
    {"resimulated", {0.75, 0.48, 0.21}, 10, 40, 0, resimulate_tries},
    {"resimulated, a sample of 4", {1.0, 0.9, 0.5}, 9, 40, 4, resimulate_tries},
};

constexpr std::int64_t law_replicates = 100000;

}  // namespace

// Against the literal simulator, from streams of their own.
TEST(UniformSimulator, SameLawAsTheLiteralSimulator)
{
    simulator_workspace w = make_workspace(1000);
    std::uint32_t seed = 11;
    for (const law_case& c : law_cases) {
        const model_settings m = small_model(c.pop_limit, c.max_events, c.sample_size, c.tries);
        philox_stream literal = make_philox_stream(seed, stream_kind::simulation, 1, 0);
        philox_stream uniform = make_philox_stream(seed, stream_kind::simulation, 2, 0);
        ++seed;
        const tally a = outcomes(law_replicates, [&]() {
            return simulate_literal(c.r.birth, c.r.mutation, c.r.death, m, literal);
        });
        const tally b =
            outcomes(law_replicates, [&]() { return run_uniform(c.r, m, w, uniform); });
        const double p = two_sample_p(a, b);
        EXPECT_GT(p, 1e-3) << c.what;
        std::printf("literal vs uniform, %s: p = %.3f over %zu outcomes\n", c.what, p, a.size());
    }
}

namespace {

// The exact law of the process, written apart from the simulators: a state
// is the partition of the individuals into types, counts in decreasing
// order; each event picks a type with chance count / individuals, then a
// birth, mutation or death with chance in proportion to the rates; a
// mutation of a lone individual changes nothing, any death while one type
// lives is extinction. chain_law gives the chance of each stop: the
// partition and the events of a population that stopped alive, the events
// of one that died out.
using partition = std::vector<std::int32_t>;

struct exact_law {
    std::map<std::pair<partition, std::int64_t>, double> survived;  // partition and events
    std::map<std::int64_t, double> died;                            // events
};

exact_law chain_law(const rates& r, std::int32_t pop_limit, std::int64_t max_events)
{
    const double s = r.birth + r.mutation + r.death;
    const double pb = r.birth / s;
    const double pm = r.mutation / s;
    const double pd = r.death / s;
    exact_law law;
    std::map<partition, double> live{{partition{1}, 1.0}};
    for (std::int64_t events = 1; !live.empty(); ++events) {
        std::map<partition, double> next;
        const auto reach = [&](partition to, double p) {
            std::sort(to.begin(), to.end(), std::greater<>());
            std::int32_t n = 0;
            for (const std::int32_t c : to) {
                n += c;
            }
            if (n >= pop_limit || events >= max_events) {
                law.survived[{to, events}] += p;
            } else {
                next[to] += p;
            }
        };
        for (const auto& [from, p] : live) {
            std::int32_t n = 0;
            for (const std::int32_t c : from) {
                n += c;
            }
            if (from.size() == 1) {
                reach({n + 1}, p * pb);
                reach(n > 1 ? partition{n - 1, 1} : from, p * pm);
                law.died[events] += p * pd;
                continue;
            }
            for (std::size_t k = 0; k < from.size(); ++k) {
                const double pick = p * from[k] / n;
                partition born = from;
                ++born[k];
                reach(born, pick * pb);
                partition mutated = from;
                if (from[k] > 1) {
                    --mutated[k];
                    mutated.push_back(1);
                }
                reach(mutated, pick * pm);
                partition dead = from;
                if (--dead[k] == 0) {
                    dead.erase(dead.begin() + static_cast<std::ptrdiff_t>(k));
                }
                reach(dead, pick * pd);
            }
        }
        live = std::move(next);
    }
    return law;
}

// The outcome of a partition observed whole.
outcome whole(const partition& counts, std::int64_t events)
{
    std::int32_t n = 0;
    std::int64_t squares = 0;
    for (const std::int32_t c : counts) {
        n += c;
        squares += std::int64_t{c} * c;
    }
    return {false, static_cast<std::int32_t>(counts.size()), n, squares, events};
}

double choose(std::int32_t n, std::int32_t k)
{
    double x = 1;
    for (std::int32_t i = 1; i <= k; ++i) {
        x = x * (n - k + i) / i;
    }
    return x;
}

// Each sample of `size` drawn without replacement from counts, with its
// chance (the multivariate hypergeometric law), added to `to`.
void add_samples(const partition& counts, std::int32_t size, std::int64_t events, double p,
                 tally& to)
{
    std::int32_t n = 0;
    for (const std::int32_t c : counts) {
        n += c;
    }
    partition taken;
    const double all = choose(n, size);
    const auto walk = [&](auto&& self, std::size_t k, std::int32_t left, double ways) -> void {
        if (k == counts.size()) {
            if (left == 0) {
                partition kept;
                for (const std::int32_t c : taken) {
                    if (c > 0) {
                        kept.push_back(c);
                    }
                }
                to[whole(kept, events)] += p * ways / all;
            }
            return;
        }
        for (std::int32_t x = 0; x <= std::min(left, counts[k]); ++x) {
            taken.push_back(x);
            self(self, k + 1, left - x, ways * choose(counts[k], x));
            taken.pop_back();
        }
    };
    walk(walk, 0, size, 1.0);
}

// The law of what a simulation under m observes.
tally observed_law(const rates& r, const model_settings& m)
{
    const exact_law law = chain_law(r, m.pop_limit, m.max_events);
    double died = 0;
    for (const auto& [events, p] : law.died) {
        died += p;
    }
    // Under resimulation a try that dies out is followed by another, up to
    // the last: the survivors' chances grow by 1 / (1 - died) but for the
    // chance died^tries that every try dies out.
    const double all_died = std::pow(died, m.extinction_tries);
    const double survive_scale = m.extinction_tries == 1 ? 1.0 : (1.0 - all_died) / (1.0 - died);
    const double died_scale = m.extinction_tries == 1 ? 1.0 : all_died / died;
    tally t;
    for (const auto& [events, p] : law.died) {
        t[{true, 0, 0, 0, events}] += p * died_scale;
    }
    for (const auto& [stop, p] : law.survived) {
        const auto& [counts, events] = stop;
        std::int32_t n = 0;
        for (const std::int32_t c : counts) {
            n += c;
        }
        if (m.sample_size > 0 && m.sample_size < n) {
            add_samples(counts, m.sample_size, events, p * survive_scale, t);
        } else {
            t[whole(counts, events)] += p * survive_scale;
        }
    }
    return t;
}

}  // namespace

// Against the exact law at limits 7 to 9, where the chain's partitions are
// few: the order-free simulator, and the literal one beside it, each a
// goodness-of-fit test over its own stream.
TEST(UniformSimulator, SameLawAsTheExactChain)
{
    const law_case cases[] = {
        {"many types", {2.0, 1.5, 0.3}, 9, 30, 0, 1},
        {"many die out", {0.75, 0.48, 0.21}, 8, 30, 0, 1},
        {"at the events cap", {1.0, 0.9, 0.95}, 7, 16, 0, 1},
        {"a sample of 4", {1.0, 0.9, 0.5}, 9, 30, 4, 1},
        {"resimulated, a sample of 3", {0.75, 0.48, 0.21}, 8, 30, 3, resimulate_tries},
    };
    simulator_workspace w = make_workspace(1000);
    std::uint32_t seed = 31;
    for (const law_case& c : cases) {
        const model_settings m = small_model(c.pop_limit, c.max_events, c.sample_size, c.tries);
        const tally law = observed_law(c.r, m);
        double total = 0;
        for (const auto& [key, p] : law) {
            total += p;
        }
        ASSERT_NEAR(total, 1.0, 1e-12) << c.what;
        philox_stream uniform = make_philox_stream(seed, stream_kind::simulation, 3, 0);
        philox_stream literal = make_philox_stream(seed, stream_kind::simulation, 4, 0);
        ++seed;
        const tally u =
            outcomes(law_replicates, [&]() { return run_uniform(c.r, m, w, uniform); });
        const tally l = outcomes(law_replicates, [&]() {
            return simulate_literal(c.r.birth, c.r.mutation, c.r.death, m, literal);
        });
        const double pu = goodness_of_fit_p(u, law, law_replicates);
        const double pl = goodness_of_fit_p(l, law, law_replicates);
        EXPECT_GT(pu, 1e-3) << c.what;
        EXPECT_GT(pl, 1e-3) << c.what << " (the literal simulator)";
        std::printf("exact law, %s: uniform p = %.3f, literal p = %.3f over %zu outcomes\n",
                    c.what, pu, pl, law.size());
    }
}

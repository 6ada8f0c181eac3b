// The options table without a command line: recorded settings that read
// back to the same value, the default marks of a run and of simulate's
// header, what a resumed run carries over, the checks of the settings
// together given the observed data, each command's own options, and the
// versions stored files are compared by.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/checks.hpp"
#include "settings/options.hpp"
#include "settings/record.hpp"

using namespace abc;

namespace {

std::string joined(const std::vector<setting_entry>& entries)
{
    std::string text;
    for (const setting_entry& e : entries) {
        text += e.name + " = " + e.value + (e.is_default ? " (default)" : "") + "\n";
    }
    return text;
}

const setting_entry* entry(const std::vector<setting_entry>& entries, const std::string& name)
{
    for (const setting_entry& e : entries) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

run_settings adaptive_run()
{
    run_settings s;
    s.method = sampler_method::adaptive;
    s.nrep = 1;
    s.resample_below = 1;
    s.correction = mutation_correction::exact;
    s.layout = stream_layout::per_particle;
    s.early_decision = true;
    s.ess_keep = 0.25;
    return s;
}

}  // namespace

// Every recorded setting reads back to the same value, whichever sampler
// and whatever values: a kind whose written form did not read back would
// resume a different run.
TEST(Settings, RecordedSettingsReadBackTable)
{
    run_settings odd;
    odd.obs_types = 7;
    odd.obs_diversity = 0.1 + 0.2;  // not a short decimal
    odd.seed = 4294967295u;
    odd.epsilon_start = 3.0e-300;
    odd.epsilon_target = 1.0e-300;
    odd.priors.death_prior_inv_scale = 1.0 / 3.0;
    odd.max_events = 10000000000;
    odd.max_simulations = 123456789012;
    odd.on_extinction = extinction_rule::resimulate;
    odd.sample_size = 50;
    odd.types_file = "counts.txt";
    const run_settings cases[] = {run_settings{}, adaptive_run(), odd};
    for (const run_settings& s : cases) {
        const std::vector<setting_entry> entries = describe_settings(s);
        run_settings back;
        ASSERT_EQ(settings_from_entries(entries, back), "") << joined(entries);
        EXPECT_EQ(joined(describe_settings(back)), joined(entries));
        EXPECT_EQ(back.obs_diversity, s.obs_diversity);
        EXPECT_EQ(back.epsilon_start, s.epsilon_start);
        EXPECT_EQ(back.priors.death_prior_inv_scale, s.priors.death_prior_inv_scale);
    }
}

// Defaults are marked by what each sampler takes: the adaptive sampler's
// one replicate is its default, and neither sampler records the other's
// settings.
TEST(Settings, DefaultMarksFollowTheSampler)
{
    for (const setting_entry& e : describe_settings(run_settings{})) {
        EXPECT_TRUE(e.is_default) << e.name;
    }
    const std::vector<setting_entry> reference = describe_settings(run_settings{});
    EXPECT_NE(entry(reference, "quantile"), nullptr);
    EXPECT_EQ(entry(reference, "ess-keep"), nullptr);
    EXPECT_EQ(entry(reference, "types-file"), nullptr);  // a file not given
    const std::vector<setting_entry> adaptive = describe_settings(adaptive_run());
    ASSERT_NE(entry(adaptive, "replicates"), nullptr);
    EXPECT_TRUE(entry(adaptive, "replicates")->is_default);
    EXPECT_TRUE(entry(adaptive, "mutation-correction")->is_default);
    EXPECT_FALSE(entry(adaptive, "ess-keep")->is_default);
    EXPECT_TRUE(entry(adaptive, "max-moves")->is_default);
    EXPECT_EQ(entry(adaptive, "quantile"), nullptr);
    EXPECT_EQ(entry(adaptive, "sweeps"), nullptr);
    // Both samplers record their type draw: the reference one's default is
    // the ordered draw, the adaptive one's the order-free draw.
    EXPECT_EQ(entry(reference, "type-draw")->value, "ordered");
    EXPECT_FALSE(entry(adaptive, "type-draw")->is_default);
    run_settings uniform = adaptive_run();
    uniform.draw = type_draw::uniform;
    EXPECT_TRUE(entry(describe_settings(uniform), "type-draw")->is_default);
    uniform.method = sampler_method::reference;
    EXPECT_FALSE(entry(describe_settings(uniform), "type-draw")->is_default);
    // The events cap that follows a limit is the default of that limit.
    run_settings large;
    large.pop_limit = 50000;
    large.max_events = default_max_events(large.pop_limit);
    EXPECT_TRUE(entry(describe_settings(large), "max-events")->is_default);
}

// simulate's header: where the rates came from, its replicates marked as a
// run's settings are, the model and data a simulation depends on, and none
// of the sampler's.
TEST(Settings, SimulateHeaderTable)
{
    simulate_choices given;
    given.birth = 1.5;
    given.mutation = 0.1 + 0.2;
    given.death = 0.2;
    simulate_choices prior;
    prior.from_prior = true;
    prior.replicates = 3;
    simulate_choices from;
    from.from = "post.csv";
    struct header_case {
        simulate_choices choices;
        bool observed;
        std::string rates;
        std::string replicates;  // its line as written
    };
    const header_case cases[] = {
        {given, true, "birth 1.5, mutation 0.30000000000000004, death 0.2",
         "replicates = 1 (default)"},
        {prior, false, "drawn from the priors", "replicates = 3"},
        {from, true, "every particle of post.csv", "replicates = 1 (default)"},
    };
    run_settings s;
    s.layout = stream_layout::per_particle;
    s.seed = 5;
    for (const header_case& c : cases) {
        const std::vector<setting_entry> entries =
            describe_simulate_settings(s, c.choices, c.observed);
        const std::string text = joined(entries);
        ASSERT_GE(entries.size(), 3u) << text;
        EXPECT_EQ(entries[0].name, "rates");
        EXPECT_EQ(entries[0].value, c.rates);
        EXPECT_EQ(text.find("rates = " + c.rates + "\n" + c.replicates + "\n"), 0u) << text;
        EXPECT_NE(text.find("seed = 5\n"), std::string::npos) << text;
        EXPECT_NE(text.find("population-limit = 10000 (default)\n"), std::string::npos) << text;
        for (const char* sampler : {"particles", "quantile", "streams", "threads", "output",
                                    "from", "counts", "birth ="}) {
            EXPECT_EQ(text.find(std::string("\n") + sampler), std::string::npos) << sampler;
        }
        EXPECT_EQ(entry(entries, "types") != nullptr, c.observed) << text;
        EXPECT_EQ(entries.back().name == "observed data", !c.observed) << text;
    }
    // simulate's own default type draw is the order-free one.
    for (const type_draw draw : {type_draw::ordered, type_draw::uniform}) {
        s.draw = draw;
        const std::vector<setting_entry> entries = describe_simulate_settings(s, given, true);
        const setting_entry* e = entry(entries, "type-draw");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->value, type_draw_name(draw));
        EXPECT_EQ(e->is_default, draw == type_draw::uniform);
    }
}

// Each command has its own options: simulate's replicates are not a
// run's, and neither command takes the other's own.
TEST(Settings, EachCommandFindsItsOwn)
{
    ASSERT_NE(find_option("replicates", command::run), nullptr);
    ASSERT_NE(find_option("replicates", command::simulate), nullptr);
    EXPECT_EQ(find_option("replicates", command::run)->accepted, "an integer from 1 to 1000");
    EXPECT_EQ(find_option("replicates", command::simulate)->accepted,
              "an integer from 1 to 1000000000");
    EXPECT_EQ(find_option("birth", command::run), nullptr);
    EXPECT_EQ(find_option("particles", command::simulate), nullptr);
    EXPECT_NE(find_option("seed", command::simulate), nullptr);
    EXPECT_FALSE(recorded_setting("birth"));
    EXPECT_FALSE(recorded_setting("threads"));
    EXPECT_TRUE(recorded_setting("replicates"));
    EXPECT_TRUE(stopping_setting("max-seconds"));
    EXPECT_FALSE(stopping_setting("particles"));
}

// A version's numbers, as a stored file's version is compared; the
// program's own reads, and reads at or after the event words' version.
TEST(Settings, VersionsReadTable)
{
    struct case_ {
        const char* text;
        std::optional<version_numbers> read;
    };
    const case_ cases[] = {
        {"0.3.1", version_numbers{0, 3, 1}},
        {"12.0.7 (build 3)", version_numbers{12, 0, 7}},
        {"0.3", std::nullopt},
        {"0.3.", std::nullopt},
        {"0..1", std::nullopt},
        {"v0.3.1", std::nullopt},
        {"", std::nullopt},
        {"unknown", std::nullopt},
        {"99999999999.0.0", std::nullopt},
    };
    for (const case_& c : cases) {
        EXPECT_EQ(read_version(c.text), c.read) << c.text;
    }
    const std::optional<version_numbers> own = read_version(program_version());
    ASSERT_TRUE(own.has_value());
    EXPECT_GE(*own, same_draws_since);
}

// A resumed run takes from its command line every option that is not
// recorded, flags that are off included, and nothing else; of the
// stopping rules, those given.
TEST(Settings, WhatAResumeCarriesOver)
{
    run_settings stored = adaptive_run();
    stored.quiet = true;
    stored.threads = 2;
    stored.output = "old.csv";
    stored.max_iterations = 4;
    stored.max_seconds = 60;
    run_settings given;
    given.npart = 55;
    given.threads = 7;
    given.resume = "run.db";
    given.max_iterations = 9;
    given.max_seconds = 1;
    given.finish = true;
    const run_settings before = stored;
    take_unrecorded(given, stored);
    for (const option& o : options()) {
        if (!o.for_run) {
            continue;
        }
        const option_view expected = o.recorded ? view_of(before) : view_of(given);
        EXPECT_EQ(o.write(view_of(stored)), o.write(expected)) << o.name;
    }
    EXPECT_FALSE(stored.quiet);
    take_stopping_rules(given, {"max-iterations"}, stored);
    EXPECT_EQ(stored.max_iterations, 9);
    EXPECT_EQ(stored.max_seconds, 60);
    EXPECT_TRUE(stored.finish);
}

// The checks together, given the observed data as the settings hold
// them: from a types file or as numbers, and stored settings refused.
TEST(Settings, ChecksGivenTheObservedDataTable)
{
    run_settings counted;
    counted.types_file = "sample.txt";
    counted.obs_counts = {3, 1, 2};
    counted.obs_types = 3;
    counted.obs_diversity = 1.0 - (9.0 + 1.0 + 4.0) / 36.0;
    counted.pop_limit = 5;
    run_settings wide = counted;
    wide.obs_counts = {1, 1, 1, 1, 1, 1};
    wide.obs_types = 6;
    run_settings sampled = counted;
    sampled.pop_limit = 100;
    sampled.sample_size = 7;
    struct check_case {
        const char* name;
        run_settings s;
        bool from_file;
        std::vector<std::string> says;  // empty: accepted
    };
    const check_case cases[] = {
        {"a sample beyond the limit", counted, true, {"--types-file", "'sample.txt'", "6", "5"}},
        {"the same counts as numbers", counted, false, {}},
        {"more types than the limit, from the file", wide, true, {"--types-file", "6 types"}},
        {"more types than the limit, as numbers", wide, false, {"--types: '6'", "1 to 5"}},
        {"a sample size that is not the file's", sampled, true, {"--sample-size: '7'", "6"}},
    };
    for (const check_case& c : cases) {
        const std::string problem = check_observed(c.s, c.from_file);
        if (c.says.empty()) {
            EXPECT_EQ(problem, "") << c.name;
        }
        for (const std::string& part : c.says) {
            EXPECT_NE(problem.find(part), std::string::npos) << c.name << ": " << problem;
        }
    }
    // A resumed run's settings are the stored ones: the tolerances given
    // beside --resume are not checked against the defaults.
    run_settings resumed;
    resumed.resume = "run.db";
    resumed.epsilon_start = 0.01;
    EXPECT_EQ(check_choices(resumed, {"start-tolerance"}), "");
    resumed.resume.clear();
    EXPECT_NE(check_choices(resumed, {"start-tolerance"}).find("--target-tolerance"),
              std::string::npos);

    struct stored_case {
        std::vector<setting_entry> entries;
        std::string says;
    };
    const stored_case stored[] = {
        {{{"bogus", "1", false}}, "--bogus: not a setting"},
        {{{"output", "x.csv", false}}, "--output: not a setting"},
        {{{"particles", "1", false}}, "--particles: '1' is out of range"},
        {{{"start-tolerance", "0.01", false}}, "--target-tolerance"},
        {{{"types", "2", false}, {"diversity", "0.9", false}}, "--diversity: '0.9'"},
    };
    for (const stored_case& c : stored) {
        run_settings s;
        const std::string problem = settings_from_entries(c.entries, s);
        EXPECT_NE(problem.find(c.says), std::string::npos) << c.says << ": " << problem;
    }
}

// The adaptive sampler's own settings at values under which it could not
// run (no share of the sample kept, a share of 1 that never lowers the
// tolerance, no moves, no draws) or that are no number, as a command line or
// a damaged history gives them: each refused, naming the option and what it
// accepts; the edges inside the range are taken.
TEST(Settings, AdaptiveSettingsThatMakeNoSenseAreRefusedTable)
{
    struct value_case {
        const char* name;
        const char* value;
        const char* says;  // nullptr: taken
    };
    const value_case cases[] = {
        {"ess-keep", "0", "a number in (0, 1)"},
        {"ess-keep", "1", "a number in (0, 1)"},
        {"ess-keep", "-0.5", "out of range"},
        {"ess-keep", "1.5", "out of range"},
        {"ess-keep", "nan", "not a finite number"},
        {"ess-keep", "1e-9", nullptr},
        {"ess-keep", "0.999999", nullptr},
        {"unmoved-share", "0", "a number in (0, 1)"},
        {"unmoved-share", "1", "a number in (0, 1)"},
        {"unmoved-share", "0.01", nullptr},
        {"max-moves", "0", "1 to 1000"},
        {"max-moves", "1001", "1 to 1000"},
        {"max-moves", "1", nullptr},
        {"max-draws", "0", "1 to 100000"},
        {"max-draws", "100000", nullptr},
        {"last-stage", "neither", "importance, moves"},
    };
    for (const value_case& c : cases) {
        std::vector<setting_entry> entries = describe_settings(adaptive_run());
        for (setting_entry& e : entries) {
            if (e.name == c.name) {
                e.value = c.value;
            }
        }
        run_settings s;
        const std::string problem = settings_from_entries(entries, s);
        const std::string shown = std::string(c.name) + " " + c.value;
        if (c.says == nullptr) {
            EXPECT_EQ(problem, "") << shown;
            continue;
        }
        EXPECT_NE(problem.find(std::string("--") + c.name), std::string::npos)
            << shown << ": " << problem;
        EXPECT_NE(problem.find(c.says), std::string::npos) << shown << ": " << problem;
    }
}

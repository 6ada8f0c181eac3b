// The command line: defaults, both GNU forms, every kind of bad value, the
// settings checked together, and the observed sample read from a file.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/options.hpp"
#include "model/model.hpp"
#include "random/philox_stream.hpp"
#include "settings/record.hpp"
#include "tests/support/parse.hpp"
#include "tests/support/temp_folder.hpp"

using namespace abc;

TEST(Options, NoneGiveTheDefaultsAndSpelledOutDefaultsTheSame)
{
    const parse_outcome none = parse({});
    ASSERT_EQ(none.action, parse_outcome::run);
    const parse_outcome spelled = parse({"--types",
                                         "328",
                                         "--diversity",
                                         "0.99344",
                                         "--particles",
                                         "100",
                                         "--replicates",
                                         "2",
                                         "--seed",
                                         "26234",
                                         "--start-tolerance",
                                         "10",
                                         "--target-tolerance",
                                         "0.04",
                                         "--quantile=0.95",
                                         "--resample-below",
                                         "0.5",
                                         "--population-limit",
                                         "10000",
                                         "--max-events",
                                         "20001",
                                         "--types-scale",
                                         "10000",
                                         "--birth-prior",
                                         "1,1",
                                         "--mutation-prior",
                                         "1,1",
                                         "--death-prior",
                                         "8.641531193626376,43.644096937506944"});
    ASSERT_EQ(spelled.action, parse_outcome::run) << spelled.text;
    for (const parse_outcome* o : {&none, &spelled}) {
        for (const setting_entry& e : describe_settings(o->settings)) {
            EXPECT_TRUE(e.is_default) << e.name << " = " << e.value;
        }
    }
}

TEST(Options, BothFormsAndExactDecimals)
{
    const parse_outcome a =
        parse({"--particles=37", "--seed", "4294967295", "--death-prior=2,3"});
    ASSERT_EQ(a.action, parse_outcome::run) << a.text;
    EXPECT_EQ(a.settings.npart, 37);
    EXPECT_EQ(a.settings.seed, 4294967295u);
    EXPECT_EQ(a.settings.priors.death_prior_shape, 2.0);
    EXPECT_EQ(a.settings.priors.death_prior_inv_scale, 3.0);
    EXPECT_EQ(parse({"--mutation-correction=exact"}).settings.correction,
              mutation_correction::exact);
    // Just above the midpoint between 0.5 and the next binary64: the nearest
    // is the upper one. Read through long double first, it would round to the
    // midpoint and then to 0.5.
    const parse_outcome b =
        parse({"--types", "10", "--diversity",
               "0.50000000000000005551157474773145417135111756579135544598102569580078125"});
    ASSERT_EQ(b.action, parse_outcome::run) << b.text;
    EXPECT_EQ(b.settings.obs_diversity, std::nextafter(0.5, 1.0));
    EXPECT_FALSE(describe_settings(b.settings)[0].is_default);
}

TEST(Options, HelpAndVersion)
{
    const parse_outcome help = parse({"--help"});
    EXPECT_EQ(help.action, parse_outcome::printed);
    for (const char* name :
         {"--types-file", "--particles", "--death-prior", "--output", "--quiet"}) {
        EXPECT_NE(help.text.find(name), std::string::npos) << name;
    }
    // Wrapped to 100 columns off a terminal, with examples and every exit
    // status, a failed run's among them.
    std::size_t longest = 0;
    for (std::size_t at = 0; at < help.text.size();) {
        const std::size_t end = help.text.find('\n', at);
        longest = std::max(longest, end - at);
        at = end + 1;
    }
    EXPECT_LE(longest, 100u);
    for (const char* said : {"Examples:\n  abc_smc --types-file", "--print summary",
                             "1 the run failed: it could not go on toward its target"}) {
        EXPECT_NE(help.text.find(said), std::string::npos) << said;
    }
    const parse_outcome version = parse({"--version"});
    EXPECT_EQ(version.action, parse_outcome::printed);
    EXPECT_EQ(version.text, std::string("abc_smc ") + program_version() + "\n");
    // A word beside them is refused as it is without them.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"foo", "--help"}, {"--version", "foo"}}) {
        const parse_outcome o = parse(args);
        EXPECT_EQ(o.action, parse_outcome::usage_error) << args[0];
        EXPECT_NE(o.text.find("unexpected argument 'foo'"), std::string::npos) << o.text;
    }
}

// A long line breaks at spaces and goes on under its own text; short lines
// stay as they are.
TEST(Options, HelpWrapsUnderItsText)
{
    const std::string help =
        "Options:\n"
        "  --types INT=328     observed number of types; with --diversity "
        "(an integer from 1 to 100000000)\n"
        "A paragraph that is longer than the sixty columns asked for, and "
        "then some.\n";
    EXPECT_EQ(wrap_help(help, 60),
              "Options:\n"
              "  --types INT=328     observed number of types; with\n"
              "                      --diversity (an integer from 1 to\n"
              "                      100000000)\n"
              "A paragraph that is longer than the sixty columns asked for,\n"
              "and then some.\n");
    EXPECT_EQ(wrap_help(help, 200), help);
}

// Puts the program's name and the subcommand in front, as main would receive them. The list is
// taken by value, so the insertion touches a copy, and it has no null pointer after the last word:
// the count alone marks its end.
simulate_outcome parse_simulate_args(std::vector<const char*> args)
{
    args.insert(args.begin(), {"abc_smc", "simulate"});
    return parse_simulate(static_cast<int>(args.size()), args.data());
}

// simulate's help speaks of simulations, not of a final sample.
TEST(Options, SimulateHelpAndVersion)
{
    const simulate_outcome help = parse_simulate_args({"--help"});
    ASSERT_EQ(help.action, simulate_outcome::printed);
    EXPECT_NE(help.text.find("simulation rows"), std::string::npos) << help.text;
    // Phrases that belong to the help of a run. Finding one here means that the two help texts
    // have been mixed up.
    for (const char* run_words :
         {"write the final sample", "summary of the final", "single stream", "layout"}) {
        EXPECT_EQ(help.text.find(run_words), std::string::npos) << run_words;
    }
    const simulate_outcome version = parse_simulate_args({"--version"});
    EXPECT_EQ(version.action, simulate_outcome::printed);
    EXPECT_EQ(version.text, std::string("abc_smc ") + program_version() + "\n");
    // The stray word is refused here too, as in the test of the run's own options.
    EXPECT_EQ(parse_simulate_args({"foo", "--help"}).action, simulate_outcome::usage_error);
}

// Every bad value: one line that names the option and the value and says
// what is accepted.
TEST(Options, BadValuesTable)
{
    struct bad_case {
        std::vector<std::string> args;
        std::vector<std::string> says;
    };
    const temp_folder folder;
    const std::string dir = folder.path.string();
    const std::string sample = folder.file("sample.txt", "3 1 2\n");
    const bad_case cases[] = {
        {{"--particles", "many"}, {"--particles", "'many'", "not an integer", "2 to 1000000"}},
        {{"--particles", "12abc"}, {"--particles", "'12abc'", "not an integer"}},
        {{"--particles=1"}, {"--particles", "'1'", "out of range", "2 to 1000000"}},
        {{"--particles", "99999999999999999999"}, {"--particles", "out of range"}},
        {{"--replicates", "0"}, {"--replicates", "'0'", "1 to 1000"}},
        {{"--seed", "4294967296"}, {"--seed", "'4294967296'", "0 to 4294967295"}},
        {{"--seed", "-1"}, {"--seed", "'-1'", "0 to 4294967295"}},
        {{"--seed", "1e3"}, {"--seed", "'1e3'", "not an integer"}},
        {{"--quantile", "0"}, {"--quantile", "'0'", "(0, 1]"}},
        {{"--quantile", "1.5"}, {"--quantile", "'1.5'", "(0, 1]"}},
        {{"--quantile", "nan"}, {"--quantile", "'nan'", "not a finite number"}},
        {{"--start-tolerance", "inf"}, {"--start-tolerance", "'inf'", "not a finite number"}},
        {{"--start-tolerance", "-1"}, {"--start-tolerance", "'-1'", "above 0"}},
        {{"--target-tolerance", "-0.1"}, {"--target-tolerance", "'-0.1'", "above 0"}},
        {{"--target-tolerance", "0"}, {"--target-tolerance", "'0'", "above 0"}},
        {{"--target-tolerance", "10"}, {"--target-tolerance", "'10'", "below"}},
        {{"--start-tolerance", "0.01"}, {"--target-tolerance", "'0.04'", "below"}},
        {{"--resample-below", "1.01"}, {"--resample-below", "'1.01'", "[0, 1]"}},
        {{"--types", "5", "--diversity", "1"}, {"--diversity", "'1'", "[0, 1)"}},
        {{"--types", "5", "--diversity", "-0.2"}, {"--diversity", "'-0.2'", "[0, 1)"}},
        {{"--types", "0", "--diversity", "0.5"}, {"--types", "'0'", "1 to 100000000"}},
        {{"--types", "300", "--diversity", "0.5", "--population-limit", "200"},
         {"--types", "'300'", "1 to 200", "--population-limit"}},
        {{"--types", "5"}, {"--types needs --diversity"}},
        {{"--diversity", "0.5"}, {"--diversity needs --types"}},
        {{"--types", "5", "--diversity", "0.5", "--types-file", sample},
         {"--types", "--types-file", "both give the observed data"}},
        {{"--diversity", "0.5", "--types-file", sample}, {"--diversity", "both give"}},
        {{"--types", "2", "--diversity", "0.9"},
         {"--diversity", "'0.9'", "at most 0.5", "1 - 1/types", "--types 2"}},
        {{"--types", "1", "--diversity", "0.1"}, {"--diversity", "at most 0"}},
        {{"--population-limit", "100000001"},
         {"--population-limit", "'100000001'", "1 to 100000000"}},
        {{"--max-events", "0"}, {"--max-events", "'0'", "1 to 10000000000"}},
        {{"--max-events", "10000000001"}, {"--max-events", "out of range", "1 to 10000000000"}},
        {{"--sample-size", "100000001"}, {"--sample-size", "out of range", "0 to 100000000"}},
        {{"--types-scale", "0"}, {"--types-scale", "'0'"}},
        {{"--birth-prior", "1"}, {"--birth-prior", "'1'", "SHAPE,RATE"}},
        {{"--birth-prior", "1,0"}, {"--birth-prior", "'1,0'", "above 0"}},
        {{"--mutation-prior", "1,2,3"}, {"--mutation-prior", "'1,2,3'", "SHAPE,RATE"}},
        {{"--death-prior", "nan,1"}, {"--death-prior", "'nan,1'", "SHAPE,RATE"}},
        {{"--type-draw", "sorted"}, {"--type-draw", "'sorted'", "ordered, uniform"}},
        {{"--mutation-correction", "squared"},
         {"--mutation-correction", "'squared'", "reference, exact"}},
        {{"--max-iterations", "-1"}, {"--max-iterations", "'-1'", "0 to 2147483647"}},
        {{"--particles"}, {"--particles", "needs a value", "2 to 1000000"}},
        {{"--particles", "5", "--particles", "6"}, {"--particles", "more than once"}},
        {{"--bogus", "3"}, {"unknown option", "'--bogus'"}},
        {{"--partciles", "5"}, {"unknown option", "'--partciles'", "did you mean --particles?"}},
        {{"--from", "posterior.csv"}, {"unknown option", "an option of abc_smc simulate"}},
        {{"--print", "summary"}, {"--print", "'summary'", "--output FILE or --db FILE"}},
        {{"stray"}, {"unexpected argument", "'stray'"}},
        {{"--output="}, {"--output", "empty value"}},
        {{"--output=", "--quiet"}, {"--output", "empty value", "a file name"}},
        {{"--seed=", "--quiet"}, {"--seed", "empty value", "0 to 4294967295"}},
        {{"--start-tolerance", "1e-400"}, {"--start-tolerance", "'1e-400'", "too small", "as 0"}},
        {{"--start-tolerance", "1e400"}, {"--start-tolerance", "'1e400'", "too large"}},
        {{"--quantile", "+-0.5"}, {"--quantile", "'+-0.5'", "not a finite number"}},
        {{"--particles",
          "\xEF\xBB\xBF"
          "3"},
         {"--particles", "'\\xef\\xbb\\xbf3'", "not an integer"}},
        {{"--particles", "3\t4"}, {"--particles", "'3\\x094'"}},
        {{"--mutation-prior", "1000,0.001"},
         {"--birth-prior 1,1", "--mutation-prior 1000,0.001", "chance 0", "at least 0.0001"}},
        {{"--birth-prior", "1e-300,1e300"},
         {"--birth-prior 1e-300,1e+300", "--mutation-prior 1,1", "chance 0"}},
        {{"--types-file", dir}, {"--types-file", "directory"}},
        {{"--types-file", dir + "/abc_smc_no_such_file"},
         {"--types-file", "cannot read", "abc_smc_no_such_file"}},
    };
    for (const auto& c : cases) {
        const parse_outcome o = parse(c.args);
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        ASSERT_EQ(o.action, parse_outcome::usage_error) << shown;
        EXPECT_EQ(o.text.find('\n'), std::string::npos) << shown << ": " << o.text;
        for (const std::string& part : c.says) {
            EXPECT_NE(o.text.find(part), std::string::npos)
                << shown << ": '" << o.text << "' does not say " << part;
        }
    }
}

// The type draw a command takes when it is not given: the ordered one for
// the reference sampler, whose digits it prints, the order-free one for the
// adaptive sampler and for simulate (with --from too: it shapes the
// digits, not the model).
TEST(Options, TypeDrawFollowsTheCommand)
{
    EXPECT_EQ(parse({}).settings.draw, type_draw::ordered);
    EXPECT_EQ(parse({"--type-draw", "uniform"}).settings.draw, type_draw::uniform);
    EXPECT_EQ(parse({"--method", "adaptive"}).settings.draw, type_draw::uniform);
    EXPECT_EQ(parse({"--method", "adaptive", "--type-draw", "ordered"}).settings.draw,
              type_draw::ordered);
    const std::vector<const char*> rates{"--birth", "1", "--mutation", "0.1", "--death", "0.1"};
    std::vector<const char*> ordered = rates;
    ordered.insert(ordered.end(), {"--type-draw", "ordered"});
    EXPECT_EQ(parse_simulate_args(rates).request.settings.draw, type_draw::uniform);
    EXPECT_EQ(parse_simulate_args(ordered).request.settings.draw, type_draw::ordered);
    const simulate_outcome from =
        parse_simulate_args({"--from", "post.csv", "--type-draw", "ordered"});
    ASSERT_EQ(from.action, simulate_outcome::run) << from.text;
    EXPECT_EQ(from.request.settings.draw, type_draw::ordered);
}

TEST(Options, StreamsAndThreads)
{
    // Three threads pass only together with the per-particle layout; the same kind of request
    // without it is refused below.
    const parse_outcome per = parse({"--streams", "per-particle", "--threads", "3"});
    ASSERT_EQ(per.action, parse_outcome::run) << per.text;
    EXPECT_EQ(per.settings.layout, stream_layout::per_particle);
    EXPECT_EQ(per.settings.threads, 3);
    // A single thread needs no particular layout, so it is accepted with the default one.
    EXPECT_EQ(parse({"--threads", "1"}).action, parse_outcome::run);
    const parse_outcome single = parse({"--threads", "2"});
    // The refusal has to name both the option given and the layout that would allow it, so that
    // the user can mend the command line from the message.
    ASSERT_EQ(single.action, parse_outcome::usage_error);
    EXPECT_NE(single.text.find("--threads"), std::string::npos);
    EXPECT_NE(single.text.find("per-particle"), std::string::npos);
    EXPECT_EQ(parse({"--streams", "parallel"}).action, parse_outcome::usage_error);
    // 0 is every core, as --help says.
    EXPECT_EQ(parse({"--streams", "per-particle", "--threads", "0"}).action, parse_outcome::run);
    EXPECT_NE(parse({"--help"}).text.find("0: every core"), std::string::npos);
    EXPECT_EQ(parse({"--threads", "1025"}).action, parse_outcome::usage_error);
}

// A leading + is a sign, as strtod reads it; the bound of a diversity is
// met exactly; priors under which mutation can fall below birth run.
TEST(Options, AcceptedEdges)
{
    // One sign is allowed, for whole numbers and decimals alike; a second one, as in +-0.5, is in
    // the table of bad values.
    const parse_outcome plus = parse({"--quantile", "+0.5", "--particles", "+30"});
    ASSERT_EQ(plus.action, parse_outcome::run) << plus.text;
    EXPECT_EQ(plus.settings.quantile_level, 0.5);
    EXPECT_EQ(plus.settings.npart, 30);
    // For 2 types the bound 1 - 1/2 is exactly 0.5, and a value equal to it is accepted.
    EXPECT_EQ(parse({"--types", "2", "--diversity", "0.5"}).action, parse_outcome::run);
    // For 3 types the bound is 2/3, which binary64 cannot hold. The number given reads as the
    // binary64 nearest to it, so the check must not refuse it through rounding of its own.
    EXPECT_EQ(parse({"--types", "3", "--diversity", "0.6666666666666666"}).action,
              parse_outcome::run);
    // Both are subnormal, below the smallest normal binary64 of about 2.2e-308, yet above 0 and
    // still in the right order. The 1e-400 of the bad values is refused because it would read as
    // 0.
    EXPECT_EQ(parse({"--start-tolerance", "1e-320", "--target-tolerance", "1e-321"}).action,
              parse_outcome::run);
    // Shape over rate is 0.1 for mutation and 1 for birth, the opposite of the refused pair with
    // 1000000 against 1.
    EXPECT_EQ(parse({"--mutation-prior", "1,10", "--birth-prior", "2,2"}).action,
              parse_outcome::run);
}

// Limits up to 10^8, the events cap that follows a given limit, the note of
// a cap that cannot reach it, and the refusals of samples larger than the
// limit, each naming both numbers.
TEST(Options, LargeLimitsEventsAndSamplesTable)
{
    const temp_folder folder;
    // 40006 individuals of 3 types.
    const std::string big = folder.file("big.txt", "20000 20000 6\n");
    struct limit_case {
        std::vector<std::string> args;
        std::int64_t max_events;        // for a run; -1: refused
        std::size_t notes;              // notes on standard error
        std::vector<std::string> says;  // of the refusal, or of the notes
    };
    const limit_case cases[] = {
        {{}, 20001, 0, {}},
        // The model set, the data left out: the built-in data are named.
        {{"--population-limit", "10000"},
         100000,
         1,
         {"no observed data given", "built-in data, 328 types at diversity 0.99344"}},
        {{"--population-limit", "100000000"}, 1000000000, 1, {}},
        {{"--population-limit", "100000", "--sample-size", "200", "--types", "150", "--diversity",
          "0.98"},
         1000000,
         0,
         {}},
        {{"--max-events", "5000"}, 5000, 1, {}},
        {{"--population-limit", "32767", "--max-events", "20001"},
         20001,
         2,
         {"--max-events 20001", "--population-limit 32767", "32766"}},
        {{"--population-limit", "1000", "--max-events", "999"}, 999, 1, {}},
        {{"--population-limit", "1000", "--max-events", "998"}, 998, 2, {"998", "1000"}},
        {{"--population-limit", "100000000", "--max-events", "10000000000"}, 10000000000, 1, {}},
        {{"--sample-size", "40006"}, -1, 0, {"--sample-size", "'40006'", "10000"}},
        {{"--population-limit", "50000", "--sample-size", "50001"},
         -1,
         0,
         {"--sample-size", "'50001'", "50000"}},
        {{"--types-file", big}, -1, 0, {"--types-file", "40006", "10000"}},
        {{"--types-file", big, "--sample-size", "100"},
         -1,
         0,
         {"--types-file", "40006", "10000"}},
        {{"--types-file", big, "--population-limit", "40005"}, -1, 0, {"40006", "40005"}},
        {{"--types-file", big, "--population-limit", "40006", "--sample-size", "40006"},
         400060,
         0,
         {}},
        {{"--types-file", big, "--population-limit", "100000000"}, 1000000000, 0, {}},
        {{"--types", "100000000", "--diversity", "0.5", "--population-limit", "100000000"},
         1000000000,
         0,
         {}},
    };
    for (const auto& c : cases) {
        const parse_outcome o = parse(c.args);
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        std::string said = o.text;
        if (c.max_events < 0) {
            ASSERT_EQ(o.action, parse_outcome::usage_error) << shown;
            EXPECT_EQ(o.text.find('\n'), std::string::npos) << shown << ": " << o.text;
        } else {
            ASSERT_EQ(o.action, parse_outcome::run) << shown << ": " << o.text;
            EXPECT_EQ(o.settings.max_events, c.max_events) << shown;
            EXPECT_EQ(o.notes.size(), c.notes) << shown;
            for (const std::string& note : o.notes) {
                EXPECT_EQ(note.find('\n'), std::string::npos) << shown;
                said += note;
            }
        }
        for (const std::string& part : c.says) {
            EXPECT_NE(said.find(part), std::string::npos)
                << shown << ": '" << said << "' does not say " << part;
        }
        if (c.max_events >= 0) {
            // The cap is recorded as its value, marked as the default when
            // it was not given.
            for (const setting_entry& e : describe_settings(o.settings)) {
                if (e.name == "max-events") {
                    EXPECT_EQ(e.value, std::to_string(c.max_events)) << shown;
                    const bool given =
                        std::find(c.args.begin(), c.args.end(), "--max-events") != c.args.end();
                    EXPECT_TRUE(given || e.is_default) << shown;
                }
            }
        }
    }
}

// Under the events cap that a given limit of a million brings, populations
// that grow reach the limit, one whose mutations and deaths take more than
// half its events among them (it needs about 2.6 events per individual
// gained); conditioned on survival, so every try counts.
TEST(Options, AMillionGrowsToItsLimitUnderTheDefaultEventsCap)
{
    // Only the limit is given, so the cap is ten times it, 10000000 events.
    const parse_outcome o = parse({"--population-limit", "1000000"});
    ASSERT_EQ(o.action, parse_outcome::run) << o.text;
    model_settings m = model_of(o.settings);
    m.extinction_tries = resimulate_tries;
    // Made once, from the cap the settings arrived at, and reused by the three simulations below.
    simulator_workspace w = make_workspace(m.max_events);
    // The seed is fixed, so the draws repeat from run to run. The three simulations share this one
    // stream, each going on where the one before stopped, so adding or reordering rates changes
    // the draws of those after them.
    philox_stream stream = make_philox_stream(26234, stream_kind::particle, 1, 0);
    // In the second row the rates add up to 1.8 and the net growth is 1 - 0.3 = 0.7, which gives
    // 1.8 / 0.7, about 2.57 events per individual gained. That is some 2.6 million events for the
    // whole run, well under the cap. The first row needs about 1.33 per individual and the third
    // about 2.03.
    const double rates[][3] = {{1.0, 0.1, 0.1}, {1.0, 0.5, 0.3}, {2.0, 1.9, 0.05}};
    for (const auto& r : rates) {
        const simulation_result s = simulate_fast(r[0], r[1], r[2], m, w, stream);
        EXPECT_FALSE(s.died_out) << r[1];
        // Equality holds because growth stops at the limit itself.
        EXPECT_EQ(s.individuals, 1000000) << r[1];
        // Growing from one individual to 1000000 takes at least 999999 births, whatever the rates.
        EXPECT_GE(s.events, 999999) << r[1];
        // Strictly below the cap, so it was the limit that ended the growth and not the number of
        // events.
        EXPECT_LT(s.events, m.max_events) << r[1];
    }
}

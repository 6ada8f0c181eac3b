// The CSV sample's text.
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "settings/options.hpp"
#include "store/sample_csv.hpp"
#include "tests/support/temp_folder.hpp"

using namespace abc;

// The CSV sample: every setting with the defaults marked, then rows that
// read back to the exact binary64 values.
TEST(SampleCsv, SettingsAndExactRows)
{
    run_settings s;
    s.npart = 4;
    s.seed = 99;
    sampler_state state;
    state.pop = make_population(4, 1);
    state.pop.birth = {0.1, std::nextafter(1.0, 2.0), 3.0e-300, 1.0 / 3.0};
    state.pop.mutation = {0.05, 0.5, 1.0e-300, 0.2};
    state.pop.death = {4.9e-324, 0.2, 123456789.123456789, std::nextafter(0.27, 0.0)};
    state.iteration = 3;
    state.epsilon = 0.04;
    state.reached_target = true;
    const std::string csv = sample_csv(s, state);
    EXPECT_EQ(csv.rfind(std::string("# abc_smc ") + program_version() + "\n", 0), 0u);
    EXPECT_NE(csv.find("\n# particles = 4\n"), std::string::npos);
    EXPECT_NE(csv.find("\n# seed = 99\n"), std::string::npos);
    EXPECT_NE(csv.find("\n# replicates = 2 (default)\n"), std::string::npos);
    EXPECT_NE(csv.find("\n# death-prior = 8.641531193626376,43.644096937506944 (default)\n"),
              std::string::npos);
    EXPECT_NE(csv.find("\n# mutation-correction = reference (default)\n"), std::string::npos);
    EXPECT_NE(csv.find("\n# final tolerance = 0.04 (the target)\n"), std::string::npos);

    std::istringstream in(csv);
    std::string line;
    while (std::getline(in, line) && line[0] == '#') {
    }
    EXPECT_EQ(line, "birth,mutation,death");
    for (std::int32_t p = 0; p < 4; ++p) {
        ASSERT_TRUE(std::getline(in, line));
        double v[3];
        char* end = line.data();
        for (double& x : v) {
            x = std::strtod(end, &end);
            if (*end == ',') ++end;
        }
        EXPECT_EQ(*end, '\0');
        EXPECT_EQ(v[0], state.pop.birth[p]) << line;
        EXPECT_EQ(v[1], state.pop.mutation[p]) << line;
        EXPECT_EQ(v[2], state.pop.death[p]) << line;
    }
    EXPECT_FALSE(std::getline(in, line));
}

// The events cap that followed a given limit is marked as derived from it;
// read back, it was left to the program, as the older "(default)" said.
TEST(SampleCsv, ADerivedValueReadsBackLikeTheOldDefaultMark)
{
    run_settings s;
    s.pop_limit = 50000;
    s.max_events = 500000;
    sampler_state state;
    state.pop = make_population(2, 1);
    state.pop.birth = {1.0, 2.0};
    state.pop.mutation = {0.5, 0.5};
    state.pop.death = {0.2, 0.3};
    const std::string csv = sample_csv(s, state);
    EXPECT_NE(csv.find("\n# max-events = 500000 (derived from population-limit)\n"),
              std::string::npos);
    const temp_folder folder;
    std::string old = csv;
    old.replace(old.find(" (derived from population-limit)"), 32, " (default)");
    for (const std::string& text : {csv, old}) {
        sample_file sample;
        ASSERT_EQ(read_sample_csv(folder.file("s.csv", text), sample), "");
        bool found = false;
        for (const setting_entry& e : sample.lines) {
            if (e.name == "max-events") {
                found = true;
                EXPECT_EQ(e.value, "500000");
                EXPECT_TRUE(e.is_default);
            }
        }
        EXPECT_TRUE(found);
    }
}

// The CSV sample's text.
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "settings/options.hpp"
#include "store/sample_csv.hpp"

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

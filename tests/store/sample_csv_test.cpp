// The CSV sample's text.
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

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
            if (*end == ',')
                ++end;
        }
        EXPECT_EQ(*end, '\0');
        EXPECT_EQ(v[0], state.pop.birth[p]) << line;
        EXPECT_EQ(v[1], state.pop.mutation[p]) << line;
        EXPECT_EQ(v[2], state.pop.death[p]) << line;
    }
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "# rows = 4");
    EXPECT_FALSE(std::getline(in, line));
}

namespace {

// A small sample's text as the program writes it.
std::string small_sample()
{
    run_settings s;
    s.npart = 3;
    sampler_state state;
    state.pop = make_population(3, 1);
    state.pop.birth = {2.0, 1.0 / 3.0, 7.5};
    state.pop.mutation = {0.5, 0.125, 1e-3};
    state.pop.death = {0.25, 0.3, 1.0};
    state.iteration = 2;
    state.epsilon = 0.04;
    state.reached_target = true;
    return sample_csv(s, state);
}

std::string read_problem(const std::string& path)
{
    sample_file sample;
    return read_sample_csv(path, sample);
}

}  // namespace

// Only the whole file reads: cut at any byte, it is refused, and so is a
// file whose end mark does not count its rows or is followed by more.
TEST(SampleCsv, ACutFileIsRefusedWhereverItIsCut)
{
    temp_folder folder;
    const std::string whole = small_sample();
    sample_file sample;
    ASSERT_EQ(read_sample_csv(folder.file("whole.csv", whole), sample), "");
    EXPECT_EQ(sample.rows.size(), 3u);
    EXPECT_EQ(sample.rows[1][0], 1.0 / 3.0);
    for (std::size_t size = 1; size < whole.size(); ++size) {
        const std::string problem = read_problem(folder.file("cut.csv", whole.substr(0, size)));
        EXPECT_NE(problem, "") << "cut to " << size << " of " << whole.size() << " bytes";
    }
    const std::size_t mark = whole.rfind("# rows = 3\n");
    ASSERT_NE(mark, std::string::npos);
    const std::string no_mark = whole.substr(0, mark);
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {no_mark, "ends before its end mark '# rows = 3'"},
        {no_mark + "# rows = 4\n", "does not count the 3 rows"},
        {whole + "1,0.5,0.5\n", "follows the end mark"},
        {whole + "\n", "follows the end mark"},
        {whole.substr(0, whole.find("2,0.5"))
             + whole.substr(whole.find("0.33", whole.find("birth,mutation,death"))),
         "does not count the 2 rows"},
    };
    for (const auto& c : cases) {
        const std::string problem = read_problem(folder.file("bad.csv", c.text));
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    }
}

// A sample of a version before end marks reads without one, as it was
// written, but not one cut inside a number.
TEST(SampleCsv, ASampleOfBeforeEndMarksReadsWithoutOne)
{
    temp_folder folder;
    std::string old = small_sample();
    old.replace(0, old.find('\n'), "# abc_smc 0.2.0");
    old.erase(old.rfind("# rows = "));
    sample_file sample;
    ASSERT_EQ(read_sample_csv(folder.file("old.csv", old), sample), "");
    EXPECT_EQ(sample.rows.size(), 3u);
    const std::string cut = read_problem(folder.file("cut.csv", old.substr(0, old.size() - 2)));
    EXPECT_NE(cut.find("ends without a line end"), std::string::npos) << cut;
    std::string newer = old;
    newer.replace(0, newer.find('\n'), "# abc_smc 0.10.0");
    const std::string problem = read_problem(folder.file("newer.csv", newer));
    EXPECT_NE(problem.find("end mark"), std::string::npos) << problem;
}

// What no sample holds is refused at once, naming the bound: a line longer
// than any line of a sample, a byte 0 (a device that never ends), more rows
// than a sample holds, and a FIFO that nothing writes to, which is not
// waited on.
TEST(SampleCsv, ReadsAreBoundedByWhatASampleHolds)
{
    temp_folder folder;
    const std::string whole = small_sample();
    const std::string long_line =
        read_problem(folder.file("long.csv", "# " + std::string(70000, 'x') + "\n" + whole));
    EXPECT_NE(long_line.find("longer than 65536 bytes"), std::string::npos) << long_line;
    const std::string zero = read_problem("/dev/zero");
    EXPECT_NE(zero.find("byte 0"), std::string::npos) << zero;
    std::string many = whole.substr(0, whole.rfind("# rows"));
    for (int k = 0; k < 1000000; ++k) {
        many += "2,0.5,0.25\n";
    }
    const std::string rows = read_problem(folder.file("many.csv", many));
    EXPECT_NE(rows.find("more than 1000000 particles"), std::string::npos) << rows;
    std::string comments;
    for (int k = 0; k < 10001; ++k) {
        comments += "# a comment\n";
    }
    const std::string lines = read_problem(folder.file("comments.csv", comments + whole));
    EXPECT_NE(lines.find("more than 10000 # lines"), std::string::npos) << lines;
    const std::string fifo = (folder.path / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string waiting = read_problem(fifo);
    EXPECT_NE(waiting.find("nothing writes to"), std::string::npos) << waiting;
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

// The observed sample read from a file, through the command line that names
// it: counts become the statistics, and bad files are refused naming the
// line and showing every byte.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/options.hpp"
#include "tests/support/parse.hpp"
#include "tests/support/temp_folder.hpp"

using namespace abc;

TEST(TypesFile, CountsBecomeTheObservedStatistics)
{
    const temp_folder folder;
    // 1 + 3 individuals: diversity 1 - (1/16 + 9/16) = 0.375.
    const parse_outcome o =
        parse({"--types-file", folder.file("two", "# the sample\n1\t3 # two types\n\n")});
    ASSERT_EQ(o.action, parse_outcome::run) << o.text;
    EXPECT_EQ(o.settings.obs_types, 2);
    EXPECT_EQ(o.settings.obs_diversity, 0.375);
    const parse_outcome one = parse({"--types-file", folder.file("one", "7")});
    ASSERT_EQ(one.action, parse_outcome::run) << one.text;
    EXPECT_EQ(one.settings.obs_types, 1);
    EXPECT_EQ(one.settings.obs_diversity, 0.0);
    // Spreadsheets start their text with a byte-order mark.
    const parse_outcome marked = parse({"--types-file", folder.file("bom",
                                                                    "\xEF\xBB\xBF"
                                                                    "1 3\n")});
    ASSERT_EQ(marked.action, parse_outcome::run) << marked.text;
    EXPECT_EQ(marked.settings.obs_diversity, 0.375);
    EXPECT_EQ(marked.settings.obs_counts, (std::vector<std::int32_t>{1, 3}));
    // Read as counts, and noted, when every line looks like an id and a
    // count; two counts on a line or two are not noted.
    const struct {
        std::string text;
        bool noted;
    } looks[] = {{"1 115\n2 50\n3 7\n4 1\n", true},
                 {"# clone, cells\n1 115\n2 50\n\n3 7\n", true},
                 {"1 115\n2 50\n", false},
                 {"9 115\n2 50\n3 7\n", false},
                 {"12 3 1\n5 2\n7 1\n", false}};
    for (const auto& c : looks) {
        const parse_outcome pairs = parse({"--types-file", folder.file("pairs", c.text)});
        ASSERT_EQ(pairs.action, parse_outcome::run) << pairs.text;
        bool noted = false;
        for (const std::string& note : pairs.notes) {
            noted = noted || note.find("id and its count") != std::string::npos;
        }
        EXPECT_EQ(noted, c.noted) << c.text;
    }
}

// The first lines simulate --counts writes.
const std::string counts_head =
    "# abc_smc 0.2.0 simulate --counts: the individuals per type\n"
    "# seed = 1\n";

TEST(TypesFile, OneLineOfACountsFile)
{
    const temp_folder folder;
    const parse_outcome o = parse({"--types-file", folder.file("one", counts_head + "1 3\n")});
    ASSERT_EQ(o.action, parse_outcome::run) << o.text;
    EXPECT_EQ(o.settings.obs_counts, (std::vector<std::int32_t>{1, 3}));
}

TEST(TypesFile, BadFilesTable)
{
    const temp_folder folder;
    struct bad_file {
        const char* name;
        std::string text;
        const char* says;
    };
    const bad_file cases[] = {
        {"empty", "", "holds no counts"},
        {"comments", "# nothing here\n   \n#\n", "holds no counts"},
        {"zero", "3 0 2", "at least one individual"},
        {"negative", "3\n-2", "line 2: '-2' is not a count"},
        {"fraction", "1.5", "'1.5' is not a count"},
        {"word", "4 four", "'four' is not a count"},
        {"huge", "99999999999", "too large"},
        {"sum", "2000000000 2000000000", "add up to more than"},
        {"types", "1 1 1 1", "more than"},
        // Bytes a terminal would not show, and a mark that is not at the
        // start, are shown escaped, whole.
        {"nul",
         std::string("4 5\0"
                     "6",
                     5),
         "'5\\x006' is not a count"},
        {"control", "4 \x1b[2J", "'\\x1b[2J' is not a count"},
        {"late_bom",
         "4\n\xEF\xBB\xBF"
         "5",
         "line 2: '\\xef\\xbb\\xbf5'"},
        // A whole --counts file is many data sets, and its empty line is
        // a population that died out.
        {"counts_file", counts_head + "3 1\n\n2 2\n", "take one line"},
        {"died_out", "\n", "population that died out"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"--types-file", folder.file(c.name, c.text)};
        if (std::string(c.name) == "types") {
            args.insert(args.end(), {"--population-limit", "3"});
        }
        const parse_outcome o = parse(args);
        ASSERT_EQ(o.action, parse_outcome::usage_error) << c.name;
        EXPECT_NE(o.text.find("--types-file"), std::string::npos) << o.text;
        EXPECT_NE(o.text.find(c.says), std::string::npos) << c.name << ": " << o.text;
    }
}

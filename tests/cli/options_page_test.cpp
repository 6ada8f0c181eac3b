#include "cli/options_page.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace abc;

// Every option of a command gets a row naming it, with its default where
// it has one, and the other command's own options get none.
TEST(OptionsPage, EveryOptionOfTheCommandHasItsRow)
{
    const std::string run = options_markdown(command::run);
    const std::string simulate = options_markdown(command::simulate);
    for (const option& o : options()) {
        const std::string row =
            "| `--" + o.name + (o.type_name.empty() ? "" : " " + o.type_name) + "` |";
        EXPECT_EQ(run.find(row) != std::string::npos, takes(o, command::run)) << o.name;
        EXPECT_EQ(simulate.find(row) != std::string::npos, takes(o, command::simulate)) << o.name;
    }
    EXPECT_NE(run.find("| `--replicates INT` | 2; 1 with `--method adaptive` |"),
              std::string::npos);
    EXPECT_NE(run.find("| `--particles INT` | 100 | an integer from 2 to 1000000 |"),
              std::string::npos);
}

TEST(OptionsPage, MarkersTable)
{
    const std::string begin = begin_marker(command::run) + "\n";
    const std::string end = std::string(end_marker) + "\n";
    const std::string fresh =
        "# Options\n" + begin + "\n" + options_markdown(command::run) + "\n" + end + "after\n";
    struct case_ {
        std::string page;
        std::string want;  // the page written from the table
        bool problem;
    } cases[] = {
        {fresh, fresh, false},  // as it should be
        {"# Options\n" + begin + "| `--old X` | |\n" + end + "after\n", fresh, false},  // stale
        {"# Options\n" + begin + end + "after\n", fresh, false},                        // empty
        {"# Options\n" + begin + "after\n", "", true},                                  // no end
        {"# Options\nafter\n", "", true},  // no markers
    };
    for (const case_& c : cases) {
        std::string problem;
        const std::string got = with_generated_options(c.page, problem);
        EXPECT_EQ(!problem.empty(), c.problem) << c.page;
        EXPECT_EQ(got, c.problem ? c.page : c.want) << c.page;
    }
}

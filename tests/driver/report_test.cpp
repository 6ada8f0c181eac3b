// What a run prints: the progress line's layout and the final report.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "driver/report.hpp"

using namespace abc;

namespace {
constexpr std::int32_t NPART = 100;
}  // namespace

TEST(Report, WidthThreeOnBirthAloneAndTheClosingLines)
{
    population pop = make_population(NPART, 2);
    for (std::int32_t p = 0; p < NPART; ++p) {
        pop.birth[p] = 2.5;
        pop.mutation[p] = 1.0;
        pop.death[p] = 0.25;
    }
    // A birth of 1 is padded to three characters, while 0.123456789 rounds to six significant
    // digits and overruns the width uncut.
    pop.birth[0] = 1.0;
    pop.mutation[0] = 0.5;
    pop.birth[1] = 0.123456789;
    pop.mutation[1] = 2.0;
    std::ostringstream out;
    EXPECT_TRUE(write_report(out, pop, 12.345));
    std::istringstream lines(out.str());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, " ");
    std::getline(lines, line);
    EXPECT_EQ(line, "  1 0.5 0.25");
    std::getline(lines, line);
    EXPECT_EQ(line, "0.123457 2 0.25");
    std::getline(lines, line);
    EXPECT_EQ(line, "2.5 1 0.25");
    // Three rows were read above, so this skips rows 3 to 99 and leaves the stream just after the
    // last particle.
    for (int i = 3; i < NPART; ++i) {
        std::getline(lines, line);
    }
    std::string tail;
    // With '\0' as delimiter, getline takes all the remaining text, newlines included, so extra
    // output after the time would fail too.
    std::getline(lines, tail, '\0');
    EXPECT_EQ(tail, " \nCPU Time\n12.345\n");
}

TEST(ProgressLine, Layout)
{
    std::ostringstream out;
    const scale_vector sigma{1.44594, 1.51844, 0.297516};
    // The line ends with accepted over proposed for each move: 51/95 = 0.536842, 54/97 = 0.556701,
    // 72/99 = 0.727273.
    const move_counters mcmca{{{95, 51}, {97, 54}, {99, 72}}};  // proposed, accepted
    write_progress_line(out, 94.2561, 0.404595, 99, sigma, mcmca);
    EXPECT_EQ(out.str(),
              "  94.2561 0.404595 99 1.44594 1.51844 0.297516  0.536842 0.556701 0.727273\n");
    std::ostringstream wide;
    // The first number is right-aligned in nine characters, so 100 gets six spaces where 94.2561
    // got two.
    write_progress_line(wide, 100.0, 0.04, 100, {1e-5, 0.5, 2.0}, {{{1, 1}, {2, 1}, {4, 1}}});
    EXPECT_EQ(wide.str(), "      100 0.04 100 1e-05 0.5 2  1 0.5 0.25\n");
}

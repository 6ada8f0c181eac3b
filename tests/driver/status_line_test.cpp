// The status line's estimate of the iterations left, worked out by hand on
// tolerances whose logarithmic falls are chosen; and its text on terminals
// of every width: never wider, the least useful fields dropped first, the
// iteration, the tolerance and the estimate kept.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/status_line.hpp"
#include "settings/text.hpp"

using namespace abc;

namespace {

// The start tolerance 10, then 1, then one tolerance per fall of its log.
std::vector<double> tolerances_falling(const std::vector<double>& falls)
{
    std::vector<double> t{10.0, 1.0};
    for (const double f : falls) {
        t.push_back(t.back() * std::exp(-f));
    }
    return t;
}

}  // namespace

TEST(IterationsLeft, FromTheRecentFallsWithStudentsRange)
{
    // Falls 0.2 0.3 0.25 0.25: mean 0.25, squared deviations 0.005 over 3,
    // standard error sqrt(0.005 / 3 / 4) = 0.0204124, and t(3) = 3.182
    // makes the margin 0.0649523. A distance of 1.1 left: 1.1 / 0.25 = 4.4,
    // 1.1 / 0.314952 = 3.49, 1.1 / 0.185048 = 5.94.
    const std::vector<double> t = tolerances_falling({0.2, 0.3, 0.25, 0.25});
    const double target = t.back() * std::exp(-1.1);
    const iterations_estimate done = estimate_left(t, target, false);
    ASSERT_TRUE(done.stable);
    EXPECT_EQ(done.low, 4);
    EXPECT_EQ(done.mid, 5);
    EXPECT_EQ(done.high, 6);
    EXPECT_EQ(left_text(done, true), "~5 left (4-6)");
    EXPECT_EQ(left_text(done, false), "~5 left");
    // While the last one's iteration runs, it is left too.
    const iterations_estimate running = estimate_left(t, target, true);
    EXPECT_EQ(running.mid, 6);
    EXPECT_EQ(left_text(running, true), "~6 left (5-7)");

    // A steady fall: no spread, one number. Only the last six falls count,
    // and not the first, from the start tolerance.
    const std::vector<double> steady =
        tolerances_falling({3.0, 0.01, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5});
    const iterations_estimate e = estimate_left(steady, steady.back() * std::exp(-1.25), false);
    ASSERT_TRUE(e.stable);
    EXPECT_EQ(e.low, 3);
    EXPECT_EQ(e.high, 3);
    EXPECT_EQ(left_text(e, true), "~3 left");
}

TEST(IterationsLeft, NotShownUntilStable)
{
    struct not_yet {
        const char* why;
        std::vector<double> falls;
    };
    const not_yet cases[] = {
        {"two falls after the first", {0.3, 0.3}},
        {"a stall among the recent falls", {0.5, 1e-6, 0.4, 1e-6}},
        {"a tolerance that did not fall", {0.2, 0.0, 0.0, 0.0}},
    };
    for (const not_yet& c : cases) {
        const std::vector<double> t = tolerances_falling(c.falls);
        EXPECT_FALSE(estimate_left(t, t.back() / 4, false).stable) << c.why;
        EXPECT_EQ(left_text(estimate_left(t, t.back() / 4, true), true), "") << c.why;
    }
    // At the target: nothing left once its iteration finished, itself while
    // it runs.
    const std::vector<double> t = tolerances_falling({0.3, 0.3, 0.3});
    EXPECT_FALSE(estimate_left(t, t.back(), false).stable);
    EXPECT_EQ(left_text(estimate_left(t, t.back(), true), true), "~1 left");
}

TEST(IterationsLeft, LargeCountsToTwoDigits)
{
    EXPECT_EQ(left_text({true, 118, 123.4, 1234}, true), "~120 left (120-1200)");
    EXPECT_EQ(left_text({true, 7, 9, 15}, true), "~9 left (7-15)");
    EXPECT_EQ(left_text({true, 55, 110, 324700}, true), "~110 left (55+)");
    // Falls of a millionth of a millionth far above the target: counts
    // beyond any integer stay a billion.
    const std::vector<double> t = tolerances_falling({1e-12, 1e-12, 1e-12, 1e-12});
    const iterations_estimate e = estimate_left(t, t.back() * 1e-300, false);
    ASSERT_TRUE(e.stable);
    EXPECT_EQ(e.mid, 1e9);
    EXPECT_EQ(left_text(e, true), "~1000000000 left");
}

TEST(StatusText, NarrowTerminalsDropTheLeastUsefulFieldsFirst)
{
    const double previous = 2.5769515;
    const double epsilon = 2.5769505;  // a fall-back step: six digits show both alike
    const status_facts facts{{sweep_progress::sweep, 17, epsilon, 37, 400, 123456},
                             0.04,
                             previous,
                             {true, 9, 12, 20},
                             754.0,
                             5321.0};
    const std::string tolerance = text_apart(epsilon, previous);
    ASSERT_NE(tolerance, six_digits(previous));
    // From the first to give way to the last.
    const char* const optional[] = {" simulations", "/s", "particle 37 of 400", "(target 0.04)",
                                    "12:34"};
    const std::string wide = status_text(facts, 300);
    EXPECT_EQ(wide, "abc_smc: iteration 17, tolerance " + tolerance
                        + " (target 0.04), ~12 left (9-20), particle 37 of 400, 123456 "
                          "simulations, 5321/s, 12:34");
    for (int columns = 300; columns >= 8; --columns) {
        SCOPED_TRACE(columns);
        const std::string text = status_text(facts, columns);
        ASSERT_LE(text.size(), static_cast<std::size_t>(columns - 1));
        // A field still shown keeps every more useful one with it.
        bool less_useful_shown = false;
        for (const char* field : optional) {
            const bool shown = text.find(field) != std::string::npos;
            EXPECT_FALSE(less_useful_shown && !shown)
                << field << " went while a less useful one stayed: " << text;
            less_useful_shown = less_useful_shown || shown;
        }
        if (columns > 35) {
            EXPECT_NE(text.find("17, tol"), std::string::npos) << text;
            EXPECT_NE(text.find(tolerance), std::string::npos) << text;
            EXPECT_NE(text.find(", ~12 left"), std::string::npos) << text;
        } else if (columns > 32) {
            EXPECT_NE(text.find("iter 17, tol " + tolerance + ", ~12 left"), std::string::npos)
                << text;
        }
    }
}

// In the importance stage the line names its batch, on a bridge its level,
// so that neither looks stuck; both give way after the clock and before
// the iteration, the tolerance and the estimate.
TEST(StatusText, ImportanceBatchAndBridgeLevel)
{
    const struct {
        sweep_progress at;
        const char* shown;
    } cases[] = {
        {{sweep_progress::sweep, 9, 0.3, 37, 400, 123456, 12, 1000},
         "importance batch 12 of at most 1000"},
        {{sweep_progress::sweep, 4, 0.5333, 37, 400, 123456, 0, 0, 0.125}, "bridge level 0.125"},
    };
    for (const auto& c : cases) {
        const status_facts facts{c.at, 0.3, 0.6, {true, 9, 12, 20}, 754.0, 5321.0};
        const std::string wide = status_text(facts, 300);
        EXPECT_NE(wide.find(std::string("left (9-20), ") + c.shown + ", particle 37 of 400"),
                  std::string::npos)
            << wide;
        // Narrow enough to drop the particles, the target and the clock, not
        // the batch or the level.
        const std::string dropped = ", particle 37 of 400, 123456 simulations, 5321/s, 12:34";
        const std::size_t without = wide.size() - dropped.size() - 13;
        const std::string narrow = status_text(facts, static_cast<int>(without) + 1);
        EXPECT_NE(narrow.find(c.shown), std::string::npos) << narrow;
        EXPECT_EQ(narrow.find("particle"), std::string::npos) << narrow;
        EXPECT_EQ(narrow.find("12:34"), std::string::npos) << narrow;
        const std::string short_line = status_text(facts, 40);
        EXPECT_EQ(short_line.find(c.shown), std::string::npos) << short_line;
        EXPECT_NE(short_line.find("~12 left"), std::string::npos) << short_line;
    }
    EXPECT_EQ(status_text({{sweep_progress::sweep, 9, 0.3, 37, 400, 123456},
                           0.3,
                           0.6,
                           {true, 9, 12, 20},
                           754.0,
                           5321.0},
                          300)
                  .find("batch"),
              std::string::npos);
}

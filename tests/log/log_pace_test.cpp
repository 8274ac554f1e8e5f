#include "log/log_pace.h"

#include <gtest/gtest.h>

#include <string>

#include "output_tap.h"
#include "tests/log/log_started.h"

namespace {

// Lines of one kind on a clock of the test's own: LOG_PACE_LINES per
// period, the rest held back and counted in the next line let out.
TEST(LogPace, AFewLinesAPeriodTheRestCounted) {
    struct Step {
        uint64_t at_ms;
        bool out;
        uint64_t held;  // reported by a line let out
    };
    static_assert(LOG_PACE_LINES == 3 && LOG_PACE_PERIOD_MS == 1000);
    const Step steps[] = {
        {5000, true, 0}, {5000, true, 0}, {5001, true, 0},   // the period's lines
        {5001, false, 0}, {5500, false, 0}, {5999, false, 0},  // held back
        {6000, true, 3},                                     // the next period: the three counted
        {6000, true, 0}, {6100, true, 0}, {6200, false, 0},
        {9000, true, 1},  // a quiet while later
    };
    log_pace_count pace;
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        uint64_t held = 99;
        EXPECT_EQ(pace.take(s.at_ms, &held), s.out);
        if (s.out) {
            EXPECT_EQ(held, s.held);
        }
    }
}

TEST(LogPace, PacedLineCarriesTheCount) {
    log_pace_count pace;
    pace.period_end_ms = log_monotonic_ms() + 3600 * 1000;  // this period's lines are used up
    pace.lines_left = 0;
    OutputTap tap;
    for (int i = 0; i < 5; ++i) LOG_PACED(pace, SYS_LOGE, "refused %d", i);
    pace.period_end_ms = 0;  // the period is over
    LOG_PACED(pace, SYS_LOGE, "refused %d", 5);
    LOG_PACED(pace, SYS_LOGE, "no arguments");
    const std::string text = tap.close();
    EXPECT_EQ(text.find("refused 4"), std::string::npos) << text;
    EXPECT_NE(text.find("refused 5; 5 more since the last line"), std::string::npos) << text;
    EXPECT_NE(text.find("no arguments\033"), std::string::npos) << text;
}

}  // namespace

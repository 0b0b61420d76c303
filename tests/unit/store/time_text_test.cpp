/*
 * Checks util::format_rfc3339 and now_rfc3339. Times are written as UTC with a +00:00 offset and
 * zero-padded calendar fields. The fraction is left out when zero, and otherwise written with the
 * fewest of 3, 6 or 9 digits that represent it exactly.
 */
#include "util/time.h"

#include <gtest/gtest.h>
#include <regex>

namespace {

using namespace std::chrono;
using tolvaren::util::format_rfc3339;
using tolvaren::util::SystemNanoseconds;

// at adds the time of day and the sub-second part to midnight of the given day. For example,
// 2026-03-07 plus 4h5m6s plus 250ms gives 04:05:06.250.
SystemNanoseconds at(sys_days day, seconds second_of_day, nanoseconds fraction)
{
    return SystemNanoseconds { day.time_since_epoch() } + second_of_day + fraction;
}

TEST(TimeText, FractionIsTheShortestExactOfThreeSixOrNineDigits)
{
    struct Row {
        nanoseconds fraction;
        char const* expected;
    };
    auto const day = sys_days { 2026y / 3 / 7 };
    // 250100us is not whole milliseconds, so it needs six digits, ".250100". 250000100ns is not
    // whole microseconds, so it needs nine.
    Row const rows[] = {
        { 0ns, "2026-03-07T04:05:06+00:00" },
        { 250ms, "2026-03-07T04:05:06.250+00:00" },
        { 1ms, "2026-03-07T04:05:06.001+00:00" },
        { 250100us, "2026-03-07T04:05:06.250100+00:00" },
        { 1us, "2026-03-07T04:05:06.000001+00:00" },
        { 250000100ns, "2026-03-07T04:05:06.250000100+00:00" },
        { 1ns, "2026-03-07T04:05:06.000000001+00:00" },
        { 999999999ns, "2026-03-07T04:05:06.999999999+00:00" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(format_rfc3339(at(day, 4h + 5min + 6s, row.fraction)), row.expected);
    }
}

TEST(TimeText, CalendarFieldsArePaddedAndUtc)
{
    EXPECT_EQ(format_rfc3339(SystemNanoseconds {}), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(format_rfc3339(at(sys_days { 2024y / 2 / 29 }, 23h + 59min + 59s, 0ns)), "2024-02-29T23:59:59+00:00");
    EXPECT_EQ(format_rfc3339(at(sys_days { 2001y / 1 / 9 }, 1h + 2min + 3s, 0ns)), "2001-01-09T01:02:03+00:00");
    // The last moment nanoseconds in 64 bits can hold.
    EXPECT_EQ(format_rfc3339(SystemNanoseconds::max()), "2262-04-11T23:47:16.854775807+00:00");
    // Before the epoch the day still starts at midnight (floor, not truncation toward zero).
    EXPECT_EQ(format_rfc3339(SystemNanoseconds {} - 500ms), "1969-12-31T23:59:59.500+00:00");
}

TEST(TimeText, NowHasTheSameShape)
{
    std::regex const shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    for (int i = 0; i < 20; ++i) {
        auto const text = tolvaren::util::now_rfc3339();
        EXPECT_TRUE(std::regex_match(text, shape)) << text;
        // A fraction of 6 or 9 digits whose last three are 000 would have a shorter exact form.
        if (auto dot = text.find('.'); dot != std::string::npos && text.find('+') - dot > 4) {
            EXPECT_NE(text.substr(text.find('+') - 3, 3), "000") << text;
        }
    }
}

} // namespace

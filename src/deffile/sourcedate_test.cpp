/*
 * These tests follow a SOURCE_DATE_EPOCH value through its stages: text to seconds, seconds to
 * FAT's packed stamp, stamp to text, then applysourcedate, which chains all three. Expected stamps
 * are packed by local helpers that share no code with stampofepoch. The applysourcedate tests go
 * through a helper that captures standard output and returns it with the resulting stamp. The
 * value is handed in as an argument, so the results do not depend on the variable in the
 * environment the tests run in.
 */
#include "deffile/sourcedate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The digits saturate before the sign is applied, so the long negative row ends at -INT64_MAX, one
// above INT64_MIN.
TEST(ParseEpoch, DecimalSecondsOnly) {
    const struct {
        const char* text;
        bool ok;
        // Compared only where ok is true; the 0 in a refused row is a filler.
        int64_t seconds;
    } cases[] = {
        {"0", true, 0},
        {"1700000001", true, 1700000001},
        {"0001700000001", true, 1700000001},
        {"-86400", true, -86400},  // as date +%s prints 1969-12-31
        {"-0", true, 0},
        {"99999999999999999999999", true, INT64_MAX},  // saturates; clamped later
        {"-99999999999999999999999", true, -INT64_MAX},
        {"", false, 0},
        {"-", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1\n", false, 0},
        {"1.5", false, 0},
        {"1e9", false, 0},
        {"0x10", false, 0},
        {"--1", false, 0},
        {"2023-11-14", false, 0},
        {"\xEF\xBC\x91", false, 0},  // a fullwidth digit one
    };
    for (const auto& c : cases) {
        // No row expects 12345, so a refused text that still wrote its output shows up: "1.5" has
        // already read a 1 when the dot stops it.
        int64_t seconds = 12345;
        EXPECT_EQ(parseepoch(c.text, seconds), c.ok) << c.text;
        EXPECT_EQ(seconds, c.ok ? c.seconds : 12345) << c.text;
    }
}

// FAT's packed date and time, by hand
constexpr uint16_t fatdate(int year, int month, int day) {
    // Day in bits 0 to 4, month in 5 to 8, years from 1980 above: 2023-11-14 is 43 << 9 | 11 << 5
    // | 14, or 0x576E.
    return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}
constexpr uint16_t fattime(int hour, int minute, int second) {
    // Seconds are stored halved, so 59 becomes 29 and reads back as 58.
    return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}

TEST(StampOfEpoch, UtcInTwoSecondStepsClampedToWhatFatHolds) {
    const struct {
        int64_t seconds;
        uint16_t date, time;
    } cases[] = {
        {315532800, fatdate(1980, 1, 1), fattime(0, 0, 0)},
        {315532801, fatdate(1980, 1, 1), fattime(0, 0, 0)},      // an odd second goes down
        {315532799, fatdate(1980, 1, 1), fattime(0, 0, 0)},      // 1979 is clamped up
        {0, fatdate(1980, 1, 1), fattime(0, 0, 0)},
        {-86400, fatdate(1980, 1, 1), fattime(0, 0, 0)},
        {INT64_MIN, fatdate(1980, 1, 1), fattime(0, 0, 0)},
        {1700000001, fatdate(2023, 11, 14), fattime(22, 13, 20)},
        {951782400, fatdate(2000, 2, 29), fattime(0, 0, 0)},     // 2000 is a leap year
        {1709251199, fatdate(2024, 2, 29), fattime(23, 59, 58)},
        {4107542400, fatdate(2100, 3, 1), fattime(0, 0, 0)},     // 2100 is not
        {4354819199, fatdate(2107, 12, 31), fattime(23, 59, 58)},
        {4354819200, fatdate(2107, 12, 31), fattime(23, 59, 58)},  // 2108 is clamped down
        {INT64_MAX, fatdate(2107, 12, 31), fattime(23, 59, 58)},
    };
    for (const auto& c : cases) {
        // 0 is no valid date, since even 1980-01-01 packs to 33, so a date left unwritten fails.
        uint16_t date = 0, time = 0;
        stampofepoch(c.seconds, date, time);
        EXPECT_EQ(date, c.date) << c.seconds;
        EXPECT_EQ(time, c.time) << c.seconds;
    }
    // the last stamp as readers show it: 0xFF9F and 0xBF7D
    EXPECT_EQ(fatdate(2107, 12, 31), 0xFF9F);
    EXPECT_EQ(fattime(23, 59, 58), 0xBF7D);
}

TEST(StampOfEpoch, EveryDayFrom1980To2107FollowsTheCalendar) {
    // day by day from 1980 on, counting months and leap years by hand
    int year = 1980, month = 1, day = 1;
    // 128 years of 365 days make 46720, and 31 leap days (2100 has none) bring it to 46751.
    for (int64_t n = 0; n < 46751; ++n) {  // 1980-01-01 to 2107-12-31
        uint16_t date = 0, time = 0;
        // The last second of each day shows that rounding stays within the day. The final pass
        // lands exactly on 4354819199, the upper clamp.
        stampofepoch(315532800 + n * 86400 + 86399, date, time);
        // Stops at the first wrong day, as one slip in the calendar could fail thousands after it.
        ASSERT_EQ(date, fatdate(year, month, day)) << n;
        ASSERT_EQ(time, fattime(23, 59, 58)) << n;
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        const int monthdays[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        if (++day > monthdays[month - 1]) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    // The count has stepped past 2107-12-31; one pass fewer would leave it in 2107.
    EXPECT_EQ(year, 2108);
}

TEST(StampText, ShowsThePackedStamp) {
    EXPECT_EQ(stamptext(fatdate(2023, 11, 14), fattime(22, 13, 20)), "2023-11-14 22:13:20");
    EXPECT_EQ(stamptext(0xFF9F, 0xBF7D), "2107-12-31 23:59:58");
    EXPECT_EQ(stamptext(fatdate(1980, 1, 1), 0), "1980-01-01 00:00:00");
}

struct Applied {
    bool ok;
    std::string printed;
    uint16_t date, time;
};

// A date of 0 means no time line, so the defaults let the value take effect.
Applied apply(const char* value, uint16_t date = 0, uint16_t time = 0) {
    BuildSettings settings;
    settings.stampdate = date;
    settings.stamptime = time;
    // The capture lasts until GetCapturedStdout ends it, and gtest aborts on a second one started
    // before that, so nothing may return in between.
    testing::internal::CaptureStdout();
    const bool ok = applysourcedate(value, settings);
    return {ok, testing::internal::GetCapturedStdout(), settings.stampdate, settings.stamptime};
}

TEST(ApplySourceDate, StampsEveryEntryWhereNoTimeLineDid) {
    Applied a = apply("1700000001");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.printed, "time: 2023-11-14 22:13:20 from SOURCE_DATE_EPOCH\n");
    EXPECT_EQ(a.date, fatdate(2023, 11, 14));
    EXPECT_EQ(a.time, fattime(22, 13, 20));

    // the line shows the stamp the entries get
    a = apply("99");
    // 99 seconds lies in 1970 and is clamped up; the text is made from the packed stamp, not from
    // the seconds.
    EXPECT_EQ(a.printed, "time: 1980-01-01 00:00:00 from SOURCE_DATE_EPOCH\n");
    EXPECT_EQ(a.date, fatdate(1980, 1, 1));
    EXPECT_EQ(a.time, 0);

    // unset: no stamp, no line
    a = apply(nullptr);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.printed, "");
    EXPECT_EQ(a.date | a.time, 0);
}

TEST(ApplySourceDate, ATimeLineWinsAndLeavesTheVariableUnread) {
    const uint16_t date = fatdate(2026, 12, 1), time = fattime(12, 34, 56);
    // The last two values would be refused if parsed, so success shows that the stamp is checked
    // first.
    for (const char* value : {"1700000001", "not a number", ""}) {
        const Applied a = apply(value, date, time);
        EXPECT_TRUE(a.ok) << value;
        EXPECT_EQ(a.printed, "") << value;
        EXPECT_EQ(a.date, date) << value;
        EXPECT_EQ(a.time, time) << value;
    }
}

// Each control byte becomes one question mark, so the four in the last row keep their places and
// the message stays on one line.
TEST(ApplySourceDate, RefusesWhatIsNoCountOfSecondsInOneLine) {
    const struct {
        const char* value;
        const char* line;
    } cases[] = {
        {"", "error bad SOURCE_DATE_EPOCH \n"},
        {"1.5", "error bad SOURCE_DATE_EPOCH 1.5\n"},
        {"2023-11-14 22:13:20", "error bad SOURCE_DATE_EPOCH 2023-11-14 22:13:20\n"},
        {"17\n00\r\t\x7F", "error bad SOURCE_DATE_EPOCH 17?00???\n"},
    };
    for (const auto& c : cases) {
        const Applied a = apply(c.value);
        EXPECT_FALSE(a.ok) << c.value;
        EXPECT_EQ(a.printed, c.line);
        // A refused value returns before stampofepoch, so both halves of the stamp stay 0.
        EXPECT_EQ(a.date | a.time, 0) << c.value;
    }
}

}  // namespace

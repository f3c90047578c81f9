/*
 * Pins down the texts that Formatters makes from durations, clock positions and dates, and the
 * short names of engines. The tables concentrate on the points where a unit changes and on values
 * no clock can show. Dates are built with localTime and formatted in that same zone, so the
 * expected texts do not depend on where the tests run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>

#include "QuillmereCore/Records/EngineNames.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "Support/LocalTime.hpp"
#include "Support/TestThreads.hpp"

using namespace quillmere;

namespace {

using quillmere::testing::localTime;

}  // namespace

TEST(FormattersTests, DurationTable) {
    struct Case {
        double seconds;
        const char* expected;
    };
    // The value is first rounded to whole seconds, so 59.5 becomes 60 and reads 1分. Larger units
    // are then cut, not rounded: 150 is 2 minutes 30 and reads 2分. Hours are not gathered into
    // days: 90061 gives 25時間1分.
    const Case cases[] = {
        {59.4, "59秒"},       {59.5, "1分"},      {150, "2分"}, {3599.5, "1時間0分"},
        {7325, "2時間2分"},   {0.4, "0秒"},       {-3, "0秒"},  {-0.4, "0秒"},
        {3600, "1時間0分"},   {3659, "1時間0分"}, {60, "1分"},  {0, "0秒"},
        {90061, "25時間1分"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(Formatters::duration(c.seconds), c.expected);
    }
}

TEST(FormattersTests, ClockTable) {
    struct Case {
        double seconds;
        const char* expected;
    };
    // Unlike duration, clock drops the fraction: 59.9 stays at 0:59 and 3599.99 at 59:59. The hour
    // part appears only from 3600 on, and minutes then take two digits, as in 1:02:05 for 3725.5.
    const Case cases[] = {
        {59.9, "0:59"}, {61, "1:01"}, {3599.99, "59:59"}, {3600, "1:00:00"},   {36000, "10:00:00"},
        {-5, "0:00"},   {0, "0:00"},  {600, "10:00"},     {3725.5, "1:02:05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(Formatters::clock(c.seconds), c.expected);
    }
}

TEST(FormattersTests, NonFiniteAndHugeValuesGivePlainTexts) {
    const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 1e300};
    for (double v : values) {
        SCOPED_TRACE(v);
        // For infinity and 1e300 only a non-empty text is asked for; the exact texts are fixed
        // below just for NaN and minus infinity.
        EXPECT_FALSE(Formatters::duration(v).empty());
        EXPECT_FALSE(Formatters::clock(v).empty());
    }
    EXPECT_EQ(Formatters::duration(std::numeric_limits<double>::quiet_NaN()), "0秒");
    EXPECT_EQ(Formatters::clock(-std::numeric_limits<double>::infinity()), "0:00");
}

TEST(FormattersTests, DateTimeUsesJapaneseWeekdaysInLocalTime) {
    EXPECT_EQ(Formatters::dateTime(localTime(2026, 12, 14, 9, 5)), "2026/12/14(月) 09:05");
    // The seconds are cut off; rounding 23:59:59 up would move the text to the next day.
    EXPECT_EQ(Formatters::dateTime(localTime(2026, 12, 20, 23, 59, 59)), "2026/12/20(日) 23:59");
    EXPECT_EQ(Formatters::dateTime(localTime(2026, 1, 3, 0, 0)), "2026/01/03(土) 00:00");
}

TEST(FormattersTests, IsoUsesLocalOffset) {
    const Date d = localTime(2026, 12, 14, 9, 5);
    std::tm local{};
    const std::time_t t = static_cast<std::time_t>(d.secondsSince1970);
    localtime_r(&t, &local);
    // Seconds east of UTC at this very instant, so daylight saving time is included when it
    // applies.
    const long offset = local.tm_gmtoff;
    char suffix[64] = "Z";
    if (offset != 0) {
        // The sign is written apart and the digits come from the absolute value: -12600 gives 3
        // hours and 1800 / 60 = 30 minutes, so "-03:30".
        std::snprintf(suffix, sizeof suffix, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                      std::labs(offset) / 3600, std::labs(offset) % 3600 / 60);
    }
    EXPECT_EQ(Formatters::iso(d), std::string("2026-12-14T09:05:00") + suffix);
}

TEST(FormattersTests, SharedFormattersAreSafeAcrossThreads) {
    const Date d = localTime(2026, 12, 14, 9, 5);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(quillmere::testing::failuresReported([&] {
            for (int i = 0; i < 200; ++i) {
                if (Formatters::dateTime(d) != "2026/12/14(月) 09:05")
                    ++wrong;
            }
        }));
    }
    // Joining comes before wrong is read and before the locals that the threads hold by reference
    // go out of scope.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(EngineNamesTests, ShortNames) {
    EXPECT_EQ(EngineNames::short_("apple"), "システム");
    EXPECT_EQ(EngineNames::short_("whisper"), "Whisper");
    // Names match exactly, including case and length; one that is not known comes back unchanged.
    EXPECT_EQ(EngineNames::short_("Apple"), "Apple");
    EXPECT_EQ(EngineNames::short_("whisper-large"), "whisper-large");
    EXPECT_EQ(EngineNames::short_(""), "");
}

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "QuillmereCore/Chunks/FileNameDate.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/LocalZone.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "Support/LocalTime.hpp"

using namespace quillmere;
using quillmere::testing::ScopedTimeZone;

namespace {

// Monday 14 December 2026, 00:05 UTC.
const Date instant{1'797'206'700};

}  // namespace

// Every user of local time reads the zone of the moment, not the one of its first use: a
// formatter that kept the first zone it saw would give the same text under both zones.
TEST(LocalZoneTests, EveryLocalTimeFollowsTheZoneOfTheMoment) {
    struct Case {
        const char* zone;
        const char* dateTime;
        const char* iso;
        const char* day;
        double parsedOffset;  // what "20261214_090500" reads as, relative to 09:05 UTC
    };
    const Case cases[] = {
        {"UTC", "2026/12/14(月) 00:05", "2026-12-14T00:05:00Z", "2026/12/14", 0},
        {"Asia/Tokyo", "2026/12/14(月) 09:05", "2026-12-14T09:05:00+09:00", "2026/12/14", -9},
        {"America/Los_Angeles", "2026/12/13(日) 16:05", "2026-12-13T16:05:00-08:00", "2026/12/13",
         8},
        {"UTC", "2026/12/14(月) 00:05", "2026-12-14T00:05:00Z", "2026/12/14", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(Formatters::dateTime(instant), c.dateTime);
        EXPECT_EQ(Formatters::iso(instant), c.iso);
        EXPECT_EQ(AppPaths::dayDirectory(instant), c.day);
        EXPECT_EQ(FileNameDate::parse("20261214_090500")->secondsSince1970,
                  instant.secondsSince1970 + 9 * 3600 + c.parsedOffset * 3600);
        EXPECT_EQ(quillmere::testing::localTime(2026, 12, 14, 9, 5).secondsSince1970,
                  instant.secondsSince1970 + 9 * 3600 + c.parsedOffset * 3600);
    }
}

TEST(LocalZoneTests, ReadingAndDateAreInverseAndRollOver) {
    ScopedTimeZone zone("Europe/Berlin");
    const auto summer = LocalZone::date(2024, 7, 15, 12, 0, 0);
    ASSERT_TRUE(summer);
    const auto r = LocalZone::reading(*summer);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (LocalZone::Reading{2024, 7, 15, 12, 0, 0, 1, 7200}));
    EXPECT_EQ(LocalZone::reading(Date(summer->secondsSince1970 + 0.9))->second, 0);
    // The 31st of February 2026 is the 3rd of March.
    EXPECT_EQ(LocalZone::date(2026, 2, 31, 0, 0, 0), LocalZone::date(2026, 3, 3, 0, 0, 0));
    // One second before 1970 in UTC is a real time, not a failure.
    ScopedTimeZone utc("UTC");
    EXPECT_EQ(LocalZone::date(1969, 12, 31, 23, 59, 59), Date(-1));
}

TEST(LocalZoneTests, TimesTheCalendarCannotPlaceGiveNoReading) {
    ScopedTimeZone zone("Asia/Tokyo");
    const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             1e300,
                             -1e300,
                             9.3e18};
    for (double v : values) {
        SCOPED_TRACE(v);
        EXPECT_FALSE(LocalZone::reading(Date(v)));
        EXPECT_EQ(AppPaths::dayDirectory(Date(v)), "0000/00/00");
        EXPECT_EQ(Formatters::dateTime(Date(v)), "");
        EXPECT_EQ(Formatters::iso(Date(v)), "");
    }
    EXPECT_FALSE(LocalZone::date(std::numeric_limits<std::int64_t>::max(), 1, 1, 0, 0, 0));
}

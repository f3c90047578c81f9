#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "QuillmereCore/Chunks/FileNameDate.hpp"
#include "Support/LocalTime.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;
using quillmere::testing::ScopedTimeZone;

namespace {

/// Seconds since 1970 of a UTC wall-clock time.
double utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<double>(timegm(&t));
}

}  // namespace

TEST(FileNameDateTests, ReadsTheTimeOfCommonNamesAsLocalTime) {
    ScopedTimeZone tokyo("Asia/Tokyo");  // UTC+9, no daylight saving time
    const double expected = utc(2024, 3, 15, 5, 30, 12);
    const char* names[] = {
        "20240315_143012",     "2024-03-15 14-30-12", "20240315T143012",
        "2024-03-15 14.30.12", "2024_03_15-14:30:12", "Recording 20240315 143012 (2)",
        "x2024031514301299",  // the first match counts; what follows does not matter
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        auto date = FileNameDate::parse(name);
        ASSERT_TRUE(date.has_value());
        EXPECT_EQ(date->secondsSince1970, expected);
    }
}

TEST(FileNameDateTests, FollowsTheCurrentTimeZone) {
    {
        ScopedTimeZone berlin("Europe/Berlin");  // summer time in July: UTC+2
        EXPECT_EQ(FileNameDate::parse("20240715_120000")->secondsSince1970,
                  utc(2024, 7, 15, 10, 0, 0));
    }
    ScopedTimeZone utcZone("UTC");
    EXPECT_EQ(FileNameDate::parse("20240715_120000")->secondsSince1970, utc(2024, 7, 15, 12, 0, 0));
}

TEST(FileNameDateTests, RejectsNamesWithoutAValidDateAndTime) {
    ScopedTimeZone tokyo("Asia/Tokyo");
    const char* names[] = {
        "20241315_143012",       // month 13
        "20240015_143012",       // month 0
        "20240300_143012",       // day 0
        "20240332_143012",       // day 32
        "20240315_243012",       // hour 24
        "20240315_146012",       // minute 60
        "20240315_143060",       // second 60
        "19990315_143012",       // the year must begin with 20
        "20240315",              // a date without a time
        "2024-03-15 14:30",      // no seconds
        "2024/03/15 14:30:12",   // "/" is no separator
        "2024-03-15  14:30:12",  // two blanks between date and time
        "",
        "voice memo",
        // Other decimal digits match the pattern but do not read as numbers.
        "20\xEF\xBC\x92\xEF\xBC\x94"
        "0315_143012",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FileNameDate::parse(name), std::nullopt);
    }
}

TEST(FileNameDateTests, ADayTheMonthLacksStillGivesADate) {
    ScopedTimeZone utcZone("UTC");
    // 31 April passes the range checks; the calendar rolls it over to 1 May.
    EXPECT_EQ(FileNameDate::parse("20240431_100000")->secondsSince1970, utc(2024, 5, 1, 10, 0, 0));
}

TEST(FileNameDateTests, RemovesOnlyTheLastExtension) {
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"20240315_143012.m4a", "20240315_143012"},
        {"a.b.c", "a.b"},
        {"noextension", "noextension"},
        {".hidden", ".hidden"},
        {"dir.d/file", "dir.d/file"},
        {"dir/file.wav", "dir/file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileNameDate::removingExtension(c.name), c.expected);
    }
}

TEST(FileNameDateTests, StartDateFallsBackFromNameToCreationToModification) {
    ScopedTimeZone tokyo("Asia/Tokyo");
    const Date created(1'700'000'000), modified(1'700'000'500);
    auto reader = [](FileNameDate::FileDates dates) {
        return [dates](const std::filesystem::path&) { return dates; };
    };
    const std::filesystem::path file = "/nowhere/20240315_143012.m4a";

    // The file's own name, without its extension.
    EXPECT_EQ(FileNameDate::startDate(file, std::nullopt, 90, reader({created, modified})),
              Date(utc(2024, 3, 15, 5, 30, 12)));
    // A given name wins over the file's name, also when it holds no time.
    EXPECT_EQ(FileNameDate::startDate(file, std::string("20230101_000000.wav"), 90,
                                      reader({created, modified})),
              Date(utc(2022, 12, 31, 15, 0, 0)));
    EXPECT_EQ(
        FileNameDate::startDate(file, std::string("memo.m4a"), 90, reader({created, modified})),
        created);
    // A rejected time in the name leaves the file dates.
    const std::filesystem::path badMonth = "/nowhere/20241315_143012.m4a";
    EXPECT_EQ(FileNameDate::startDate(badMonth, std::nullopt, 90, reader({created, modified})),
              created);
    EXPECT_EQ(FileNameDate::startDate(badMonth, std::nullopt, 90, reader({std::nullopt, modified})),
              modified.adding(-90));
    const Date before = Date::now();
    const Date now =
        FileNameDate::startDate(badMonth, std::nullopt, 90, reader({std::nullopt, std::nullopt}));
    EXPECT_GE(now, before);
    EXPECT_LE(now, Date::now());
}

TEST(FileNameDateTests, ReadsTheFileSystemsDates) {
    quillmere::testing::TempDir dir;
    const auto file = dir / "memo.m4a";
    std::ofstream(file) << "audio";
    const Date written = Date::now();
    // Move the modification time an hour back; the birth time stays the moment of creation.
    const auto hourAgo = std::filesystem::last_write_time(file) - std::chrono::hours(1);
    std::filesystem::last_write_time(file, hourAgo);

    const auto dates = FileNameDate::fileDates(file);
    ASSERT_TRUE(dates.modified.has_value());
    EXPECT_NEAR(dates.modified->secondsSince1970, written.secondsSince1970 - 3600, 5);
    if (dates.created) {
        EXPECT_NEAR(dates.created->secondsSince1970, written.secondsSince1970, 5);
        EXPECT_EQ(FileNameDate::startDate(file, std::nullopt, 90), *dates.created);
    } else {
        EXPECT_EQ(FileNameDate::startDate(file, std::nullopt, 90), dates.modified->adding(-90));
    }

    EXPECT_EQ(FileNameDate::fileDates(dir / "missing.m4a"), FileNameDate::FileDates{});
}

// The recorder's short date label in two time zones: the day it compares is the local one.

#include <QLocale>
#include <QTime>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuillmereRecorder/Shell/ShortLabel.hpp"
#include "Support/LocalTime.hpp"

namespace quillmere {
namespace {

using testing::localTime;
using testing::ScopedTimeZone;

/// Sets the locale the labels use, and puts the earlier one back.
class ScopedLocale {
public:
    explicit ScopedLocale(const QLocale& locale) { QLocale::setDefault(locale); }
    ~ScopedLocale() { QLocale::setDefault(saved_); }

private:
    QLocale saved_;
};

struct Reading {
    int year, month, day, hour, minute;
    Date at() const { return localTime(year, month, day, hour, minute); }
};

TEST(ShortLabelTests, TodayShowsTheTimeAloneAndEveryOtherDayTheDateTimeText) {
    // Hours and minutes only, in the locale's short form, for a moment in today.
    const ScopedLocale c(QLocale::c());
    const auto timeOnly = [](int hour, int minute) {
        return QTime(hour, minute).toString("HH:mm").toStdString();
    };
    struct Case {
        const char* label;
        Reading now;
        Reading date;
        std::string expected;  // empty: the time alone
    };
    const std::vector<Case> cases{
        {"earlier today", {2026, 12, 15, 12, 0}, {2026, 12, 15, 9, 5}, ""},
        {"just after midnight", {2026, 12, 15, 0, 30}, {2026, 12, 15, 0, 1}, ""},
        {"yesterday at the same time",
         {2026, 12, 15, 12, 0},
         {2026, 12, 14, 12, 0},
         "2026/12/14(月) 12:00"},
        {"forty minutes earlier, across midnight",
         {2026, 12, 15, 0, 30},
         {2026, 12, 14, 23, 50},
         "2026/12/14(月) 23:50"},
        {"tomorrow", {2026, 12, 15, 12, 0}, {2026, 12, 16, 8, 0}, "2026/12/16(水) 08:00"},
        {"same day a year before",
         {2026, 12, 15, 12, 0},
         {2025, 12, 15, 12, 0},
         "2025/12/15(月) 12:00"},
    };
    for (const char* zone : {"UTC", "Asia/Tokyo"}) {
        const ScopedTimeZone inZone(zone);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.label);
            const std::string expected =
                c.expected.empty() ? timeOnly(c.date.hour, c.date.minute) : c.expected;
            EXPECT_EQ(shortLabel(c.date.at(), c.now.at()), expected);
        }
    }
}

TEST(ShortLabelTests, TheSameMomentIsTodayInOneZoneAndYesterdayInAnother) {
    // 2026-12-15 10:00 UTC is 19:00 in Tokyo; 2026-12-14 20:00 UTC is 05:00 on the 15th there.
    const Date now(1'797'328'800);
    const Date earlier(1'797'278'400);
    {
        const ScopedTimeZone inZone("UTC");
        EXPECT_EQ(shortLabel(earlier, now), "2026/12/14(月) 20:00");
    }
    {
        const ScopedTimeZone inZone("Asia/Tokyo");
        const ScopedLocale c(QLocale::c());
        EXPECT_EQ(shortLabel(earlier, now), "05:00");
    }
}

TEST(ShortLabelTests, TheTimeOfTodayHasHoursAndMinutesInTheLocalesOwnForm) {
    // The C locale's short form carries seconds, which the label leaves out.
    const ScopedTimeZone inZone("UTC");
    const Date now(1'797'328'800);      // 2026-12-15 10:00 UTC
    const Date morning(1'797'321'965);  // 08:06:05 the same day
    const std::pair<QLocale, std::string> cases[] = {
        {QLocale::c(), "08:06"},
        {QLocale(QLocale::Japanese, QLocale::Japan), "8:06"},
        {QLocale(QLocale::English, QLocale::UnitedStates), "8:06\u202fAM"},
    };
    for (const auto& [locale, expected] : cases) {
        const ScopedLocale in(locale);
        const std::string label = shortLabel(morning, now);
        SCOPED_TRACE(locale.name().toStdString());
        EXPECT_EQ(label.find(":05"), std::string::npos) << label;
        EXPECT_EQ(label.rfind(expected.substr(0, 4), 0), 0u) << label;
    }
}

}  // namespace
}  // namespace quillmere

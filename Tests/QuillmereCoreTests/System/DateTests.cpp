/*
 * Checks the text forms of dates, JSON values and UUIDs, mostly by writing a value out and reading
 * it back. The date tables also pin down what happens at the edges: fractions, times outside the
 * years 0000 to 9999, and texts that must be refused.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/Json.hpp"

using namespace quillmere;

TEST(DateTests, IsoTextDropsTheFraction) {
    EXPECT_EQ(Date(0).iso8601(), "1970-01-01T00:00:00Z");
    EXPECT_EQ(Date(1781839865.9).iso8601(), "2026-06-19T03:31:05Z");
    // Half a second before 1970 belongs to the second that began at 23:59:59, so the fraction is
    // dropped towards the past; cutting towards zero would give 00:00:00 of the next day.
    EXPECT_EQ(Date(-0.5).iso8601(), "1969-12-31T23:59:59Z");
    EXPECT_EQ(Date::distantPast().iso8601(), "0001-01-01T00:00:00Z");
}

TEST(DateTests, IsoTextOfTimesBeyondFourDigitYearsStaysReadable) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Times past either end are held at the first or last second that four year digits can show,
    // while NaN reads as the distant past. 253402300799.5 lies within the last second of 9999, so
    // it needs no clamping, only its fraction dropped.
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "0001-01-01T00:00:00Z"},
        {std::numeric_limits<double>::infinity(), "9999-12-31T23:59:59Z"},
        {-std::numeric_limits<double>::infinity(), "0000-01-01T00:00:00Z"},
        {1e300, "9999-12-31T23:59:59Z"},
        {-1e19, "0000-01-01T00:00:00Z"},
        {253402300799.5, "9999-12-31T23:59:59Z"},
        {-62167219200.0, "0000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const std::string text = Date(c.seconds).iso8601();
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(Date::fromISO8601(text));
    }
}

TEST(DateTests, IsoTextReadsBackWithOffsets) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    // 09:00 at +09:00 is midnight UTC, hence 0. A text without Z or an offset is refused, and so
    // is the 30th of February, which is not rolled over into March.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0.0},
        {"1970-01-01T09:00:00+09:00", 0.0},
        {"1970-01-01T00:00:01.5Z", 1.5},
        {"1970-01-01T00:00:00", std::nullopt},
        {"2026-02-30T00:00:00Z", std::nullopt},
        {"1970-01-01 00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto d = Date::fromISO8601(c.text);
        // Stopping here on a mismatch is what allows c.seconds to be dereferenced below whenever d
        // holds a value.
        ASSERT_EQ(d.has_value(), c.seconds.has_value());
        if (d) {
            EXPECT_EQ(d->secondsSince1970, *c.seconds);
        }
    }
}

TEST(JsonTests, CompactSortsKeysAndEscapesSlashes) {
    Json v = {{"b", "a/b"}, {"a", 1}};
    EXPECT_EQ(json::compact(v), R"({"a":1,"b":"a\/b"})");
    EXPECT_EQ(json::parse(R"({"b":"a\/b"})")->at("b"), "a/b");
    EXPECT_FALSE(json::parse("{nope").has_value());
}

TEST(UUIDTests, RandomIsVersionFourAndRoundTrips) {
    UUID u = UUID::random();
    std::string s = u.string();
    ASSERT_EQ(s.size(), 36u);
    // Index 14 is the first digit of the third group, after 8 digits, a dash, 4 digits and a dash;
    // that digit holds the version.
    EXPECT_EQ(s[14], '4');
    EXPECT_EQ(UUID::parse(s), u);
    EXPECT_EQ(UUID::parse("not-a-uuid"), std::nullopt);
}

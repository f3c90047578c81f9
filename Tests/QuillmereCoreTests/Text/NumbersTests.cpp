/*
 * Checks the strict parsing of integers and doubles, where stray characters yield std::nullopt
 * instead of a partial value, and the formatting of floating-point numbers as short text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "QuillmereCore/Text/Numbers.hpp"

using namespace quillmere;

// The smallest value has a magnitude one above the largest, so reading the digits as a positive
// number and negating afterwards would lose it.
TEST(NumbersTests, IntegersAreStrict) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {"15", 15},
        {"+15", 15},
        {"-7", -7},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"15 ", std::nullopt},
        {" 15", std::nullopt},
        {"1.0", std::nullopt},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(numbers::parseInt64(c.text), c.value);
    }
}

TEST(NumbersTests, DoublesMustBeTheWholeText) {
    EXPECT_EQ(numbers::parseDouble("1.5"), 1.5);
    EXPECT_EQ(numbers::parseDouble("-2e3"), -2000.0);
    EXPECT_EQ(numbers::parseDouble(" 1.5"), std::nullopt);
    EXPECT_EQ(numbers::parseDouble("1.5 "), std::nullopt);
    EXPECT_EQ(numbers::parseDouble(""), std::nullopt);
    EXPECT_EQ(numbers::parseDouble("1,5"), std::nullopt);
}

// The digits are as few as read back to the same value, so 1.0 / 3.0 stops at sixteen places. A
// whole number gets .0 unless it is written with an exponent.
TEST(NumbersTests, ShortestFormKeepsAFractionOnWholeNumbers) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {2.0, "2.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {1e16, "1e+16"},
        {0.00001, "1e-05"},
        {123456.789, "123456.789"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(numbers::formatShortest(c.value), c.text);
    }
    // Widened to double, 0.1f would print as 0.10000000149011612, so the shortest form has to be
    // found for the float itself.
    EXPECT_EQ(numbers::formatShortest(0.1f), "0.1");
}

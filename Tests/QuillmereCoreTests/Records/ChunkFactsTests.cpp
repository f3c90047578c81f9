/*
 * Runs a table of chunk facts (start, length, peak) through ChunkFacts::problem, which returns
 * nothing for plausible values and a text for impossible ones. A bad row breaks a single fact, so
 * the word searched for in the text shows which one was refused.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "QuillmereCore/Records/ChunkFacts.hpp"

using namespace quillmere;

TEST(ChunkFactsTests, FactsThatCannotBeTrueAreNamed) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double start, duration;
        std::optional<double> peak;
        const char* problem;  // a word of the text; null when plausible
    };
    // A start of 946,684,800 (2000-01-01 UTC) passes and 7,258,118,400 (2200-01-01 UTC) does not.
    // A length must be above 0, and 1e308 is too long though finite. A peak may be absent or lie
    // from 0 to 1, both ends included.
    const Case cases[] = {
        {1'797'210'000, 120, 0.5, nullptr},
        {1'797'210'000, 0.001, std::nullopt, nullptr},
        {946'684'800, 86'399, 0, nullptr},
        {1'797'210'000, 120, 1, nullptr},
        {-0.005, 120, 0.5, "始まり"},
        {-3600, 120, 0.5, "始まり"},
        {0, 120, 0.5, "始まり"},
        {1e308, 120, 0.5, "始まり"},
        {nan, 120, 0.5, "始まり"},
        {7'258'118'400, 120, 0.5, "始まり"},
        {1'797'210'000, -0.001, 0.5, "長さ"},
        {1'797'210'000, 0, 0.5, "長さ"},
        {1'797'210'000, 1e308, 0.5, "長さ"},
        {1'797'210'000, inf, 0.5, "長さ"},
        {1'797'210'000, nan, 0.5, "長さ"},
        {1'797'210'000, 120, 2.0, "大きさ"},
        {1'797'210'000, 120, 1.000001, "大きさ"},
        {1'797'210'000, 120, -0.1, "大きさ"},
        {1'797'210'000, 120, nan, "大きさ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.duration) + " " +
                     std::to_string(c.peak.value_or(-1)));
        const auto problem = ChunkFacts::problem(Date(c.start), c.duration, c.peak);
        if (!c.problem) {
            EXPECT_EQ(problem, std::nullopt);
            continue;
        }
        // Stops the test when no text came back, as the next line dereferences it.
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
}

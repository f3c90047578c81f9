/*
 * Checks how time ranges are written as compact JSON and read back. Writing rounds both ends to
 * hundredths and gives an empty list for the whole input when one number cannot be written.
 * Reading drops an ill-shaped pair on its own but rejects the whole text over an element of the
 * wrong kind. The last test joins the two directions.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/Records/TimeRange.hpp"

using namespace quillmere;

TEST(TimeRangeTests, JsonIsCompactAndRoundedToHundredths) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<TimeRange> ranges;
        std::string text;
    };
    // Halves round away from zero: 3.125 is 312.5 hundredths, becomes 313 and is written as 3.13,
    // while -0.125 becomes -0.13.
    const Case cases[] = {
        {{}, "[]"},
        {{{1.234, 5.678}}, "[[1.23,5.68]]"},
        {{{0, 2}, {2.5, 3.125}}, "[[0,2],[2.5,3.13]]"},
        {{{-0.125, 0.005}}, "[[-0.13,0.01]]"},
        {{{12.3, 7200.999}}, "[[12.3,7201]]"},
        {{{1, 2}, {3, inf}}, "[]"},
        {{{std::numeric_limits<double>::quiet_NaN(), 1}}, "[]"},
        {{{1, 1e307}}, "[]"},  // times 100 overflows
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(timeRanges::json(c.ranges), c.text);
    }
}

TEST(TimeRangeTests, ParseIsAllOrNothing) {
    struct Case {
        std::optional<std::string> text;
        std::vector<TimeRange> ranges;
    };
    // A number list that is not a pair, or whose ends are reversed, is skipped alone: [3] and
    // [5,4] go, [1,2] and [6,7.5] stay. Equal ends are kept.
    const Case cases[] = {
        {"[[1,2],[3],[5,4],[6,7.5]]", {{1, 2}, {6, 7.5}}},
        {"[[1,2],[3,\"4\"]]", {}},
        {"[[1,2],3]", {}},
        {"[[1,2],[true,3]]", {}},
        {"[[1,2],null]", {}},
        {"{\"a\":[1,2]}", {}},
        {"[[1,2]", {}},
        {"", {}},
        {std::nullopt, {}},
        {"[]", {}},
        {" [ [0.5 , 0.5] , [1,2,3] ] ", {{0.5, 0.5}}},
        {"[[-1e2,1.5e1]]", {{-100, 15}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        std::optional<std::string_view> text;
        if (c.text) {
            text = *c.text;
        }
        EXPECT_EQ(timeRanges::parse(text), c.ranges);
    }
}

TEST(TimeRangeTests, JsonReadsBackAsTheRoundedRanges) {
    const std::vector<TimeRange> ranges{{0.004, 1.996}, {10.555, 20.125}, {3600.1, 3600.2}};
    const auto text = timeRanges::json(ranges);
    std::vector<TimeRange> rounded;
    for (const auto& r : ranges) {
        rounded.push_back(
            {timeRanges::roundedToHundredths(r.lower), timeRanges::roundedToHundredths(r.upper)});
    }
    EXPECT_EQ(timeRanges::parse(text), rounded);
}

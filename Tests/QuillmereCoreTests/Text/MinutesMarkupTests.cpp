#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "QuillmereCore/Text/MinutesMarkup.hpp"

using namespace quillmere;
using Line = MinutesMarkup::Line;

// A line is trimmed before its mark is read, the ideographic space included, and one left empty
// yields nothing. One or two number signs make a heading, three or four a topic. A hyphen or
// asterisk needs a space after it to make a bullet, while ・ works without one.
TEST(MinutesMarkupTests, LinesAreTypedByTheirMarks) {
    struct Case {
        const char* text;
        std::vector<Line> expected;
    };
    const Case cases[] = {
        {"## 議題", {Line::heading("議題")}},
        {"# 見出し", {Line::heading("見出し")}},
        {"### 決定事項", {Line::topic("決定事項")}},
        {"####   決定事項  ", {Line::topic("決定事項")}},
        {"・資料を共有する", {Line::bullet("資料を共有する")}},
        {"• 資料を共有する", {Line::bullet("資料を共有する")}},
        {"- 項目", {Line::bullet("項目")}},
        {"* 項目", {Line::bullet("項目")}},
        {"-項目", {Line::paragraph("-項目")}},
        {"- ", {Line::paragraph("-")}},  // trimming took the space after the hyphen
        {"##", {Line::heading("")}},
        {"###", {Line::topic("")}},
        {" \n\t\n\u3000 \n", {}},
        {"", {}},
        {"  本文です\t", {Line::paragraph("本文です")}},
        {"## 議題\n\n- 一\n本文",
         {Line::heading("議題"), Line::bullet("一"), Line::paragraph("本文")}},
        // A carriage return and line feed form one character and do not split.
        {"一行目\r\n二行目", {Line::paragraph("一行目\r\n二行目")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MinutesMarkup::lines(c.text), c.expected);
    }
}

// Only the clock itself is wrapped; the parentheses or wave dash stay outside the link. The URL
// carries seconds: 12:34 gives 12 * 60 + 34 = 754. A clock before a wave dash is linked at the
// start of the text but not after other words.
TEST(MinutesMarkupTests, LinkTimesLinksClockTimesInParenthesesOrAtALeadingWaveDash) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"決定事項（1:02:03）", "決定事項（[1:02:03](quillmere://open/42?t=3723)）"},
        {"確認 (12:34)", "確認 ([12:34](quillmere://open/42?t=754))"},
        {"確認（12:34）", "確認（[12:34](quillmere://open/42?t=754)）"},
        {"12:34 に開始", "12:34 に開始"},
        {"12:34〜 開始", "[12:34](quillmere://open/42?t=754)〜 開始"},
        {"開始 12:34〜", "開始 12:34〜"},
        {"(12:345)", "(12:345)"},
        {"(1:60)", "(1:60)"},
        {"(123:45)", "(123:45)"},
        {"(1:05)と(2:10)",
         "([1:05](quillmere://open/42?t=65))と([2:10](quillmere://open/42?t=130))"},
        {"00:10〜(00:20)",
         "[00:10](quillmere://open/42?t=10)〜([00:20](quillmere://open/42?t=20))"},
        {"（１２:３４）", "（１２:３４）"},  // full-width digits are no clock seconds() reads
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MinutesMarkup::linkTimes(c.text, 42), c.expected);
    }
}

TEST(MinutesMarkupTests, LinkTruncatesTowardZero) {
    EXPECT_EQ(MinutesMarkup::link(7, 754.9), "quillmere://open/7?t=754");
    EXPECT_EQ(MinutesMarkup::link(-3, 0), "quillmere://open/-3?t=0");
    // NaN has no defined conversion to an integer in C++, so it needs a result of its own, 0.
    EXPECT_EQ(MinutesMarkup::link(7, std::numeric_limits<double>::quiet_NaN()),
              "quillmere://open/7?t=0");
}

// The scheme is matched with its case, and the id must be a whole number that fits its type,
// though a leading plus or a slash after it passes. When t is given twice the first counts, so
// t=9&t=10 gives 9. 1e400 is beyond the range of a double.
TEST(MinutesMarkupTests, JumpReadsOnlyWellFormedLinksWithAFiniteNonNegativeTime) {
    using J = MinutesMarkup::Jump;
    struct Case {
        const char* url;
        std::optional<J> expected;
    };
    const Case cases[] = {
        {"quillmere://open/42?t=754", J{42, 754}},
        {"quillmere://open/42?t=1.5", J{42, 1.5}},
        {"quillmere://open/42?x=1&t=9&t=10", J{42, 9}},
        {"quillmere://open/+42?t=0", J{42, 0}},
        {"quillmere://open/42/?t=3", J{42, 3}},
        {"quillmere://open/42", std::nullopt},
        {"quillmere://open/42?t", std::nullopt},
        {"quillmere://open/42?t=", std::nullopt},
        {"quillmere://open/42?t=abc", std::nullopt},
        {"quillmere://search/42?t=1", std::nullopt},
        {"https://open/42?t=1", std::nullopt},
        {"Quillmere://open/42?t=1", std::nullopt},
        {"quillmere://open/4x2?t=1", std::nullopt},
        {"quillmere://open/?t=1", std::nullopt},
        {"quillmere://open/99999999999999999999?t=1", std::nullopt},
        // Links can come from outside: only a finite time at or after the start is a place to go.
        {"quillmere://open/42?t=-1", std::nullopt},
        {"quillmere://open/42?t=inf", std::nullopt},
        {"quillmere://open/42?t=nan", std::nullopt},
        {"quillmere://open/42?t=1e400", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(MinutesMarkup::jump(c.url), c.expected);
    }
}

TEST(MinutesMarkupTests, JumpReadsBackEveryLinkItBuilds) {
    // This id needs more than 32 bits, so a narrower type in building or reading would show.
    auto url = MinutesMarkup::link(123456789012, 3723);
    EXPECT_EQ(MinutesMarkup::jump(url), (MinutesMarkup::Jump{123456789012, 3723}));
}

// Each piece multiplies the total by 60 and adds itself: 1:02:03 gives (1 * 60 + 2) * 60 + 3 =
// 3723. The first piece may pass 59, as in 90:00, but the last may not. In the overflow case the
// product with 60 is 53 above the largest signed 64-bit value.
TEST(MinutesMarkupTests, SecondsFoldsTwoOrThreePieces) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"12:34", 754},
        {"1:02:03", 3723},
        {"90:00", 5400},
        {"60:00", 3600},
        {"0:00", 0},
        {"5", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {"1::2", std::nullopt},
        {"1:60", std::nullopt},
        {"1:2:60", std::nullopt},
        {":30", std::nullopt},
        {"a:30", std::nullopt},
        {"1:3 ", std::nullopt},
        {"", std::nullopt},
        {"153722867280912931:00", std::nullopt},  // beyond 64-bit seconds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MinutesMarkup::seconds(c.text), c.expected);
    }
}

/*
 * Checks the path from minutes text to what the reader sees. The inline reader splits one line
 * into runs, MinutesText sorts lines into rows and turns time stamps into links, and
 * MinutesTextView shows those rows in a text document. The last test covers the single line shown
 * for a search hit. Expected values are written as runs through small builders, so a failure
 * compares text and formats together.
 */
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "QuillmereUI/Widgets/InlineMarkdown.hpp"
#include "QuillmereUI/Widgets/MinutesText.hpp"
#include "Support/Checked.hpp"

namespace quillmere {
namespace {

using Kind = MinutesMarkup::Line::Kind;
using Runs = std::vector<InlineRun>;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// itself: inside the unnamed one it would not be found, and failures would show raw bytes.
void PrintTo(const InlineRun& run, std::ostream* out) {
    *out << "\"" << run.text << "\"" << (run.strong ? " strong" : "")
         << (run.emphasis ? " emphasis" : "") << (run.code ? " code" : "")
         << (run.link ? " → " + *run.link : "");
}

namespace {

// This builder and the next four fill InlineRun by position: text, strong, emphasis, code, link.
// Reordering those fields would silently change what the tests expect.
InlineRun plain(std::string text) { return InlineRun{std::move(text)}; }
InlineRun strong(std::string text) { return InlineRun{std::move(text), true}; }
InlineRun emphasis(std::string text) { return InlineRun{std::move(text), false, true}; }
InlineRun code(std::string text) { return InlineRun{std::move(text), false, false, true}; }
InlineRun link(std::string text, std::string target) {
    return InlineRun{std::move(text), false, false, false, std::move(target)};
}

TEST(InlineMarkdownTests, ReadsInlineSyntaxOnly) {
    struct Case {
        const char* line;
        Runs expected;
    };
    // Whether an asterisk is a delimiter depends on its neighbours: in "2*3 と 4*5" both touch text
    // and "3 と 4" is emphasised, while in "2 * 3 と 4 * 5" they stand between spaces and stay text.
    // Runs of spaces are kept as they are, inside code and outside it.
    const Case cases[] = {
        {"", {}},
        {"普通の文", {plain("普通の文")}},
        {"**重要** な点", {strong("重要"), plain(" な点")}},
        {"__重要__", {strong("重要")}},
        {"*強調*と _斜体_", {emphasis("強調"), plain("と "), emphasis("斜体")}},
        // An underscore inside a word is text; an asterisk may emphasise inside one.
        {"と_斜体_", {plain("と_斜体_")}},
        {"2*3 と 4*5", {plain("2"), emphasis("3 と 4"), plain("5")}},
        {"a  b   c", {plain("a  b   c")}},
        {"`x  *y*`", {code("x  *y*")}},
        {"[資料](https://example.com/a)", {link("資料", "https://example.com/a")}},
        {"[**太字**の資料](q)", {InlineRun{"太字", true, false, false, "q"}, link("の資料", "q")}},
        // Without their partners, delimiters are text.
        {"* ひとつ", {plain("* ひとつ")}},
        {"2 * 3 と 4 * 5", {plain("2 * 3 と 4 * 5")}},
        {"snake_case_name", {plain("snake_case_name")}},
        {"**閉じない", {plain("**閉じない")}},
        {"[閉じない](リンク", {plain("[閉じない](リンク")}},
        {"[空白入り](a b)", {plain("[空白入り](a b)")}},
        {"\\*そのまま\\*", {plain("*そのまま*")}},
        // Block syntax and HTML mean nothing inside a line.
        {"# 見出しではない", {plain("# 見出しではない")}},
        {"1. 番号ではない", {plain("1. 番号ではない")}},
        {"> 引用ではない", {plain("> 引用ではない")}},
        {"<b>太字ではない</b>", {plain("<b>太字ではない</b>")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The reader returns an optional, so a line it refuses differs from an expected empty list
        // of runs.
        EXPECT_EQ(readInlineMarkdown(c.line), c.expected);
    }
}

// The byte 0xff never occurs in UTF-8, and e3 81 is a three-byte character cut short. Either one
// makes the reader refuse the whole line instead of returning the readable part.
TEST(InlineMarkdownTests, RejectsTextThatIsNotUTF8) {
    EXPECT_FALSE(readInlineMarkdown("a\xff b").has_value());
    EXPECT_FALSE(readInlineMarkdown("\xe3\x81").has_value());
}

// Opens 2000 groups of an asterisk, an underscore and a bracket, then closes them in the opposite
// order, so the pairs are deeply nested.
TEST(InlineMarkdownTests, DelimitersPairWithTheFirstPartner) {
    std::string line;
    for (int i = 0; i < 2000; ++i)
        line += "*a _b [c";
    for (int i = 0; i < 2000; ++i)
        line += "](x) b_ a*";
    auto runs = readInlineMarkdown(line);
    ASSERT_TRUE(runs.has_value());
    std::string text;
    for (const auto& run : *runs)
        text += run.text;
    // Joined run text shorter than the line means that some delimiters were taken as syntax. Which
    // ones is left open.
    EXPECT_LT(text.size(), line.size());
}

// Lines of nothing but spaces give no rows either. The extra parentheses keep the macro from
// splitting its argument at the comma inside the braces.
TEST(MinutesTextTests, EmptyTextShowsNothing) {
    EXPECT_TRUE((MinutesText{"", 1}.rows().empty()));
    EXPECT_TRUE((MinutesText{"\n  \n", 1}.rows().empty()));
}

TEST(MinutesTextTests, EachLineKindBecomesOneRowInOrder) {
    // The marks "-", "*" and "・" all make a bullet, the last one without a space after it. The
    // mark is not part of the row's text.
    MinutesText minutes{"# 会議\n### 予算\n- 一つ目\n* 二つ目\n・三つ目\nまとめの文", 4};
    std::vector<Kind> kinds;
    std::vector<std::string> texts;
    for (const auto& row : minutes.rows()) {
        kinds.push_back(row.kind);
        std::string text;
        for (const auto& run : row.runs)
            text += run.text;
        texts.push_back(text);
    }
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::heading, Kind::topic, Kind::bullet, Kind::bullet,
                                        Kind::bullet, Kind::paragraph}));
    EXPECT_EQ(texts, (std::vector<std::string>{"会議", "予算", "一つ目", "二つ目", "三つ目",
                                               "まとめの文"}));
}

// The link carries the number given to MinutesText and the time in seconds: 12:34 is 12 * 60 + 34
// = 754, and 1:02:03 is 3600 + 120 + 3 = 3723. Half-width and full-width parentheses both count
// and stay outside the link. With 60 or more seconds, as in 12:60, the text is left as it is.
TEST(MinutesTextTests, TimeStampsInParenthesesOrBeforeATildeAtTheStartBecomeLinks) {
    struct Case {
        const char* line;
        Runs expected;
    };
    const Case cases[] = {
        {"予算を決めた（12:34）",
         {plain("予算を決めた（"), link("12:34", "quillmere://open/42?t=754"), plain("）")}},
        {"決定 (1:02:03)",
         {plain("決定 ("), link("1:02:03", "quillmere://open/42?t=3723"), plain(")")}},
        {"- 0:05〜 開始", {link("0:05", "quillmere://open/42?t=5"), plain("〜 開始")}},
        {"12:34 に開始", {plain("12:34 に開始")}},
        {"途中の 0:05〜 は違う", {plain("途中の 0:05〜 は違う")}},
        {"（12:60）", {plain("（12:60）")}},
        {"（0:75）", {plain("（0:75）")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto rows = MinutesText{c.line, 42}.rows();
        // This has to be an ASSERT, because rows[0] is read next.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].runs, c.expected);
    }
}

TEST(MinutesTextTests, ALineIsReadAfterItsTimeStampsBecameLinks) {
    EXPECT_EQ(
        MinutesText::rich("**正常**（0:06）", 3),
        (Runs{strong("正常"), plain("（"), link("0:06", "quillmere://open/3?t=6"), plain("）")}));
    // Text that is not UTF-8 reaches the reader already mended, so it is still read.
    auto runs = MinutesText::rich("壊れた\xff（0:05）", 3);
    // The mended byte stays in the first run, so the link is the second run and the closing
    // parenthesis the third.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1], link("0:05", "quillmere://open/3?t=5"));
}

TEST(MinutesTextTests, TheViewShowsRowsAsPlainTextWithFormats) {
    MinutesTextView view;
    view.resize(400, 100);
    QFont small = view.font();
    small.setPointSizeF(7.5);
    // The first font is the one headings get: the heading is expected at 7.5 points further down.
    view.setLineFonts(small, view.font());
    view.setMinutes({"# 見出し <b>x</b>\n- 項目  二つの空白（0:07）\n*強調*", 9});
    auto* doc = view.document();
    ASSERT_EQ(doc->blockCount(), 3);
    // The tag shows as typed characters, so minutes cannot bring HTML formatting into the view.
    EXPECT_EQ(doc->findBlockByNumber(0).text(), QStringLiteral("見出し <b>x</b>"));
    EXPECT_EQ(doc->findBlockByNumber(1).text(), QStringLiteral("・ 項目  二つの空白（0:07）"));
    EXPECT_EQ(doc->findBlockByNumber(2).text(), QStringLiteral("強調"));

    auto heading = doc->findBlockByNumber(0).begin().fragment().charFormat();
    EXPECT_EQ(heading.fontWeight(), QFont::Bold);
    EXPECT_DOUBLE_EQ(heading.font().pointSizeF(), 7.5);
    std::vector<QString> anchors;
    // Walks the bullet's stretches of equal format and keeps target and text together, so a right
    // link on the wrong words fails as well.
    for (auto it = doc->findBlockByNumber(1).begin(); !it.atEnd(); ++it)
        if (it.fragment().charFormat().isAnchor())
            anchors.push_back(it.fragment().charFormat().anchorHref() + " " + it.fragment().text());
    EXPECT_EQ(anchors, (std::vector<QString>{QStringLiteral("quillmere://open/9?t=7 0:07")}));
    EXPECT_TRUE(doc->findBlockByNumber(2).begin().fragment().charFormat().fontItalic());
    EXPECT_GT(view.minimumHeight(), 0);
}

TEST(MinutesTextTests, PressedLinksGoToTheHandlerOnly) {
    MinutesTextView view;
    std::vector<QUrl> opened;
    view.openLink = [&](const QUrl& url) { opened.push_back(url); };
    view.setMinutes({"確認（0:07）", 9});
    // Emitting the signal stands in for a mouse press, so the test does not depend on where the
    // link is drawn.
    emit view.anchorClicked(QUrl("quillmere://open/9?t=7"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString(), QStringLiteral("quillmere://open/9?t=7"));
    EXPECT_EQ(view.document()->blockCount(), 1);  // the view did not navigate anywhere
    EXPECT_EQ(view.document()->firstBlock().text(), QStringLiteral("確認（0:07）"));
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

// The expected lines have lost their marks, and the double space before 確認 has become one. 予定表 is
// in both the topic and the bullet below it, and the topic wins by coming first. In the last case
// one of two terms is enough to choose a line.
TEST(MinutesTextTests, AHitShowsTheMatchedLineAsPlainTextOnOneLine) {
    const std::string minutes =
        "# 週次の打ち合わせ\n### 予定表\n- 予定表を **共有** する（0:05）\n"
        "- 締め切りは `金曜日`（0:12）\n[資料](https://example.com) の  確認\n";
    struct Case {
        std::vector<std::string> terms;
        std::string expected;
    };
    const Case cases[] = {
        {{"共有"}, "予定表を 共有 する（0:05）"},
        {{"金曜"}, "締め切りは 金曜日（0:12）"},
        {{"資料"}, "資料 の 確認"},
        {{"予定表"}, "予定表"},                  // the first line that has it
        {{"見つからない"}, "週次の打ち合わせ"},  // no line has it: the first line
        {{"ｗｅｅｋ", "締め切り"}, "締め切りは 金曜日（0:12）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quillmere::testing::lastItem(c.terms));
        EXPECT_EQ(MinutesText::matchedLine(minutes, c.terms), c.expected);
    }
    // Without a line that has text there is nothing to fall back on, so the result is empty.
    EXPECT_EQ(MinutesText::matchedLine("\n \n", {"x"}), "");
}

}  // namespace
}  // namespace quillmere

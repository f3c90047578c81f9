#include <QGuiApplication>
#include <QPalette>

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "QuillmereUI/Browser/BrowserRecords.hpp"
#include "QuillmereUI/Browser/Highlight.hpp"

namespace quillmere {
namespace {

using Ranges = std::vector<HighlightRange>;

TEST(HighlightTests, MarksTermsIgnoringCaseAndWidthButNotAccents) {
    struct Case {
        const char* text;
        std::vector<std::string> terms;
        Ranges expected;
    };
    const Case cases[] = {
        {"abc", {}, {}},
        {"abc", {"", ""}, {}},
        {"", {"a"}, {}},
        // Lower-case half-width letters find upper-case and full-width spellings too.
        {"A a Ａ ａ", {"a"}, {{0, 1}, {2, 1}, {4, 1}, {6, 1}}},
        {"ＡＢＣの会議", {"abc"}, {{0, 3}}},
        {"Quill", {"QUILL"}, {{0, 5}}},
        // Half-width katakana and its voiced mark match the full-width letter.
        {"ｶﾞｲﾄﾞ", {"ガイド"}, {{0, 5}}},
        // Two equal letters in a run of four: two adjacent occurrences, never three.
        {"aaaa", {"aa"}, {{0, 2}, {2, 2}}},
        {"aaa", {"aa"}, {{0, 2}}},
        // Accents count, written composed or decomposed.
        {"café", {"cafe"}, {}},
        {"cafe\u0301", {"cafe"}, {}},
        {"cafe\u0301", {"café"}, {{0, 5}}},
        {"é", {"e"}, {}},
        // A later term is searched over the whole text again; ranges may overlap.
        {"予定表の予定", {"予定", "定表"}, {{0, 2}, {4, 2}, {1, 2}}},
        // Positions count UTF-16 units of the text, so characters outside the basic plane
        // before a match shift it by two.
        {"😀会議", {"会議"}, {{2, 2}}},
        // Markup characters are text like any other.
        {"<b>x</b>", {"<b>"}, {{0, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(highlighted(QString::fromUtf8(c.text), c.terms).ranges, c.expected);
    }
}

TEST(HighlightTests, KeepsTheTextPlainAndFormatsItsMarks) {
    auto result = highlighted(QStringLiteral("<i>予定</i>"), {"予定"});
    EXPECT_EQ(result.text, QStringLiteral("<i>予定</i>"));
    auto formats = result.formats();
    ASSERT_EQ(formats.size(), 1);
    EXPECT_EQ(formats[0].start, 3);
    EXPECT_EQ(formats[0].length, 2);
    auto background = formats[0].format.background().color();
    EXPECT_EQ(background.rgb(), QColor(Qt::yellow).rgb());
    EXPECT_NEAR(background.alphaF(), 0.45, 0.01);
    EXPECT_EQ(formats[0].format.foreground().color(),
              QGuiApplication::palette().color(QPalette::Text));
}

TEST(BrowserRecordsTests, JumpRequestsForTheSamePlaceAreDifferentRequests) {
    JumpRequest a(7, 12.5), b(7, 12.5);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, a);
}

TEST(BrowserRecordsTests, OnlyUnavailableAudioIsNotPlayable) {
    EXPECT_TRUE(AudioStatus::remote().playable());
    EXPECT_TRUE(AudioStatus::local("/tmp/a.m4a", 3).playable());
    EXPECT_FALSE(AudioStatus::unavailable("音声がありません").playable());
    EXPECT_FALSE(AudioStatus::unavailable("").playable());
    EXPECT_EQ(AudioStatus::local("a", 1), AudioStatus::local("a", 1));
    EXPECT_NE(AudioStatus::local("a", 1), AudioStatus::local("a", 2));
    EXPECT_NE(AudioStatus::unavailable("x"), AudioStatus::unavailable("y"));
}

TEST(BrowserRecordsTests, PeriodsReadTheirRawValuesExactly) {
    struct Case {
        const char* raw;
        std::optional<Period> expected;
    };
    const Case cases[] = {{"all", Period::all},       {"today", Period::today},
                          {"week", Period::week},     {"month", Period::month},
                          {"custom", Period::custom}, {"Week", std::nullopt},
                          {"", std::nullopt},         {"year", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(fromRaw<Period>(c.raw), c.expected);
    }
    std::vector<std::string> labels;
    for (auto p : allCases<Period>())
        labels.emplace_back(label(p));
    EXPECT_EQ(labels,
              (std::vector<std::string>{"すべて", "今日", "直近7日", "直近30日", "期間を指定"}));
}

TEST(BrowserRecordsTests, RowKeysMatchOnSourceAndStartTogether) {
    std::unordered_map<RowKey, JobProgress> table;
    table[{"この Mac", Date(100)}] = {Stage::speakers, 0.5};
    EXPECT_EQ(table.count({"この Mac", Date(100)}), 1u);
    EXPECT_EQ(table.count({"この Mac", Date(101)}), 0u);
    EXPECT_EQ(table.count({"書斎の Mac", Date(100)}), 0u);
    EXPECT_EQ(JobProgress{Stage::summarize}, (JobProgress{Stage::summarize, std::nullopt}));
}

}  // namespace
}  // namespace quillmere

/*
 * Checks how a meeting's segments and notes become text: segments are joined into transcript lines
 * and packed into parts, notes on a part are read from JSON, and parts with their notes become
 * markdown minutes or the input for an overview. The rules of sameText, isNone and clamp are
 * tested directly and show again in the minutes, where they fold repeats, drop empty answers and
 * leave out times. Many checks go by line position, which works because an empty section before
 * the last still takes a heading, a "- なし" line and a blank line. The tests share no changing
 * state.
 */
#include "QuillmerePipeline/Text/MinutesComposer.hpp"

#include <gtest/gtest.h>

#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipelineTests/TextFixtures.hpp"
#include "Support/Checked.hpp"

namespace quillmere {
namespace {

using namespace MinutesComposer;

using testing::repeated;

// Keeps empty lines, because the tests find sections by index. Text that ends in a line feed gives
// a last empty string, and empty text gives one empty line, so the result is never empty.
std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (true) {
        auto at = s.find('\n', from);
        // On the last line `at` is npos, so the count is far too large; substr cuts it down to the
        // end of the string.
        lines.push_back(s.substr(from, at - from));
        if (at == std::string::npos)
            return lines;
        from = at + 1;
    }
}

PartWithNotes withNotes(Part part, PartNotes notes) { return {std::move(part), std::move(notes)}; }

// Covers 0 to 300 s, so a note's time such as 3:00 is kept in the tests below while 8:00 (480 s)
// or 9:59 (599 s) falls outside and is not written.
const Part wholePart{0, 300, "[0:00] 話"};

// Four sections of a heading and "- なし" make eight lines, and the three blank lines between them
// make eleven. The other tests count on these positions: decisions start at index 3 and homework
// at index 6 when the sections before them are empty.
TEST(MinutesComposerTests, EmptyMinutesAreElevenLines) {
    const std::vector<std::string> expected = {
        "## 話題", "- なし", "",        "## 決定事項", "- なし", "", "## 宿題（担当・期限）",
        "- なし",  "",       "## 次回", "- なし"};
    const auto text = markdown(std::nullopt, {});
    EXPECT_EQ(splitLines(text), expected);
    EXPECT_FALSE(text.ends_with("\n"));
}

// An overview of nothing but white space, the ideographic space included, counts as absent.
// Otherwise its line breaks become single spaces, and a leading bullet and a trailing middle dot
// are stripped.
TEST(MinutesComposerTests, OverviewIsOneCleanedLineOrLeftOut) {
    struct Case {
        std::optional<std::string> overview;
        std::optional<std::string> firstLines;  // absent: the section is left out
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {" \n \n　", std::nullopt},
        {"全体は\n予算の話。\n結論あり", "## 概要\n全体は 予算の話。 結論あり\n\n## 話題"},
        {"- 要点です・", "## 概要\n要点です\n\n## 話題"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overview.value_or("(none)"));
        const auto text = markdown(c.overview, {});
        // Without an overview the text has to open with the topics heading itself, with no empty
        // overview section or blank line before it.
        if (c.firstLines)
            EXPECT_TRUE(text.starts_with(*c.firstLines)) << text;
        else
            EXPECT_TRUE(text.starts_with("## 話題\n")) << text;
    }
}

// The window reaches 5 s past both ends of the part: for 100 to 230 s, 1:35 (95 s) and 3:55 (235
// s) are accepted, while 1:34 (94 s) and 4:00 (240 s) are not. Despite the name, a time outside is
// refused rather than moved to the nearest edge, and one in the margin comes back unchanged.
// Brackets of either width and outer spaces are ignored; 60 in the seconds place makes the time
// unreadable.
TEST(MinutesComposerTests, ClampAcceptsTimesInsideThePartWindowOnly) {
    const Part part{100, 230, ""};
    struct Case {
        std::optional<std::string> time;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"4:00", std::nullopt},
        {"3:55", 235.0},
        {"1:35", 95.0},
        {"1:34", std::nullopt},
        {"[2:00]", 120.0},
        {"（2:00）", 120.0},
        {"　(2:00) ", 120.0},
        {"2分", std::nullopt},
        {"", std::nullopt},
        {"0:02:30", 150.0},
        {"2:60", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time.value_or("(absent)"));
        EXPECT_EQ(clamp(c.time, part), c.expected);
    }
}

// A topic's heading needs a time, so one that is absent, unreadable or outside the window (9:00 is
// 540 s, the part ends at 300 s) is replaced by the part's start. Decisions and homework drop such
// a time instead.
TEST(MinutesComposerTests, TopicTimeFallsBackToThePartStart) {
    struct Case {
        std::optional<std::string> time;
        std::string heading;
    };
    const Case cases[] = {
        {"[1:05]", "### 1:05〜 予算"},
        {"9:00", "### 0:00〜 予算"},
        {"はじめ", "### 0:00〜 予算"},
        {std::nullopt, "### 0:00〜 予算"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heading + " " + c.time.value_or("-"));
        PartNotes notes;
        notes.topics = {{c.time, "予算", "話した"}};
        const auto lines = splitLines(markdown(std::nullopt, {withNotes(wholePart, notes)}));
        // Stops this case before the indexing below could read past the end.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], c.heading);
        EXPECT_EQ(lines[2], "話した");
    }
}

TEST(MinutesComposerTests, ConsecutiveSameTopicsFoldAcrossParts) {
    PartNotes first, second;
    first.topics = {{"0:10", "予算の確認", "一つ目"}};
    second.topics = {{"5:10", "予算の確認。", "二つ目"}, {std::nullopt, "", "見出しなし"}};
    const auto text =
        markdown(std::nullopt, {withNotes({0, 300, ""}, first), withNotes({300, 600, ""}, second)});
    const auto lines = splitLines(text);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[1], "### 0:10〜 予算の確認");
    EXPECT_EQ(lines[2], "一つ目 二つ目");
    EXPECT_EQ(lines[3], "### 5:00〜 （話題）");
    EXPECT_EQ(lines[4], "見出しなし");
}

// Texts are the same when their keys match or when one key holds the other and the shorter is not
// too small a share: 資料 is half of 資料作成 and stays distinct, while 9 of the 12 characters of the
// last pair are enough. Spaces, brackets and punctuation are left out of the keys, but letter case
// counts. An empty key matches nothing, not even another empty one, so texts of bare punctuation
// are never folded together.
TEST(MinutesComposerTests, SameTextComparesKeysWithoutPunctuation) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"新しい見積もりを来週までに出す", "見積もりを来週までに出す", true},
        {"資料作成", "資料", false},
        {"資料作成", "資料作成。", true},
        {"「予算」の 確認", "予算の確認", true},
        {"、。", "、。", false},
        {"", "", false},
        {"Budget", "budget", false},
        {"来週までに見積もり", "来週までに見積もりを出す", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(sameText(c.a, c.b), c.same);
        // The answer must not depend on the order of the arguments, since either the earlier or
        // the later note can be the longer one.
        EXPECT_EQ(sameText(c.b, c.a), c.same);
    }
}

// A short text that closes with a word for "nothing" or "undecided" is no real item. With 未定 in
// mid-sentence, 予算の上限は未定のまま stays an item although it has just 11 characters. The empty string
// gives false, so a caller has to drop blank items separately.
TEST(MinutesComposerTests, IsNoneRecognisesNothingAnswers) {
    struct Case {
        std::string text;
        bool none;
    };
    const Case cases[] = {
        {"なし", true},
        {"None.", true},
        {"特になし。", true},
        {"担当者は未定", true},
        {"N/A", true},
        {"該当なし", true},
        {"予算の上限は未定のまま", false},
        {"それは今のところ全く不明です", false},  // more than 12 characters
        {"期限は不明です", true},
        {"資料を送る", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isNone(c.text), c.none);
    }
}

// The second decision is contained in the first and folds into it, and the earlier wording and
// time stay. 資料 survives beside 資料作成 because it is too short a share of it, and it loses its time
// because 9:59 lies outside the part. Blank and "nothing" answers disappear.
TEST(MinutesComposerTests, DecisionsAreCleanedFilteredFoldedAndClipped) {
    const std::string hundred = repeated("あ", 100);
    PartNotes notes;
    notes.decisions = {
        {"3:00", "- 新しい見積もりを来週までに出す"},
        {"3:10", "見積もりを来週までに出す"},
        {std::nullopt, "資料作成"},
        {"9:59", "資料"},
        {std::nullopt, "なし"},
        {std::nullopt, "None."},
        {std::nullopt, "特になし。"},
        {std::nullopt, "担当者は未定"},
        {std::nullopt, "予算の上限は未定のまま"},
        {std::nullopt, hundred},
        {std::nullopt, " \n "},
    };
    const auto lines = splitLines(markdown(std::nullopt, {withNotes(wholePart, notes)}));
    // Indexes 3 to 7 hold the heading and the first four items; the clipped item at 8 and the
    // blank line at 9 are checked below, which also shows that nothing else was let through.
    const std::vector<std::string> decisions(lines.begin() + 3, lines.begin() + 8);
    const std::vector<std::string> expected = {
        "## 決定事項",
        "- 新しい見積もりを来週までに出す（3:00）",
        "- 資料作成",
        "- 資料",
        "- 予算の上限は未定のまま",
    };
    EXPECT_EQ(decisions, expected);
    // The 100 characters are cut to 80, and the ellipsis comes on top of those 80.
    EXPECT_EQ(quillmere::testing::item(lines, 8), "- " + repeated("あ", 80) + "…");
    EXPECT_EQ(quillmere::testing::item(lines, 9), "");
}

// The owner and due fields are cleaned like other text, and a blank value or a "nothing" word
// becomes 不明, so both labels are written for each of these tasks. A time goes at the very end,
// after the due date, and is left out when outside the part, as with 8:00.
TEST(MinutesComposerTests, TodosWriteOwnerAndDueOrUnknown) {
    struct Case {
        Todo todo;
        std::string line;
    };
    const Case cases[] = {
        {{std::nullopt, "資料を送る", std::nullopt, "未定"},
         "- 資料を送る — 担当: 不明・期限: 不明"},
        {{"2:00", "・見積もりを出す", "田中", "金曜"},
         "- 見積もりを出す — 担当: 田中・期限: 金曜（2:00）"},
        {{"8:00", "議事録を配る", " \n", "なし"}, "- 議事録を配る — 担当: 不明・期限: 不明"},
        {{std::nullopt, repeated("い", 81), "- 佐藤 -", std::nullopt},
         "- " + repeated("い", 80) + "… — 担当: 佐藤・期限: 不明"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        PartNotes notes;
        notes.todos = {c.todo};
        const auto lines = splitLines(markdown(std::nullopt, {withNotes(wholePart, notes)}));
        ASSERT_GE(lines.size(), 9u);
        EXPECT_EQ(lines[6], "## 宿題（担当・期限）");
        EXPECT_EQ(lines[7], c.line);
    }
}

// The first of two matching tasks wins as a whole: the later one's longer wording and its owner 佐藤
// are both lost. A lone dash cleans to nothing and is skipped, but unlike a decision, a task that
// reads なし is kept.
TEST(MinutesComposerTests, TodosSkipEmptyAndDuplicateTasksButNotNoneWords) {
    PartNotes notes;
    notes.todos = {{std::nullopt, "見積もりを来週までに出す", "田中", std::nullopt},
                   {std::nullopt, "新しい見積もりを来週までに出す", "佐藤", std::nullopt},
                   {std::nullopt, " - ", std::nullopt, std::nullopt},
                   {std::nullopt, "なし", std::nullopt, std::nullopt}};
    const auto lines = splitLines(markdown(std::nullopt, {withNotes(wholePart, notes)}));
    EXPECT_EQ(quillmere::testing::item(lines, 7),
              "- 見積もりを来週までに出す — 担当: 田中・期限: 不明");
    EXPECT_EQ(quillmere::testing::item(lines, 8), "- なし — 担当: 不明・期限: 不明");
    EXPECT_EQ(quillmere::testing::item(lines, 9), "");
}

// Folding stays within one list: the same sentence among the decisions does not remove it from the
// next items. 未定 is dropped here as it is for decisions.
TEST(MinutesComposerTests, NextItemsLikeDecisionsInTheirOwnList) {
    PartNotes notes;
    notes.decisions = {{std::nullopt, "次の会議は月曜の十時から"}};
    notes.next = {{"4:00", "次の会議は月曜の十時から"}, {std::nullopt, "未定"}};
    const auto text = markdown(std::nullopt, {withNotes(wholePart, notes)});
    EXPECT_TRUE(text.ends_with("## 次回\n- 次の会議は月曜の十時から（4:00）")) << text;
}

// Texts are cleaned but not filtered, unlike in the minutes: a topic with empty title and body
// still gives "- : ", and a decision of なし stays. Times, homework and next items are left out.
TEST(MinutesComposerTests, OverviewInputListsTopicsAndDecisionsOnly) {
    PartNotes first, second;
    first.topics = {{"0:10", " 予算\n確認 ", "- 決めた"}, {std::nullopt, "", ""}};
    first.decisions = {{"0:20", "上限は百万円"}};
    first.todos = {{std::nullopt, "送る", std::nullopt, std::nullopt}};
    first.next = {{std::nullopt, "月曜"}};
    second.decisions = {{std::nullopt, "なし"}};
    EXPECT_EQ(overviewInput({withNotes(wholePart, first), withNotes(wholePart, second)}),
              "- 予算 確認: 決めた\n- : \n- 決定: 上限は百万円\n- 決定: なし");
    EXPECT_EQ(overviewInput({}), "");
}

// The limit counts the spoken text without the "[0:00] A: " prefix: 150 + 90 characters make
// exactly 240 and join, 150 + 100 make 250 and do not. A joined line keeps the first start and
// takes the last end. A blank segment between two others does not break the run, as in the case
// from 3600 to 3603 s.
TEST(MinutesComposerTests, TranscriptLinesMergeOneSpeakerWithinTheLimit) {
    const std::string a150 = repeated("あ", 150), b100 = repeated("い", 100),
                      b90 = repeated("い", 90);
    struct Case {
        std::string name;
        std::vector<SegmentDraft> segments;
        std::vector<TranscriptLine> expected;
    };
    const std::vector<Case> cases = {
        {"250 is over 240",
         {{0, 5, a150, "A"}, {5, 9, b100, "A"}},
         {{0, 5, "[0:00] A: " + a150}, {5, 9, "[0:05] A: " + b100}}},
        {"240 joins without separator",
         {{0, 5, a150, "A"}, {5, 9, b90, "A"}},
         {{0, 9, "[0:00] A: " + a150 + b90}}},
        {"speakers differ",
         {{0, 1, "はい", "A"}, {1, 2, "いいえ", "B"}, {2, 3, "うん", std::nullopt}},
         {{0, 1, "[0:00] A: はい"}, {1, 2, "[0:01] B: いいえ"}, {2, 3, "[0:02] うん"}}},
        {"absent speakers are equal; blank segments skipped",
         {{3600, 3601, " こんにちは ", std::nullopt},
          {3601, 3602, " \n", std::nullopt},
          {3602, 3603, "元気", std::nullopt}},
         {{3600, 3603, "[1:00:00] こんにちは元気"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transcriptLines(c.segments, 240), c.expected);
    }
}

// A part runs from the start of its first line to the end of its last. The size counts the
// prefixes and line feeds too, so even the 11-character line cannot share a part with one of 2200.
// What is cut from a long line is dropped, not carried into another part, though the part still
// spans the whole 1 to 60 s.
TEST(MinutesComposerTests, PartsFillUpToTheSizeAndCutLongLines) {
    struct Case {
        std::string name;
        std::vector<SegmentDraft> segments;
        std::int64_t size;
        std::vector<Part> expected;
    };
    const std::string long3000 = repeated("長", 3000);
    const std::vector<Case> cases = {
        {"no segments", {}, 2200, {}},
        {"only blank segments", {{0, 1, "  "}, {1, 2, "\n"}}, 2200, {}},
        // Each line has 13 characters: two lines and their line feed make 27, three make 41.
        {"lines join while they fit",
         {{0, 1, "あいう", "A"}, {1, 2, "かきく", "B"}, {2, 3, "さしす", "C"}},
         30,
         {{0, 2, "[0:00] A: あいう\n[0:01] B: かきく"}, {2, 3, "[0:02] C: さしす"}}},
        {"a 3000-character line is cut and stands alone",
         {{0, 1, "前", "A"}, {1, 60, long3000, "B"}, {60, 61, "後", "A"}},
         2200,
         {{0, 1, "[0:00] A: 前"},
          {1, 60, text::graphemePrefix("[0:01] B: " + long3000, 2200)},
          {60, 61, "[1:00] A: 後"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = parts(c.segments, c.size);
        EXPECT_EQ(result, c.expected);
        // Counted in graphemes, as the cut is; a count of bytes would be about three times as high
        // for Japanese text.
        for (const auto& p : result)
            EXPECT_LE(static_cast<std::int64_t>(text::graphemeCount(p.text)), c.size);
    }
}

// A missing or null time, owner, due date or list reads as absent or empty, and unknown keys are
// ignored. Writing the notes out and reading them back has to give equal notes.
TEST(MinutesComposerTests, PartNotesReadFromJson) {
    const auto full = PartNotes::fromJsonText(R"({
        "topics": [{"time": "1:00", "title": "予算", "body": "決めた"}, {"title": "t", "body": "b", "time": null}],
        "decisions": [{"text": "上限"}],
        "todos": [{"task": "送る", "owner": "田中", "due": null, "extra": 1}],
        "next": null, "other": 5})");
    ASSERT_TRUE(full);
    PartNotes expected;
    expected.topics = {{"1:00", "予算", "決めた"}, {std::nullopt, "t", "b"}};
    expected.decisions = {{std::nullopt, "上限"}};
    expected.todos = {{std::nullopt, "送る", "田中", std::nullopt}};
    EXPECT_EQ(*full, expected);
    EXPECT_EQ(PartNotes::fromJson(full->toJson()), full);
    EXPECT_EQ(PartNotes::fromJsonText("{}"), PartNotes{});

    // One bad item makes the whole text unreadable instead of being skipped: a required field that
    // is missing, a value of the wrong type (a number as time, a string as list) or a root that is
    // no object.
    const char* unreadable[] = {
        R"([])",
        R"({"topics": {}})",
        R"({"topics": ["x"]})",
        R"({"topics": [{"title": "t"}]})",
        R"({"topics": [{"title": "t", "body": 3}]})",
        R"({"topics": [{"title": "t", "body": "b", "time": 65}]})",
        R"({"decisions": [{"time": "1:00"}]})",
        R"({"todos": [{"owner": "a"}]})",
        R"({"next": "none"})",
        R"(not json)",
    };
    for (const char* text : unreadable) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(PartNotes::fromJsonText(text));
    }
}

}  // namespace
}  // namespace quillmere

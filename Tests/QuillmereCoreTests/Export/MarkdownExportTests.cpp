/*
 * Checks the Markdown text a store builds for one conversation, with whole documents compared
 * character by character. The fixture sets the time zone and opens a store in a temporary
 * directory. A test adds a conversation row, adds transcript lines under the id it gets back, then
 * calls store.markdown with that id, an optional engine and a flag for the summary and minutes.
 * The rows have to be in the store before that call.
 */
#include <gtest/gtest.h>

#include "QuillmereCore/Store/Store.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/LocalTime.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;

namespace {

// Members are built from top to bottom and destroyed in reverse, so the time zone is set before
// the store exists and the directory outlives the store. Moving store above dir would hand it a
// path from an object not yet built.
class MarkdownExportTests : public ::testing::Test {
protected:
    // Dates in the document are local times.
    quillmere::testing::ScopedTimeZone zone{"Asia/Tokyo"};
    quillmere::testing::TempDir dir;
    Store store{AppPaths(dir.path())};
};

// Monday 14 December 2026, 09:05 in Tokyo.
const Date start{1'797'206'700};

}  // namespace

TEST_F(MarkdownExportTests, GoldenDocument) {
    quillmere::testing::ConversationRow row;
    row.startedAt = start;
    // 1 h 2 min 5 s: a start at 09:05:00 ends at 10:07:05, shown as 10:07, and the length drops
    // its seconds.
    row.duration = 3725;
    row.source = "この Mac";
    row.title = "週次定例";
    row.summary = "予算を確認した。\n次回は来週。";
    row.minutes = "## 議題\n- 予算（0:05）";
    auto c = quillmere::testing::addConversation(store, row);
    // Added first, yet missing from the golden text: with no engine named, the export takes the
    // apple lines here.
    quillmere::testing::addLine(store, c, "whisper", 0, 2, "別エンジンの行");
    // Clock marks are cut, not rounded: 59.9 gives 0:59 and 3725.4 gives 1:02:05. The speaker and
    // colon appear for a line that has a speaker.
    quillmere::testing::addLine(store, c, "apple", 59.9, 61, "こんにちは", "佐藤");
    quillmere::testing::addLine(store, c, "apple", 3725.4, 3726, "以上です");

    const std::string expected = "# 週次定例\n"
                                 "\n"
                                 "- 日時: 2026/12/14(月) 09:05〜10:07（1時間2分）\n"
                                 "- 録音元: この Mac\n"
                                 "- 文字起こし: apple\n"
                                 "- 会話 ID: " +
                                 std::to_string(c) +
                                 "\n"
                                 "\n"
                                 "## 要約\n"
                                 "\n"
                                 "予算を確認した。\n次回は来週。\n"
                                 "\n"
                                 "## 議事録\n"
                                 "\n"
                                 "## 議題\n- 予算（0:05）\n"
                                 "\n"
                                 "## 文字起こし\n"
                                 "\n"
                                 "[0:59] 佐藤: こんにちは\n"
                                 "[1:02:05] 以上です\n";
    EXPECT_EQ(store.markdown(c, std::nullopt, true), expected);

    // Naming an engine switches both the transcript and the engine line; false drops the summary
    // and minutes although the row has them.
    auto whisper = store.markdown(c, "whisper", false);
    ASSERT_TRUE(whisper);
    EXPECT_EQ(whisper->find("## 要約"), std::string::npos);
    EXPECT_EQ(whisper->find("## 議事録"), std::string::npos);
    EXPECT_NE(whisper->find("- 文字起こし: whisper\n"), std::string::npos);
    EXPECT_TRUE(whisper->ends_with("## 文字起こし\n\n[0:00] 別エンジンの行\n"));
}

TEST_F(MarkdownExportTests, AConversationWithoutLinesEndsWithTheTranscriptHeading) {
    quillmere::testing::ConversationRow row;
    row.startedAt = start;
    // 09:05:00 less 30 s is 09:04:30, shown as 09:04, while the length stops at 0秒.
    row.duration = -30;  // ends before it starts
    row.summary = "";
    auto c = quillmere::testing::addConversation(store, row);
    // Without a title the heading falls back to the start time. The empty summary gets no section,
    // and without lines there is no engine entry.
    EXPECT_EQ(store.markdown(c, std::nullopt, true), "# 2026/12/14(月) 09:05\n"
                                                     "\n"
                                                     "- 日時: 2026/12/14(月) 09:05〜09:04（0秒）\n"
                                                     "- 録音元: この Mac\n"
                                                     "- 会話 ID: " +
                                                         std::to_string(c) +
                                                         "\n"
                                                         "\n"
                                                         "## 文字起こし\n"
                                                         "\n");
    // An unknown id gives nullopt, not an empty document.
    EXPECT_EQ(store.markdown(9999, std::nullopt, true), std::nullopt);
}

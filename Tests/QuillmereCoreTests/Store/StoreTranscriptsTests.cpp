/*
 * Checks how a Store saves, replaces, lists and deletes the transcripts of one conversation, and
 * how the segments, transcripts, conversations and search_index tables stay in step while it does
 * so. The fixture opens a library and adds a conversation for every test. A test writes drafts
 * through the store, then reads the result back twice: through the store's own readers and through
 * plain SQL on the same database. The SQL side matters because a stale full-text row would not
 * show up in the segment lists. The last tests cover saves that fail halfway and the index rows
 * for title, summary and minutes.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "QuillmereCore/Store/Store.hpp"
#include "Support/Checked.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;

namespace {

// Stands in as the text formatter where a test is not about formatting, so the display text of a
// line equals its raw text.
std::string same(const std::string& text) { return text; }

class StoreTranscriptsTests : public ::testing::Test {
protected:
    // The order of these three fields matters: members are initialised from top to bottom, and
    // both the store reference and the first conversation are obtained from the library.
    quillmere::testing::TestLibrary library;
    Store& store = library.store();
    std::int64_t conversation = addConversation();

    Database& db() { return library.db(); }
    std::int64_t addConversation() { return library.addRecording().conversationID; }
    Row conversationRow(std::int64_t id) {
        // A missing id makes at(0) throw, so the test fails there instead of going on with an
        // empty row.
        return db().query("SELECT * FROM conversations WHERE id = ?", {id}).at(0);
    }

    std::int64_t count(const std::string& sql, const Arguments& args = {}) {
        // The query must name its result n. A null becomes -1, which COUNT can never return, so it
        // cannot pass for a real count of zero.
        return db().query(sql, args).at(0).int_("n").value_or(-1);
    }
    // Counts the full-text rows of one engine's lines. The filter on kind keeps out title, summary
    // and minutes rows, which share the table.
    std::int64_t indexRows(const std::string& engine) {
        return count("SELECT COUNT(*) AS n FROM search_index WHERE conversation_id = ? AND kind = "
                     "'segment' AND engine = ?",
                     {conversation, engine});
    }
    // Keeps the order in which the store returns the lines, so comparing the result checks order
    // as well as content.
    std::vector<std::string> texts(const std::string& engine) {
        std::vector<std::string> result;
        for (const auto& segment : store.segments(conversation, engine)) {
            result.push_back(segment.text);
        }
        return result;
    }
    /// Conversations whose indexed text holds the phrase.
    std::vector<std::int64_t> found(const std::string& phrase) {
        std::vector<std::int64_t> ids;
        // The double quotes make the full-text query one phrase instead of separate terms or
        // operators. A phrase that itself holds a double quote would break the query. Each
        // matching row adds an id, so a conversation with two matching lines is listed twice.
        for (const auto& row : db().query("SELECT conversation_id FROM search_index WHERE "
                                          "search_index MATCH ?",
                                          "\"" + phrase + "\"")) {
            ids.push_back(row.int_("conversation_id").value_or(0));
        }
        return ids;
    }
    // Saves to the fixture's conversation with a fixed model and processing time, leaving engine,
    // drafts and locale as the things a test varies.
    void save(const std::string& engine, const std::vector<SegmentDraft>& drafts,
              std::optional<std::string> locale = "ja-JP") {
        store.saveTranscript(conversation, engine, "model-1", locale, drafts, 1.5, same);
    }
};

}  // namespace

TEST_F(StoreTranscriptsTests, LinesAreStoredInStartOrderWithTheirFullTextRows) {
    // The drafts arrive out of order, one is padded with spaces and two share the start 3. The
    // formatter adds brackets, so every later check can tell formatted text from raw text.
    store.saveTranscript(
        conversation, "apple", "base", "ja-JP",
        {{5, 6, "  三番目  ", "A"}, {1, 2, "一番目"}, {3, 4, "二番目"}, {3, 3.5, "二番目の続き"}},
        2.25, [](const std::string& raw) { return "[" + raw + "]"; });

    const auto segments = store.segments(conversation, "apple");
    ASSERT_EQ(segments.size(), 4u);
    const double starts[] = {1, 3, 3, 5};
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].start, starts[i]);
        if (i > 0) {
            // Rising ids show that the rows were inserted in sorted order, not merely sorted when
            // read.
            EXPECT_GT(segments[i].id, segments[i - 1].id);
        }
    }
    EXPECT_EQ(quillmere::testing::item(segments, 1).text,
              "[二番目]");  // equal starts keep the engine's order
    EXPECT_EQ(quillmere::testing::item(segments, 2).text, "[二番目の続き]");
    // The padding is gone from the raw text too, and the brackets below sit tight against the
    // words, so trimming comes before formatting.
    EXPECT_EQ(quillmere::testing::item(segments, 3).rawText, "三番目");
    EXPECT_EQ(quillmere::testing::item(segments, 3).text, "[三番目]");
    EXPECT_EQ(quillmere::testing::item(segments, 3).speaker,
              "A");  // no stored speakers: the draft's speaker stays
    EXPECT_EQ(quillmere::testing::item(segments, 0).speaker, std::nullopt);

    const auto transcripts = store.transcripts(conversation);
    ASSERT_EQ(transcripts.size(), 1u);
    EXPECT_EQ(transcripts[0].engine, "apple");
    EXPECT_EQ(transcripts[0].model, "base");
    EXPECT_EQ(transcripts[0].locale, "ja-JP");
    // Both full texts are the sorted lines joined by a newline, with none after the last.
    EXPECT_EQ(transcripts[0].rawText, "一番目\n二番目\n二番目の続き\n三番目");
    EXPECT_EQ(transcripts[0].displayText, "[一番目]\n[二番目]\n[二番目の続き]\n[三番目]");
    EXPECT_EQ(transcripts[0].processSeconds, 2.25);

    EXPECT_EQ(indexRows("apple"), 4);
    for (const auto& segment : segments) {
        // Looks up the index by segment id: each line must have exactly one row, and that row
        // holds the formatted text, which is what a search runs on.
        const auto rows =
            db().query("SELECT text, engine FROM search_index WHERE segment_id = ?", {segment.id});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].string("text"), segment.text);
        EXPECT_EQ(rows[0].string("engine"), "apple");
    }
    EXPECT_EQ(found("三番目"), std::vector<std::int64_t>{conversation});
}

TEST_F(StoreTranscriptsTests, BlankDraftsLeaveNoTrace) {
    // The first draft holds the ideographic space U+3000 besides ASCII blanks, so trimming has to
    // know more than ASCII. Speech time is 12 - 10 = 2 seconds; the blank drafts' 10 and 38
    // seconds must not be added.
    save("apple", {{0, 10, " \n\t\u3000"}, {10, 12, "本文"}, {12, 50, "\r\n"}});

    EXPECT_EQ(texts("apple"), std::vector<std::string>{"本文"});
    EXPECT_EQ(indexRows("apple"), 1);
    EXPECT_EQ(store.transcripts(conversation).at(0).rawText, "本文");
    EXPECT_EQ(conversationRow(conversation).double_("speech_seconds"), 2.0);
}

TEST_F(StoreTranscriptsTests, ResavingAnEngineReplacesOnlyItsOwnRows) {
    // The first version has two lines and its replacement only one, so a save that merely
    // overwrote matching lines would leave the second behind.
    save("a", {{0, 1, "最初の版"}, {1, 2, "消える行"}});
    save("b", {{0, 1, "別のエンジン"}});
    save("a", {{0, 3, "新しい版"}});

    EXPECT_EQ(texts("a"), std::vector<std::string>{"新しい版"});
    EXPECT_EQ(texts("b"), std::vector<std::string>{"別のエンジン"});
    EXPECT_EQ(indexRows("a"), 1);
    EXPECT_EQ(indexRows("b"), 1);
    // Searching for the dropped line proves that its full-text row went along with its segment.
    EXPECT_TRUE(found("消える行").empty());
    EXPECT_EQ(found("別のエンジン"), std::vector<std::int64_t>{conversation});
    // Three saves leave two transcript rows, one for each engine, because the second save of "a"
    // takes the place of the first.
    EXPECT_EQ(
        count("SELECT COUNT(*) AS n FROM transcripts WHERE conversation_id = ?", {conversation}),
        2);
    EXPECT_EQ(store.transcripts(conversation).at(0).rawText, "新しい版");
}

TEST_F(StoreTranscriptsTests, SpeechSecondsNeverShrinkAndTheFirstLocaleStays) {
    // Sets the time stamp to zero so that the check below can tell whether the save wrote a new
    // one.
    db().execute("UPDATE conversations SET updated_at = 0 WHERE id = ?", {conversation});
    // 100 seconds: overlapping lines each count whole, a reversed line counts nothing.
    save("a", {{0, 60, "一"}, {50, 90, "二"}, {95, 90, "逆"}}, "ja-JP");
    // The sum is 60 + 40 + 0 = 100. Merging the overlap would give 90, and taking the reversed
    // line as -5 would give 95.
    EXPECT_EQ(conversationRow(conversation).double_("speech_seconds"), 100.0);
    EXPECT_GT(conversationRow(conversation).double_("updated_at").value_or(0), 0.0);

    // This version has only 80 seconds, so the conversation keeps 100. The new locale is stored on
    // the transcript, while the conversation holds on to the first one.
    save("a", {{0, 80, "短い"}}, "en-US");
    const auto row = conversationRow(conversation);
    EXPECT_EQ(row.double_("speech_seconds"), 100.0);
    EXPECT_EQ(row.string("locale"), "ja-JP");
    EXPECT_EQ(store.transcripts(conversation).at(0).locale, "en-US");

    // 120 is more than 100 and so replaces it. The seconds of different engines are not added
    // together, which would give 200 here.
    save("b", {{0, 120, "長い"}}, std::nullopt);
    EXPECT_EQ(conversationRow(conversation).double_("speech_seconds"), 120.0);
    EXPECT_EQ(conversationRow(conversation).string("locale"), "ja-JP");
}

TEST_F(StoreTranscriptsTests, ATranscriptWithoutLinesIsKeptButListsNoEngine) {
    // The only draft is blank, so no line is stored, yet the transcript row itself must be
    // written. The absent model and processing time come back as nullopt, not as an empty string
    // or zero.
    store.saveTranscript(conversation, "whisper", std::nullopt, std::nullopt, {{0, 1, "  "}},
                         std::nullopt, same);
    const auto transcripts = store.transcripts(conversation);
    ASSERT_EQ(transcripts.size(), 1u);
    EXPECT_EQ(transcripts[0].rawText, "");
    EXPECT_EQ(transcripts[0].displayText, "");
    EXPECT_EQ(transcripts[0].model, std::nullopt);
    EXPECT_EQ(transcripts[0].processSeconds, std::nullopt);
    // The engine list follows the stored lines, not the transcript rows, so an engine without
    // lines does not appear.
    EXPECT_TRUE(store.engines(conversation).empty());
    EXPECT_TRUE(store.segments(conversation).empty());
}

TEST_F(StoreTranscriptsTests, SegmentsWithoutAnEngineReadTheFirstEngineByName) {
    // "b" is saved first, so getting "a" below shows that the choice goes by name and not by the
    // order of saving.
    save("b", {{0, 1, "ビー"}});
    save("a", {{0, 1, "エー"}});
    EXPECT_EQ(store.engines(conversation), (std::vector<std::string>{"a", "b"}));
    const auto segments = store.segments(conversation);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].engine, "a");
    // A conversation without lines and an engine that never ran both give an empty list instead of
    // an error.
    EXPECT_TRUE(store.segments(addConversation()).empty());
    EXPECT_TRUE(store.segments(conversation, "c").empty());
}

TEST_F(StoreTranscriptsTests, DeletingATranscriptRemovesItsLinesFromSearch) {
    save("a", {{0, 40, "削除される行"}}, "ja-JP");
    save("b", {{0, 10, "残る行"}});
    store.deleteTranscript(conversation, "a");

    EXPECT_EQ(store.engines(conversation), std::vector<std::string>{"b"});
    EXPECT_TRUE(found("削除される行").empty());
    EXPECT_EQ(found("残る行"), std::vector<std::int64_t>{conversation});
    ASSERT_EQ(store.transcripts(conversation).size(), 1u);
    const auto row = conversationRow(conversation);
    // Deleting does not recompute the conversation: the 40 seconds that came from "a" stay
    // although the remaining transcript covers only 10.
    EXPECT_EQ(row.double_("speech_seconds"), 40.0);
    EXPECT_EQ(row.string("locale"), "ja-JP");
}

TEST_F(StoreTranscriptsTests, AFailedSaveKeepsThePreviousTranscript) {
    save("a", {{0, 1, "前の行"}});
    const auto before = store.segments(conversation, "a");
    // The formatter throws on its second call, after the first new line has already been
    // formatted. Whatever the save has done by then must leave the old segments, index row and
    // transcript as they were.
    int calls = 0;
    EXPECT_THROW(store.saveTranscript(conversation, "a", std::nullopt, std::nullopt,
                                      {{0, 1, "新一"}, {1, 2, "新二"}}, std::nullopt,
                                      [&](const std::string& raw) {
                                          if (++calls == 2) {
                                              throw std::runtime_error("formatting failed");
                                          }
                                          return raw;
                                      }),
                 std::runtime_error);
    EXPECT_EQ(store.segments(conversation, "a"), before);
    EXPECT_EQ(indexRows("a"), 1);
    EXPECT_EQ(store.transcripts(conversation).at(0).rawText, "前の行");

    // A conversation that does not exist breaks the foreign key: a database error, nothing kept.
    EXPECT_THROW(store.saveTranscript(987654, "a", std::nullopt, std::nullopt, {{0, 1, "行"}},
                                      std::nullopt, same),
                 DBError);
    // Checks both tables, since a line left in either would belong to no conversation.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM segments WHERE conversation_id = 987654"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM search_index WHERE conversation_id = 987654"), 0);
}

TEST_F(StoreTranscriptsTests, MetaIndexHoldsOnlyNonEmptyTitleSummaryAndMinutes) {
    // One field is filled, one is empty and one is null. Empty and null are treated alike, so only
    // the title gets a row.
    db().execute("UPDATE conversations SET title = ?, summary = '', minutes = NULL WHERE id = ?",
                 {"打ち合わせ", conversation});
    store.reindexMeta(conversation);
    store.reindexMeta(conversation);  // rewritten, not added to
    auto meta = db().query("SELECT kind, text, segment_id, engine FROM search_index WHERE "
                           "conversation_id = ? AND kind != 'segment'",
                           {conversation});
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0].string("kind"), "title");
    EXPECT_EQ(meta[0].string("text"), "打ち合わせ");
    // These rows belong to the whole conversation, so they carry neither a segment nor an engine.
    EXPECT_TRUE(meta[0]["segment_id"].isNull());
    EXPECT_TRUE(meta[0]["engine"].isNull());

    // A title of two spaces still counts as text: all three fields get a row. Unlike transcript
    // lines, these fields are not skipped for being blank.
    db().execute("UPDATE conversations SET title = '  ', summary = '要約', minutes = '議事録' "
                 "WHERE id = ?",
                 {conversation});
    store.reindexMeta(conversation);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM search_index WHERE conversation_id = ? AND kind IN "
                    "('title','summary','minutes')",
                    {conversation}),
              3);
    // An id without a conversation is passed over quietly, whereas saving a transcript for one
    // throws.
    EXPECT_NO_THROW(store.reindexMeta(987654));
}

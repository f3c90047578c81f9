/*
 * Checks that the full-text rows and the two-character pairs index give the same answers as plain
 * scans, and that they stay right through saves, renames, deletions, wiping and mirroring.
 * SearchIndex gives each conversation its own block of row ids, and a row in search_index shares
 * its id with its partner in search_pairs. The tests change the library through Store, then
 * compare its search with a LIKE query or the reference search and look at the row ids directly.
 * Some call SearchIndex itself to pin down its limits and the text form of pairs.
 */
#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../Reference/ReferenceSearch.hpp"
#include "QuillmereCore/Records/MirrorBatch.hpp"
#include "QuillmereCore/Search/SearchIndex.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;
using quillmere::testing::addConversation;
using quillmere::testing::addLine;
using quillmere::testing::ConversationRow;

namespace {

const Date latest{1'765'000'000};

// Given to saveTranscript as its text function; it returns the text unchanged, so the drafts'
// words can be searched for as written.
std::string same(const std::string& s) { return s; }

class SearchIndexTests : public ::testing::Test {
protected:
    // Declared before store because members are built in this order and destroyed in reverse: the
    // folder is there before the store opens and outlives it.
    quillmere::testing::TempDir dir;
    Store store{AppPaths(dir.path())};

    /// The segments whose full-text row the pairs index finds for the term.
    std::set<std::int64_t> pairHits(const std::string& query) {
        // Each hit in search_pairs is looked up by row id in search_index to learn its segment. A
        // row without a segment counts as -1, so it shows up as a difference from likeHits and is
        // not silently dropped. A pair row with no partner in search_index adds nothing.
        std::set<std::int64_t> out;
        for (const auto row : store.db.integers(
                 "SELECT rowid FROM search_pairs WHERE search_pairs MATCH ?", {query}))
            for (const auto& r :
                 store.db.query("SELECT segment_id FROM search_index WHERE rowid = ?", {row}))
                out.insert(r.int_("segment_id").value_or(-1));
        return out;
    }
    std::set<std::int64_t> likeHits(const std::string& term) {
        // The ESCAPE clause makes the backslash the escape character, so a pattern can ask for a
        // literal percent sign, underscore or backslash. Terms such as "b%" and "c_" depend on it.
        auto ids = store.db.integers("SELECT id FROM segments WHERE text LIKE ? ESCAPE '\\'",
                                     {quillmere::testing::containsPattern(term)});
        return {ids.begin(), ids.end()};
    }

    /// Every full-text row stands in its conversation's range.
    void expectRowsInTheirRanges() {
        for (const auto& row :
             store.db.query("SELECT rowid AS row, conversation_id FROM search_index")) {
            // The conversation worked out from the row id is compared with the stored column. That
            // column is read as an optional, so a NULL there fails the check too.
            EXPECT_EQ(SearchIndex::conversationOf(*row.int_("row")), row.int_("conversation_id"))
                << *row.int_("row");
        }
    }
};

}  // namespace

TEST_F(SearchIndexTests, PairsFindExactlyWhatLikeFinds) {
    const auto c = addConversation(store, ConversationRow{});
    // The first text holds LIKE's two wildcards and its escape character, and the terms below walk
    // along it two characters at a time. The others try white space, a NUL, malformed UTF-8 and
    // letters outside ASCII, where the two ways of searching could drift apart.
    const std::string texts[] = {
        "Ab%c_d\\e",
        "日本語の会議",
        "a b",
        std::string("x\0y", 3),  // LIKE reads a text only up to a NUL
        "\xE6\x97"
        "a",  // a lead byte without its continuation bytes
        "\xC1\x81"
        "b",  // an overlong "A": U+FFFD to LIKE
        "\xEF\xBF\xBD"
        "b",     // a real U+FFFD
        "ＡＢ",  // LIKE folds ASCII letters only
        "Äb",
    };
    for (std::size_t i = 0; i < std::size(texts); ++i)
        addLine(store, c, "apple", static_cast<double>(i), i + 0.5, texts[i]);

    const std::string terms[] = {"ab",
                                 "AB",
                                 "b%",
                                 "%c",
                                 "c_",
                                 "_d",
                                 "d\\",
                                 "\\e",
                                 "日本",
                                 "本語",
                                 "会議",
                                 "xy",
                                 "\xE6\x97"
                                 "a",
                                 "\xEF\xBF\xBD"
                                 "b",
                                 "ＡＢ",
                                 "ａｂ",
                                 "äb",
                                 "Äb",
                                 "ÄB"};
    for (const auto& term : terms) {
        SCOPED_TRACE(term);
        const auto query = SearchIndex::pairQuery(term);
        // pairQuery returns nothing for a term it cannot serve, so this guards the dereference
        // below. Each term in this list has exactly two characters as LIKE reads them.
        ASSERT_TRUE(query);
        EXPECT_EQ(pairHits(*query), likeHits(term));
    }
    // Equality alone would also hold if both sides found nothing. The single hit is the first
    // text, through its "Ab": in "a b" a space parts the letters, and the full-width letters are
    // not folded to ASCII.
    EXPECT_EQ(pairHits(*SearchIndex::pairQuery("AB")).size(), 1u);

    // Terms the pairs cannot find exactly are left to the scan.
    const std::string notPairs[] = {"a", "abc", std::string("a\0", 2),
                                    "\xF0\x83\x80\x80"
                                    "a",
                                    "日本語"};
    // One character makes no pair, three characters are more than one pair, and a NUL inside the
    // term also rules it out. An empty result is how pairQuery says so.
    for (const auto& term : notPairs) {
        SCOPED_TRACE(term);
        EXPECT_FALSE(SearchIndex::pairQuery(term));
    }
}

TEST_F(SearchIndexTests, EveryChangeKeepsTheShortSearchEqualToTheScan) {
    ConversationRow row;
    row.startedAt = latest;
    row.title = "予算の会議";
    const auto a = addConversation(store, row);
    row.startedAt = latest.adding(-60);
    row.title = "別件";
    const auto b = addConversation(store, row);

    // The two sets share 確認 but not 予算, 会議 or 見積, so replacing one with the other must make some
    // queries lose hits and others gain them.
    const std::vector<SegmentDraft> first = {{0, 1, "予算を確認します"}, {2, 3, "会議は来週"}};
    const std::vector<SegmentDraft> second = {{0, 1, "見積もりの件"}, {5, 6, "Ab 確認"}};
    // Run after each change below: first the row ranges, then each query against the reference
    // search. The queries are two-character terms, plus one query made of two such terms. The step
    // name goes into the trace because the same lines fail for any step.
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        expectRowsInTheirRanges();
        for (const char* query : {"予算", "会議", "確認", "見積", "ab", "別件", "予算 確認"}) {
            SCOPED_TRACE(query);
            EXPECT_EQ(store.search(query, {}, 100, 10, true),
                      quillmere::testing::referenceSearch(store, query, {}, 100, 10, true));
        }
    };
    store.saveTranscript(a, "apple", "m", "ja-JP", first, std::nullopt, &same);
    // Conversation a now has transcripts from two engines, so the later steps can replace or
    // delete one and show that the other's rows stay.
    store.saveTranscript(a, "whisper", "m", "ja-JP", second, std::nullopt, &same);
    store.saveTranscript(b, "apple", "m", "ja-JP", second, std::nullopt, &same);
    check("saved");
    store.saveTranscript(a, "apple", "m", "ja-JP", second, std::nullopt, &same);
    check("one engine saved again");
    // The term 予算を stood only in the replaced apple transcript; the title 予算の会議 has 予算 without を.
    // An empty result therefore shows that the old line's row is gone.
    EXPECT_TRUE(store.search("予算を", {}, 10, 10, false).empty());
    store.updateTitle(a, std::string("見積会議"), true);
    // The lines of b contain neither 予算 nor 会議, so after this call those queries can reach b only
    // through its summary fields.
    store.updateSummary(b, std::string("予算"), std::string("会議の要約"));
    store.updateMinutes(b, "apple", std::string("確認事項"));
    check("renamed and summarised");
    store.deleteTranscript(a, "whisper");
    check("a transcript deleted");
    store.deleteConversation(b);
    check("a conversation deleted");
    // Counting in search_index itself reveals leftover rows even if a search would pass over them.
    EXPECT_EQ(
        store.db.query("SELECT COUNT(*) AS n FROM search_index WHERE conversation_id = ?", {b})
            .front()
            .int_("n"),
        0);
    store.wipeConversations();
    check("wiped");
    // After the wipe, the check above compares one empty result with another, so the count is what
    // proves that the rows are gone.
    EXPECT_EQ(store.db.query("SELECT COUNT(*) AS n FROM search_index").at(0).int_("n"), 0);
}

TEST_F(SearchIndexTests, AFullRangeIsCompactedInOrder) {
    const auto c = addConversation(store, ConversationRow{});
    const auto early = addLine(store, c, "apple", 0, 1, "最初の行");
    // The line's rows moved to the very end of the conversation's range, as after millions of
    // saves.
    const auto moved = SearchIndex::firstRow(c) + SearchIndex::firstLineSlot;
    const auto last = SearchIndex::lastRow(c);
    // The same pair text is needed twice below: to take the old entry out of search_pairs and to
    // put it back under the new row id.
    const auto pairs = SearchIndex::pairText("最初の行");
    // The copy must come before the deletion, since the SELECT reads the row that is about to be
    // removed.
    store.db.execute("INSERT INTO search_index (rowid, text, kind, conversation_id, segment_id, "
                     "engine) SELECT ?, text, kind, conversation_id, segment_id, engine FROM "
                     "search_index WHERE rowid = ?",
                     {last, moved});
    store.db.execute("DELETE FROM search_index WHERE rowid = ?", {moved});
    // This is FTS5's delete command, written as an insert into the column named after the table.
    // It has to be given the very text that was indexed, or the old terms would stay behind in the
    // index.
    store.db.execute(
        "INSERT INTO search_pairs (search_pairs, rowid, pairs) VALUES ('delete', ?, ?)",
        {moved, pairs});
    store.db.execute("INSERT INTO search_pairs (rowid, pairs) VALUES (?, ?)", {last, pairs});
    // The block's last row id is now taken, so there is no higher one for this line. The rows have
    // to be renumbered from the first line slot before it can be added.
    const auto next = addLine(store, c, "apple", 2, 3, "次の行");
    const auto third = addLine(store, c, "apple", 4, 5, "最後の行");

    const auto rows = store.db.query("SELECT rowid AS row, segment_id FROM search_index WHERE "
                                     "conversation_id = ? ORDER BY rowid",
                                     {c});
    ASSERT_EQ(rows.size(), 3u);
    const auto first = SearchIndex::firstRow(c) + SearchIndex::firstLineSlot;
    // The moved line comes back to the first slot and the new ones follow without gaps, so the
    // order by row id is still the order in which the lines were added.
    EXPECT_EQ(rows[0].int_("row"), first);
    EXPECT_EQ(rows[0].int_("segment_id"), early);
    EXPECT_EQ(rows[1].int_("row"), first + 1);
    EXPECT_EQ(rows[1].int_("segment_id"), next);
    EXPECT_EQ(rows[2].int_("row"), first + 2);
    EXPECT_EQ(rows[2].int_("segment_id"), third);
    // All three lines contain の行 and only the first contains 最初, so these two checks show that the
    // pair rows moved together with the text rows.
    EXPECT_EQ(pairHits(*SearchIndex::pairQuery("の行")),
              (std::set<std::int64_t>{early, next, third}));
    EXPECT_EQ(pairHits(*SearchIndex::pairQuery("最初")), std::set<std::int64_t>{early});
}

TEST_F(SearchIndexTests, ConversationIdsOutsideTheRangeAreRefusedAndRemoveNothing) {
    SearchIndex index(store.db);
    // Ids start at 1: zero and negative ids are refused, as is the first id past
    // maxConversationID.
    EXPECT_THROW(index.addLine(0, 1, "apple", "行"), DBError);
    EXPECT_THROW(index.addLine(-5, 1, "apple", "行"), DBError);
    EXPECT_THROW(index.addMeta(SearchIndex::maxConversationID + 1, "title", "題"), DBError);
    // Conversation 1 is within the range, so here it is the kind "note" that is refused.
    EXPECT_THROW(index.addMeta(1, "note", "題"), DBError);
    // Removing is more lenient than adding: an id outside the range is passed over without an
    // exception.
    EXPECT_NO_THROW(index.removeConversation(-3));
    EXPECT_NO_THROW(index.removeLines(SearchIndex::maxConversationID + 1, "apple"));
    EXPECT_EQ(store.db.query("SELECT COUNT(*) AS n FROM search_index").at(0).int_("n"), 0);
}

// A pair is two neighbouring code points in lower-case hex joined by x. "abab" has the neighbours
// ab, ba and ab, which gives "61x62 62x61" once the repeat is dropped. The order follows the code
// points and not the spelling: 61x200b comes before 200bx62, although as plain text it would come
// after. A text of fewer than two characters gives an empty string.
TEST(SearchIndexPairText, PairsAreSortedDistinctAndNeverSpanWhiteSpace) {
    const struct {
        std::string text;
        std::string pairs;
    } cases[] = {
        {"abab", "61x62 62x61"},
        {"ba", "62x61"},
        {"a", ""},
        {"", ""},
        {"a b\tc\nd\re", ""},
        {"a\xC2\xA0"
         "b",
         ""},  // U+00A0 no-break space
        {"a\xC2\x85"
         "b",
         ""},  // U+0085 next line
        {"a\xE3\x80\x80"
         "b",
         ""},  // U+3000 ideographic space
        {"ab\xE2\x80\xA8"
         "c",
         "61x62"},  // U+2028 line separator
        {"a\xE2\x80\x8B"
         "b",
         "61x200b 200bx62"},  // U+200B zero-width space is not white space
        {"会議 会議", "4f1ax8b70"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SearchIndex::pairText(c.text), c.pairs) << c.text;
}

namespace {

// The order of the results is kept, so a comparison with a list of ids also checks ranking and
// duplicates.
std::vector<std::int64_t> foundIDs(const std::vector<ConversationResult>& results) {
    std::vector<std::int64_t> out;
    for (const auto& r : results)
        out.push_back(r.conversation.id);
    return out;
}

/// The conversation the store finds for each query, the same as the plain reference search
/// finds, on both the path that reads a term's rows whole and the one that probes row ranges.
void expectFound(Store& store, std::int64_t id,
                 const std::vector<std::pair<std::string, bool>>& queries) {
    for (const auto readWhole : {std::int64_t{5'000}, std::int64_t{0}}) {
        store.searchRowsReadWhole = readWhole;
        for (const auto& [query, found] : queries) {
            SCOPED_TRACE(query + " reading whole " + std::to_string(readWhole));
            const auto results = store.search(query, {}, 10, 10, true);
            // The whole list is compared, so a stray second conversation fails as surely as a
            // missing one.
            EXPECT_EQ(foundIDs(results),
                      found ? std::vector<std::int64_t>{id} : std::vector<std::int64_t>{});
            EXPECT_EQ(results, quillmere::testing::referenceSearch(store, query, {}, 10, 10, true));
        }
    }
    // Puts back the first value of the loop, so that the caller's later searches do not run with
    // the limit at 0.
    store.searchRowsReadWhole = 5'000;
    // Each row in the index must lie in the block of this one id, so the helper suits only a store
    // that holds a single conversation.
    for (const auto& row :
         store.db.query("SELECT rowid AS row, conversation_id FROM search_index")) {
        const auto rowID = *row.int_("row");
        EXPECT_GE(rowID, SearchIndex::firstRow(id));
        EXPECT_LE(rowID, SearchIndex::lastRow(id));
        EXPECT_EQ(SearchIndex::conversationOf(rowID), row.int_("conversation_id"));
    }
}

}  // namespace

TEST(SearchIndexRangeTests, TheRangesOfTheSmallestAndLargestIdsReachTheEndsOfTheRowIds) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    // A block has 2^24 rows, which leaves 39 bits of a positive 64-bit row id for the
    // conversation: 2^39 - 1 is 549,755,813,887.
    EXPECT_EQ(SearchIndex::maxConversationID, 549'755'813'887);
    EXPECT_EQ(SearchIndex::firstRow(1), std::int64_t{1} << 24);
    // Conversation 1 has the rows 16,777,216 to 33,554,431. Dividing either end by 2^24 and
    // dropping the remainder gives 1 again.
    EXPECT_EQ(SearchIndex::lastRow(1), (std::int64_t{1} << 25) - 1);
    // (2^39 - 1) * 2^24 is 2^63 - 2^24, so the last block ends exactly on the largest 64-bit
    // value, with no row to spare.
    EXPECT_EQ(SearchIndex::firstRow(SearchIndex::maxConversationID), largest - (1 << 24) + 1);
    EXPECT_EQ(SearchIndex::lastRow(SearchIndex::maxConversationID), largest);
    EXPECT_EQ(SearchIndex::conversationOf(largest), SearchIndex::maxConversationID);
    EXPECT_EQ(SearchIndex::conversationOf(SearchIndex::lastRow(1)), 1);
    // The same ends worked out by the compiler, which refuses a signed overflow on the way:
    // a sum that wraps past the largest row id and back gives the right value at run time in a
    // build that does not trap.
    static_assert(SearchIndex::lastRow(SearchIndex::maxConversationID) == largest);
    static_assert(SearchIndex::firstRow(SearchIndex::maxConversationID) == largest - (1 << 24) + 1);
    static_assert(SearchIndex::conversationOf(SearchIndex::lastRow(SearchIndex::maxConversationID)) ==
                  SearchIndex::maxConversationID);
}

// The first and the last conversation id the index can hold, through everything that writes or
// reads their rows: saving a transcript and saving it again, renaming, a mirror applying the
// conversation and then its rename, and every kind of search term.
TEST(SearchIndexRangeTests, TheSmallestAndLargestIdsAreSavedRenamedMirroredAndFound) {
    for (const std::int64_t id : {std::int64_t{1}, SearchIndex::maxConversationID}) {
        SCOPED_TRACE(id);
        // Both libraries are made afresh for each id, so what the first pass stored cannot affect
        // the second.
        quillmere::testing::TestLibrary libraryRoot, recorderRoot;
        Store& library = libraryRoot.store();
        Store& recorder = recorderRoot.store();
        Date now = quillmere::testing::TestLibrary::fixedNow;
        // The clock captures now by reference, so moving now forward below is enough to change the
        // time this store sees.
        library.clock = [&now] { return now; };
        // Ids are never given twice: a deleted id just below makes the next one `id`.
        if (id > 1)
            library.db.execute("INSERT INTO deleted_conversations (id, deleted_at) VALUES (?, 0)",
                               {id - 1});
        // Everything below uses id directly, so the test stops here if the recording was given
        // another one.
        ASSERT_EQ(libraryRoot.addRecording().conversationID, id);

        library.saveTranscript(id, "apple", "m1", "ja-JP", {{0, 1, "古い行です"}}, std::nullopt,
                               &same);
        expectFound(library, id, {{"古い行", true}});
        // Saving again for the same engine replaces its lines: 古い行 was found a moment ago and must
        // be gone in the next check.
        library.saveTranscript(id, "apple", "m1", "ja-JP",
                               {{0, 1, "来期の予算案です"}, {1, 2, "次の議題へ"}}, std::nullopt,
                               &same);
        library.saveTranscript(id, "whisper", std::nullopt, std::nullopt, {{0, 1, "予算案"}},
                               std::nullopt, &same);
        now = now.adding(60);
        library.updateTitle(id, "四半期の見通し", true);
        // The terms have one, two and three characters, and some stand in the title and others in
        // the lines. 見通し is in the title and 議題 in a line, yet together they find the
        // conversation; 予算案 with a word that appears nowhere does not, so each term has to match
        // somewhere.
        expectFound(library, id,
                    {{"古い行", false},
                     {"予算案", true},
                     {"予算", true},
                     {"案", true},
                     {"四半期", true},
                     {"見通し 議題", true},
                     {"予算案 見当たらない", false}});

        // The recorder's copy holds the library's own id.
        auto made = library.mirrorBatch("lib-A", 1, 0, true, std::nullopt, {}, 0, std::nullopt, 200,
                                        4'194'304);
        ASSERT_TRUE(made);
        // The batch goes through its JSON form and back before it is applied, so the largest id
        // must survive the encoding as well.
        ASSERT_EQ(recorder.applyMirror(MirrorBatch::fromJSON(made->batch.jsonData()), now),
                  MirrorApplyResult::applied(1, 0));
        expectFound(recorder, id, {{"予算案", true}, {"予算", true}, {"四半期", true}});

        now = now.adding(60);
        library.updateTitle(id, "年度末の総括", true);
        // Passing the first batch's cursor continues from where that batch ended, and what is left
        // to carry over is the rename.
        made = library.mirrorBatch("lib-A", 1, 1, false, made->cursor, {}, 0, std::nullopt, 200,
                                   4'194'304);
        ASSERT_TRUE(made);
        ASSERT_EQ(recorder.applyMirror(MirrorBatch::fromJSON(made->batch.jsonData()), now),
                  MirrorApplyResult::applied(1, 0));
        // The old title's words are gone and the new ones are found, while 予算案 still matches:
        // applying the rename left the mirrored lines searchable.
        expectFound(recorder, id,
                    {{"四半期", false}, {"総括", true}, {"年度末の", true}, {"予算案", true}});

        // A rename on the copy itself rewrites its rows in the same range.
        recorder.updateTitle(id, "手元の題名", false);
        // 議題 stands only in a line, so finding it shows that the local rename replaced the title's
        // row and kept the transcript's rows.
        expectFound(recorder, id, {{"総括", false}, {"手元の", true}, {"議題", true}});
    }
}

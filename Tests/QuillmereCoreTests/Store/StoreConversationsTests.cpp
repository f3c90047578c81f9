/*
 * Exercises a Store opened on a temporary folder: which conversations it lists, how edits,
 * trashing, purging and deletion change its rows, and how it treats audio files on disk. Each test
 * gets a fresh folder and Store, plants rows through the support helpers or raw SQL, calls the
 * Store, then checks both what it returns and what the tables hold. Raw SQL sets up states the
 * helpers do not offer, such as a conversation without a recording or a trigger that refuses a
 * delete. Deleting conversations only hands back audio paths; removing the files is a separate
 * call, tested separately.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "QuillmereCore/Store/Store.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;
using quillmere::testing::addConversation;
using quillmere::testing::addLine;
using quillmere::testing::ConversationRow;
namespace fs = std::filesystem;

namespace {

// In seconds, the unit that Date::adding takes.
constexpr double day = 86400;
const Date t0{1'765'000'000};

class StoreConversationsTests : public ::testing::Test {
protected:
    // Must stay above the store: members are built in this order and destroyed in reverse, so the
    // store is gone before the folder object it was opened on.
    quillmere::testing::TempDir dir;
    Store store{AppPaths(dir.path())};

    // Without an audio path the conversation still gets its first recording, so it is listed; it
    // just has no file to hand back.
    std::int64_t add(Date start, const std::string& source = "この Mac",
                     std::optional<std::string> audio = std::nullopt) {
        ConversationRow row;
        row.startedAt = start;
        row.source = source;
        row.audioPath = std::move(audio);
        return addConversation(store, row);
    }
    // The statement needs exactly one placeholder and must name its result n. A missing value
    // becomes -1, which no expected count can match.
    std::int64_t count(const std::string& sql, std::int64_t id) {
        return store.db.query(sql, {id}).at(0).int_("n").value_or(-1);
    }
    // Reads the record of deletion, which is kept apart from the conversation and outlives it.
    // Empty means that no entry exists, or that its time is null.
    std::optional<double> deletedAt(std::int64_t id) {
        auto rows =
            store.db.query("SELECT deleted_at FROM deleted_conversations WHERE id = ?", {id});
        return rows.empty() ? std::nullopt : rows.front().double_("deleted_at");
    }
    void writeFile(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "audio";
    }
};

std::vector<std::int64_t> ids(const std::vector<Conversation>& list) {
    std::vector<std::int64_t> out;
    for (const auto& c : list)
        out.push_back(c.id);
    return out;
}

}  // namespace

TEST_F(StoreConversationsTests, ListsLiveConversationsNewestFirstWithinTheFilter) {
    auto older = add(t0.adding(-day), "B");
    auto newer = add(t0, "A");
    auto trashed = add(t0.adding(100), "A");
    store.trash(trashed, t0);
    // Starting at t0 + 200, this one would head the list if it were let in.
    store.db.execute("INSERT INTO conversations (started_at, ended_at, created_at, updated_at) "
                     "VALUES (?,?,?,?)",
                     {t0.adding(200), t0.adding(300), t0, t0});  // no recording: never listed

    EXPECT_EQ(ids(store.conversations({}, 500)), (std::vector<std::int64_t>{newer, older}));
    // A limit of zero means no rows, not an unlimited list.
    EXPECT_TRUE(store.conversations({}, 0).empty());
    EXPECT_EQ(ids(store.conversations({}, 1)), std::vector<std::int64_t>{newer});
    SearchFilter b;
    b.sources = {"B"};
    EXPECT_EQ(ids(store.conversations(b, 500)), std::vector<std::int64_t>{older});
    // "A" is stored twice, by a live and a trashed conversation, but is named once.
    EXPECT_EQ(store.sources(), (std::vector<std::string>{"A", "B"}));

    EXPECT_TRUE(store.conversationInScope(newer, {}));
    EXPECT_FALSE(store.conversationInScope(newer, b));
    EXPECT_FALSE(store.conversationInScope(trashed, {}));
    // An id that does not exist is out of scope rather than an error.
    EXPECT_FALSE(store.conversationInScope(9999, {}));
}

TEST_F(StoreConversationsTests, TitlesSummariesAndKindsTouchOnlyWhenAsked) {
    auto c = add(t0);
    auto before = quillmere::testing::updatedAt(store, c);

    // The last argument decides whether updated_at moves; the title and the search index change
    // either way.
    store.updateTitle(c, "議事の確認", false);
    EXPECT_EQ(quillmere::testing::updatedAt(store, c), before);
    EXPECT_EQ(store.conversation(c)->title, "議事の確認");
    EXPECT_EQ(store.search("議事の確認", {}, 10, 10, false).size(), 1u);  // reindexed

    store.setKind(c, ConversationKind::meeting, false);
    EXPECT_EQ(quillmere::testing::updatedAt(store, c), before);
    EXPECT_EQ(store.conversation(c)->kind, ConversationKind::meeting);

    store.setKind(c, ConversationKind::voicememo, true);
    // A touch writes the current clock time, which is later than the start time these rows were
    // given as updated_at.
    EXPECT_GT(*quillmere::testing::updatedAt(store, c), before.value());
    // Three edits in, there is still one index row: reindexing replaces the old row instead of
    // adding to it.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM search_index WHERE conversation_id = ?", c), 1);

    // An empty title clears the stored one, so the old title must stop matching while the summary
    // starts to.
    store.updateSummary(c, std::nullopt, "予算の要約");
    EXPECT_EQ(store.conversation(c)->title, std::nullopt);
    EXPECT_EQ(store.conversation(c)->summary, "予算の要約");
    EXPECT_TRUE(store.search("議事の確認", {}, 10, 10, false).empty());
    EXPECT_EQ(store.search("予算の", {}, 10, 10, false).size(), 1u);

    // The earlier touch may fall in the same clock tick as the next one. Starting from 0 makes a
    // new touch visible however fast the test runs.
    store.db.execute("UPDATE conversations SET updated_at = 0 WHERE id = ?", {c});
    store.updateTitle(c, "新しい題", true);
    EXPECT_GT(*quillmere::testing::updatedAt(store, c), 0);
}

TEST_F(StoreConversationsTests, TrashRestoreAndPurgeFollowTheTrashTimes) {
    // With 30 days kept, the purge cutoff is t0 + 30 days. Only rows trashed strictly before it
    // go.
    const Date now = t0.adding(60 * day);
    auto boundary = add(t0);
    auto older = add(t0.adding(10));
    auto restored = add(t0.adding(20));
    auto live = add(t0.adding(30));

    store.trash(boundary, now.adding(-30 * day));   // exactly 30 days: stays
    store.trash(older, now.adding(-30 * day - 1));  // a second earlier: purged
    store.trash(older, now.adding(-day));           // again: keeps the first trash time
    EXPECT_EQ(quillmere::testing::trashedAt(store, older),
              now.adding(-30 * day - 1).secondsSince1970);
    // The two times part here: the trash time keeps the first call, while the deletion record
    // follows the latest one. Trashing leaves updated_at alone.
    EXPECT_EQ(deletedAt(older), now.adding(-day).secondsSince1970);
    EXPECT_EQ(quillmere::testing::updatedAt(store, older), t0.adding(10).secondsSince1970);

    // Trashed 40 days before now, so the purge below would take it if restoring did not clear the
    // trash time.
    store.trash(restored, now.adding(-40 * day));
    auto trashList = store.trashedConversations();
    ASSERT_EQ(trashList.size(), 3u);
    // Latest trashed first: 30 days ago, 30 days and a second, 40 days. Had the repeated trash
    // moved its time, the older one would lead.
    EXPECT_EQ(trashList[0].conversation.id, boundary);
    EXPECT_EQ(trashList[0].trashedAt, now.adding(-30 * day));
    EXPECT_EQ(trashList[1].conversation.id, older);
    EXPECT_EQ(trashList[2].conversation.id, restored);

    store.restore(restored);
    EXPECT_EQ(quillmere::testing::trashedAt(store, restored), std::nullopt);
    EXPECT_EQ(deletedAt(restored), std::nullopt);
    EXPECT_GT(*quillmere::testing::updatedAt(store, restored), t0.secondsSince1970);

    store.db.execute("INSERT INTO deleted_conversations (id, deleted_at) VALUES (?, 1)", {live});
    store.restore(live);  // not in the trash: still touched, and its entry goes
    EXPECT_EQ(deletedAt(live), std::nullopt);
    EXPECT_GT(*quillmere::testing::updatedAt(store, live), t0.secondsSince1970);

    auto purge = store.purgeTrash(30, now);
    EXPECT_FALSE(purge.error);
    EXPECT_TRUE(purge.audioPaths.empty());
    EXPECT_FALSE(store.conversation(older));
    ASSERT_TRUE(deletedAt(older));
    EXPECT_NE(*deletedAt(older), now.adding(-day).secondsSince1970);  // the deletion time
    // Looking up by id also finds trashed conversations, so this shows that the row survived; the
    // list below still leaves it out.
    EXPECT_TRUE(store.conversation(boundary));
    EXPECT_EQ(ids(store.conversations({}, 10)), (std::vector<std::int64_t>{live, restored}));
}

TEST_F(StoreConversationsTests, DeletingAConversationRemovesItsRowsAndReturnsItsAudio) {
    auto c = add(t0, "この Mac", "2025/12/06/a.m4a");
    auto line = addLine(store, c, "apple", 0, 1, "消える行");
    // A second recording of the same conversation; it adds no path to what the deletion returns.
    quillmere::testing::addRecording(store, c, 30, std::nullopt);
    store.updateMinutes(c, "apple", "議事録");
    // A control conversation, whose recording and search row must survive its neighbour's
    // deletion.
    auto other = add(t0.adding(5));
    addLine(store, other, "apple", 0, 1, "残る行");

    EXPECT_EQ(store.deleteConversation(c), std::vector<std::string>{"2025/12/06/a.m4a"});
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM search_index WHERE conversation_id = ?", c), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM segments WHERE id = ?", line), 0);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM conversation_minutes WHERE conversation_id = ?", c),
              0);
    // The condition id >= 0 matches every recording, so the count covers the whole table: both
    // recordings of the deleted conversation are gone and the control's one is left.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM recordings WHERE id >= ?", 0), 1);
    EXPECT_TRUE(deletedAt(c));
    EXPECT_EQ(store.search("残る行", {}, 10, 10, false).size(), 1u);

    // An unknown id yields no audio, yet the deletion is still recorded.
    EXPECT_TRUE(store.deleteConversation(9999).empty());
    EXPECT_TRUE(deletedAt(9999));
}

TEST_F(StoreConversationsTests, APurgeThatFailsPartWayStillHandsBackTheAudioItDeleted) {
    const Date now = t0.adding(60 * day);
    auto first = add(t0, "この Mac", "2025/12/06/first.m4a");
    auto second = add(t0.adding(10), "この Mac", "2025/12/06/second.m4a");
    auto third = add(t0.adding(20), "この Mac", "2025/12/06/third.m4a");
    for (auto id : {first, second, third})
        store.trash(id, t0);
    // Refuses to delete one chosen row. The id is joined into the text because SQLite allows no
    // bound parameters inside a trigger.
    store.db.exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON conversations WHEN OLD.id = " +
                  std::to_string(second) + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    // The failure comes back in the result instead of being thrown, so the paths gathered before
    // it are not lost. Without them the first file would stay on disk with no row pointing to it.
    auto purge = store.purgeTrash(30, now);
    ASSERT_TRUE(purge.error);
    EXPECT_NE(purge.error->description().find("refused"), std::string::npos);
    EXPECT_EQ(purge.audioPaths, std::vector<std::string>{"2025/12/06/first.m4a"});
    EXPECT_FALSE(store.conversation(first));
    EXPECT_TRUE(store.conversation(second));  // rolled back as a whole
    EXPECT_TRUE(store.conversation(third));   // the purge stopped at the failure
}

TEST_F(StoreConversationsTests, APurgeInsideACallersTransactionNeverCommitsAHalfDeletion) {
    const Date now = t0.adding(60 * day);
    auto first = add(t0, "この Mac", "2025/12/06/first.m4a");
    auto second = add(t0.adding(10), "この Mac", "2025/12/06/second.m4a");
    addLine(store, second, "apple", 0, 2, "消えてはならない行");
    for (auto id : {first, second})
        store.trash(id, t0);
    // The search rows of `second` go first, then its conversation row refuses to go.
    store.db.exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON conversations WHEN OLD.id = " +
                  std::to_string(second) + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    Store::PurgeResult purge;
    // The purge reports its error without throwing, so the outer transaction commits normally.
    // ABORT undoes only the refused statement, so the purge itself has to undo the earlier deletes
    // for that conversation, or they would be committed here.
    store.db.transaction([&] { purge = store.purgeTrash(30, now); });
    ASSERT_TRUE(purge.error);
    EXPECT_EQ(purge.audioPaths, std::vector<std::string>{"2025/12/06/first.m4a"});
    EXPECT_FALSE(store.conversation(first));
    EXPECT_TRUE(store.conversation(second));
    // These rows hang on the conversation; finding them proves that its deletion was undone
    // entirely, while the first conversation's deletion stood.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM search_index WHERE conversation_id = ?", second), 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM conversation_recordings WHERE conversation_id = ?",
                    second),
              1);
}

TEST_F(StoreConversationsTests, AudioFilesAreDeletedOnlyInsideTheAudioFolder) {
    const AppPaths& paths = store.paths;
    writeFile(paths.audio() / "2025/12/06/a.m4a");
    writeFile(dir.path() / "outside.m4a");
    writeFile(dir.path() / "quillmere-keep.txt");
    fs::create_directories(paths.audio() / "2025/12/07");

    // One real file among paths that must be skipped: one climbing out with "..", an absolute one,
    // which would replace the base folder when appended to it, a directory, and a file that is not
    // there. The result counts files actually removed, so a missing one adds nothing.
    auto removed = store.deleteAudioFiles({"2025/12/06/a.m4a", "../outside.m4a",
                                           (dir.path() / "quillmere-keep.txt").string(),
                                           "2025/12/07", "2025/12/06/missing.m4a", ""});
    EXPECT_EQ(removed, 1u);
    EXPECT_FALSE(fs::exists(paths.audio() / "2025/12/06/a.m4a"));
    EXPECT_TRUE(fs::exists(dir.path() / "outside.m4a"));
    EXPECT_TRUE(fs::exists(dir.path() / "quillmere-keep.txt"));
    EXPECT_TRUE(fs::exists(paths.audio() / "2025/12/07"));
}

TEST_F(StoreConversationsTests, AudioFilesAreNeverDeletedThroughALink) {
    const AppPaths& paths = store.paths;
    writeFile(dir.path() / "outside" / "victim.m4a");
    writeFile(dir.path() / "outside" / "victim2.m4a");
    fs::create_directories(paths.audio() / "2025/12/06");
    // Two ways out that contain no "..": here the file itself is a link, and below a folder on the
    // way to it is. Checking the path's text alone would accept both.
    fs::create_symlink(dir.path() / "outside" / "victim.m4a", paths.audio() / "2025/12/06/l.m4a");
    fs::create_directory_symlink(dir.path() / "outside", paths.audio() / "2025/12/07");

    auto removed = store.deleteAudioFiles({"2025/12/06/l.m4a", "2025/12/07/victim2.m4a"});
    EXPECT_EQ(removed, 0u);
    EXPECT_TRUE(fs::exists(dir.path() / "outside" / "victim.m4a"));
    EXPECT_TRUE(fs::exists(dir.path() / "outside" / "victim2.m4a"));
    // The link is left in place too, not just its target.
    EXPECT_TRUE(fs::is_symlink(paths.audio() / "2025/12/06/l.m4a"));
}

TEST_F(StoreConversationsTests, AudioLocationSaysWhereTheAudioIsOrWhyNot) {
    const AppPaths& paths = store.paths;
    auto present = add(t0, "この Mac", "2025/12/06/here.m4a");
    writeFile(paths.audio() / "2025/12/06/here.m4a");
    auto missing = add(t0, "この Mac", "2025/12/06/gone.m4a");
    auto none = add(t0);
    // No path, but a time at which the audio was discarded; this has to give a different reason
    // from never having had audio.
    ConversationRow discardedRow;
    discardedRow.audioDeletedAt = t0;
    auto discarded = addConversation(store, discardedRow);
    auto climbing = add(t0, "この Mac", "../quillmere.sqlite");
    auto absolute = add(t0, "この Mac", (dir.path() / "quillmere.sqlite").string());

    auto here = store.audioLocation(present);
    ASSERT_TRUE(here);
    EXPECT_EQ(here->conversationID, present);
    EXPECT_TRUE(here->available);
    EXPECT_EQ(here->path, (paths.audio() / "2025/12/06/here.m4a").string());
    EXPECT_EQ(here->reason, std::nullopt);
    EXPECT_EQ(here->duration, 60);
    EXPECT_EQ(here->offset, 0);

    // A missing file still reports the path where it was expected, along with the reason.
    auto gone = store.audioLocation(missing);
    EXPECT_FALSE(gone->available);
    EXPECT_EQ(gone->path, (paths.audio() / "2025/12/06/gone.m4a").string());
    EXPECT_EQ(gone->reason, "音声ファイルが見つかりません");

    EXPECT_EQ(store.audioLocation(none)->reason, "音声がありません");
    EXPECT_EQ(store.audioLocation(none)->path, std::nullopt);
    EXPECT_EQ(store.audioLocation(discarded)->reason, "音声は設定に従って破棄済みです");

    // Paths leading out of the audio folder give the same reason as a missing file, but the path
    // itself is withheld.
    for (auto unsafe : {climbing, absolute}) {
        auto location = store.audioLocation(unsafe);
        ASSERT_TRUE(location);
        EXPECT_FALSE(location->available);
        EXPECT_EQ(location->path, std::nullopt);
        EXPECT_EQ(location->reason, "音声ファイルが見つかりません");
    }
    // Empty only for an unknown conversation; a known one without audio gets a location with a
    // reason.
    EXPECT_EQ(store.audioLocation(9999), std::nullopt);
}

TEST_F(StoreConversationsTests, AConversationWithoutItsFirstRecordingIsInNoListSearchOrTrash) {
    ConversationRow row;
    row.startedAt = t0;
    row.title = "週次会議";
    auto kept = addConversation(store, row);
    addLine(store, kept, "apple", 0, 1, "予算の確認");
    // The row is reused, so both conversations share title and text and differ only in start. Any
    // search that finds one would find the other, were it not for its recording.
    row.startedAt = t0.adding(60);
    auto unlinked = addConversation(store, row);
    addLine(store, unlinked, "apple", 0, 1, "予算の確認");
    // A first recording is one at offset 0. Moving the only one to 5 leaves the conversation with
    // a recording but no first one.
    store.db.execute("UPDATE conversation_recordings SET offset = 5 WHERE conversation_id = ?",
                     {unlinked});

    EXPECT_EQ(ids(store.conversations({}, 500)), std::vector<std::int64_t>{kept});
    EXPECT_FALSE(store.conversationInScope(unlinked, {}));
    // Line text and title, each with a two-character query and a longer one.
    for (const char* query : {"予算", "予算の確認", "会議", "週次会議"}) {
        SCOPED_TRACE(query);
        auto results = store.search(query, {}, 100, 10, true);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results.front().conversation.id, kept);
    }

    store.trash(kept, t0);
    // Trashed like the other, yet the trash list applies the same condition and leaves it out.
    store.trash(unlinked, t0);
    auto trashList = store.trashedConversations();
    ASSERT_EQ(trashList.size(), 1u);
    EXPECT_EQ(trashList.front().conversation.id, kept);
}

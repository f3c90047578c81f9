/*
 * Exercises the library store from opening to settings: creating and migrating it on disk,
 * inserting recordings with their conversations, moving them through the processing stages,
 * measuring engine speed, expiring audio and keeping settings. Each test builds its own library in
 * a temporary folder or through TestLibrary, so no state passes between tests. A new recording
 * starts at the transcribe stage; tests move it on with setStage or setError and then check which
 * queries still pick it up. Raw SQL prepares states and confirms what was written.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "QuillmereCore/Store/Schema.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;
using quillmere::testing::TempDir;
using quillmere::testing::TestLibrary;

namespace {

// A table name cannot be bound as a parameter, so it is joined into the SQL; callers pass
// literals. COUNT yields a number even for an empty table, so the dereference holds.
std::int64_t count(Database& db, const std::string& table) {
    return *db.query("SELECT COUNT(*) AS n FROM " + table).at(0).int_("n");
}

// Keeps the order of the input, so tests can compare how a query sorts as well as what it returns.
std::vector<std::int64_t> ids(const std::vector<Recording>& recordings) {
    std::vector<std::int64_t> out;
    for (const auto& r : recordings)
        out.push_back(r.id);
    return out;
}

/// A transcript row; with `speech`, lines of 10 seconds each (the last one shorter) that hold
/// that much speech from the start.
void addTranscript(Database& db, std::int64_t conversationID, const std::string& engine,
                   std::optional<double> processSeconds = std::nullopt, double speech = 0) {
    // An absent process time is stored as NULL and a given 0 as 0, two different ways for a
    // transcript to have no measured speed.
    db.execute("INSERT INTO transcripts (conversation_id, engine, raw_text, display_text, "
               "process_seconds, created_at) VALUES (?, ?, '', '', ?, 0)",
               conversationID, engine, processSeconds);
    for (double at = 0; at < speech; at += 10)
        db.execute("INSERT INTO segments (conversation_id, engine, start, end, raw_text, text) "
                   "VALUES (?, ?, ?, ?, 'x', 'x')",
                   conversationID, engine, at, std::min(at + 10, speech));
}

}  // namespace

// The root does not exist beforehand, so the constructor has to create the folders, then the
// database, and bring its schema to the current version.
TEST(StoreOpeningTests, ReadWriteCreatesFoldersAndMigrates) {
    TempDir dir;
    const AppPaths paths(dir / "root");
    Store store(paths);
    EXPECT_TRUE(std::filesystem::is_directory(paths.audio()));
    EXPECT_TRUE(std::filesystem::exists(paths.database()));
    EXPECT_EQ(store.paths, paths);
    EXPECT_EQ(store.db.path(), paths.database());
    EXPECT_EQ(store.db.query("PRAGMA user_version").at(0).int_("user_version"), Schema::version);
}

TEST(StoreOpeningTests, TheLibraryAndItsFoldersAreTheOwnersAloneEvenUnderAnOpenUmask) {
    TempDir dir;
    const AppPaths paths(dir / "root");
    // With a umask of 0 the system removes no permission bits, so the narrow modes below have to
    // come from the store itself. The umask belongs to the whole process, so it is put back on the
    // normal path and on the throwing one; otherwise later tests would inherit it.
    const mode_t old = ::umask(0);
    // Declared outside the try block so that it is still open when the modes are read; closing the
    // last connection normally removes the -wal and -shm files.
    std::optional<Store> store;
    try {
        store.emplace(paths);
        store->setSettingValue("k", "v");  // the write-ahead log exists from here on
    } catch (...) {
        ::umask(old);
        throw;
    }
    ::umask(old);
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        // The fallback has a bit outside 07777, so a file that cannot be examined can never equal
        // an expected mode.
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000u;
    };
    EXPECT_EQ(mode(paths.root), 0700u);
    EXPECT_EQ(mode(paths.audio()), 0700u);
    EXPECT_EQ(mode(paths.keys()), 0700u);
    EXPECT_EQ(mode(paths.database()), 0600u);
    EXPECT_EQ(mode(paths.database().string() + "-wal"), 0600u);
    EXPECT_EQ(mode(paths.database().string() + "-shm"), 0600u);
}

TEST(StoreOpeningTests, ReadOnlyCreatesNothingAndDoesNotMigrate) {
    TempDir dir;
    const AppPaths paths(dir / "root");
    // Opening for reading must fail on an absent library instead of creating an empty one; the
    // next line checks that not even the root folder appears.
    EXPECT_THROW(Store(paths, true), DBError);
    EXPECT_FALSE(std::filesystem::exists(paths.root));

    { Store writer(paths); }
    {
        // The writer in the block above has created the library and closed it again, so this
        // reader is the one open connection.
        Store reader(paths, true);
        EXPECT_TRUE(reader.db.readOnly());
        // The explicit integer type asks for the lookup by id; a string would ask for the one by
        // hash.
        EXPECT_EQ(reader.recording(std::int64_t{1}), std::nullopt);
        EXPECT_THROW(reader.setSettingValue("k", "v"), DBError);
    }
    // A closed library is read as it stands: the reader leaves no journal files behind.
    EXPECT_FALSE(std::filesystem::exists(paths.database().string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(paths.database().string() + "-shm"));

    // Beside an open writer the reader shares its journal and sees what it committed.
    Store writer(paths);
    writer.setSettingValue("k", "before");
    Store reader(paths, true);
    EXPECT_EQ(reader.settingValue("k"), "before");
    // Written after the reader was opened, so the reader has to pick up new commits and not hold
    // on to the state it first saw.
    writer.setSettingValue("k", "after");
    EXPECT_EQ(reader.settingValue("k"), "after");
}

// The paths are kept for callers to read, but nothing is created there, not even after a write.
TEST(StoreOpeningTests, InMemoryLibraryIsEmptyAndWritesNothingToDisk) {
    TempDir dir;
    const AppPaths paths(dir / "root");
    auto store = Store::inMemory(paths);
    EXPECT_EQ(store->paths.root, paths.root);
    EXPECT_EQ(store->settingValue("k"), std::nullopt);
    store->setSettingValue("k", "v");
    EXPECT_EQ(store->settingValue("k"), "v");
    EXPECT_FALSE(std::filesystem::exists(paths.root));
}

TEST(StoreOpeningTests, UncreatableRootFails) {
    TempDir dir;
    // A regular file stands where a parent folder is needed, so creating the root fails. The error
    // comes from the file system and not from the database.
    std::ofstream(dir / "file") << "x";
    EXPECT_THROW(Store(AppPaths(dir / "file" / "root")), std::filesystem::filesystem_error);
}

TEST(StoreOpeningTests, FailedMigrationMakesNoStore) {
    TempDir dir;
    const AppPaths paths(dir.path());
    {
        // Builds a half-migrated library: the first four schema blocks applied and version 4
        // recorded, so opening it has to continue from there. The braces close this connection
        // before the store opens the file.
        Database db(paths.database());
        for (std::size_t i = 0; i < 4; ++i)
            db.exec(Schema::blocks[i]);
        // Takes the index name conversations_trashed in advance, on another table, so that a later
        // migration step collides with it and fails.
        db.exec("PRAGMA user_version = 4; CREATE INDEX conversations_trashed ON people(name);");
    }
    // The constructor throws, so no caller can get hold of a store whose schema is only partly
    // migrated.
    EXPECT_THROW(Store{paths}, DBError);
}

TEST(StoreRecordingTests, InsertMakesRecordingConversationAndLink) {
    TestLibrary library;
    Store& store = library.store();
    // Starts from a complete recording and changes the fields whose copying is under test, among
    // them some that end up on the conversation.
    auto r = library.newRecording();
    r.duration = 90;
    r.kind = ConversationKind::meeting;
    r.sourceKind = SourceKind::device;
    r.source = "MacBook";
    r.originalPath = "/Users/a/rec.m4a";
    r.expiresAt = Date(2'000'000'000);
    r.retention = Retention::expire;
    const auto inserted = store.insertRecording(r);

    auto c = store.conversation(inserted.conversationID);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->startedAt, r.startedAt);
    // The end is derived from the start plus the duration of 90 s.
    EXPECT_EQ(c->endedAt, r.startedAt.adding(90));
    EXPECT_EQ(c->kind, ConversationKind::meeting);
    EXPECT_EQ(c->source, "MacBook");
    EXPECT_EQ(c->stage, Stage::transcribe);
    EXPECT_TRUE(c->audioAvailable);
    EXPECT_EQ(c->title, std::nullopt);
    EXPECT_EQ(c->speechSeconds, 0);

    auto stored = store.recording(inserted.recordingID);
    ASSERT_TRUE(stored);
    // Built field by field instead of copied from r, so the fields not set here, such as the error
    // and the attempts, are checked against their defaults too.
    Recording expected;
    expected.id = inserted.recordingID;
    expected.source = "MacBook";
    expected.sourceKind = SourceKind::device;
    expected.originalName = r.originalName;
    expected.originalPath = "/Users/a/rec.m4a";
    expected.startedAt = r.startedAt;
    expected.seq = r.seq;
    expected.duration = 90;
    expected.audioPath = r.audioPath;
    expected.audioFormat = "m4a";
    expected.sha256 = r.sha256;
    expected.retention = Retention::expire;
    expected.expiresAt = Date(2'000'000'000);
    expected.stage = Stage::transcribe;
    expected.createdAt = TestLibrary::fixedNow;
    EXPECT_EQ(*stored, expected);
    // The lookup by hash has to return the same complete recording as the lookup by id.
    EXPECT_EQ(store.recording(r.sha256), expected);
    EXPECT_EQ(store.conversationID(inserted.recordingID), inserted.conversationID);

    auto times = library.db().query("SELECT created_at, updated_at FROM conversations");
    // Both times come from the library's fixed clock, which makes the exact comparison possible.
    EXPECT_EQ(quillmere::testing::item(times, 0).date("created_at"), TestLibrary::fixedNow);
    EXPECT_EQ(quillmere::testing::item(times, 0).date("updated_at"), TestLibrary::fixedNow);
}

// A recording is unique in two independent ways: by its hash, and by source, start and sequence
// number together. Each duplicate copies just one of these from the first recording, so each
// constraint is tested by itself.
TEST(StoreRecordingTests, DuplicateLeavesOneRecordingAndOneConversation) {
    TestLibrary library;
    auto first = library.newRecording();
    library.addRecording(first);

    auto sameHash = library.newRecording();
    sameHash.sha256 = first.sha256;
    auto sameOrigin = library.newRecording();
    sameOrigin.source = first.source;
    sameOrigin.startedAt = first.startedAt;
    sameOrigin.seq = first.seq;
    for (const auto& duplicate : {sameHash, sameOrigin}) {
        try {
            library.addRecording(duplicate);
            // Records the failure and returns from the test; it normally throws nothing, so the
            // handler below sees just the store's errors.
            FAIL() << "inserted a duplicate";
        } catch (const DBError& e) {
            EXPECT_EQ(e.kind(), DBError::Kind::step);
            EXPECT_NE(e.message().find("UNIQUE"), std::string::npos) << e.message();
        }
    }
    // One row in each table shows that a refused insert leaves no conversation or link without a
    // recording behind.
    EXPECT_EQ(count(library.db(), "recordings"), 1);
    EXPECT_EQ(count(library.db(), "conversations"), 1);
    EXPECT_EQ(count(library.db(), "conversation_recordings"), 1);
    EXPECT_EQ(library.db().transactionDepth(), 0);
}

TEST(StoreRecordingTests, LookupsFindByHashOriginAndPath) {
    TestLibrary library;
    Store& store = library.store();
    auto r = library.newRecording();
    r.originalPath = "/imports/a.m4a";
    library.addRecording(r);

    // Source, start and sequence number must all agree; the two lines below change one of them
    // each and find nothing.
    EXPECT_TRUE(store.hasRecording(r.source, r.startedAt, r.seq));
    EXPECT_FALSE(store.hasRecording(r.source, r.startedAt, r.seq + 1));
    EXPECT_FALSE(store.hasRecording("other", r.startedAt, r.seq));
    // With a single string the check goes by the original path of the import.
    EXPECT_TRUE(store.hasRecording("/imports/a.m4a"));
    EXPECT_FALSE(store.hasRecording("/imports/b.m4a"));
    EXPECT_EQ(store.recording("no-such-hash"), std::nullopt);
    EXPECT_EQ(store.recording(std::int64_t{99}), std::nullopt);
    EXPECT_EQ(store.conversationID(99), std::nullopt);
    EXPECT_EQ(store.conversation(99), std::nullopt);
}

TEST(StoreQueueTests, PendingOrderIsStageThenNewestThenHighestID) {
    TestLibrary library;
    Store& store = library.store();
    const Date today = TestLibrary::fixedNow;
    const Date lastWeek = today.adding(-7 * 86400);
    // Recordings enter at the transcribe stage whatever the test wants, so the stage is set after
    // the insert.
    auto add = [&](Date startedAt, Stage stage) {
        auto r = library.newRecording();
        r.startedAt = startedAt;
        const auto id = library.addRecording(r).recordingID;
        store.setStage(id, stage);
        return id;
    };
    const auto summarizeToday = add(today, Stage::summarize);
    const auto transcribeLastWeek = add(lastWeek, Stage::transcribe);
    const auto extra = add(today.adding(3600), Stage::extra);
    const auto transcribeA = add(today.adding(-60), Stage::transcribe);
    const auto transcribeB = add(today.adding(-60), Stage::transcribe);  // same start, higher id
    // The trailing underscore keeps this id apart from the store reference used by the lambda.
    const auto store_ = add(today, Stage::store);
    const auto speakers = add(lastWeek, Stage::speakers);
    add(today, Stage::done);
    const auto failed = add(today.adding(7200), Stage::transcribe);
    // This is the newest recording waiting at the first stage, so it would lead the list if failed
    // ones were not left out.
    store.setError(failed, "壊れたファイル");

    // The stage outweighs the date: last week's transcription comes before today's summary, and
    // extra is last although it started latest of those listed. Within a stage the newest start
    // leads, and transcribeB precedes transcribeA, which has the same start but a lower id. Done
    // recordings do not appear.
    EXPECT_EQ(ids(store.pendingRecordings()),
              (std::vector<std::int64_t>{transcribeB, transcribeA, transcribeLastWeek, speakers,
                                         summarizeToday, store_, extra}));
}

// The attempt counter grows with each error and survives both a retry and a stage change, while
// the error text is replaced or cleared. A recording with an error stays out of the pending list
// until retry removes it.
TEST(StoreQueueTests, ErrorsCountAttemptsAndRetryReturnsToTheQueue) {
    TestLibrary library;
    Store& store = library.store();
    const auto id = library.addRecording().recordingID;
    store.setError(id, "一度目");
    store.setError(id, "二度目");
    auto r = store.recording(id);
    EXPECT_EQ(r->error, "二度目");
    EXPECT_EQ(r->attempts, 2);
    EXPECT_TRUE(store.pendingRecordings().empty());
    // The conversation reports the error of its recording, so a reader of conversations sees the
    // failure too.
    EXPECT_EQ(store.conversation(*store.conversationID(id))->error, "二度目");

    store.retry(id);
    r = store.recording(id);
    EXPECT_EQ(r->error, std::nullopt);
    EXPECT_EQ(r->attempts, 2);
    EXPECT_EQ(ids(store.pendingRecordings()), std::vector<std::int64_t>{id});

    // Failure depends on an error being present, not on its text, so an empty message still counts
    // as failed and as an attempt.
    store.setError(id, "");
    EXPECT_TRUE(store.recording(id)->isFailed());
    store.setStage(id, Stage::speakers);  // a finished stage clears the error too
    r = store.recording(id);
    EXPECT_EQ(r->stage, Stage::speakers);
    EXPECT_EQ(r->error, std::nullopt);
    EXPECT_EQ(r->attempts, 3);
}

// Unlike the pending list, this count includes failed recordings: one failed at transcribe and one
// at extra make 2, and the done one is left out.
TEST(StoreQueueTests, UnfinishedCountIncludesFailedAndExtra) {
    TestLibrary library;
    Store& store = library.store();
    EXPECT_EQ(store.unfinishedRecordingCount(), 0);
    const auto failed = library.addRecording().recordingID;
    store.setError(failed, "x");
    const auto extra = library.addRecording().recordingID;
    store.setStage(extra, Stage::extra);
    const auto done = library.addRecording().recordingID;
    store.setStage(done, Stage::done);
    EXPECT_EQ(store.unfinishedRecordingCount(), 2);
}

TEST(StoreQueueTests, QueueEngineTakesFinishedRecordingsWithAudioAndNoTranscript) {
    TestLibrary library;
    Store& store = library.store();
    auto finished = [&] {
        auto ids = library.addRecording();
        store.setStage(ids.recordingID, Stage::done);
        return ids;
    };
    const auto missing = finished();
    const auto transcribed = finished();
    // The transcript row alone makes this recording count as handled by the engine; it needs no
    // lines.
    addTranscript(library.db(), transcribed.conversationID, "whisper");
    const auto noAudio = finished();
    store.markAudioDeleted(noAudio.recordingID);
    const auto unfinished = library.addRecording();
    const auto failedDone = finished();
    // An error set after finishing leaves the stage at done, so this recording is still eligible,
    // and queueing it clears the error.
    store.setError(failedDone.recordingID, "old failure");

    // Counts missing and failedDone. The others drop out because they have a transcript, have no
    // audio or are still at an earlier stage.
    EXPECT_EQ(store.countMissing("whisper"), 2);
    EXPECT_EQ(store.queueEngine("whisper"), 2);
    EXPECT_EQ(store.recording(missing.recordingID)->stage, Stage::extra);
    EXPECT_EQ(store.recording(failedDone.recordingID)->stage, Stage::extra);
    EXPECT_EQ(store.recording(failedDone.recordingID)->error, std::nullopt);
    EXPECT_EQ(store.recording(transcribed.recordingID)->stage, Stage::done);
    EXPECT_EQ(store.recording(noAudio.recordingID)->stage, Stage::done);
    EXPECT_EQ(store.recording(unfinished.recordingID)->stage, Stage::transcribe);

    // The queued recordings are now at extra, not done, so repeating the call cannot queue them
    // again even though the transcript does not exist yet.
    EXPECT_EQ(store.queueEngine("whisper"), 0);
    EXPECT_EQ(store.countMissing("whisper"), 0);
}

// Speed is seconds of speech divided by seconds of processing, with totals taken per engine. An
// engine without any usable measurement gets no entry at all.
TEST(StoreQueueTests, EngineSpeedsCountOnlyMeasuredLongRecordings) {
    TestLibrary library;
    Store& store = library.store();
    auto withDuration = [&](double seconds) {
        auto r = library.newRecording();
        r.duration = seconds;
        return library.addRecording(r).conversationID;
    };
    // Speech from end to end: the speech is the recording's length.
    addTranscript(library.db(), withDuration(60), "apple", 30, 60);
    addTranscript(library.db(), withDuration(30), "apple", 1, 30);       // too short to count
    addTranscript(library.db(), withDuration(120), "whisper", 0, 120);   // not measured
    addTranscript(library.db(), withDuration(120), "whisper", {}, 120);  // not measured
    addTranscript(library.db(), withDuration(100), "kotoba", 100, 100);
    addTranscript(library.db(), withDuration(300), "kotoba", 50, 300);

    auto speeds = store.engineSpeeds();
    // Checked before the lookups, because indexing with an unknown key would add an entry; whisper
    // is asked for with contains for the same reason.
    EXPECT_EQ(speeds.size(), 2u);
    // 60 s of speech in 30 s. Had the 30 s recording counted as well, the result would be 90 / 31,
    // about 2.9, with a count of 2.
    EXPECT_EQ(speeds["apple"], (Store::EngineSpeed{2.0, 1}));
    // The totals are divided, 400 by 150, about 2.67. Averaging the two separate speeds, 1 and 6,
    // would give 3.5.
    EXPECT_EQ(speeds["kotoba"], (Store::EngineSpeed{400.0 / 150.0, 2}));
    EXPECT_FALSE(speeds.contains("whisper"));
}

TEST(StoreQueueTests, EngineSpeedsCountSpeechNotTheSilenceAroundIt) {
    TestLibrary library;
    Store& store = library.store();
    auto withDuration = [&](double seconds) {
        auto r = library.newRecording();
        r.duration = seconds;
        return library.addRecording(r).conversationID;
    };
    // Three recordings of speech throughout, at 1.5 times real time.
    for (int i = 0; i < 3; ++i)
        addTranscript(library.db(), withDuration(600), "whisper", 400, 600);
    // Baseline from the three recordings: 1800 s of speech in 1200 s.
    const double speechOnly = store.engineSpeeds()["whisper"].factor;
    ASSERT_DOUBLE_EQ(speechOnly, 1.5);

    // Two hours of silence done in seconds, and two hours holding five minutes of speech.
    addTranscript(library.db(), withDuration(7200), "whisper", 20, 0);
    addTranscript(library.db(), withDuration(7200), "whisper", 250, 300);
    const auto speeds = store.engineSpeeds();
    ASSERT_TRUE(speeds.contains("whisper"));
    // The silent recording is left out, and the other adds 300 s of speech and 250 s of work: 2100
    // / 1450 is about 1.45, within 0.3 of the baseline. Counting whole recording lengths would
    // give 16200 / 1470, about 11.
    EXPECT_NEAR(speeds.at("whisper").factor, speechOnly, 0.2 * speechOnly);
    EXPECT_EQ(speeds.at("whisper").count, 4);  // the silent one measures nothing
}

TEST(StoreAudioTests, UpdateMarkDeletedAndExpiry) {
    TestLibrary library;
    Store& store = library.store();
    const Date now = TestLibrary::fixedNow;
    auto expiring = [&](std::optional<Date> expiresAt, Stage stage) {
        auto r = library.newRecording();
        r.retention = Retention::expire;
        r.expiresAt = expiresAt;
        const auto id = library.addRecording(r).recordingID;
        store.setStage(id, stage);
        return id;
    };
    // The limit is inclusive: audio that expires exactly now is already due.
    const auto dueNow = expiring(now, Stage::done);
    const auto duePast = expiring(now.adding(-1), Stage::done);
    expiring(now.adding(1), Stage::done);    // not yet
    expiring(now.adding(-1), Stage::store);  // not finished
    expiring(std::nullopt, Stage::done);     // kept
    const auto gone = expiring(now.adding(-1), Stage::done);
    // Due by date and stage, but its audio is already gone, so it must not be offered for deletion
    // again.
    store.markAudioDeleted(gone);

    auto expired = ids(store.expiredRecordings(now));
    // Sorted here so that the test does not depend on the order in which expired recordings are
    // returned.
    std::sort(expired.begin(), expired.end());
    EXPECT_EQ(expired, (std::vector<std::int64_t>{dueNow, duePast}));

    auto deleted = store.recording(gone);
    EXPECT_EQ(deleted->audioPath, std::nullopt);
    EXPECT_EQ(deleted->audioDeletedAt, now);
    // Deleting the audio keeps both the recording and its conversation; the conversation just
    // reports that no audio is available.
    EXPECT_FALSE(store.conversation(*store.conversationID(gone))->audioAvailable);

    store.updateAudio(dueNow, "2026/12/14/rec.caf", "caf-opus");
    EXPECT_EQ(store.recording(dueNow)->audioPath, "2026/12/14/rec.caf");
    EXPECT_EQ(store.recording(dueNow)->audioFormat, "caf-opus");
    // Path and format are written together, and nullopt clears both instead of leaving the old
    // values.
    store.updateAudio(dueNow, std::nullopt, std::nullopt);
    EXPECT_EQ(store.recording(dueNow)->audioPath, std::nullopt);
    EXPECT_EQ(store.recording(dueNow)->audioFormat, std::nullopt);
}

TEST(StoreRecordingTests, RecentRecordingsAreNewestInsertedFirst) {
    TestLibrary library;
    std::vector<std::int64_t> inserted;
    for (int i = 0; i < 4; ++i)
        inserted.push_back(library.addRecording().recordingID);
    // The limit of 3 cuts off the recording inserted first. The checked item helper guards the
    // indexes.
    EXPECT_EQ(ids(library.store().recentRecordings(3)),
              (std::vector<std::int64_t>{quillmere::testing::item(inserted, 3),
                                         quillmere::testing::item(inserted, 2),
                                         quillmere::testing::item(inserted, 1)}));
    EXPECT_TRUE(library.store().recentRecordings(0).empty());
}

TEST(StoreRecordingTests, ConversationNeedsItsRecordingAtOffsetZero) {
    TestLibrary library;
    Store& store = library.store();
    const auto trashed = library.addRecording();
    library.db().execute("UPDATE conversations SET trashed_at = ? WHERE id = ?", Date(1),
                         trashed.conversationID);
    // Being trashed does not hide a conversation from a lookup by id.
    EXPECT_TRUE(store.conversation(trashed.conversationID));

    const auto moved = library.addRecording();
    // The conversation is assembled from the recording linked at offset 0, so moving the link to 5
    // leaves nothing to build it from. The link itself still resolves from recording to
    // conversation, as the last line checks.
    library.db().execute("UPDATE conversation_recordings SET offset = 5 WHERE conversation_id = ?",
                         moved.conversationID);
    EXPECT_EQ(store.conversation(moved.conversationID), std::nullopt);
    EXPECT_EQ(store.conversationID(moved.recordingID), moved.conversationID);
}

TEST(StoreSettingsTableTests, ValuesAreStoredReplacedAndRemoved) {
    TestLibrary library;
    Store& store = library.store();
    EXPECT_EQ(store.settingValue("never_written"), std::nullopt);
    store.setSettingValue("server_port", "8124");
    store.setSettingValue("server_port", "9000");
    EXPECT_EQ(store.settingValue("server_port"), "9000");
    // The second write replaced the row for the key instead of adding another.
    EXPECT_EQ(count(library.db(), "settings"), 1);

    store.setSettingValue("empty", "");
    // An empty string is a stored value, distinct from the nullopt of a key that was not written.
    EXPECT_EQ(store.settingValue("empty"), "");

    store.setSettingValue("server_port", std::nullopt);
    EXPECT_EQ(store.settingValue("server_port"), std::nullopt);
    // Removing a key that does not exist is accepted, so callers need not check first.
    EXPECT_NO_THROW(store.setSettingValue("not_there", std::nullopt));
}

// The setting is written inside the caller's transaction, so the exception undoes it along with
// the rest. The exception itself reaches the caller with its type unchanged.
TEST(StoreSettingsTableTests, WriteInsideAFailedTransactionKeepsTheEarlierValue) {
    TestLibrary library;
    Store& store = library.store();
    store.setSettingValue("k", "old");
    EXPECT_THROW(library.db().transaction([&] {
        store.setSettingValue("k", "new");
        throw std::runtime_error("abandon");
    }),
                 std::runtime_error);
    EXPECT_EQ(store.settingValue("k"), "old");
}

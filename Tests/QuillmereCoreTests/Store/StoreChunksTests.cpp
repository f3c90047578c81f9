/*
 * Checks the life of an audio chunk in the library, from its insertion through speech detection to
 * the stage where it is used, silent or given up. Most tests add rows with addChunk, move them on
 * with setChunkSpeech, setChunkError and markChunks, and read the result back with chunkOf. Local
 * chunks also own a file, so their tests compare the file, the row and the local_chunk_seq
 * setting, which have to change together or not at all. SQL triggers that abort a chosen write
 * stand in for failures in the middle of an operation. The last tests cover the time ranges that
 * recordings made from chunks already occupy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "QuillmereCore/Records/ChunkFacts.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/QuillmereError.hpp"
#include "Support/Checked.hpp"
#include "Support/LocalTime.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;
using quillmere::testing::TempDir;
using quillmere::testing::TestLibrary;
namespace fs = std::filesystem;

namespace {

// A fixed moment from which the tests count their offsets in seconds.
const Date T(1'800'000'000.0);

// Adds a row without device or peak, starting the given seconds after T. The path is built from
// source and number, so source "mic" with number 1 gives "x/mic1.m4a", and no file is created for
// it. A duplicate makes value() throw, which ends the test at the point of the mistake.
std::int64_t addChunk(Store& store, const std::string& source, double start, std::int64_t seq,
                      double duration = 120) {
    return store
        .insertChunk(std::nullopt, source, T.adding(start), seq, duration, std::nullopt,
                     "x/" + source + std::to_string(seq) + ".m4a")
        .value();
}

// Reads the row afresh, so tests see what was stored. An id that is missing makes at(0) throw.
Chunk chunkOf(Store& store, std::int64_t id) { return store.chunks({id}).at(0); }

// Keeps the order of the chunks, so comparing the ids also checks the sorting.
std::vector<std::int64_t> idsOf(const std::vector<Chunk>& chunks) {
    std::vector<std::int64_t> ids;
    for (const auto& c : chunks)
        ids.push_back(c.id);
    return ids;
}

fs::path writeFile(const fs::path& path, const std::string& content = "audio") {
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before the path is handed to the store.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// A file that cannot be opened reads as empty text. The tests compare with text that is not empty,
// so a missing file fails them too.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// Every regular file below `dir` (nothing when it does not exist).
std::vector<fs::path> filesBelow(const fs::path& dir) {
    std::vector<fs::path> files;
    // The directory iterator throws on a missing folder, and the store may not have created one
    // yet when an insert was refused.
    if (!fs::exists(dir))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    return files;
}

/// Noon local time on the 7th of March 2026, so that the day folder is the 7th in any zone.
Date march7Noon() { return quillmere::testing::localTime(2026, 3, 7, 12, 0); }

}  // namespace

// Source, start and number together identify a chunk. A second one with the same three is turned
// away with an empty result, not an exception.
TEST(StoreChunksTests, InsertChunkStoresOneRowPerOrigin) {
    TestLibrary library;
    auto& store = library.store();
    const auto id = store.insertChunk("DEV-1", "phone", T, 4, 119.5, 0.5, "2026/01/01/a.m4a");
    ASSERT_TRUE(id);
    // Device, length and path differ from the first insert and still do not make it another chunk.
    // The comparison with the full record below also shows that the refused insert changed nothing
    // in the stored row.
    EXPECT_EQ(store.insertChunk(std::nullopt, "phone", T, 4, 10, std::nullopt, "b.m4a"),
              std::nullopt);
    EXPECT_EQ(library.db().query("SELECT COUNT(*) AS n FROM chunks").at(0).int_("n"), 1);

    // A new chunk waits in the detect stage with no speech and no failed attempts.
    Chunk expected(*id, "phone", T, 4, 119.5, Chunk::Stage::detect, {}, "2026/01/01/a.m4a");
    expected.deviceID = "DEV-1";
    expected.peak = 0.5;
    EXPECT_EQ(chunkOf(store, *id), expected);
    EXPECT_EQ(library.db().query("SELECT created_at FROM chunks").at(0).date("created_at"),
              TestLibrary::fixedNow);
    // Another number, start or source is another chunk.
    EXPECT_TRUE(store.insertChunk(std::nullopt, "phone", T, 5, 10, std::nullopt, "c.m4a"));
    EXPECT_TRUE(store.insertChunk(std::nullopt, "phone", T.adding(1), 4, 10, std::nullopt, "d"));
    EXPECT_TRUE(store.insertChunk(std::nullopt, "mic", T, 4, 10, std::nullopt, "e.m4a"));
}

TEST(StoreChunksTests, LocalChunksAreMovedIntoDayFoldersAndNumberedFromZero) {
    TestLibrary library;
    auto& store = library.store();
    TempDir outside;
    const Date day = march7Noon();

    const fs::path first = writeFile(outside / "x.m4a", "first");
    const auto id0 = store.insertLocalChunk(first, "この Mac", day, 120, 0.25);
    ASSERT_TRUE(id0);
    // The setting holds the next number to hand out, so it reads 1 once number 0 is taken.
    EXPECT_EQ(store.settingValue("local_chunk_seq"), "1");
    const Chunk c0 = chunkOf(store, *id0);
    EXPECT_EQ(c0.seq, 0);
    EXPECT_EQ(c0.deviceID, std::nullopt);
    EXPECT_EQ(c0.peak, 0.25);
    ASSERT_TRUE(c0.audioPath);
    // The stored path is relative to the audio folder. It consists of the local day of the start,
    // a lower-case UUID as the name and the extension of the source file.
    EXPECT_TRUE(std::regex_match(*c0.audioPath,
                                 std::regex("chunks/2026/03/07/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                            "[0-9a-f]{4}-[0-9a-f]{12}\\.m4a")))
        << *c0.audioPath;
    // The file is moved and not copied, so the caller's path is gone after a successful insert.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(readFile(library.paths().audio() / *c0.audioPath), "first");

    // A file without an extension keeps the dot after its new name and nothing behind it.
    const fs::path bare = writeFile(outside / "noextension");
    const auto id1 = store.insertLocalChunk(bare, "この Mac", day.adding(120), 120, std::nullopt);
    const Chunk c1 = chunkOf(store, id1.value());
    EXPECT_EQ(c1.seq, 1);
    EXPECT_EQ(c1.peak, std::nullopt);
    EXPECT_THAT(*c1.audioPath, ::testing::EndsWith("."));
    EXPECT_EQ(store.settingValue("local_chunk_seq"), "2");
}

TEST(StoreChunksTests, UnreadableLocalNumberStartsAgainAtZero) {
    struct Case {
        const char* stored;
        std::int64_t seq;
        const char* next;
    };
    // A readable number is used as it is and its successor stored: 41 is given out and 42 written.
    // A leading plus is accepted, while a leading space, other text or nothing counts as 0. A
    // negative number is readable too, so -3 is used and -2 follows.
    const Case cases[] = {{"abc", 0, "1"}, {"41", 41, "42"}, {"+7", 7, "8"},
                          {" 7", 0, "1"},  {"-3", -3, "-2"}, {"", 0, "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Each case needs its own library, because several of them end at number 0 with the same
        // source and start and would be refused as duplicates.
        TestLibrary library;
        TempDir outside;
        library.store().setSettingValue("local_chunk_seq", std::string(c.stored));
        const auto id = library.store().insertLocalChunk(writeFile(outside / "a.m4a"), "mac", T,
                                                         120, std::nullopt);
        EXPECT_EQ(chunkOf(library.store(), id.value()).seq, c.seq);
        EXPECT_EQ(library.store().settingValue("local_chunk_seq"), c.next);
    }
}

TEST(StoreChunksTests, DuplicateLocalChunkRemovesItsFileAndSpendsTheNumber) {
    TestLibrary library;
    auto& store = library.store();
    TempDir outside;
    // insertChunk leaves the local counter alone, so the local insert below also picks 0 and meets
    // this row.
    addChunk(store, "mac", 0, 0);  // already holds number 0 at T
    const fs::path file = writeFile(outside / "a.m4a");
    EXPECT_EQ(store.insertLocalChunk(file, "mac", T, 120, std::nullopt), std::nullopt);
    // The duplicate's audio is deleted in both places, neither left with the caller nor stranded
    // in a day folder without a row.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(filesBelow(library.paths().audio() / "chunks").empty());
    // The number counts as spent although no row was added, so the next local chunk gets 1.
    EXPECT_EQ(store.settingValue("local_chunk_seq"), "1");
}

TEST(StoreChunksTests, FailedLocalInsertPutsTheFileBackAndKeepsTheNumber) {
    struct Case {
        const char* name;
        const char* trigger;
    };
    // Each trigger blocks one of the two database writes of a local insert. Whichever fails, the
    // other must be undone as well.
    const Case cases[] = {
        {"chunk insert fails",
         "CREATE TRIGGER fail BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'full'); END;"},
        {"number write fails",
         "CREATE TRIGGER fail BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'full'); END;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestLibrary library;
        auto& store = library.store();
        TempDir outside;
        const fs::path file = writeFile(outside / "a.m4a", "keep me");
        library.db().exec(c.trigger);
        EXPECT_THROW(store.insertLocalChunk(file, "mac", T, 120, std::nullopt), DBError);
        // The move has to be reversed too: the audio is back at the caller's path with its
        // content, and no file stays in the day folders.
        EXPECT_EQ(readFile(file), "keep me");
        EXPECT_TRUE(filesBelow(library.paths().audio() / "chunks").empty());
        // The setting is absent and not "0", because the rollback also removes a row that was new.
        EXPECT_EQ(store.settingValue("local_chunk_seq"), std::nullopt);
        EXPECT_EQ(store.pendingChunkCount(), 0);

        // Once the fault is gone the same file goes in, under the number that was not spent.
        library.db().exec("DROP TRIGGER fail;");
        const auto id = store.insertLocalChunk(file, "mac", T, 120, std::nullopt);
        // Number 0 is still free, which a counter advanced by the failed try would not allow.
        EXPECT_EQ(chunkOf(store, id.value()).seq, 0);
    }
}

TEST(StoreChunksTests, LocalChunkWithFactsThatCannotBeTrueIsRefusedWhereItIs) {
    struct Case {
        double start, duration;
        std::optional<double> peak;
    };
    // The first case is off in all three facts: a start below zero, a negative length and a peak
    // above 1. The others have one bad fact each: the start, then a length of 1e308 seconds, then
    // a peak of 1.5.
    const Case cases[] = {{-0.005, -0.001, 2.0}, {-3600, 120, 0.5}, {1'800'000'000, 1e308, 0.5},
                          {1'800'000'000, 120, 1.5}};
    TestLibrary library;
    auto& store = library.store();
    TempDir outside;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        const fs::path file = writeFile(outside / "a.m4a", "keep me");
        // The exception is caught by hand because the error code matters, not just the type.
        try {
            store.insertLocalChunk(file, "mac", Date(c.start), c.duration, c.peak);
            ADD_FAILURE() << "taken";
        } catch (const QuillmereError& error) {
            EXPECT_EQ(error.code(), ChunkFacts::implausibleCode);
        }
        // The refusal comes with the file still at the caller's path, so the recording is not
        // lost.
        EXPECT_EQ(readFile(file), "keep me");
    }
    // Looks below the whole audio folder and not just the day folders, so a stray copy elsewhere
    // in it would be noticed.
    EXPECT_TRUE(filesBelow(library.paths().audio()).empty());
    EXPECT_EQ(store.settingValue("local_chunk_seq"), std::nullopt);
    EXPECT_EQ(store.pendingChunkCount(), 0);
}

// With no source file the move itself fails. The filesystem error reaches the caller, and neither
// a row nor a spent number remains.
TEST(StoreChunksTests, LocalChunkThatCannotBeMovedLeavesNoTrace) {
    TestLibrary library;
    TempDir outside;
    EXPECT_THROW(
        library.store().insertLocalChunk(outside / "missing.m4a", "mac", T, 120, std::nullopt),
        fs::filesystem_error);
    EXPECT_EQ(library.store().settingValue("local_chunk_seq"), std::nullopt);
    EXPECT_EQ(library.store().pendingChunkCount(), 0);
}

TEST(StoreChunksTests, DetectionResultsMoveChunksToReady) {
    TestLibrary library;
    auto& store = library.store();
    const auto a = addChunk(store, "mic", 0, 0);
    const auto b = addChunk(store, "mic", 120, 1);
    const auto c = addChunk(store, "mic", 240, 2);

    // Records a failure before the success, so the test can show that finding speech clears the
    // error but leaves the count of attempts at 1.
    store.setChunkError(a, "first", false);
    store.setChunkSpeech(a, {{0.123, 1.257}});
    // Times are stored rounded to two decimals, so 0.123 becomes 0.12 and 1.257 becomes 1.26. The
    // loaded ranges carry the rounded values.
    EXPECT_EQ(
        library.db().query("SELECT speech FROM chunks WHERE id = ?", a).at(0).string("speech"),
        "[[0.12,1.26]]");
    Chunk ready = chunkOf(store, a);
    EXPECT_EQ(ready.stage, Chunk::Stage::ready);
    EXPECT_EQ(ready.speech, (std::vector<TimeRange>{{0.12, 1.26}}));
    EXPECT_EQ(ready.error, std::nullopt);
    EXPECT_EQ(ready.attempts, 1);

    // Failures count up to the limit, after which the chunk is no longer offered.
    for (std::int64_t failure = 1; failure < Chunk::attemptLimit; ++failure)
        store.setChunkError(b, "failure " + std::to_string(failure), false);
    // One failure short of the limit, b is still offered. The ready chunk a no longer is.
    EXPECT_EQ(idsOf(store.chunksToDetect()), (std::vector<std::int64_t>{b, c}));
    store.setChunkError(b, "last", false);
    EXPECT_EQ(idsOf(store.chunksToDetect()), (std::vector<std::int64_t>{c}));
    EXPECT_EQ(chunkOf(store, b).error, "last");
    // Reaching the limit alone does not change the stage. The chunk stays in detect and is just
    // left out of chunksToDetect until someone gives up on it.
    EXPECT_EQ(chunkOf(store, b).stage, Chunk::Stage::detect);

    // Giving up takes the chunk out of the open ones with its audio, its speech unknown, and
    // keeps the error: it is failed audio, never a silent chunk.
    store.setChunkError(c, "gave up", true);
    const Chunk givenUp = chunkOf(store, c);
    EXPECT_EQ(givenUp.stage, Chunk::Stage::used);
    EXPECT_TRUE(givenUp.speech.empty());
    // A loaded chunk shows an empty speech list both for NULL and for a stored empty list, so the
    // column is read directly to tell unknown speech from silence.
    EXPECT_EQ(
        quillmere::testing::item(library.db().query("SELECT speech FROM chunks WHERE id = ?", c), 0)
            .string("speech"),
        std::nullopt);
    EXPECT_EQ(givenUp.audioPath, "x/mic2.m4a");
    EXPECT_EQ(givenUp.error, "gave up");
    EXPECT_EQ(givenUp.attempts, 1);
    EXPECT_EQ(store.givenUpChunkCount(), 1);

    // On a chunk already ready, giving up only records the error and the attempt.
    store.setChunkError(a, "stitching failed", true);
    const Chunk after = chunkOf(store, a);
    // The speech is already known, so the chunk stays available with its ranges. Its count goes
    // from 1 to 2.
    EXPECT_EQ(after.stage, Chunk::Stage::ready);
    EXPECT_EQ(after.speech, ready.speech);
    EXPECT_EQ(after.error, "stitching failed");
    EXPECT_EQ(after.attempts, 2);
}

// Builds one chunk for each way a chunk can stand and checks which of them count as failed. What
// marks a given-up chunk is the used stage together with an error and audio that is still its own.
TEST(StoreChunksTests, GivenUpChunksCountAsFailedUntilTheRetrySendsThemBack) {
    TestLibrary library;
    auto& store = library.store();
    const auto failedRecording = library.addRecording();
    store.setError(failedRecording.recordingID, "文字にできませんでした");
    const auto undetected = addChunk(store, "mic", 0, 0);
    const auto unjoined = addChunk(store, "mic", 120, 1);
    const auto joined = addChunk(store, "mic", 240, 2);
    const auto silent = addChunk(store, "mic", 360, 3);
    const auto waiting = addChunk(store, "mic", 480, 4);

    store.setChunkError(undetected, "検出できません", true);
    store.setChunkSpeech(unjoined, {{1, 2}});
    store.setChunkError(unjoined, "会話につなげません: x", false);
    // The last argument keeps the audio path. With the error from the line above, this used chunk
    // counts as given up and can be retried.
    store.markChunks({unjoined}, Chunk::Stage::used, true);
    // Taken into a recording after a failure: its audio is the recording's now.
    store.setChunkSpeech(joined, {{3, 4}});
    store.setChunkError(joined, "会話につなげません: x", false);
    // Here the path is dropped, so the chunk is not counted as failed although it is used and
    // still carries an error.
    store.markChunks({joined}, Chunk::Stage::used, false);
    store.setChunkSpeech(silent, {});
    store.markChunks({silent}, Chunk::Stage::silent, false);
    store.setChunkError(waiting, "一度目", false);

    // Counts undetected and unjoined. The failed recording makes three in the totals below, and
    // the waiting chunk with its single failure is in none of them.
    EXPECT_EQ(store.givenUpChunkCount(), 2);
    EXPECT_EQ(store.failedRecordingCount(), 3);
    EXPECT_EQ(store.unfinishedRecordingCount(), 3);

    // The result is the number of items sent back, one recording and two chunks.
    EXPECT_EQ(store.retryFailed(), 3);
    EXPECT_EQ(store.failedRecordingCount(), 0);
    EXPECT_EQ(store.givenUpChunkCount(), 0);
    struct Expected {
        std::int64_t id;
        Chunk::Stage stage;
        std::int64_t attempts;
        bool error;
    };
    // Where a chunk returns to depends on its speech: unknown speech means detect, known speech
    // means ready. Chunks that were not given up keep their stage, attempts and error.
    const Expected expected[] = {
        {undetected, Chunk::Stage::detect, 0, false},  // its speech still to be found
        {unjoined, Chunk::Stage::ready, 0, false},     // straight back to assembly
        {joined, Chunk::Stage::used, 1, true},        {silent, Chunk::Stage::silent, 0, false},
        {waiting, Chunk::Stage::detect, 1, true},  // not given up: its count stays
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const Chunk c = chunkOf(store, e.id);
        EXPECT_EQ(c.stage, e.stage);
        EXPECT_EQ(c.attempts, e.attempts);
        EXPECT_EQ(c.error.has_value(), e.error);
    }
    // The speech and the audio path survive the round trip, so assembly can go on without a second
    // detection.
    EXPECT_EQ(chunkOf(store, unjoined).speech, (std::vector<TimeRange>{{1, 2}}));
    EXPECT_EQ(chunkOf(store, unjoined).audioPath, "x/mic1.m4a");
    EXPECT_EQ(idsOf(store.chunksToDetect()), (std::vector<std::int64_t>{undetected, waiting}));
}

TEST(StoreChunksTests, FailedGiveUpLeavesTheChunkAsItWas) {
    TestLibrary library;
    auto& store = library.store();
    const auto id = addChunk(store, "mic", 0, 0);
    store.setChunkError(id, "one", false);
    store.setChunkError(id, "two", false);
    // Fires for updates that set the stage column, which giving up needs to do. The two failures
    // above were recorded before the trigger existed.
    library.db().exec("CREATE TRIGGER fail BEFORE UPDATE OF stage ON chunks "
                      "BEGIN SELECT RAISE(ABORT, 'busy'); END;");
    EXPECT_THROW(store.setChunkError(id, "three", true), DBError);
    // Not counted: otherwise the chunk would sit in detect with no attempts left, and no chunk
    // after it could ever be planned.
    const Chunk c = chunkOf(store, id);
    // Count and error are still those of the second failure, so the attempt, the message and the
    // stage are written as one unit.
    EXPECT_EQ(c.attempts, 2);
    EXPECT_EQ(c.error, "two");
    EXPECT_EQ(c.stage, Chunk::Stage::detect);
    EXPECT_EQ(idsOf(store.chunksToDetect()), (std::vector<std::int64_t>{id}));
}

TEST(StoreChunksTests, OpenChunksAreGroupedBySourceInTimeOrder) {
    TestLibrary library;
    auto& store = library.store();
    EXPECT_TRUE(store.openChunks().empty());
    EXPECT_EQ(store.pendingChunkCount(), 0);

    // The rows go in out of time order, and two of them share a start, so neither insertion order
    // nor the start alone gives the expected result.
    const auto m2 = addChunk(store, "mic", 120, 9);
    const auto m1b = addChunk(store, "mic", 0, 2);
    const auto m1a = addChunk(store, "mic", 0, 1);
    const auto p1 = addChunk(store, "phone", 50, 0);
    const auto used = addChunk(store, "phone", 10, 5);
    const auto silent = addChunk(store, "tablet", 10, 5);
    // An empty speech result makes the chunk ready, not silent. It stays open until markChunks
    // closes it.
    store.setChunkSpeech(m2, {});
    store.markChunks({used}, Chunk::Stage::used, false);
    store.markChunks({silent}, Chunk::Stage::silent, false);

    const auto open = store.openChunks();
    // The tablet's single chunk is silent, so that source has no entry at all rather than an empty
    // list.
    ASSERT_EQ(open.size(), 2u);
    // Equal starts are ordered by number: m1a with number 1 comes before m1b with number 2,
    // although it was added later.
    EXPECT_EQ(idsOf(open.at("mic")), (std::vector<std::int64_t>{m1a, m1b, m2}));
    EXPECT_EQ(idsOf(open.at("phone")), (std::vector<std::int64_t>{p1}));
    EXPECT_EQ(store.pendingChunkCount(), 4);
    // Chunks fetched by id come back in time order across sources, at 0, 50 and 120 seconds,
    // whatever order was asked for.
    EXPECT_EQ(idsOf(store.chunks({m2, p1, m1a})), (std::vector<std::int64_t>{m1a, p1, m2}));
    EXPECT_TRUE(store.chunks({}).empty());
}

// The first chunk ends at 120 and the second at 100 + 30 = 130, so the latest end is 130. Both are
// already used and still count, while the later chunk of the other source does not.
TEST(StoreChunksTests, LatestChunkEndCountsEveryStage) {
    TestLibrary library;
    auto& store = library.store();
    EXPECT_EQ(store.latestChunkEnd("mic"), std::nullopt);
    const auto a = addChunk(store, "mic", 0, 0, 120);
    const auto b = addChunk(store, "mic", 100, 1, 30);
    addChunk(store, "other", 900, 0);
    store.markChunks({a, b}, Chunk::Stage::used, false);
    EXPECT_EQ(store.latestChunkEnd("mic"), T.adding(130));
}

TEST(StoreChunksTests, MarkChunksIsAllOrNothing) {
    TestLibrary library;
    auto& store = library.store();
    const auto a = addChunk(store, "mic", 0, 0);
    const auto b = addChunk(store, "mic", 120, 1);
    const auto c = addChunk(store, "mic", 240, 2);

    // An empty list of ids changes nothing and is no error.
    store.markChunks({}, Chunk::Stage::used, false);
    EXPECT_EQ(store.pendingChunkCount(), 3);

    store.markChunks({a}, Chunk::Stage::used, true);
    EXPECT_EQ(chunkOf(store, a).stage, Chunk::Stage::used);
    // With the last argument true the used chunk keeps its path.
    EXPECT_EQ(chunkOf(store, a).audioPath, "x/mic0.m4a");

    // Refuses the update of c alone. The chunk b comes first in the list, so its change has to be
    // undone when c fails.
    library.db().exec(("CREATE TRIGGER fail BEFORE UPDATE ON chunks WHEN old.id = " +
                       std::to_string(c) + " BEGIN SELECT RAISE(ABORT, 'no'); END;")
                          .c_str());
    EXPECT_THROW(store.markChunks({b, c}, Chunk::Stage::silent, false), DBError);
    EXPECT_EQ(chunkOf(store, b).stage, Chunk::Stage::detect);
    // The path matters as much as the stage: a cleared path on a chunk that is still open would
    // leave it without its audio.
    EXPECT_EQ(chunkOf(store, b).audioPath, "x/mic1.m4a");

    library.db().exec("DROP TRIGGER fail;");
    store.markChunks({b, c}, Chunk::Stage::silent, false);
    EXPECT_EQ(chunkOf(store, b).stage, Chunk::Stage::silent);
    // With false the path is cleared together with the change of stage.
    EXPECT_EQ(chunkOf(store, c).audioPath, std::nullopt);
    EXPECT_EQ(store.pendingChunkCount(), 0);
}

// A recording counts when its source matches, its name begins with the prefix and its time
// overlaps the window. The characters "_" and "%", which are wildcards in SQL LIKE, must match
// themselves here.
TEST(StoreChunksTests, ConsumedRangesMatchThePrefixLiterally) {
    TestLibrary library;
    auto& store = library.store();
    const auto add = [&](const std::string& source, const std::string& name, double start,
                         double duration) {
        auto r = library.newRecording();
        r.source = source;
        r.originalName = name;
        r.startedAt = T.adding(start);
        r.duration = duration;
        library.addRecording(r);
    };
    add("mic", "chunk_a", 100, 50);    // inside
    add("mic", "CHUNK_b", 200, 10);    // letter case does not matter
    add("mic", "chunkXc", 300, 10);    // "_" is not a wildcard
    add("mic", "chunk%d", 320, 10);    // a match for prefix "chunk%" only
    add("phone", "chunk_e", 400, 10);  // another source
    add("mic", "chunk_f", -50, 50);    // ends exactly at `from`
    add("mic", "chunk_g", 1000, 30);   // starts exactly at `to`
    add("mic", "chunk_h", -10, 20);    // reaches into the window
    add("mic", "other_i", 500, 10);

    // The window runs from 0 to 1000 seconds. Touching an edge is no overlap, so chunk_f, which
    // ends at -50 + 50 = 0, and chunk_g, which starts at 1000, stay out.
    const auto ranges = store.chunkConversationRanges("mic", T, T.adding(1000), "chunk_");
    std::vector<std::pair<double, double>> offsets;
    for (const auto& r : ranges)
        offsets.emplace_back(r.lower.since(T), r.upper.since(T));
    // Ranges are not cut to the window: chunk_h returns whole, from -10 to 10. The matcher leaves
    // the order of the ranges open.
    EXPECT_THAT(offsets,
                ::testing::UnorderedElementsAre(std::pair(100.0, 150.0), std::pair(200.0, 210.0),
                                                std::pair(-10.0, 10.0)));

    const auto percent = store.chunkConversationRanges("mic", T, T.adding(1000), "chunk%");
    ASSERT_EQ(percent.size(), 1u);
    EXPECT_EQ(percent[0].lower, T.adding(320));
}

TEST(StoreChunksTests, ConsumedRangeOfANegativeLengthIsEmpty) {
    TestLibrary library;
    auto r = library.newRecording();
    r.source = "mic";
    r.originalName = "chunk_1";
    r.startedAt = T.adding(100);
    r.duration = 10;
    library.addRecording(r);
    // The negative length is written with SQL after the recording was added with a normal one, so
    // the query meets a row in that state.
    library.db().exec("UPDATE recordings SET duration = -5");
    // The window test sees start + length; a window reaching back before the start still finds
    // it, and its range has no length.
    const auto ranges =
        library.store().chunkConversationRanges("mic", T.adding(90), T.adding(200), "chunk_");
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].lower, T.adding(100));
    // The upper end is held at the start and not put at 95, so a caller gets no range whose end
    // precedes its beginning.
    EXPECT_EQ(ranges[0].upper, T.adding(100));
}

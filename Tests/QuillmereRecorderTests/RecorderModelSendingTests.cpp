/*
 * Drives a RecorderModel built on a test harness and checks how finished chunks move from the
 * recording folder into the sender's outbox, and when send cycles run. Chunks arrive through the
 * fake capture's onChunk, cycles are asked for with kick, and pumping the harness's main queue
 * lets posted work take effect before the results are checked. harness.cycles gains one entry per
 * cycle, holding the addresses offered to it, and the start-up cycle is already the first. Restart
 * tests end one model's scope and make another on the same harness, so the files on disk carry
 * over.
 */
#include "QuillmereRecorder/RecorderModel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QuillmereCore/System/SerialQueue.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::RecorderModelHarness;
using namespace std::chrono_literals;

// The card and one of the two advertisements carry this id; the other advertisement has a
// different one, so the filter has something to reject.
constexpr const char* pairedID = "00112233445566ff";

Card libraryCard(const std::string& id, const std::string& name) {
    return Card::make(id, name,
                      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", Date(1'600'000'000));
}

// The folder is created first because an ofstream makes no missing parents. The temporary stream
// closes at the end of its statement, so the bytes are on disk before the path is returned. They
// cannot be read as audio, so after a restart such a file is worth keeping only if the model had
// already taken it as a finished chunk.
fs::path writeChunk(const RecorderModel& model, const std::string& name) {
    fs::create_directories(model.recordingFolder());
    const fs::path file = model.recordingFolder() / name;
    std::ofstream(file, std::ios::binary) << "not really AAC, but bytes all the same";
    return file;
}

// The start, the 120 seconds and the peak of 0.5 are read back from the outbox item in the test
// where the record fails too; change them in both places.
FinishedChunk chunkAt(const fs::path& file) {
    return FinishedChunk{file, Date(1'700'000'100), 120, 0.5, 0.25};
}

/// Makes the outbox unusable (its folder becomes a file) until the returned call mends it.
std::function<void()> breakOutbox(const RecorderModel& model) {
    const fs::path dir = model.sender()->outbox->dir();
    // A file cannot take the name of an existing folder, so the folder goes first, along with
    // anything queued in it.
    fs::remove_all(dir);
    std::ofstream(dir) << "in the way";
    // The path is captured by value, so mending works even after the model it came from is
    // destroyed, as the restart tests need. The file must be removed before the folder can be
    // created under the same name.
    return [dir] {
        fs::remove(dir);
        fs::create_directories(dir);
    };
}

TEST(RecorderModelSendingTests, AFinishedChunkEntersTheOutboxAndStartsACycleAtOnce) {
    RecorderModelHarness harness;
    auto model = harness.make();
    ASSERT_EQ(harness.cycles.size(), 1u);

    const fs::path file = writeChunk(*model, "chunk-1.m4a");
    harness.capture->onChunk(chunkAt(file));
    // Queueing happens inside the onChunk call, so the count and the vanished source file show
    // without a pump. The cycle and the status come through the main queue and are checked only
    // after it.
    EXPECT_EQ(model->sender()->outbox->count(), 1);
    EXPECT_FALSE(fs::exists(file));
    harness.main->pump();
    EXPECT_EQ(harness.cycles.size(), 2u);
    EXPECT_EQ(model->status()->pending, 1);
    EXPECT_EQ(model->recordError(), std::nullopt);
}

TEST(RecorderModelSendingTests, AChunkTheOutboxRefusedIsKeptAndQueuedByTheNextCycle) {
    RecorderModelHarness harness;
    auto model = harness.make();
    auto mend = breakOutbox(*model);

    const fs::path file = writeChunk(*model, "chunk-1.m4a");
    harness.capture->onChunk(chunkAt(file));
    EXPECT_TRUE(fs::exists(file));
    // Mending comes after the refusal but before the pump: the cycle the refused chunk asked for
    // then meets a working outbox. With the pump first, that cycle would meet the broken one.
    mend();
    harness.main->pump();
    ASSERT_TRUE(model->recordError());
    // rfind from position 0 can match only at the very start, so this checks the prefix and leaves
    // the failure's own wording open.
    EXPECT_EQ(model->recordError()->rfind("塊を送り待ちに入れられません: ", 0), 0u)
        << *model->recordError();
    // The refused chunk still asked for a cycle, and that cycle queued it.
    EXPECT_EQ(harness.cycles.size(), 2u);
    EXPECT_EQ(model->sender()->outbox->count(), 1);
    EXPECT_EQ(model->status()->pending, 1);
    EXPECT_FALSE(fs::exists(file));
    // An empty folder says more than the missing chunk does: no record of the kept chunk may stay
    // behind either.
    EXPECT_TRUE(fs::is_empty(model->recordingFolder()));
}

// Three model lifetimes on one data root: the first keeps the refused chunk, the second starts
// while the outbox is still broken, and the third starts after it is mended.
TEST(RecorderModelSendingTests, AKeptChunkSurvivesARestartAndIsQueuedThen) {
    RecorderModelHarness harness;
    fs::path file;
    std::function<void()> mend;
    {
        auto model = harness.make();
        mend = breakOutbox(*model);
        file = writeChunk(*model, "chunk-1.m4a");
        harness.capture->onChunk(chunkAt(file));
        // Remains of the run that are no kept chunk.
        writeChunk(*model, "half-written.m4a");
    }
    // Runs any work the ended model left on the main queue before the next one starts.
    harness.main->pump();
    {
        // A start that cannot open the outbox deletes nothing.
        auto model = harness.make();
        EXPECT_TRUE(model->startupError());
        EXPECT_TRUE(fs::exists(file));
    }
    mend();
    auto model = harness.make();
    EXPECT_FALSE(model->startupError());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(model->sender()->outbox->count(), 1);
    // This file has the same unreadable bytes as chunk-1.m4a. What separates them is that chunk-1
    // was handed over and kept, while this one never was, so the start clears it.
    EXPECT_FALSE(fs::exists(model->recordingFolder() / "half-written.m4a"));
}

TEST(RecorderModelSendingTests, AChunkWhoseRecordFailedTooSurvivesRestartsAndIsQueuedOnceAccepted) {
    RecorderModelHarness harness;
    fs::path file;
    std::function<void()> mend;
    {
        auto model = harness.make();
        mend = breakOutbox(*model);
        file = writeChunk(*model, "chunk-1.m4a");
        // The record cannot be written either: its place is a folder that is not empty.
        fs::create_directories(fs::path(file.string() + ".pending.json") / "in the way");
        harness.capture->onChunk(chunkAt(file));
    }
    harness.main->pump();
    // Searches by extension instead of checking the first path, so the test does not depend on the
    // name under which the chunk is kept.
    const auto chunkFiles = [&] {
        std::vector<fs::path> found;
        // The working folder goes once nothing is kept in it.
        std::error_code missing;
        // With an error code, opening a missing folder does not throw but gives the end iterator;
        // the loop then runs zero times and the result is empty.
        for (const auto& entry : fs::directory_iterator(harness.root() / "recording", missing))
            if (entry.is_regular_file() && entry.path().extension() == ".m4a")
                found.push_back(entry.path());
        return found;
    };
    ASSERT_EQ(chunkFiles().size(), 1u);
    // Two restarts show that a refused start leaves the chunk in a state the next start can still
    // pick up.
    for (int restart = 0; restart < 2; ++restart) {
        // Restarts while the outbox still refuses keep the chunk.
        auto model = harness.make();
        EXPECT_TRUE(model->startupError());
        EXPECT_EQ(chunkFiles().size(), 1u);
    }
    mend();
    auto model = harness.make();
    EXPECT_FALSE(model->startupError());
    EXPECT_TRUE(chunkFiles().empty());
    // The start, duration and peak must be the ones chunkAt supplied. The file holds no audio, so
    // they cannot have been measured from it, and they have to survive although the record file
    // could not be written.
    const auto items = model->sender()->outbox->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].meta.startedAt, std::optional<Date>(Date(1'700'000'100)));
    ASSERT_TRUE(items[0].meta.duration);
    EXPECT_DOUBLE_EQ(*items[0].meta.duration, 120);
    ASSERT_TRUE(items[0].meta.peak);
    EXPECT_DOUBLE_EQ(*items[0].meta.peak, 0.5);
    EXPECT_EQ(items[0].meta.ext, "m4a");
}

TEST(RecorderModelSendingTests, AFinishedChunkAnEarlierRunNeverHandedOverIsQueuedAtStart) {
    RecorderModelHarness harness;
    fs::path finished;
    {
        auto model = harness.make();
        // The run ended after the file was closed and before it was handed over; the chunk
        // writer's files read as audio whatever their container.
        fs::create_directories(model->recordingFolder());
        finished = model->recordingFolder() / "finished.m4a";
        // Two seconds of real sound with amplitude 0.5, so a start can measure the length and peak
        // of a chunk that has no record. The cut-off file beside it cannot be read and is cleared.
        testing::writeWav(finished, testing::tone(2, 16000, 440, 0.5f), 16000, 1);
        writeChunk(*model, "cut-off.m4a");
    }
    harness.main->pump();
    // Read before the next start, because queueing takes the file away.
    const auto written = fs::last_write_time(finished);
    auto model = harness.make();
    EXPECT_FALSE(fs::exists(finished));
    EXPECT_FALSE(fs::exists(model->recordingFolder() / "cut-off.m4a"));
    const auto items = model->sender()->outbox->items();
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(items[0].meta.duration && items[0].meta.peak && items[0].meta.startedAt);
    EXPECT_NEAR(*items[0].meta.duration, 2.0, 0.01);
    EXPECT_NEAR(*items[0].meta.peak, 0.5, 0.01);
    // Without a record, the start time is the file's last write minus its length: a write at
    // second 1000 with 2 seconds of sound gives 998. The file clock may count from another epoch,
    // hence the conversion to system time.
    const double end =
        std::chrono::duration<double>(std::chrono::file_clock::to_sys(written).time_since_epoch())
            .count();
    // The queue keeps whole seconds.
    EXPECT_NEAR(items[0].meta.startedAt->secondsSince1970, end - 2.0, 1.0);
}

TEST(RecorderModelSendingTests, OnlyTheHolderOfTheFoldersLockClearsIt) {
    RecorderModelHarness harness;
    {
        auto first = harness.make();
        EXPECT_TRUE(first->ownsRecordingFolder());
        // The first recorder's open chunk, being written while a second process starts.
        const fs::path open = writeChunk(*first, "open.m4a");
        // Both models are alive at once on the same root. The second fails to get the lock and
        // still starts, but must leave the folder's contents alone.
        auto second = harness.make();
        EXPECT_FALSE(second->ownsRecordingFolder());
        EXPECT_TRUE(fs::exists(open));
    }
    // Both models are gone here and their lock with them; otherwise tryLock below would fail.
    harness.main->pump();
    {
        // A headless feed (any other process) holding the lock keeps the folder as well.
        DataRootLock feed(DataRootLock::recordingFile(harness.root()));
        ASSERT_TRUE(feed.tryLock());
        // Declared after feed and so destroyed before it, which keeps the lock held by feed for
        // this model's whole life.
        auto model = harness.make();
        EXPECT_FALSE(model->ownsRecordingFolder());
        EXPECT_TRUE(fs::exists(model->recordingFolder() / "open.m4a"));
    }
    harness.main->pump();
    // Nobody else: what the earlier runs left that is no kept chunk goes.
    auto model = harness.make();
    EXPECT_TRUE(model->ownsRecordingFolder());
    EXPECT_FALSE(fs::exists(model->recordingFolder() / "open.m4a"));
}

TEST(RecorderModelSendingTests, KicksDuringACycleBecomeOneMoreCycle) {
    RecorderModelHarness harness;
    auto model = harness.make();
    ASSERT_EQ(harness.cycles.size(), 1u);

    // No pump comes between the kicks, so the first one's cycle still counts as running when the
    // other two arrive, and those merge into a single follow-up. With the start-up cycle that
    // makes 1 + 1 + 1 = 3, not 4.
    model->kick();
    model->kick();
    model->kick();
    harness.main->pump();
    EXPECT_EQ(harness.cycles.size(), 3u);  // the first kick's cycle, then one for the other two
}

TEST(RecorderModelSendingTests, CyclesOnTheSendersOwnThreadNeverOverlap) {
    RecorderModelHarness harness;
    auto queue = std::make_shared<SerialQueue>("test sender");
    // The lambda shares ownership of the queue, so the queue lives as long as the executor that
    // posts to it.
    harness.senderExecutor = [queue](std::function<void()> work) { queue->post(std::move(work)); };
    std::atomic<int> inFlight{0}, most{0}, count{0};
    // Called within each cycle on the queue's thread. most keeps the highest number of calls in
    // progress at once, and the 20 ms sleep leaves time for an overlap to show.
    harness.shapeStatus = [&](Sender::Status&) {
        const int now = ++inFlight;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(20ms);
        --inFlight;
        ++count;
    };
    // Cycles run on another thread here, so the start-up cycle may still be under way when the ten
    // kicks arrive.
    auto model = RecorderModel::create(harness.environment());
    for (int i = 0; i < 10; ++i)
        model->kick();
    ASSERT_TRUE(harness.main->pumpUntil([&] { return count >= 2 && inFlight == 0; }));
    // Settled: the sender's queue has run dry and the main thread had nothing more to hand it,
    // a few times over.
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> reached{false};
        // The marker goes behind everything already queued, so once it has run, the earlier work
        // has too. The pump after it lets finished cycles hand over a follow-up, which the next
        // round would wait for.
        queue->post([&] { reached = true; });
        ASSERT_TRUE(harness.main->pumpUntil([&] { return reached.load(); }));
        harness.main->pump();
    }
    EXPECT_EQ(most.load(), 1);
    EXPECT_LE(count.load(), 3);  // the start-up's cycle, then at most two for ten kicks
}

TEST(RecorderModelSendingTests, TheLoopWaitsFifteenSecondsAfterEachCycle) {
    RecorderModelHarness harness;
    auto model = harness.make();
    ASSERT_EQ(harness.cycles.size(), 1u);
    // The clock moves only when advanced. At 14 s the wait is one second short; one more second
    // reaches exactly 15, and that is enough.
    harness.bootClock->advance(14s);
    harness.main->pump();
    EXPECT_EQ(harness.cycles.size(), 1u);
    harness.bootClock->advance(1s);
    harness.main->pump();
    EXPECT_EQ(harness.cycles.size(), 2u);

    // A kick between loop cycles does not move the loop's own schedule.
    model->kick();
    harness.main->pump();
    EXPECT_EQ(harness.cycles.size(), 3u);
    // One more wait adds exactly one cycle, 3 to 4, so the kick neither cancelled the loop's timer
    // nor added a second one.
    harness.bootClock->advance(15s);
    harness.main->pump();
    EXPECT_EQ(harness.cycles.size(), 4u);
}

TEST(RecorderModelSendingTests, OnlyThePairedLibrarysAdvertisementsAreOffered) {
    RecorderModelHarness harness;
    auto model = harness.make();
    ASSERT_NE(harness.bonjour, nullptr);
    harness.bonjour->deliver({
        {"書斎の Mac", std::map<std::string, std::string>{{"host", "study.local"},
                                                          {"id", pairedID},
                                                          {"port", "8200"}}},
        {"ほかの Mac",
         std::map<std::string, std::string>{{"host", "other.local"}, {"id", "ffeeddccbbaa9988"}}},
    });
    harness.main->pump();
    // Both advertisements are listed as discovered; the id filter applies only to the addresses
    // given to a cycle.
    ASSERT_EQ(model->discovered().size(), 2u);

    // Unpaired: no advertisement counts.
    model->kick();
    harness.main->pump();
    EXPECT_TRUE(harness.cycles.back().empty());

    harness.shapeStatus = [](Sender::Status& status) {
        status.library = libraryCard(pairedID, "書斎の Mac");
    };
    // The library card reaches the model in the status a cycle returns. The first kick therefore
    // makes the pairing known, and the second one's cycle is checked for the address built from
    // the matching advertisement's host and port.
    model->kick();
    harness.main->pump();
    model->kick();
    harness.main->pump();
    EXPECT_EQ(quillmere::testing::lastItem(harness.cycles),
              std::vector<std::string>{"http://study.local:8200"});
    EXPECT_EQ(model->libraryName(), "書斎の Mac");
}

TEST(RecorderModelSendingTests, TheBrowserFollowsOnlyANewMirrorReceiptTime) {
    RecorderModelHarness harness;
    auto model = harness.make();
    EXPECT_EQ(model->mirrorReceivedAt(), std::nullopt);

    struct Step {
        std::optional<Store::MirrorState> mirror;
        std::optional<Date> expected;
    };
    Store::MirrorState withoutTime;
    Store::MirrorState at100;
    at100.receivedAt = Date(100);
    Store::MirrorState at200;
    at200.receivedAt = Date(200);
    // The steps run on one model, so each builds on the last. A mirror without a time sets
    // nothing, the same time twice changes nothing, and a status with no mirror keeps the earlier
    // 100 instead of wiping it.
    const Step steps[] = {
        {withoutTime, std::nullopt}, {at100, Date(100)}, {at100, Date(100)},
        {std::nullopt, Date(100)},   {at200, Date(200)},
    };
    for (const auto& step : steps) {
        harness.shapeStatus = [&](Sender::Status& status) { status.mirror = step.mirror; };
        model->kick();
        harness.main->pump();
        EXPECT_EQ(model->mirrorReceivedAt(), step.expected);
    }
}

TEST(RecorderModelSendingTests, RefreshTakesTheSnapshotWithoutACycle) {
    RecorderModelHarness harness;
    auto model = harness.make();
    // Goes straight into the outbox, past the model, which learns of it only through refresh. The
    // cycle count stays at the start-up's 1.
    model->sender()->outbox->enqueue(writeChunk(*model, "c.m4a"), Date(1'700'000'000), 60,
                                     std::nullopt, "");
    model->refresh();
    harness.main->pump();
    EXPECT_EQ(harness.cycles.size(), 1u);
    EXPECT_EQ(model->status()->pending, 1);
}

}  // namespace
}  // namespace quillmere

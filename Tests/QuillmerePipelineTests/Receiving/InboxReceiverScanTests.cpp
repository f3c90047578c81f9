/*
 * Drives a receiver over a real folder and checks what each pass reports, stores, deletes and
 * leaves alone. A typical test approves or declines a device, puts envelopes or pairing requests
 * in the folder, calls `scan` and compares the report with the files and device rows left behind.
 * The loop tests run receivers of their own with a counting handler, and prove silence by the
 * passes another loop makes meanwhile rather than by a fixed sleep. The later tests plant
 * leftovers, near misses and links, aged by the real file clock, to pin down what a sweep may
 * delete.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Pipeline/ProcessLock.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmerePipelineTests/Receiving/ReceiverFixture.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "Support/SmallFileSystem.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of its statement, so the file is complete on return and a
// caller can set an older write time that no late flush overwrites.
void writeBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}
using Kind = EnvelopeMeta::Kind;

class InboxReceiverScanTests : public ReceiverFixture {
protected:
    /// Lets a second receiver over the same folder make `passes` passes at `period` and returns
    /// how many it made: the time in which a loop still going would have made passes too, on a
    /// quiet machine or a busy one.
    int passesOfAnotherLoop(int passes, std::chrono::milliseconds period) {
        // Counted on the loop's thread and read on the test's, hence atomic.
        std::atomic<int> made{0};
        auto other = InboxReceiver::make(library.shared(), libraryIdentity,
                                         [&](const InboxReceiver::Report&) { ++made; });
        other->setInterval(period);
        other->start(box);
        const bool reached = waitUntil([&] { return made.load() >= passes; });
        // The handler refers to `made` on this stack frame, so the loop has to be stopped before
        // the function returns, also when the wait timed out.
        other->stop();
        EXPECT_TRUE(reached) << "the other loop made " << made.load() << " passes";
        // May exceed `passes`, since the loop goes on between the wait's last look and `stop`. A
        // caller comparing rates needs this count, not the one it asked for.
        return made.load();
    }
};

TEST_F(InboxReceiverScanTests, WithoutFolderAPassIsEmptyAndStampedWithItsStart) {
    auto bare = InboxReceiver::make(library.shared(), libraryIdentity, nullptr);
    bare->setClock([] { return Date(1'800'000'000); });
    InboxReceiver::Report expected;
    // The whole report is compared, so a stray count, request or failure breaks the test as much
    // as a wrong time.
    expected.at = Date(1'800'000'000);
    EXPECT_EQ(bare->scan(), expected);
}

TEST_F(InboxReceiverScanTests, StopThenScanGivesAnEmptyReport) {
    approve(recorder);
    // Gives a pass that still had the folder something to count. Whether the loop takes it before
    // `stop` is left to chance; the later `scan` must come out empty either way.
    put(meta(Kind::chunk, now), {1, 2, 3});
    receiver->start(box);
    receiver->stop();
    EXPECT_FALSE(receiver->isRunning());
    InboxReceiver::Report expected;
    expected.at = now;
    EXPECT_EQ(receiver->scan(), expected);
}

TEST_F(InboxReceiverScanTests, PublishesTheLibraryCard) {
    // No device is approved and no envelope waits: the card is published by the pass itself, not
    // as an answer to anything.
    receiver->scan();
    EXPECT_EQ(plainBox().libraries(), std::vector<Card>{libraryIdentity.card()});
}

TEST_F(InboxReceiverScanTests, AFailingEnvelopeIsReportedFromItsFifthAttemptOnAndStays) {
    approve(recorder);
    // An envelope of this kind is refused however often it is opened, so every pass fails in the
    // same way and the attempts can be counted.
    const auto file = put(meta(Kind::mirror, now), {});
    const std::string expected =
        "居間の Mac: " +
        TransferError::badEnvelope("受け手に届く種類ではありません: mirror").description();

    // Attempts 1 to 4 stay silent both in the report and in the device row; a passing fault would
    // be gone before anyone is told.
    for (int pass = 1; pass <= 4; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_TRUE(receiver->scan().failed.empty());
        EXPECT_FALSE(device(recorder).lastError);
    }
    // The sixth pass shows that the failure is repeated in each report, not announced once.
    for (int pass = 5; pass <= 6; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(receiver->scan().failed, std::vector<std::string>{expected});
    }
    // The row holds the bare error text; the device name in front belongs to the report, which
    // covers several devices.
    EXPECT_EQ(device(recorder).lastError,
              TransferError::badEnvelope("受け手に届く種類ではありません: mirror").description());
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(InboxReceiverScanTests, AFullLibraryDiskIsSaidInWordsAtTheFirstPass) {
    SmallFileSystem disk(2 * 1024 * 1024);
    if (disk.skipReason())
        GTEST_SKIP() << *disk.skipReason();
    // A store of its own on the small disk, so the approval below has to be made through this
    // receiver; the fixture's library knows nothing of it.
    auto full = std::make_shared<Store>(AppPaths(disk.path() / "Quillmere"));
    auto onFullDisk = InboxReceiver::make(full, libraryIdentity, nullptr);
    onFullDisk->setClock([this] { return now; });
    onFullDisk->attach(box);
    onFullDisk->approve(recorder.card());
    // Made while there is still room, since creating a folder on a full disk could itself fail and
    // hide the error under test.
    fs::create_directories(full->paths.root / "tmp");
    {
        // Everything that is left of the disk goes to one file.
        std::ofstream filler(disk.path() / "filler", std::ios::binary);
        // 2 MiB hold at most 32 such blocks. The flush after each write brings a full disk to
        // light in the stream's state, which ends the loop.
        const std::vector<char> block(64 * 1024, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
    }
    // This goes to the hand-over folder, not the full disk. At 256 KiB it is four times the block
    // that no longer fitted, so a small remainder cannot hold it.
    const auto envelope = put(meta(Kind::chunk, now), std::vector<std::uint8_t>(256 * 1024, 7));

    const auto report = onFullDisk->scan();
    // A full disk is named on the first attempt, without the four silent ones a bad envelope gets,
    // and the envelope stays for a later pass.
    EXPECT_EQ(report.failed, std::vector<std::string>{"居間の Mac: ディスクがいっぱいです"});
    EXPECT_TRUE(fs::exists(envelope));
    EXPECT_EQ(report.chunks, 0);
}

TEST_F(InboxReceiverScanTests, FailureCountsStartAgainForANewReceiver) {
    approve(recorder);
    put(meta(Kind::command, now), {});
    // Four passes are one short of the fifth, at which a failure is reported. Were the count kept
    // in the library, the first pass of `fresh` would be that fifth.
    for (int pass = 0; pass < 4; ++pass)
        receiver->scan();
    auto fresh = InboxReceiver::make(library.shared(), libraryIdentity, nullptr);
    fresh->attach(box);
    EXPECT_TRUE(fresh->scan().failed.empty());
}

TEST_F(InboxReceiverScanTests, EnvelopesStillDownloadingAreCountedButNeverOpenedOrFailed) {
    approve(recorder);
    const auto file = put(meta(Kind::mirror, now), {});
    // The kind is one that fails when opened, so six passes, one beyond the reporting limit, would
    // show it if the receiver touched the envelope.
    box->downloading.insert(file.filename().string());
    for (int pass = 0; pass < 6; ++pass) {
        const auto report = receiver->scan();
        EXPECT_EQ(report.downloading, 1);
        EXPECT_TRUE(report.failed.empty());
    }
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(device(recorder).lastError);
}

TEST_F(InboxReceiverScanTests, AFolderThatCannotBeWrittenIsReportedFirstAndStillScanned) {
    approve(recorder);
    put(meta(Kind::chunk, now), {1, 2, 3});
    box->failPublish = true;
    const auto report = receiver->scan();
    // One entry only: the write failure does not end the pass, and the chunk beside it is still
    // taken in.
    ASSERT_EQ(report.failed.size(), 1u);
    // Only the beginning is compared, because what follows the colon depends on the error met.
    EXPECT_TRUE(report.failed[0].starts_with("受け取りのフォルダに書けません（" +
                                             boxDir.path().string() + "）: "))
        << report.failed[0];
    EXPECT_EQ(report.chunks, 1);
}

TEST_F(InboxReceiverScanTests, CountsEachOutcomeAndClearsTheEnvelopes) {
    approve(recorder);
    put(meta(Kind::chunk, now, 1), {1});
    put(meta(Kind::chunk, now, 2), {2});
    // Sequence number 1 again but with other bytes: a duplicate is told by its number, not its
    // content. Three envelopes make 2 chunks and 1 duplicate, and the duplicate's file is cleared
    // as well.
    put(meta(Kind::chunk, now, 1), {3});
    const auto report = receiver->scan();
    EXPECT_EQ(report.chunks, 2);
    EXPECT_EQ(report.duplicates, 1);
    EXPECT_EQ(report.imported, 0);
    EXPECT_TRUE(plainBox().envelopes(libraryIdentity.id, recorder.id).empty());
}

TEST_F(InboxReceiverScanTests, ChunksOfFallingSizesInOneScanAreStoredWhole) {
    // One scan opens every envelope into the same buffer: a small chunk after a large one must
    // carry nothing of the large one.
    approve(recorder);
    // Each payload repeats a byte of its own, so remains of the 3000-byte chunk would show in the
    // 10-byte one as extra length or as 0x11.
    const std::map<std::int64_t, std::vector<std::uint8_t>> payloads = {
        {1, std::vector<std::uint8_t>(3000, 0x11)},
        {2, std::vector<std::uint8_t>(10, 0x22)},
        {3, std::vector<std::uint8_t>(500, 0x33)}};
    for (const auto& [seq, payload] : payloads)
        put(meta(Kind::chunk, now, seq), payload);
    EXPECT_EQ(receiver->scan().chunks, 3);
    // The chunks are grouped under a name other than the one failure reports use for this device,
    // 居間の Mac. `at` throws if the group is absent, which fails the test.
    const auto chunks = store().openChunks().at("書斎の Mac");
    ASSERT_EQ(chunks.size(), payloads.size());
    for (const auto& chunk : chunks) {
        SCOPED_TRACE(chunk.seq);
        ASSERT_TRUE(chunk.audioPath);
        std::ifstream in(library.paths().audio() / *chunk.audioPath, std::ios::binary);
        const std::vector<std::uint8_t> stored((std::istreambuf_iterator<char>(in)), {});
        // Compared by the chunk's own number, so the order in which the store returns them does
        // not matter.
        EXPECT_EQ(stored, payloads.at(chunk.seq));
    }
}

TEST_F(InboxReceiverScanTests, EnvelopesOfADeclinedDeviceAreNeverOpenedOrDeleted) {
    receiver->decline(recorder.card());
    const auto file = put(meta(Kind::chunk, now), {1, 2, 3});
    // The envelope is sound and would count as a chunk on the first pass if opened; six passes
    // also outlast the five after which a failure is reported.
    for (int pass = 0; pass < 6; ++pass) {
        const auto report = receiver->scan();
        EXPECT_EQ(report.chunks, 0);
        EXPECT_TRUE(report.failed.empty());
    }
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(InboxReceiverScanTests, PairingRequestsAreListedOrSettledByWhatTheLibraryKnows) {
    const Identity approvedSame = Identity::make("承認済み");
    const Identity approvedNewKey = Identity::make("鍵が替わった");
    const Identity declinedSame = Identity::make("断った");
    const Identity stranger = Identity::make("初めて");
    approve(approvedSame);
    approve(approvedNewKey);
    receiver->decline(declinedSame.card());

    // Keeps the approved device's id and name but carries another key. Knowing the id must not be
    // enough: such a request is put to the user again.
    Card newKey = approvedNewKey.card();
    newKey.publicKey = Identity::make("別").card().publicKey;
    for (const Card& card : {approvedSame.card(), newKey, declinedSame.card(), stranger.card()})
        plainBox().request(card, libraryIdentity.id);

    const auto report = receiver->scan();
    // Collected as a set, because the order of the requests is not part of what is checked.
    std::set<std::string> listed;
    for (const auto& card : report.requests)
        listed.insert(card.name);
    EXPECT_EQ(listed, (std::set<std::string>{"鍵が替わった", "初めて"}));
    // An approved device asking again with the same key gets its approval confirmed and its
    // request removed, without the user being asked.
    EXPECT_EQ(plainBox().status(approvedSame.id, libraryIdentity.id), Box::PairingStatus::approved);
    EXPECT_FALSE(fs::exists(plainBox().requestFile(libraryIdentity.id, approvedSame.id)));
    EXPECT_FALSE(fs::exists(plainBox().requestFile(libraryIdentity.id, declinedSame.id)));
    // A declined device's request is removed too, but no answer is written, so its status reads as
    // none.
    EXPECT_EQ(plainBox().status(declinedSame.id, libraryIdentity.id), Box::PairingStatus::none);
    // Listing is no decision: the requests stay until the user makes one.
    EXPECT_EQ(receiver->scan().requests.size(), 2u);
}

TEST_F(InboxReceiverScanTests, ARepeatedRequestRestartsTheMirrorAtMostOnceInTenMinutes) {
    approve(recorder, true);
    // The first pass brings the generation from 0 to 1. This start does not count towards the ten
    // minutes, as the request 10 seconds later already restarts the mirror.
    receiver->scan();
    ASSERT_EQ(device(recorder).mirrorGeneration, 1);

    struct Step {
        double after;  // seconds after the previous step
        std::int64_t generation;
    };
    // Measured from the start, the requests come at 10, 110, 609, 611 and 1311 seconds. The
    // restart at 10 blocks those at 110 and 609, the latter 599 seconds after it; at 611 it is 601
    // seconds, so generation 3 follows, and 700 seconds later generation 4.
    const Step steps[] = {{10, 2}, {100, 2}, {499, 2}, {2, 3}, {700, 4}};
    for (const auto& step : steps) {
        now = now.adding(step.after);
        SCOPED_TRACE(now.secondsSince1970);
        plainBox().request(recorder.card(), libraryIdentity.id);
        // The key is the known one, so the request is settled within the pass and not listed.
        EXPECT_TRUE(receiver->scan().requests.empty());
        // The pass works from the device rows it read first; the restart shows in the next.
        receiver->scan();
        EXPECT_EQ(device(recorder).mirrorGeneration, step.generation);
        EXPECT_EQ(plainBox().status(recorder.id, libraryIdentity.id), Box::PairingStatus::approved);
    }
}

TEST_F(InboxReceiverScanTests, ARestartIsNotLostToChangesSentInTheSamePass) {
    approve(recorder, true);
    addConversation(now.adding(-7200));
    receiver->scan();
    ASSERT_EQ(device(recorder).mirrorGeneration, 1);
    // Gives the next pass a change to send at the same time as the request to restart. If sending
    // wrote back the generation read at its beginning, the restart would be lost.
    addConversation(now.adding(-3600));
    plainBox().request(recorder.card(), libraryIdentity.id);
    receiver->scan();
    // The restart takes effect here: the generation is 2 and something is mirrored again although
    // nothing was added since the last pass.
    const auto report = receiver->scan();
    EXPECT_EQ(device(recorder).mirrorGeneration, 2);
    EXPECT_EQ(report.mirrored, 1);
}

TEST_F(InboxReceiverScanTests, ARepeatedRequestOfADeviceWithoutMirrorChangesNoGeneration) {
    // Approved without the mirror, so there is nothing to restart: the request may neither raise
    // the generation from 0 nor switch the mirror on.
    approve(recorder);
    plainBox().request(recorder.card(), libraryIdentity.id);
    receiver->scan();
    EXPECT_EQ(device(recorder).mirrorGeneration, 0);
    EXPECT_FALSE(device(recorder).mirror);
}

TEST_F(InboxReceiverScanTests, TheLoopReportsEveryPassOutsideTheCallerAndStopsWithStop) {
    // Both are declared before `looping` and so outlive it, which its handler needs as it holds
    // references to them.
    std::mutex lock;
    std::vector<std::thread::id> threads;
    auto looping =
        InboxReceiver::make(library.shared(), libraryIdentity, [&](const InboxReceiver::Report&) {
            std::lock_guard guard(lock);
            threads.push_back(std::this_thread::get_id());
        });
    looping->setInterval(std::chrono::milliseconds(20));
    looping->start(box);
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard guard(lock);
        return threads.size() >= 3;
    }));
    looping->stop();
    std::size_t atStop = 0;
    {
        std::lock_guard guard(lock);
        ASSERT_GE(threads.size(), 3u);
        EXPECT_NE(threads[0], std::this_thread::get_id());
        atStop = threads.size();
    }
    // A pass under way when `stop` was called has delivered its report before it returned, and
    // none follows while another loop makes passes at the same pace.
    passesOfAnotherLoop(5, std::chrono::milliseconds(20));
    std::lock_guard guard(lock);
    EXPECT_EQ(threads.size(), atStop);
}

TEST_F(InboxReceiverScanTests, TheReportHandlerMayStopTheReceiver) {
    // Declared ahead so that the handler can refer to it; it is assigned before `start`, hence
    // before the handler can run.
    std::shared_ptr<InboxReceiver> looping;
    std::atomic<int> reports{0};
    looping =
        InboxReceiver::make(library.shared(), libraryIdentity, [&](const InboxReceiver::Report&) {
            ++reports;
            // Called on the loop's own thread, in the middle of a pass. If `stop` waited here for
            // that pass to end, it would wait for itself.
            looping->stop();
        });
    looping->setInterval(std::chrono::milliseconds(10));
    looping->start(box);
    ASSERT_TRUE(waitUntil([&] { return reports.load() > 0; }));
    passesOfAnotherLoop(5, std::chrono::milliseconds(10));
    EXPECT_EQ(reports.load(), 1);
    EXPECT_FALSE(looping->isRunning());
}

TEST_F(InboxReceiverScanTests, StartingTwiceKeepsOneLoop) {
    std::atomic<int> reports{0};
    auto looping = InboxReceiver::make(library.shared(), libraryIdentity,
                                       [&](const InboxReceiver::Report&) { ++reports; });
    looping->setInterval(std::chrono::milliseconds(100));
    looping->start(box);
    looping->start(box);
    // Another single loop at the same pace is the measure: two loops would make twice its passes.
    const int measure = passesOfAnotherLoop(10, std::chrono::milliseconds(100));
    looping->stop();
    // A second loop would bring about 20 reports against a measure of 10, well over the 13
    // allowed. The 3 spare passes cover those made before the other loop starts and after it ends.
    EXPECT_LE(reports.load(), measure + 3);
    EXPECT_GE(reports.load(), 1);
}

TEST_F(InboxReceiverScanTests, LettingGoOfTheReceiverEndsItsLoop) {
    std::atomic<int> reports{0};
    // Every pass holds a copy of the handler while it reports, and so the token; the token is
    // ours alone again once the receiver is gone and no pass is under way any more.
    auto token = std::make_shared<int>(0);
    auto looping =
        InboxReceiver::make(library.shared(), libraryIdentity,
                            [&reports, token](const InboxReceiver::Report&) { ++reports; });
    looping->setInterval(std::chrono::milliseconds(10));
    looping->start(box);
    ASSERT_TRUE(waitUntil([&] { return reports.load() > 0; }));
    // Watches the receiver without keeping it alive; after the reset below, only a pass under way
    // can still hold it.
    std::weak_ptr<InboxReceiver> weak = looping;
    looping.reset();
    // A pass under way still holds the receiver; a loaded machine may take long to end it.
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
    EXPECT_TRUE(waitUntil([&] { return token.use_count() == 1; }))
        << "a loop still holds the report handler";
    // Read only after both waits, when no pass is left that could still raise the count.
    const int seen = reports.load();
    passesOfAnotherLoop(5, std::chrono::milliseconds(10));
    EXPECT_EQ(reports.load(), seen);
}

TEST_F(InboxReceiverScanTests, LeftoversOfAKilledLibraryGoWhileWhatIsAliveStays) {
    const fs::path tmp = library.paths().root / "tmp";
    // The subfolder shows that the clearing goes below the top level, while `tmp` itself stays.
    fs::create_directories(tmp / "half");
    writeBytes(tmp / "0f3c.m4a", {1, 2, 3});
    writeBytes(tmp / "half" / "piece", {4});
    const Device device = approve(recorder);
    const fs::path inbox = plainBox().inbox(libraryIdentity.id, recorder.id);
    const fs::path mirror = plainBox().mirror(libraryIdentity.id, recorder.id);
    fs::create_directories(inbox);
    fs::create_directories(mirror);
    // Leftovers are aged by the file system's clock, not by the fixture's `now`; five seconds
    // beyond the limit put these files clearly past it.
    const auto old =
        fs::file_time_type::clock::now() - InboxReceiver::leftoverAge - std::chrono::seconds(5);
    // The time is set after writing, because writing would make the file new again.
    const auto plant = [&](const fs::path& file, bool isOld) {
        writeBytes(file, {9, 9});
        if (isOld)
            fs::last_write_time(file, old);
        return file;
    };
    const std::string upload = "3f2a0c1e-7b5d-4e8f-9a01-23456789abcd.qmenv";
    // A leftover's name is a dot, the envelope's name, a dot and six letters or digits. The near
    // misses below break it in one place each: a wrong ending, an id too short, five or seven
    // characters at the end, a hyphen among them, or a name in the wrong folder.
    const fs::path stale = plant(inbox / ("." + upload + ".Ab12Z9"), true);
    const fs::path staleMirror = plant(mirror / ".000001-00000001.qmenv.q1W2e3", true);
    // An upload being written.
    const fs::path fresh =
        plant(inbox / ".77aa0c1e-7b5d-4e8f-9a01-23456789abcd.qmenv.xY7890", false);
    // Names the library never writes stay, however much they look like its own.
    const fs::path notOurs[] = {
        plant(inbox / ".notes.txt.Ab12Z9", true),
        plant(inbox / ".c4.qmenv.backup", true),
        plant(inbox / ".3f2a.qmenv.Ab12Z9", true),
        plant(inbox / ("." + upload + ".Ab12Z"), true),
        plant(inbox / ("." + upload + ".Ab12Z9x"), true),
        plant(inbox / ("." + upload + ".Ab-2Z9"), true),
        plant(inbox / ".000001-00000001.qmenv.q1W2e3", true),  // a batch's name in an inbox
        plant(mirror / ("." + upload + ".Ab12Z9"), true),      // an upload's in a mirror folder
    };
    // Another library sharing the folder keeps its own.
    const fs::path otherLibrary =
        plant(plainBox().inbox("0123456789abcdef", recorder.id) / ("." + upload + ".Ab12Z9"), true);
    // A link named like a leftover goes neither itself nor with what it points to.
    const fs::path target = plant(boxDir / "target", true);
    // Reading the write time follows the link to its old target, so age alone would let it go;
    // being a link is what keeps it.
    const fs::path link = inbox / (".9c2a0c1e-7b5d-4e8f-9a01-23456789abcd.qmenv.Ab12Z9");
    fs::create_symlink(target, link);

    // The other holder of the process lock is alive: its temporary files stay.
    {
        // Held to the end of this block only, so that the receiver made afterwards finds the lock
        // free and can clear the folder.
        const auto held = ProcessLock::acquire(library.paths().root / "pipeline.lock");
        ASSERT_TRUE(held);
        EXPECT_FALSE(InboxReceiver::clearTemporaryFolder(library.paths()));
        EXPECT_TRUE(fs::exists(tmp / "0f3c.m4a"));
    }

    // Making the receiver is what empties the temporary folder; the leftovers in the inbox and
    // mirror folders wait for the first pass.
    auto restarted = InboxReceiver::make(library.shared(), libraryIdentity, nullptr);
    EXPECT_TRUE(fs::exists(tmp));
    EXPECT_TRUE(fs::is_empty(tmp));
    restarted->attach(box);
    const auto report = restarted->scan();
    EXPECT_TRUE(report.failed.empty());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(staleMirror));
    EXPECT_TRUE(fs::exists(fresh));
    for (const auto& file : notOurs)
        EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(otherLibrary));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(store().device(device.id)->status, Device::Status::approved);

    // Once it is as old, the envelope whose writer died meanwhile goes too.
    fs::last_write_time(fresh, old);
    // The same receiver sweeps again, so a leftover is not missed for having been too young at the
    // first pass.
    restarted->scan();
    EXPECT_FALSE(fs::exists(fresh));
}

/// Files below a folder, by their path relative to it, with their bytes.
std::map<std::string, std::vector<std::uint8_t>> contentsOf(const fs::path& folder) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    // The iterator does not descend into linked folders, so a snapshot covers what really lies in
    // the folder.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // Two snapshots are equal only if names and bytes agree; write times and empty folders
        // play no part.
        files[fs::relative(entry.path(), folder).string()] = {std::istreambuf_iterator<char>(in),
                                                              std::istreambuf_iterator<char>()};
    }
    return files;
}

TEST_F(InboxReceiverScanTests, FoldersThatAreLinksAreNeitherEnteredNorEmptiedButReported) {
    const Device device = approve(recorder, true);
    addConversation(now.adding(-3600));
    // Hides the fixture's member `library` within this test; here the name means the id.
    const std::string library = libraryIdentity.id;
    const fs::path libraryFolder = plainBox().library(library);
    const auto old =
        fs::file_time_type::clock::now() - InboxReceiver::leftoverAge - std::chrono::seconds(5);
    const std::string upload = "3f2a0c1e-7b5d-4e8f-9a01-23456789abcd.qmenv";

    struct Case {
        const char* name;
        fs::path link;      // the folder of the hand-over folder that is made a link
        std::string below;  // where the device's files lie below the canary folder
    };
    // The last two cases link a level higher, so the device's own folder looks like an ordinary
    // one and only its parent gives the link away. The canaries then lie under the device's id.
    const Case cases[] = {
        {"a device's inbox", plainBox().inbox(library, recorder.id), ""},
        {"a device's mirror folder", plainBox().mirror(library, recorder.id), ""},
        {"the inboxes", libraryFolder / "inbox", recorder.id},
        {"the mirror folders", libraryFolder / "mirror", recorder.id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The canaries lie outside the hand-over folder, in a folder of this test's own: what
        // a sweep, an import or a mirror clean-up would take from a folder of the library.
        const TempDir canary("quillmere-canary");
        const fs::path files = c.below.empty() ? canary.path() : canary / c.below;
        fs::create_directories(files);
        const auto plantOld = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
            writeBytes(files / name, bytes);
            fs::last_write_time(files / name, old);
        };
        plantOld("." + upload + ".Ab12Z9", {1});
        plantOld(".000000-00000001.qmenv.Ab12Z9", {2});
        plantOld("000000-00000001.qmenv", {3});
        plantOld("000000-00000002.qmenv", {4});
        // A whole envelope the device really sealed: taken in, it would be deleted.
        plantOld(upload,
                 Envelope::seal(std::vector<std::uint8_t>{5}, meta(Kind::chunk, now.adding(-60)),
                                recorder, libraryIdentity.card()));
        const auto before = contentsOf(canary.path());

        // Makes way for the link; the canary folder is untouched, as the link to it does not exist
        // yet.
        fs::remove_all(c.link);
        fs::create_directories(c.link.parent_path());
        fs::create_symlink(canary.path(), c.link);
        for (int pass = 0; pass < 2; ++pass) {
            const auto report = receiver->scan();
            EXPECT_EQ(report.chunks, 0);
            // Reported in each pass from the first on, and exactly once, even if several steps of
            // the pass come upon the same folder.
            EXPECT_EQ(std::count(report.failed.begin(), report.failed.end(),
                                 InboxReceiver::linkedFolderText(c.link)),
                      1)
                << ::testing::PrintToString(report.failed);
        }
        // Switching the mirror off clears the device's batches in the folder, but not there.
        receiver->setMirror(device.id, false);
        // Switched on again so that the next case also starts with a mirroring device.
        receiver->setMirror(device.id, true);
        EXPECT_EQ(contentsOf(canary.path()), before);
        EXPECT_TRUE(store().openChunks().empty());
        // Removes the link alone, not what it points to; the next case builds its own.
        fs::remove(c.link);
    }
}

TEST_F(InboxReceiverScanTests, ADataRootTemporaryFolderThatIsALinkIsNotEmptied) {
    const TempDir canary("quillmere-canary");
    writeBytes(canary / "keep.m4a", {1, 2});
    writeBytes(canary / "inner" / "piece", {3});
    const fs::path tmp = library.paths().root / "tmp";
    fs::remove_all(tmp);
    fs::create_symlink(canary.path(), tmp);
    // A link is not a folder of the library's own: nothing is cleared, and that is said.
    EXPECT_FALSE(InboxReceiver::clearTemporaryFolder(library.paths()));
    // Making a receiver clears the folder on its own, so this second way has to spare the link as
    // well.
    InboxReceiver::make(library.shared(), libraryIdentity, nullptr);
    EXPECT_EQ(contentsOf(canary.path()).size(), 2u);
    EXPECT_TRUE(fs::is_symlink(tmp));
}

}  // namespace
}  // namespace quillmere::testing

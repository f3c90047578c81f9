/*
 * Checks how the receiver's scan mirrors conversations to approved devices as sealed batches in
 * the shared folder. A scan compares the device's row (generation, sequence, scope) with the
 * library, writes what changed as numbered files and then records the progress in the row. A new
 * scope or a mirror switched on again opens a new generation, which begins with a reset batch and
 * replaces the files still waiting. The tests run scans and then compare the reported counts, the
 * file names, the opened batches and the row.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCore/Records/MirrorBatch.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmerePipelineTests/Receiving/ReceiverFixture.hpp"
#include "Support/Checked.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

class MirrorSendingTests : public ReceiverFixture {
protected:
    std::vector<Box::Item> mirrors(const Identity& device) {
        return plainBox().mirrors(libraryIdentity.id, device.id);
    }
    /// Opens a mirror file as the device would.
    MirrorBatch open(const fs::path& file, const Identity& device) {
        // value() throws when the file could not be read, so a missing mirror file fails the test
        // instead of passing an empty envelope on.
        const auto bytes = plainBox().read(file);
        const auto opened = Envelope::open(bytes.value(), device, libraryIdentity.card());
        EXPECT_EQ(opened.meta.kind, EnvelopeMeta::Kind::mirror);
        EXPECT_EQ(opened.meta.name, "mirror");
        EXPECT_EQ(opened.meta.ext, "json");
        // Mirror batches carry no device name and no start time, unlike the audio envelopes that
        // travel the other way.
        EXPECT_EQ(opened.meta.device, "");
        EXPECT_FALSE(opened.meta.startedAt);
        return MirrorBatch::fromJSON(opened.payload);
    }
    /// Fills the device's mirror folder up to `count` files of the generation.
    void fillMirrorFolder(const Identity& device, std::int64_t generation, int count) {
        // Starts at the number of files already there: with one real batch and a count of 20 it
        // adds 19, numbered 1001 to 1019, well clear of the numbers the scans reach. The single
        // byte is no valid envelope, so these files may be counted or deleted but never opened.
        for (int seq = static_cast<int>(mirrors(device).size()); seq < count; ++seq)
            plainBox().putMirror({1}, libraryIdentity.id, device.id, generation, 1000 + seq);
    }
    /// The device's folder holds one file, the reset batch that opens a new generation.
    void expectOnlyResetBatch(const Identity& device, const std::string& name) {
        const auto files = mirrors(device);
        // ASSERT leaves just this helper, not the calling test, but it keeps files[0] from being
        // read on an empty list.
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].url.filename(), name);
        EXPECT_TRUE(open(files[0].url, device).reset);
    }
    void setScopeDays(std::int64_t days) {
        // Loads the settings first so that saving changes the day window and leaves the other
        // values alone.
        auto settings = store().loadSettings();
        settings.aiScopeDays = days;
        store().saveSettings(settings);
    }
};

TEST_F(MirrorSendingTests, ScopeKeysIgnoreSourceOrderAndFollowTheDayWindow) {
    AppSettings a;
    a.aiScopeDays = 30;
    a.aiSources = {"watch", "file"};
    AppSettings b = a;
    b.aiSources = {"file", "watch"};
    AppSettings c = a;
    c.aiScopeDays = 31;
    AppSettings none;
    none.aiScopeDays = 0;
    // Sources are sorted and joined with the unit separator 0x1f. The escape ends before the w
    // because w is no hex digit; a source starting with a to f would need the literal to be split
    // there.
    EXPECT_EQ(InboxReceiver::mirrorScope(a), "v1;days=30;sources=file\x1fwatch");
    EXPECT_EQ(InboxReceiver::mirrorScope(a), InboxReceiver::mirrorScope(b));
    EXPECT_NE(InboxReceiver::mirrorScope(a), InboxReceiver::mirrorScope(c));
    EXPECT_EQ(InboxReceiver::mirrorScope(none), "v1;days=0;sources=");
}

TEST_F(MirrorSendingTests, AMirroredDeviceGetsAResetBatchItCanOpen) {
    approve(recorder, true);
    const auto id = addConversation(now.adding(-3600));
    EXPECT_EQ(receiver->scan().mirrored, 1);

    const auto files = mirrors(recorder);
    ASSERT_EQ(files.size(), 1u);
    // The name is the generation in six digits and the sequence in eight, so sorting by name gives
    // the order of writing.
    EXPECT_EQ(files[0].url.filename(), "000001-00000000.qmenv");
    const auto batch = open(files[0].url, recorder);
    EXPECT_TRUE(batch.reset);
    EXPECT_EQ(batch.generation, 1);
    EXPECT_EQ(batch.seq, 0);
    EXPECT_EQ(batch.library, libraryIdentity.id);
    EXPECT_EQ(batch.scopeDays, 30);
    ASSERT_EQ(batch.conversations.size(), 1u);
    EXPECT_EQ(batch.conversations[0].id, id);

    const auto row = device(recorder);
    EXPECT_EQ(row.mirrorGeneration, 1);
    // The row holds the next sequence to write: the batch went out as 0, so 1 is stored.
    EXPECT_EQ(row.mirrorSeq, 1);
    // The scope key is stored with the progress; a later scan that computes a different key knows
    // that it must start over.
    EXPECT_EQ(row.mirrorScope, InboxReceiver::mirrorScope(store().loadSettings()));
}

TEST_F(MirrorSendingTests, NothingChangedMeansNoBatch) {
    approve(recorder, true);
    addConversation(now.adding(-3600));
    receiver->scan();
    EXPECT_EQ(receiver->scan().mirrored, 0);
    EXPECT_EQ(mirrors(recorder).size(), 1u);
}

TEST_F(MirrorSendingTests, DevicesWithoutMirrorOrDeclinedGetNothing) {
    const Identity declined = Identity::make("断った");
    approve(recorder);
    receiver->decline(declined.card());
    // The mirror flag is set directly in the store, so the declined status is the one thing that
    // holds the files back. The recorder is the opposite case: approved, but without the flag.
    store().setMirror(declined.id, true);
    addConversation(now.adding(-3600));
    EXPECT_EQ(receiver->scan().mirrored, 0);
    EXPECT_TRUE(mirrors(recorder).empty());
    EXPECT_TRUE(mirrors(declined).empty());
}

TEST_F(MirrorSendingTests, TwentyWaitingFilesHoldBackTheGenerationNineteenDoNot) {
    approve(recorder, true);
    addConversation(now.adding(-7200));
    receiver->scan();
    // One real batch and 19 fillers make 20 waiting files, the number at which a generation
    // pauses.
    fillMirrorFolder(recorder, 1, 20);
    addConversation(now.adding(-3600));
    auto report = receiver->scan();
    EXPECT_EQ(report.mirrored, 0);
    // Being held back is no failure, and the unchanged sequence means that the conversation is
    // still due once there is room.
    EXPECT_TRUE(report.failed.empty());
    EXPECT_EQ(device(recorder).mirrorSeq, 1);

    // Down to 19 files, the next scan may write again and uses sequence 1, the number it had not
    // used up while paused.
    fs::remove(quillmere::testing::lastItem(mirrors(recorder)).url);
    report = receiver->scan();
    EXPECT_EQ(report.mirrored, 1);
    EXPECT_EQ(device(recorder).mirrorSeq, 2);
    EXPECT_TRUE(
        fs::exists(plainBox().mirror(libraryIdentity.id, recorder.id) / "000001-00000001.qmenv"));
}

TEST_F(MirrorSendingTests, SixBatchesOfChangesGoFiveInOnePassAndTheSixthInTheNext) {
    approve(recorder, true);
    // A line over the batch's size limit fills a batch alone.
    const std::string big(4'200'000, 'a');
    // The six conversations start 600 apart, so each has its own time, and each is large enough to
    // need a batch of its own.
    for (int i = 0; i < 6; ++i)
        addConversation(now.adding(-36000 + 600 * i), big);

    // One pass writes at most five batches for the device. The sixth follows in the next scan with
    // sequence 5, and a third scan finds nothing left.
    EXPECT_EQ(receiver->scan().mirrored, 5);
    EXPECT_EQ(device(recorder).mirrorSeq, 5);
    EXPECT_EQ(receiver->scan().mirrored, 1);
    EXPECT_EQ(device(recorder).mirrorSeq, 6);
    EXPECT_EQ(receiver->scan().mirrored, 0);

    const auto files = mirrors(recorder);
    ASSERT_EQ(files.size(), 6u);
    for (int seq = 0; seq < 6; ++seq) {
        const auto batch = open(files[static_cast<std::size_t>(seq)].url, recorder);
        EXPECT_EQ(batch.seq, seq);
        // Just the first batch resets. The ones after it, even in a later pass, continue the same
        // generation, or the device would drop what it had received.
        EXPECT_EQ(batch.reset, seq == 0);
        EXPECT_EQ(batch.conversations.size(), 1u);
    }
}

TEST_F(MirrorSendingTests, ANewScopeStartsANewGenerationEvenWithManyFilesWaiting) {
    approve(recorder, true);
    addConversation(now.adding(-3600));
    receiver->scan();
    // 25 files are over the limit that holds back an ongoing generation, so a batch in the next
    // scan proves that a new generation ignores it.
    fillMirrorFolder(recorder, 1, 25);
    // Going from 30 to 31 days changes the scope key, although the conversation falls inside both
    // windows.
    setScopeDays(31);
    EXPECT_EQ(receiver->scan().mirrored, 1);
    expectOnlyResetBatch(recorder, "000002-00000000.qmenv");
}

TEST_F(MirrorSendingTests, AFailureForOneDeviceDoesNotStopTheOthers) {
    const Identity broken = Identity::make("壊れた鍵");
    // Approved with a good key first, so that the mirror is switched on before the row is
    // overwritten with a key that is not base64.
    approve(broken, true);
    // A key that cannot be sealed for: the device was stored with a damaged card.
    store().saveDevice(broken.id, "壊れた鍵", "mac", "not base64!", Device::Status::approved);
    approve(recorder, true);
    addConversation(now.adding(-3600));

    const auto report = receiver->scan();
    EXPECT_EQ(report.mirrored, 1);
    ASSERT_EQ(report.failed.size(), 1u);
    // Just the start is compared, since the text after the colon comes from the underlying error.
    EXPECT_TRUE(report.failed[0].starts_with("壊れた鍵 に届ける会話: ")) << report.failed[0];
    EXPECT_EQ(mirrors(recorder).size(), 1u);
    EXPECT_TRUE(mirrors(broken).empty());
    const auto row = device(broken);
    // Generation and scope stay untouched when sealing fails, so the device still counts as never
    // mirrored and a later scan begins with a reset.
    EXPECT_EQ(row.mirrorGeneration, 0);
    EXPECT_FALSE(row.mirrorScope);
}

TEST_F(MirrorSendingTests, ABatchWrittenButNotRecordedIsWrittenAgainUnderItsName) {
    approve(recorder, true);
    addConversation(now.adding(-3600));
    // Makes the update of mirror_seq fail after the file has been written, which is the state a
    // stop between the two steps would leave behind.
    store().db.execute("CREATE TEMP TRIGGER no_progress BEFORE UPDATE OF mirror_seq ON devices "
                       "BEGIN SELECT RAISE(FAIL, 'progress not stored'); END");
    auto report = receiver->scan();
    EXPECT_EQ(report.mirrored, 0);
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_TRUE(report.failed[0].starts_with("居間の Mac に届ける会話: ")) << report.failed[0];
    // The file exists although the report counts nothing: writing comes before recording.
    EXPECT_EQ(mirrors(recorder).size(), 1u);

    store().db.execute("DROP TRIGGER no_progress");
    report = receiver->scan();
    EXPECT_EQ(report.mirrored, 1);
    EXPECT_TRUE(report.failed.empty());
    // The repeated batch takes the same generation and sequence, hence the same name, and replaces
    // the first file instead of lying next to it.
    expectOnlyResetBatch(recorder, "000001-00000000.qmenv");
    EXPECT_EQ(device(recorder).mirrorSeq, 1);
}

TEST_F(MirrorSendingTests, SwitchingTheMirrorOffDeletesItsFilesAndOnAgainResets) {
    approve(recorder, true);
    addConversation(now.adding(-3600));
    receiver->scan();
    fillMirrorFolder(recorder, 1, 3);
    // The files go at once, without waiting for a scan.
    receiver->setMirror(recorder.id, false);
    EXPECT_TRUE(mirrors(recorder).empty());
    EXPECT_EQ(receiver->scan().mirrored, 0);

    receiver->setMirror(recorder.id, true);
    EXPECT_EQ(receiver->scan().mirrored, 1);
    // Neither the scope nor the conversations changed, yet the generation rises to 2: the counter
    // survives switching off, so the new reset is not mistaken for the old one.
    expectOnlyResetBatch(recorder, "000002-00000000.qmenv");
}

TEST_F(MirrorSendingTests, AnEmptyLibraryStillOpensANewGenerationWithAnEmptyResetBatch) {
    approve(recorder, true);
    EXPECT_EQ(receiver->scan().mirrored, 1);
    // at() throws on an empty list, so a missing batch fails the test here rather than reading
    // past the end.
    const auto batch = open(mirrors(recorder).at(0).url, recorder);
    EXPECT_TRUE(batch.reset);
    EXPECT_TRUE(batch.conversations.empty());
}

}  // namespace
}  // namespace quillmere::testing

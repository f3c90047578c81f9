#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmerePipeline/Receiving/Outbox.hpp"
#include "QuillmerePipelineTests/Import/ImportTestFiles.hpp"
#include "QuillmerePipelineTests/Receiving/ReceiverFixture.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

/// One library sends to another through the folder they share: the receiving library's scan is
/// what takes the files in.
class OutboxReceivingTests : public ReceiverFixture {
protected:
    /// Pairs the outbox with the receiving library the way a user does on both sides; returns
    /// the receiving library's card as the outbox found it in the folder.
    Card pair() {
        receiver->scan();  // publishes the library's card
        const auto libraries = outbox.libraries();
        EXPECT_EQ(libraries.size(), 1u);
        if (libraries.empty())
            return {};
        const Card card = libraries.front();
        EXPECT_EQ(card, libraryIdentity.card());

        outbox.request(card);
        EXPECT_EQ(outbox.status(card), Box::PairingStatus::requested);
        const auto report = receiver->scan();
        EXPECT_EQ(report.requests.size(), 1u);
        if (report.requests.empty())
            return card;
        // Both sides show the same code before the user approves.
        EXPECT_EQ(Card::checkCode(libraryIdentity.card(), report.requests.front()),
                  outbox.checkCode(card));
        receiver->approve(report.requests.front());
        EXPECT_EQ(outbox.status(card), Box::PairingStatus::approved);
        return card;
    }

    // The same folder the receiver scans, seen without the fake cloud drive.
    Outbox outbox{Box(boxDir.path()), recorder};
    TempDir work{"quillmere-outbox"};
};

TEST_F(OutboxReceivingTests, SentFilesAreImportedByTheReceivingLibrarysScan) {
    const Card card = pair();
    const auto wav = work / "会議.wav";
    writeToneFile(wav, 440, 2.0);
    const auto m4a = work / "Memo.M4A";
    writeToneFile(work / "memo-source.wav", 880, 3.0);
    AudioArchiver::convertToAAC(work / "memo-source.wav", m4a);

    outbox.send(wav, card, "書斎の Linux");
    outbox.send(m4a, card, "書斎の Linux");
    EXPECT_EQ(outbox.outgoing(card).waiting, 2);

    const auto report = receiver->scan();
    EXPECT_EQ(report.imported, 2);
    EXPECT_EQ(report.failed, std::vector<std::string>());
    EXPECT_EQ(outbox.outgoing(card).waiting, 0);

    auto recordings = store().recentRecordings(5);
    ASSERT_EQ(recordings.size(), 2u);
    std::sort(recordings.begin(), recordings.end(),
              [](const auto& a, const auto& b) { return a.originalName < b.originalName; });
    EXPECT_EQ(recordings[0].originalName, "Memo.M4A");
    EXPECT_NEAR(recordings[0].duration, 3.0, 0.1);
    EXPECT_EQ(recordings[1].originalName, "会議.wav");
    EXPECT_NEAR(recordings[1].duration, 2.0, 0.1);
    for (const auto& recording : recordings) {
        SCOPED_TRACE(recording.originalName);
        EXPECT_EQ(recording.source, "書斎の Linux");
        EXPECT_EQ(recording.sourceKind, SourceKind::device);
        ASSERT_TRUE(recording.audioPath);
        EXPECT_TRUE(recording.audioPath->ends_with(".m4a")) << *recording.audioPath;
    }
    EXPECT_EQ(device(recorder).receivedCount, 2);
}

TEST_F(OutboxReceivingTests, NothingIsTakenInBeforeTheLibraryApproves) {
    receiver->scan();
    const Card card = outbox.libraries().at(0);
    outbox.request(card);
    const auto file = work / "早すぎた.wav";
    writeToneFile(file, 500);
    outbox.send(file, card, "書斎の Linux");

    const auto report = receiver->scan();
    EXPECT_EQ(report.imported, 0);
    EXPECT_EQ(report.requests.size(), 1u);
    EXPECT_EQ(outbox.outgoing(card).waiting, 1);
    EXPECT_TRUE(store().recentRecordings(5).empty());

    receiver->approve(report.requests.at(0));
    EXPECT_EQ(receiver->scan().imported, 1);
    EXPECT_EQ(outbox.outgoing(card).waiting, 0);
}

}  // namespace
}  // namespace quillmere::testing

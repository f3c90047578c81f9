#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "LibraryProcess.hpp"
#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereSender/Sender.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/LoopbackServer.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestThreads.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::LibraryProcess;
using testing::LoopbackServer;
using testing::TempDir;

// Decides whether a library that cannot run fails the test or skips it. Only the exact value
// "true" counts, so a local run with CI unset is skipped.
bool inCI() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

/// A recorder in this process and a real library (receiver and server) in another.
class SenderEndToEndTests : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the library process and the Sender both work in
    // folders below it and must be gone before it is.
    TempDir dir{"quillmere-e2e"};
    std::unique_ptr<LibraryProcess> library;
    std::unique_ptr<Sender> sender;
    std::string url;
    std::string libraryID;
    // Gives each chunk its file name, content and start time, so no two chunks of a test are
    // alike.
    int made = 0;

    void SetUp() override {
#ifndef QUILLMERE_LIBRARY_PROGRAM
        if (inCI())
            FAIL() << "the library program was not built";
        GTEST_SKIP() << "the library program was not built";
#else
        library = std::make_unique<LibraryProcess>(QUILLMERE_LIBRARY_PROGRAM, dir / "library",
                                                   dir / "box");
        ASSERT_TRUE(library->started());
        const auto ready = library->readLine();
        if (!ready || ready->rfind("ready ", 0) != 0) {
            // A machine that cannot give the library a listening socket cannot run these.
            if (inCI())
                FAIL() << "the library process did not start: " << ready.value_or("(nothing)");
            GTEST_SKIP() << "the library process did not start: " << ready.value_or("(nothing)");
        }
        // Skips the six characters of "ready " and reads port and id. For example, "ready 40123
        // abc" gives port 40123 and the id abc.
        std::istringstream words(ready->substr(6));
        int port = 0;
        words >> port >> libraryID;
        url = "http://127.0.0.1:" + std::to_string(port);
        sender = std::make_unique<Sender>(AppPaths(dir / "recorder"), "録音機");
#endif
    }

    std::string me() { return sender->identity().id; }

    Json scan() {
        const auto answer = library->command("scan");
        const auto parsed = json::parse(answer);
        EXPECT_TRUE(parsed && parsed->is_object()) << answer;
        // Falls back to an empty object so that callers can go on: value("chunks", -1) then gives
        // -1, which no expected count matches.
        return parsed && parsed->is_object() ? *parsed : Json::object();
    }

    void pairAndApprove() {
        const Card card = BoxClient::hello(url, Sender::helloTimeout);
        ASSERT_EQ(card.id, libraryID);
        // The request has to arrive before the approve command names this recorder. It also leaves
        // the Sender with its target, since no setTarget() is needed before the first tick.
        ASSERT_EQ(sender->request(card, url), Box::PairingStatus::requested);
        ASSERT_EQ(library->command("approve " + me()), "ok");
    }

    void queueChunk() {
        fs::create_directories(dir / "recorder" / "recording");
        const auto file = dir / "recorder" / "recording" / (std::to_string(made) + ".m4a");
        std::ofstream(file, std::ios::binary) << "chunk audio " << made;
        // Start times lie 120 seconds apart, equal to the duration, so the chunks follow one
        // another without gap or overlap.
        sender->outbox->enqueue(file, Date(1'797'200'000 + 120.0 * made), 120, 0.5, "");
        ++made;
    }

    /// The library's own view of its chunks, read beside the running library.
    std::vector<std::int64_t> libraryChunkSeqs() {
        Store store(AppPaths(dir / "library"), true);
        std::vector<std::int64_t> seqs;
        // Ordered by row id, that is, by registration, so comparing with {0, 1, 2} checks the
        // order as well as the numbers.
        for (const auto& row : store.db.query("SELECT seq FROM chunks ORDER BY id"))
            seqs.push_back(*row.int_("seq"));
        return seqs;
    }
};

TEST_F(SenderEndToEndTests, PairSendMirrorCommandAndAudioWithARealLibrary) {
    // Pairs by hand instead of through pairAndApprove(), because a cycle has to run between the
    // request and the approval.
    const Card card = BoxClient::hello(url, Sender::helloTimeout);
    EXPECT_EQ(sender->request(card, url), Box::PairingStatus::requested);
    queueChunk();
    auto status = sender->tick();
    EXPECT_EQ(status.libraryStatus, Box::PairingStatus::requested);
    EXPECT_EQ(status.pending, 1);  // nothing goes before the user approves

    ASSERT_EQ(library->command("approve " + me()), "ok");
    queueChunk();
    queueChunk();
    status = sender->tick();
    EXPECT_EQ(status.libraryStatus, Box::PairingStatus::approved);
    EXPECT_EQ(status.pending, 0);
    EXPECT_EQ(status.sendError, std::nullopt);
    EXPECT_EQ(status.route, url);
    // Three chunks: the one held back before approval and the two queued after it.
    EXPECT_EQ(scan().value("chunks", -1), 3);
    EXPECT_EQ(libraryChunkSeqs(), (std::vector<std::int64_t>{0, 1, 2}));

    // A file becomes a conversation on the library, which comes back through the mirror.
    const auto talk = dir / "talk.wav";
    testing::writeWav(talk, testing::tone(2, 16000), 16000, 1);
    EnvelopeMeta meta;
    meta.startedAt = Date(1'797'300'000);
    meta.duration = 2;
    meta.name = "talk.wav";
    meta.ext = "wav";
    sender->outbox->enqueueFile(talk, meta, false);
    EXPECT_EQ(sender->tick().pending, 0);
    // An empty outbox only shows that the file was sent. The conversation exists once the library
    // has scanned its box.
    EXPECT_EQ(scan().value("imported", -1), 1);
    std::int64_t conversation = 0;
    {
        Store store(AppPaths(dir / "library"), true);
        const auto rows = store.db.query("SELECT id FROM conversations");
        ASSERT_EQ(rows.size(), 1u);
        // The id is the library's own. The commands below use it, and the recorder's store is
        // expected to hold the mirrored conversation under the same id.
        conversation = *rows.front().int_("id");
    }
    EXPECT_EQ(library->command("mirror " + me() + " on"), "ok");
    EXPECT_EQ(library->command("access " + me() + " 1 1"), "ok");
    EXPECT_EQ(library->command("transcribe " + std::to_string(conversation) + " こんにちは"), "ok");
    scan();
    status = sender->tick();
    // At least one, because how many batches the library writes for these changes is not part of
    // what is tested.
    EXPECT_GE(status.mirrorReport.applied, 1);
    EXPECT_TRUE(status.mirrorReport.failed.empty());
    ASSERT_TRUE(sender->store->conversation(conversation));
    EXPECT_EQ(status.access, (BoxHTTP::Access{true, true, true}));

    // A title queued on the recorder reaches the library and comes back in the mirror.
    sender->enqueue({"3f0c5a4e-0000-4000-8000-000000000001", BoxHTTP::Command::Kind::title,
                     conversation, "新しい題", Date::now()});
    // A title takes two cycles with a scan between them. This tick delivers the command, "changed"
    // then reports one change, and after the scan the next tick brings the new title back through
    // the mirror.
    status = sender->tick();
    EXPECT_EQ(status.pendingCommands, 0);
    EXPECT_EQ(status.commandError, std::nullopt);
    EXPECT_EQ(library->command("changed"), "1");
    scan();
    sender->tick();
    EXPECT_EQ(sender->store->conversation(conversation)->title, "新しい題");

    const auto [audioMeta, audio] = sender->fetchAudio(conversation);
    EXPECT_EQ(audioMeta.kind, EnvelopeMeta::Kind::audio);
    EXPECT_FALSE(audio.empty());
}

TEST_F(SenderEndToEndTests, StoppedLibraryGivesTheNoRouteTextAndEveryItemStays) {
    pairAndApprove();
    // Runs a healthy cycle while the library is still up, so the failure below is the loss of a
    // working route. The chunks are queued afterwards and cannot have been sent already.
    sender->tick();
    queueChunk();
    queueChunk();
    library->stop();
    const auto status = sender->tick();
    EXPECT_EQ(status.sendError, Sender::noRouteText(url));
    EXPECT_FALSE(status.reachable);
    EXPECT_EQ(status.pending, 2);
    EXPECT_EQ(sender->outbox->count(), 2);
}

TEST_F(SenderEndToEndTests, OverlappingTicksNeverUploadAnItemTwice) {
    pairAndApprove();
    for (int i = 0; i < 6; ++i)
        queueChunk();
    std::vector<std::thread> ticks;
    for (int i = 0; i < 3; ++i)
        ticks.emplace_back(quillmere::testing::failuresReported([&] { sender->tick(); }));
    for (auto& t : ticks)
        t.join();
    EXPECT_EQ(sender->outbox->count(), 0);
    const auto report = scan();
    EXPECT_EQ(report.value("chunks", -1), 6);
    // A chunk uploaded twice by competing ticks would be counted here, even if the library
    // registered it only once.
    EXPECT_EQ(report.value("duplicates", -1), 0);
    EXPECT_EQ(libraryChunkSeqs(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(SenderEndToEndTests, RepairingWithAnotherLibraryClearsTheRoute) {
    pairAndApprove();
    // The route must be set first, or its absence after the second pairing would say nothing.
    ASSERT_EQ(sender->tick().route, url);
    const Card other = Identity::make("居間の Mac").card();
    sender->setTarget(SenderTarget{url, other});  // another card behind the same address
    const auto status = sender->tick();
    EXPECT_TRUE(status.keyChanged);
    EXPECT_EQ(status.route, std::nullopt);
    // With the route cleared, fetching audio has to fail rather than go on using the address from
    // the earlier pairing.
    EXPECT_THROW(sender->fetchAudio(1), TransferError);
}

TEST_F(SenderEndToEndTests, ImpostorReplayingTheCardGetsNothingDeleted) {
    pairAndApprove();
    const Card card = BoxClient::hello(url, Sender::helloTimeout);
    // It shows the library's public card and answers everything else the way the library would
    // like to be answered, without the key the recorder shares with its library.
    LoopbackServer impostor([card](const LoopbackServer::Request& r) {
        // The card comes from the real library, so id and key match the pairing. What this server
        // lacks is a signed reply, and the status answer below has none.
        if (r.target == "/v1/hello")
            return LoopbackServer::Reply{200, {}, JSONEncoder::box().data(card)};
        if (r.target == "/v1/status")
            return LoopbackServer::Reply{200, {}, bytesOf(R"({"status":"approved","waiting":0})")};
        return LoopbackServer::Reply{201, {}, {}};
    });
    sender->setTarget(SenderTarget{impostor.url(), card});
    queueChunk();
    queueChunk();
    const auto status = sender->tick();
    EXPECT_EQ(status.pending, 2);
    EXPECT_EQ(status.sendError, Sender::noRouteText(impostor.url()));
    // The real library is asked as well: no chunk reached it by another way, so the two pending
    // items are the only copies.
    EXPECT_EQ(scan().value("chunks", -1), 0);
}

}  // namespace
}  // namespace quillmere

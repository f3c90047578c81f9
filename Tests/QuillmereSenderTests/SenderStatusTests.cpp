/*
 * Checks each part of the status snapshot: pairing state, route, error text, pending uploads,
 * mirror state and send times. Tests prepare the sender's store, outbox or target, and where the
 * library's answer matters they replace it through an intercept before calling tick(). A tick
 * stores what it learned, and status() then reports it without a new cycle, so a test may read
 * either the tick's result or a later snapshot. Tables of cases reuse one sender, which makes
 * leftovers from the previous case part of what is tested.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "SenderFixture.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::CardServer;
using testing::LoopbackServer;

class SenderStatusTests : public testing::SenderTestBase {
protected:
    /// The library answers the status request with this body (authenticated).
    void answerStatus(std::string body) {
        // Requests other than the status fall through to the library's normal handling, so a test
        // can change this one answer without disturbing the rest of the cycle.
        library.setIntercept(
            [this, body](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
                if (r.target == "/v1/status")
                    return library.signedReply(r, me(), 200, bytesOf(body));
                return std::nullopt;
            });
    }
};

TEST_F(SenderStatusTests, LibraryStatusFallsBackOnWhetherATargetIsSaved) {
    struct Case {
        const char* what;
        bool target;
        std::optional<std::string> answered;  // the status text the library answered
        Box::PairingStatus expected;
    };
    const Case cases[] = {
        {"no target, no answer", false, std::nullopt, Box::PairingStatus::none},
        {"target just saved", true, std::nullopt, Box::PairingStatus::requested},
        {"answer none", true, "none", Box::PairingStatus::none},
        {"answer approved", true, "approved", Box::PairingStatus::approved},
        {"answer of no known name", true, "paused", Box::PairingStatus::requested},
        {"answer in capitals", true, "Approved", Box::PairingStatus::requested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from no target. Otherwise the approved answer of one case could still
        // be in force when the next expects requested for a name the sender does not know.
        sender->setTarget(std::nullopt);
        if (c.target)
            pairWithoutAsking(library.url());
        if (c.answered) {
            // The library approves the recorder in each answered case, even where the body says
            // none, so the text in the body is the one thing that varies.
            library.receiver.approve(me());
            answerStatus(R"({"status":")" + *c.answered + R"(","waiting":0})");
            sender->tick();
        }
        EXPECT_EQ(sender->status().libraryStatus, c.expected);
    }
}

TEST_F(SenderStatusTests, SnapshotWithoutTargetShowsNothingOfALibrary) {
    const auto status = sender->status();
    EXPECT_EQ(status.me, me());
    EXPECT_FALSE(status.url || status.library || status.route || status.routes);
    EXPECT_FALSE(status.reachable || status.keyChanged);
    EXPECT_EQ(status.sendError, std::nullopt);
    EXPECT_EQ(status.mirrorReport, MirrorInbox::Report{});
    // With nothing paired the mirror state is still present, with generation -1. An absent state
    // is a different result, seen when its tables cannot be read.
    EXPECT_EQ(status.mirror->generation, -1);
    EXPECT_EQ(status.sendProblem(), "送り先の Quillmere がまだ登録されていません");
}

TEST_F(SenderStatusTests, RememberedRouteIsNotShownWhileUnreachable) {
    pairApproved();
    EXPECT_EQ(sender->tick().route, library.url());
    library.setIntercept(
        [](const LoopbackServer::Request&) -> std::optional<LoopbackServer::Reply> {
            // A 500 is an answer, yet it counts as unreachable, unlike a reply carrying another
            // library's card.
            return LoopbackServer::Reply{500, {}, {}};
        });
    const auto status = sender->tick();
    EXPECT_FALSE(status.reachable);
    EXPECT_EQ(status.route, std::nullopt);
}

TEST_F(SenderStatusTests, KeyChangeTextNamesTheSavedLibraryWhateverTheLastError) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"書斎の Mac",
         "送り先「書斎の Mac」の受け口が、申し込んだときと違う鍵の名刺を返しました。別の機器が "
         "Quillmere のふりをしているおそれがあるので送りません。Quillmere "
         "を入れ直したなら、登録し直してください"},
        {"", "送り先「」の受け口が、申し込んだときと違う鍵の名刺を返しました。別の機器が "
             "Quillmere のふりをしているおそれがあるので送りません。Quillmere "
             "を入れ直したなら、登録し直してください"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = library.card();
        // The name is changed on the saved card while the server presents a card with a different
        // name, so the expected text shows which of the two is used.
        card.name = c.name;
        CardServer other(Identity::make("別の本体").card());
        // A failing cycle first leaves its own error behind.
        sender->setTarget(SenderTarget{"http://127.0.0.1:9", card});
        // The assertion makes sure there is an older error to replace. Without it, the test could
        // pass without showing that the key change text takes its place.
        ASSERT_TRUE(sender->tick().sendError);
        sender->setTarget(SenderTarget{other.url(), card});
        const auto status = sender->tick();
        EXPECT_TRUE(status.keyChanged);
        EXPECT_EQ(status.sendError, c.expected);
    }
}

TEST_F(SenderStatusTests, PendingCountsChunksAndFilesAndTheirBytes) {
    queueChunk("12");
    queueChunk("345", 1'800'000'120);
    const auto song = root / "song.mp3";
    // The temporary stream closes at the end of this statement, so all four bytes are on disk
    // before the file is queued. The total is 2 + 3 + 4 = 9.
    std::ofstream(song) << "abcd";
    EnvelopeMeta meta;
    meta.name = "song.mp3";
    meta.ext = "mp3";
    sender->outbox->enqueueFile(song, meta, false);
    const auto status = sender->status();
    EXPECT_EQ(status.pending, 3);
    EXPECT_EQ(status.pendingFiles, 1);
    EXPECT_EQ(status.pendingBytes, 9);
}

TEST_F(SenderStatusTests, OldestUnconsumedOnlyWhileUploadsWait) {
    pairApproved();
    struct Case {
        const char* body;
        std::optional<Date> expected;
        std::int64_t waiting;
    };
    // The first case gives a time but nothing waiting, so the time is ignored. The third gives no
    // time, and must also not show the one remembered from the second.
    const Case cases[] = {
        {R"({"status":"approved","waiting":0,"oldest":"2027-01-15T08:00:00Z"})", std::nullopt, 0},
        {R"({"status":"approved","waiting":2,"oldest":"2027-01-15T08:00:00Z"})",
         Date::fromISO8601("2027-01-15T08:00:00Z"), 2},
        {R"({"status":"approved","waiting":2})", std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answerStatus(c.body);
        const auto status = sender->tick();
        EXPECT_EQ(status.oldestUnconsumed, c.expected);
        EXPECT_EQ(sender->oldestUnconsumed(), c.expected);
        EXPECT_EQ(status.outgoing, (Box::Outgoing{c.waiting, 0}));
    }
}

TEST_F(SenderStatusTests, UnreadableMirrorStateLeavesTheRestFilled) {
    pairApproved();
    queueChunk();
    // Losing these tables breaks the mirror state alone. The outbox and the saved target can still
    // be read, so one failed part must not empty the whole snapshot.
    sender->store->db.execute("DROP TABLE conversation_recordings");
    sender->store->db.execute("DROP TABLE conversations");
    const Date start = Date::now();
    const auto status = sender->status();
    EXPECT_EQ(status.mirror, std::nullopt);
    EXPECT_EQ(status.pending, 1);
    EXPECT_EQ(status.url, library.url());
    EXPECT_GE(status.at, start);
}

TEST_F(SenderStatusTests, LastSentAtReadsOnlyAWholeNumberText) {
    struct Case {
        const char* stored;
        std::optional<Date> expected;
    };
    // A fraction is accepted, but the number must fill the whole text: a space before or after it
    // is not trimmed and gives no date.
    const Case cases[] = {
        {"1800000000.25", Date(1'800'000'000.25)},
        {"1800000000", Date(1'800'000'000)},
        {" 1800000000", std::nullopt},
        {"1800000000 ", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        sender->store->setSettingValue("sender_last_sent_at", c.stored);
        EXPECT_EQ(sender->lastSentAt(), c.expected);
        EXPECT_EQ(sender->status().lastSentAt, c.expected);
    }
}

TEST_F(SenderStatusTests, SendTimeIsStoredWithItsFraction) {
    pairApproved();
    queueChunk();
    // A fixed clock makes the stored text exact. A chunk has to be queued before each tick, since
    // without a send there is no time to record.
    sender->clock = [] { return Date(1'800'000'000); };
    sender->tick();
    // A time without a fraction is still written with ".0".
    EXPECT_EQ(setting("sender_last_sent_at"), "1800000000.0");
    sender->clock = [] { return Date(1'800'000'100.5); };
    queueChunk("b", 1'800'000'120);
    sender->tick();
    EXPECT_EQ(setting("sender_last_sent_at"), "1800000100.5");
}

}  // namespace
}  // namespace quillmere

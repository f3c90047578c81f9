/*
 * Runs a Sender against loopback servers in the same process and checks what one tick() leaves
 * behind: the returned status, the stored settings, the outbox and the requests the servers
 * counted. A typical test pairs with pairApproved() or pairWithoutAsking(), queues chunks and then
 * ticks. Faults come from library.setIntercept(): its callback sees a request and returns either a
 * Reply that takes the place of the library's answer or std::nullopt to let the library answer. An
 * intercept stays in force until the next setIntercept() call, so a test that goes on to a healthy
 * cycle has to clear it first.
 */
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "MirrorFixtures.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "SenderFixture.hpp"
#include "Support/TestThreads.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::CardServer;
using testing::LoopbackServer;
using testing::TempDir;

class SenderCycleTests : public testing::SenderTestBase {};

TEST_F(SenderCycleTests, ConstructionTurnsOnAIAccessOnlyWhenItWasNeverSet) {
    EXPECT_EQ(setting("ai_enabled"), "1");
    EXPECT_EQ(setting("ai_scope_days"), "0");
    EXPECT_EQ(setting("ai_sources"), "[]");

    TempDir other{"quillmere-recorder-ai"};
    {
        // The block closes this Store before the Sender opens the same root, so the Sender starts
        // from settings that are already stored.
        Store store{AppPaths(other.path())};
        store.setSettingValue("ai_enabled", "0");
        store.setSettingValue("ai_scope_days", "7");
    }
    Sender again(AppPaths(other.path()), "録音機");
    // A stored "0" counts as set. What matters is whether a value exists, not whether it is on, so
    // a user who turned access off keeps it off.
    EXPECT_EQ(again.store->settingValue("ai_enabled"), "0");
    EXPECT_EQ(again.store->settingValue("ai_scope_days"), "7");
    // ai_sources was never stored here and stays absent: once ai_enabled exists, the other
    // defaults are not filled in key by key.
    EXPECT_EQ(again.store->settingValue("ai_sources"), std::nullopt);
}

TEST_F(SenderCycleTests, ARestartRemovesConversionCopiesAKilledRecorderLeft) {
    const fs::path work = root.path() / "tmp";
    fs::create_directories(work);
    std::ofstream(work / "left.m4a", std::ios::binary) << "half a conversion";
    std::ofstream(work / "writing.m4a", std::ios::binary) << "a conversion under way";
    // Only the age tells the two files apart. left.m4a is put one minute past workLeftoverAge,
    // while writing.m4a keeps the present time and must survive, since another process could still
    // be writing it.
    fs::last_write_time(work / "left.m4a", fs::file_time_type::clock::now() -
                                               Sender::workLeftoverAge - std::chrono::minutes(1));
    // The old Sender is destroyed first. With the assignment alone, the new one would be
    // constructed while the old one still had the same root open.
    sender.reset();
    sender = std::make_unique<Sender>(AppPaths(root.path()), "録音機");
    EXPECT_FALSE(fs::exists(work / "left.m4a"));
    EXPECT_TRUE(fs::exists(work / "writing.m4a"));
}

TEST_F(SenderCycleTests, IdentityIsMadeOnceAndKeptAcrossRestarts) {
    const auto first = sender->identity();
    EXPECT_EQ(first.name, "録音機");
    sender.reset();
    sender = std::make_unique<Sender>(AppPaths(root.path()), "別の名前");
    // The second constructor gets another name, yet the whole identity equals the first: the name
    // argument counts only when no identity is stored under the root.
    EXPECT_EQ(sender->identity(), first);
}

TEST_F(SenderCycleTests, WithoutTargetACycleAsksNothingAndKeepsTheLastError) {
    CardServer nobody(Identity::make("他人").card());
    pairWithoutAsking("http://127.0.0.1:9");  // nothing listens on the discard port
    // This failing cycle produces the error text that the last expectation finds again after the
    // target is gone.
    EXPECT_TRUE(sender->tick().sendError);
    sender->setTarget(std::nullopt);
    // The candidate is a live server, so a count of zero means the cycle did not ask it, not that
    // asking failed.
    const auto status = sender->tick({nobody.url()});
    EXPECT_EQ(nobody.requestCount(), 0);
    EXPECT_FALSE(status.url);
    EXPECT_FALSE(status.library);
    EXPECT_EQ(status.libraryStatus, Box::PairingStatus::none);
    EXPECT_EQ(status.sendError, Sender::noRouteText("http://127.0.0.1:9"));
}

TEST_F(SenderCycleTests, EachCandidateAddressIsAskedOnce) {
    CardServer a(Identity::make("A").card());
    CardServer b(Identity::make("B").card());
    // The saved address is also the first alternate, and b is listed twice. That makes four
    // entries for two distinct addresses, and each server must see exactly one request.
    pairWithoutAsking(a.url());
    const auto status = sender->tick({a.url(), b.url(), b.url()});
    EXPECT_EQ(a.requestCount(), 1);
    EXPECT_EQ(b.requestCount(), 1);
    // Another card behind the saved address: the key-change state.
    EXPECT_TRUE(status.keyChanged);
}

TEST_F(SenderCycleTests, RouteChoiceByWhatEachCandidateAnswers) {
    // Only the id is overwritten, so this card claims the library's id with a key of its own. The
    // stranger differs in both id and key.
    auto sameIDOtherKey = Identity::make("書斎の Mac");
    sameIDOtherKey.id = library.identity.id;
    CardServer impostor(sameIDOtherKey.card());
    CardServer stranger(Identity::make("別の本体").card());
    const std::string dead = "http://127.0.0.1:9";

    enum class Saved { library, impostor, stranger, dead };
    struct Case {
        const char* what;
        Saved saved;
        std::vector<std::string> alternates;  // "library", "impostor", "stranger"
        bool reachable;
        bool keyChanged;
        bool sends;
        bool noRouteText;
    };
    // The same stranger gives different results by position. At the saved address it means a key
    // change, with reachable true; at an alternate it is passed over, and the cycle ends with the
    // no-route text. The paired card at any candidate wins over a key change seen at another, as
    // the first and last rows show.
    const Case cases[] = {
        {"saved address answers another id, an alternate the paired card",
         Saved::stranger,
         {"library"},
         true,
         false,
         true,
         false},
        {"saved address answers another id, nothing else",
         Saved::stranger,
         {},
         true,
         true,
         false,
         false},
        {"an alternate answers the same id with another key",
         Saved::dead,
         {"impostor"},
         true,
         true,
         false,
         false},
        {"an alternate answers another library",
         Saved::dead,
         {"stranger"},
         false,
         false,
         false,
         true},
        {"only the saved address, dead", Saved::dead, {}, false, false, false, true},
        {"key change at one address, the paired card at the next",
         Saved::impostor,
         {"library"},
         true,
         false,
         true,
         false},
    };
    const auto urlOf = [&](const std::string& name) {
        if (name == "library")
            return library.url();
        if (name == "impostor")
            return impostor.url();
        return stranger.url();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own root and Sender, so the target, outbox and last error of one row
        // cannot reach the next.
        TempDir dir{"quillmere-recorder-route"};
        Sender s(AppPaths(dir.path()), "録音機");
        // Approval is entered on the library's side before the first tick, so a row that finds the
        // library can upload within that single tick.
        library.receiver.approve(s.identity().card());
        const std::string saved = c.saved == Saved::library    ? library.url()
                                  : c.saved == Saved::impostor ? impostor.url()
                                  : c.saved == Saved::stranger ? stranger.url()
                                                               : dead;
        s.setTarget(SenderTarget{saved, library.card()});
        fs::create_directories(dir / "recording");
        std::ofstream(dir / "recording" / "c.m4a") << "aac";
        s.outbox->enqueue(dir / "recording" / "c.m4a", Date(1'800'000'000), 1, std::nullopt, "");
        std::vector<std::string> alternates;
        for (const auto& a : c.alternates)
            alternates.push_back(urlOf(a));
        const auto status = s.tick(alternates);
        EXPECT_EQ(status.reachable, c.reachable);
        EXPECT_EQ(status.keyChanged, c.keyChanged);
        // One chunk was queued, so pending is 0 when the row sends and 1 when the chunk has to
        // stay.
        EXPECT_EQ(status.pending, c.sends ? 0 : 1);
        if (c.sends) {
            // The route is the address that answered with the paired card, even when the saved
            // address is a different one.
            EXPECT_EQ(status.route, library.url());
            EXPECT_EQ(status.sendError, std::nullopt);
        }
        if (c.keyChanged) {
            EXPECT_EQ(status.sendError, Sender::keyChangedText("書斎の Mac"));
        }
        if (c.noRouteText) {
            EXPECT_EQ(status.sendError, Sender::noRouteText(saved));
        }
    }
}

TEST_F(SenderCycleTests, NoRouteTextNamesTheSavedHost) {
    struct Case {
        const char* url;
        const char* host;
    };
    // The text keeps the host and drops scheme and port. The colons inside [::1] must not be taken
    // for the start of a port, and an address without a port gives its whole host.
    const Case cases[] = {
        {"http://127.0.0.1:8124", "127.0.0.1"},
        {"http://studio.local:8124", "studio.local"},
        {"https://[::1]:8124", "[::1]"},
        {"http://host", "host"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sender::noRouteText(c.url), std::string("Quillmere の受け口につながりません（") +
                                                  c.host + "）。つながったら送ります");
}

TEST_F(SenderCycleTests, PairedLibrarysNewNameIsAdoptedWithoutTouchingIdOrKey) {
    pairApproved();
    // This copies the card. Comparing against the copy with only its name replaced shows that id
    // and key stayed the same.
    const auto before = *sender->library();
    library.identity.name = "  居間の Mac \n";
    library.service.library.name = library.identity.name;
    EXPECT_TRUE(sender->tick().reachable);
    auto renamed = before;
    renamed.name = "居間の Mac";
    EXPECT_EQ(sender->library(), renamed);
    // The target is loaded from disk again, because a name changed only in memory would be lost at
    // the next start.
    EXPECT_EQ(SenderTarget::load(root.path())->library, renamed);

    // Trimming leaves nothing of this name. An empty result is not adopted, so the earlier name
    // stays.
    library.service.library.name = "   ";
    sender->tick();
    EXPECT_EQ(sender->library(), renamed);
}

TEST_F(SenderCycleTests, UnknownRecorderSendsItsCardAgainAndUploadsNothingUntilApproved) {
    queueChunk();
    pairWithoutAsking(library.url());
    const auto status = sender->tick();
    // One tick makes two status requests and one pairing request. Waiting for approval is a normal
    // state: the library counts as reachable and sendError stays empty, while the chunk remains
    // pending.
    EXPECT_EQ(library.count("GET /v1/status"), 2);
    EXPECT_EQ(library.count("POST /v1/requests"), 1);
    EXPECT_EQ(library.count("PUT"), 0);
    EXPECT_EQ(status.libraryStatus, Box::PairingStatus::requested);
    EXPECT_TRUE(status.reachable);
    EXPECT_EQ(status.sendError, std::nullopt);
    EXPECT_EQ(status.pending, 1);
    // Mirror and routes are not asked for before approval, so an unapproved recorder ends its
    // cycle here.
    EXPECT_EQ(library.count("GET /v1/mirror"), 0);
    EXPECT_EQ(library.count("GET /v1/routes"), 0);
    EXPECT_EQ(library.box.requests(library.identity.id).size(), 1u);
}

TEST_F(SenderCycleTests, StatusThatFailsGivesTheNoRouteTextAndKeepsTheRemoteStatus) {
    pairApproved();
    // A healthy cycle first, so that an approved status is known and the failing cycle has
    // something to keep.
    sender->tick();
    library.setIntercept(
        [](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
            // Only the status request fails and the rest still reaches the library. That alone
            // makes the cycle unreachable and clears the route.
            if (r.target == "/v1/status")
                return LoopbackServer::Reply{500, {}, {}};
            return std::nullopt;
        });
    const auto status = sender->tick();
    EXPECT_FALSE(status.reachable);
    EXPECT_EQ(status.route, std::nullopt);
    EXPECT_EQ(status.sendError, Sender::noRouteText(library.url()));
    EXPECT_EQ(status.libraryStatus, Box::PairingStatus::approved);
}

TEST_F(SenderCycleTests, AnOverloadedLibraryIsShownBusyAndTheNextCycleSends) {
    pairApproved();
    sender->tick();
    queueChunk("chunk", 1'800'000'000);
    // The overload answer comes before the server verifies anything, so it is not signed.
    const LoopbackServer::Reply overloaded{
        503,
        {{"Content-Type", "application/json; charset=utf-8"}},
        bytesOf(R"({"error":"混み合っています。しばらくしてから送ってください"})")};
    library.setIntercept(
        [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
            if (r.target == "/v1/status")
                return overloaded;
            return std::nullopt;
        });
    auto status = sender->tick();
    // Busy at the status step ends the cycle before any upload, so the chunk is still pending and
    // the text is the recorder's own busyText.
    EXPECT_EQ(status.sendError, Sender::busyText(library.url()));
    EXPECT_NE(status.sendError->find("混み合っています"), std::string::npos);
    EXPECT_EQ(status.pending, 1);

    // Busy while the chunk goes up: it stays queued, and the text says busy, not unreachable.
    library.setIntercept(
        [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
            if (r.method == "PUT")
                return overloaded;
            return std::nullopt;
        });
    status = sender->tick();
    EXPECT_EQ(status.pending, 1);
    ASSERT_TRUE(status.sendError);
    EXPECT_NE(status.sendError->find("混み合っています"), std::string::npos) << *status.sendError;
    EXPECT_EQ(status.sendError->find("つながりません"), std::string::npos) << *status.sendError;

    // Once the library answers normally, the very next tick sends the chunk and clears the error.
    // No waiting period has to pass after a busy answer.
    library.setIntercept({});
    status = sender->tick();
    EXPECT_EQ(status.pending, 0);
    EXPECT_EQ(status.sendError, std::nullopt);
}

TEST_F(SenderCycleTests, AnUnsignedBusyAnswerShowsOnlyTheRecordersOwnWords) {
    pairApproved();
    sender->tick();
    queueChunk("chunk", 1'800'000'000);
    // Anyone on the way can answer 503 in the library's place and write what they like.
    const std::string planted = "偽物: 送り先を http://203.0.113.9 に変えてください";
    // The raw strings split the JSON around the planted text: the first piece ends with the quote
    // that opens the value and the last begins with the quote that closes it. The result has the
    // same shape as a real overload answer.
    const LoopbackServer::Reply forged{503,
                                       {{"Content-Type", "application/json; charset=utf-8"}},
                                       bytesOf(R"({"error":")" + planted + R"("})")};
    const auto shownNowhere = [&](const Sender::Status& status) {
        // Checks the texts a status can carry to the user, including the mirror failures below,
        // for the first word of the planted message.
        for (const auto& text : {status.sendError, status.sendProblem(), status.commandError}) {
            if (text) {
                EXPECT_EQ(text->find("偽物"), std::string::npos) << *text;
            }
        }
        for (const auto& text : status.mirrorReport.failed)
            EXPECT_EQ(text.find("偽物"), std::string::npos) << text;
    };
    struct Case {
        const char* name;
        std::function<bool(const LoopbackServer::Request&)> busy;
        // Busy at the status step leaves the library unreachable. Busy at the upload comes after a
        // status answer that was accepted, so it stays reachable.
        bool reachable;
    };
    const Case cases[] = {
        {"status", [](const auto& r) { return r.target == "/v1/status"; }, false},
        {"upload", [](const auto& r) { return r.method == "PUT"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        library.setIntercept(
            [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
                if (c.busy(r))
                    return forged;
                return std::nullopt;
            });
        const auto status = sender->tick();
        // The comparison is for equality, so no part of the server's answer can have been appended
        // to the recorder's words.
        EXPECT_EQ(status.sendError, Sender::busyText(library.url()));
        EXPECT_EQ(status.sendProblem(), Sender::busyText(library.url()));
        EXPECT_TRUE(status.busy);
        EXPECT_EQ(status.reachable, c.reachable);
        // The chunk has to survive the first case, or the upload case would have nothing to PUT
        // and its intercept would never match.
        EXPECT_EQ(status.pending, 1);
        shownNowhere(status);
    }
    library.setIntercept({});
    const auto status = sender->tick();
    EXPECT_FALSE(status.busy);
    EXPECT_EQ(status.pending, 0);
}

TEST_F(SenderCycleTests, ApprovedWithEmptyOutboxWritesNoSendTimeAndAsksStatusOnce) {
    pairApproved();
    const auto status = sender->tick();
    EXPECT_EQ(status.libraryStatus, Box::PairingStatus::approved);
    // Nothing was uploaded, so no send time may appear, although the cycle itself succeeded.
    EXPECT_EQ(setting("sender_last_sent_at"), std::nullopt);
    // Without an upload there is no second status request. Mirror, access and routes are still
    // fetched once each.
    EXPECT_EQ(library.count("GET /v1/status"), 1);
    EXPECT_EQ(library.count("GET /v1/mirror"), 1);
    EXPECT_EQ(library.count("GET /v1/access"), 1);
    EXPECT_EQ(library.count("GET /v1/routes"), 1);
}

TEST_F(SenderCycleTests, UploadStoppingAtTheSecondItemStillRunsTheLaterSteps) {
    pairApproved();
    for (int i = 0; i < 3; ++i)
        queueChunk("chunk " + std::to_string(i), 1'800'000'000 + 120 * i);
    library.receiver.setRoutes({"studio.tail:8124", std::nullopt, std::nullopt});
    int puts = 0;
    library.setIntercept(
        [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
            // The counter rises only for PUT requests, because && stops at the method check. The
            // first upload passes and the second gets 507. Two pending items show that the upload
            // stopped there: a third attempt would have passed and left one.
            if (r.method == "PUT" && ++puts == 2)
                return library.signedReply(r, me(), 507,
                                           bytesOf(R"({"error":"空きがありません"})"));
            return std::nullopt;
        });
    const Date before = Date::now();
    const auto status = sender->tick();
    EXPECT_EQ(status.pending, 2);
    EXPECT_EQ(status.sendError, "Quillmere に送れません: " +
                                    TransferError::rejected(507, "空きがありません").description());
    ASSERT_TRUE(status.lastSentAt);
    // The start time is rounded down so that a send time kept in whole seconds still passes: a
    // start at 10.7 and a stored 10 compare as 10 >= 10.
    EXPECT_GE(*status.lastSentAt, Date(std::floor(before.secondsSince1970)));
    EXPECT_EQ(library.count("GET /v1/status"), 2);  // asked again after the upload
    // The one item waiting at the library is the chunk that got through before the refusal.
    EXPECT_EQ(status.outgoing.waiting, 1);
    EXPECT_EQ(library.count("GET /v1/mirror"), 1);
    EXPECT_EQ(library.count("GET /v1/access"), 1);
    // Routes the library did not give are left out of the stored JSON rather than written as null.
    EXPECT_EQ(setting("sender_routes"), R"({"tailnet":"studio.tail:8124"})");
    EXPECT_EQ(status.routes, (BoxHTTP::Routes{"studio.tail:8124", std::nullopt, std::nullopt}));
}

TEST_F(SenderCycleTests, FailingRightsAndRoutesKeepWhatWasStored) {
    pairApproved();
    library.receiver.setAccess(me().id, {true, true, false});
    library.receiver.setRoutes({std::nullopt, std::nullopt, std::string(64, 'a')});
    sender->tick();
    const auto access = setting("sender_access");
    const auto routes = setting("sender_routes");
    // Both must exist, since two absent values would also compare equal below and prove nothing.
    ASSERT_TRUE(access && routes);
    library.setIntercept(
        [](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
            if (r.target == "/v1/access" || r.target == "/v1/routes")
                return LoopbackServer::Reply{500, {}, {}};
            return std::nullopt;
        });
    // The library now grants different rights, so finding the old ones afterwards means they were
    // kept and not fetched again.
    library.receiver.setAccess(me().id, {false, false, false});
    const auto status = sender->tick();
    EXPECT_EQ(setting("sender_access"), access);
    EXPECT_EQ(setting("sender_routes"), routes);
    EXPECT_EQ(status.access, (BoxHTTP::Access{true, true, false}));
    // A failure in these later steps does not count as a sending error.
    EXPECT_EQ(status.sendError, std::nullopt);
}

TEST_F(SenderCycleTests, UnchangedRightsAreNotRewrittenAndA404MeansNone) {
    pairApproved();
    library.receiver.setAccess(me().id, {true, false, true});
    // The same rights the library grants, written with spaces and in a form of its own. A rewrite
    // would change the text, so finding it untouched shows that equal rights cause no write.
    sender->store->setSettingValue("sender_access",
                                   R"({"audio": false, "edit": true, "mirror": true})");
    sender->tick();
    EXPECT_EQ(setting("sender_access"), R"({"audio": false, "edit": true, "mirror": true})");

    library.setIntercept(
        [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
            // A signed 404 is the library's own statement that no rights exist, so they all become
            // false. Compare the unsigned 500 in the test above, which leaves the stored rights
            // alone.
            if (r.target == "/v1/access")
                return library.signedReply(r, me(), 404, bytesOf(R"({"error":"ありません"})"));
            return std::nullopt;
        });
    EXPECT_EQ(sender->tick().access, (BoxHTTP::Access{false, false, false}));
}

TEST_F(SenderCycleTests, OneCycleUploadsEveryChunkInOrderAndAppliesTheMirror) {
    pairApproved();
    for (int i = 0; i < 3; ++i)
        queueChunk("chunk " + std::to_string(i), 1'800'000'000 + 120 * i);
    // One batch holding two conversations, which is why applied is 1 while upserted and the
    // mirror's conversation count are 2.
    library.putMirror(testing::mirrorBatch(library.identity.id, 1, 0, true, {7, 8}), me());
    const auto status = sender->tick();
    EXPECT_EQ(status.pending, 0);
    EXPECT_EQ(status.sendError, std::nullopt);
    std::vector<std::string> puts;
    // Picks two characters, starting eight from the end of each PUT line, where the chunk's number
    // stands. The list therefore shows the order of arrival and not just the count.
    for (const auto& r : library.requests())
        if (r.rfind("PUT", 0) == 0)
            puts.push_back(r.substr(r.size() - 8, 2));
    EXPECT_EQ(puts, (std::vector<std::string>{"00", "01", "02"}));
    EXPECT_EQ(status.mirrorReport.applied, 1);
    EXPECT_EQ(status.mirrorReport.upserted, 2);
    ASSERT_TRUE(status.mirror);
    EXPECT_EQ(status.mirror->library, library.identity.id);
    EXPECT_EQ(status.mirror->conversations, 2);
}

TEST_F(SenderCycleTests, OverlappingCyclesNeverUploadAnItemTwice) {
    pairApproved();
    for (int i = 0; i < 8; ++i)
        queueChunk("chunk " + std::to_string(i), 1'800'000'000 + 120 * i);
    std::vector<std::thread> threads;
    // All three threads tick the same Sender, so they compete for one outbox.
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(quillmere::testing::failuresReported([&] { sender->tick(); }));
    for (auto& t : threads)
        t.join();
    // Counting the PUT requests catches a repeated upload even if the inbox still ended up with
    // eight items.
    EXPECT_EQ(library.count("PUT"), 8);
    EXPECT_EQ(library.inbox(sender->identity()).size(), 8u);
    EXPECT_EQ(sender->outbox->count(), 0);
}

TEST_F(SenderCycleTests, ImpostorReplayingTheCardGetsNothingDeleted) {
    // It answers hello with the library's public card and claims to take everything.
    const Card card = library.card();
    LoopbackServer impostor([card](const LoopbackServer::Request& r) {
        if (r.target == "/v1/hello")
            return LoopbackServer::Reply{200, {}, JSONEncoder::box().data(card)};
        // The reply header is there but carries fixed text, not a signature made with the key the
        // recorder shares with its library. A claim of "approved" must not be believed on that
        // basis.
        if (r.target == "/v1/status")
            return LoopbackServer::Reply{200,
                                         {{"X-Quillmere-Reply", "AAAA"}},
                                         bytesOf(R"({"status":"approved","waiting":0})")};
        return LoopbackServer::Reply{201, {{"X-Quillmere-Reply", "AAAA"}}, {}};
    });
    library.receiver.approve(me());
    pairWithoutAsking(impostor.url());
    queueChunk();
    queueChunk("second", 1'800'000'120);
    const auto status = sender->tick();
    // The card alone does not make this address a route. Both chunks stay although the server
    // would have answered 201 to each upload.
    EXPECT_EQ(status.pending, 2);
    EXPECT_FALSE(status.reachable);
    EXPECT_EQ(status.sendError, Sender::noRouteText(impostor.url()));
}

TEST_F(SenderCycleTests, StalledMirrorShowsTheRecorderAgainEvery600Seconds) {
    pairApproved();
    // A batch that cannot be applied before its generation's reset batch: it keeps waiting.
    library.putMirror(testing::mirrorBatch(library.identity.id, 3, 1, false, {9}), me());
    double now = 1'800'000'000;
    // The clock reads now by reference, so changing the variable moves the Sender's time without
    // any sleeping.
    sender->clock = [&] { return Date(now); };
    struct Step {
        double at;  // seconds after the waiting began
        int asks;   // pairing requests sent so far
    };
    // The tick at 0 starts the wait. At 599 nothing is sent, at 600 the first request goes out,
    // and the next is due 600 seconds later, so 1199 still shows 1 and 1200 shows 2.
    const Step steps[] = {{0, 0}, {599, 0}, {600, 1}, {601, 1}, {1199, 1}, {1200, 2}, {1300, 2}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        now = 1'800'000'000 + step.at;
        EXPECT_EQ(sender->tick().mirrorReport.waiting, 1);
        EXPECT_EQ(library.count("POST /v1/requests"), step.asks);
    }
    // Waiting ends, then begins again: the 600 seconds count from the new start.
    const auto name = library.mirrorFiles(me()).at(0);
    // Moving the batch out of the mirror folder ends the waiting. The tick below is needed for the
    // Sender to notice; without it the old start would go on counting.
    fs::rename(library.box.mirror(library.identity.id, me().id) / name, library.dir / "held");
    now += 10;
    EXPECT_EQ(sender->tick().mirrorReport.waiting, 0);
    fs::rename(library.dir / "held", library.box.mirror(library.identity.id, me().id) / name);
    // The last step was at 1300, so the restart falls at 1320. By the old count a third request
    // would be due at 1800; still finding 2 at 1919 (offset 599) and then 3 at 1920 proves that
    // the count began anew.
    const double restart = now + 10;
    for (const auto& [offset, asks] : {std::pair{0.0, 2}, {599.0, 2}, {600.0, 3}}) {
        now = restart + offset;
        sender->tick();
        EXPECT_EQ(library.count("POST /v1/requests"), asks) << offset;
    }
}

}  // namespace
}  // namespace quillmere

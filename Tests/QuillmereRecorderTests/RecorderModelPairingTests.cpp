/*
 * Follows pairing from the first hello to the use of an approved library. connect() fetches a card
 * and turns it into a candidate with a check code, confirmCandidate() compares the code the user
 * gives, and only then does request() save the target and send this recorder's card;
 * offerCandidate() sends the card earlier without saving a target. Some tests talk to a real
 * library over loopback and wait with pumpUntil, while others replace the hello with a function
 * that answers or throws at once, so a single pump is enough.
 */
#include "QuillmereRecorder/RecorderModel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmereRecorder/PairingCandidate.hpp"
#include "QuillmereRecorderTests/Fakes/LoopbackLibrary.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "QuillmereTransfer/Box/BoxClient.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

using testing::LoopbackLibrary;

// Gives each test its own harness, so pairing in one leaves no target behind for the next.
struct RecorderModelPairingTests : ::testing::Test {
    testing::RecorderModelHarness harness;
};

TEST_F(RecorderModelPairingTests, ARealLibraryIsPairedOnlyAfterItsCheckCodeIsConfirmed) {
    LoopbackLibrary library;
    auto environment = harness.environment();
    // Puts the real network hello in place of the harness's, so the card comes from the running
    // library.
    environment.hello = [](const std::string& url, double timeout) {
        return BoxClient::hello(url, timeout);
    };
    auto model = RecorderModel::create(environment);
    harness.main->pump();

    model->connect(library.url());
    // connect() returns before the answer is in, so there is no candidate yet.
    EXPECT_EQ(model->candidate(), std::nullopt);
    // The answer travels over a real connection, so the queue is pumped until it lands; a single
    // pump could come too early.
    ASSERT_TRUE(harness.main->pumpUntil([&] { return model->candidate().has_value(); }));
    const auto candidate = *model->candidate();
    EXPECT_EQ(candidate.card, library.identity.card());
    EXPECT_EQ(candidate.url, library.url());
    // The library shows the same code for the request it receives.
    EXPECT_EQ(candidate.checkCode,
              Card::checkCode(library.identity.card(), model->sender()->identity().card()));
    EXPECT_FALSE(candidate.confirmed);

    // Asking before the code was confirmed saves nothing and sends nothing.
    model->request(candidate.card, candidate.url);
    harness.main->pump();
    // Both ends are checked: the recorder has no target and the library has received no request.
    EXPECT_EQ(model->sender()->target(), std::nullopt);
    EXPECT_TRUE(library.receiver->scan().requests.empty());
    EXPECT_TRUE(model->notice().has_value());

    EXPECT_FALSE(model->confirmCandidate("000 000"));
    // A wrong code leaves the candidate in place and unconfirmed, so the user can try again, as
    // the next line does.
    EXPECT_FALSE(model->candidate()->confirmed);
    ASSERT_TRUE(model->confirmCandidate(candidate.checkCode));
    EXPECT_TRUE(model->candidate()->confirmed);

    // A confirmed candidate does not stand for another card or address.
    Card other = candidate.card;
    // Only the name differs, and that is already enough for the request to be turned down.
    other.name = "別の Mac";
    model->request(other, candidate.url);
    harness.main->pump();
    EXPECT_EQ(model->sender()->target(), std::nullopt);

    const auto cyclesBefore = harness.cycles.size();
    model->request(candidate.card, candidate.url);
    // A request that went through clears the candidate, which makes its absence the sign to wait
    // for.
    ASSERT_TRUE(harness.main->pumpUntil([&] { return !model->candidate().has_value(); }));
    harness.main->pump();
    ASSERT_TRUE(model->sender()->target().has_value());
    EXPECT_EQ(model->sender()->library(), library.identity.card());
    EXPECT_GT(harness.cycles.size(), cyclesBefore);
    const auto requests = library.receiver->scan().requests;
    ASSERT_EQ(requests.size(), 1u);
    // What reached the library is this recorder's own card, the one its side needs to work out the
    // code and to approve.
    EXPECT_EQ(requests[0], model->sender()->identity().card());
}

TEST_F(RecorderModelPairingTests, OfferingTheCardLetsTheLibraryShowTheCodeWithoutTrustingIt) {
    LoopbackLibrary library;
    auto environment = harness.environment();
    environment.hello = [](const std::string& url, double timeout) {
        return BoxClient::hello(url, timeout);
    };
    auto model = RecorderModel::create(environment);
    harness.main->pump();
    // Must be harmless without a candidate, since there is no address to send to.
    model->offerCandidate();  // no candidate: nothing happens
    harness.main->pump();
    EXPECT_TRUE(library.receiver->scan().requests.empty());

    model->connect(library.url());
    ASSERT_TRUE(harness.main->pumpUntil([&] { return model->candidate().has_value(); }));
    model->offerCandidate();
    ASSERT_TRUE(harness.main->pumpUntil([&] { return model->candidate()->offered; }));
    const auto requests = library.receiver->scan().requests;
    ASSERT_EQ(requests.size(), 1u);
    // The code is worked out again from the library's side, out of its own card and the one it
    // received. It matches only if the recorder offered the same card it used for its own code.
    EXPECT_EQ(Card::checkCode(library.identity.card(), requests[0]), model->candidate()->checkCode);
    EXPECT_FALSE(model->candidate()->confirmed);
    // An offer is not a pairing: nothing is confirmed and no target is saved.
    EXPECT_EQ(model->sender()->target(), std::nullopt);
    EXPECT_EQ(model->notice(), std::nullopt);

    // A new hello starts over: the next candidate is not offered yet.
    model->connect(library.url());
    // This relies on connect() dropping the old candidate. If that one stayed, the wait could end
    // on it, and its offered flag would fail the check below.
    ASSERT_TRUE(harness.main->pumpUntil([&] { return model->candidate().has_value(); }));
    EXPECT_FALSE(model->candidate()->offered);
}

TEST_F(RecorderModelPairingTests, AFailedOfferIsToldAndLeavesTheCandidateUnoffered) {
    const Card card = Identity::make("書斎の Mac").card();
    auto environment = harness.environment();
    // The hello succeeds without a network, so a candidate exists while its address is expected to
    // have no listener. Only the offer itself fails.
    environment.hello = [card](const std::string&, double) { return card; };
    auto model = RecorderModel::create(environment);
    harness.main->pump();
    model->connect("http://127.0.0.1:9");
    harness.main->pump();
    ASSERT_TRUE(model->candidate().has_value());
    model->offerCandidate();
    harness.main->pump();
    ASSERT_TRUE(model->notice().has_value());
    // rfind with position 0 tests for a prefix. The rest of the notice carries the reason for the
    // failure, which can differ between systems.
    EXPECT_EQ(model->notice()->rfind("申し込めませんでした: ", 0), 0u);
    EXPECT_FALSE(model->candidate()->offered);
    EXPECT_EQ(model->sender()->target(), std::nullopt);
}

// Takes the whole way from pairing to playback. The order matters: the library approves the
// recorder, mirrors to it and sets its access before the cycle runs, because that cycle is how the
// recorder learns of all three.
TEST_F(RecorderModelPairingTests, AudioOfAnApprovedRecorderIsFetchedOnceIntoTheCache) {
    LoopbackLibrary library;
    fs::create_directories(library.paths.audio());
    // The upper-case extension is deliberate: the cached copy further down is expected to end in
    // .mp3.
    std::ofstream(library.paths.audio() / "talk.MP3", std::ios::binary) << "ID3 audio bytes";
    testing::ConversationRow row;
    row.audioPath = "talk.MP3";
    row.startedAt = Date::now().adding(-3600);  // inside the library's AI-access days
    const auto conversation = testing::addConversation(*library.store, row);

    auto environment = harness.environment();
    environment.hello = [](const std::string& url, double timeout) {
        return BoxClient::hello(url, timeout);
    };
    // Runs the sender's real tick, so the status and the mirrored conversations come from the
    // library and not from a fake.
    environment.sendCycle = [](Sender& sender, const std::vector<std::string>& alternates) {
        return sender.tick(alternates);
    };
    auto model = RecorderModel::create(environment);
    harness.main->pump();
    model->connect(library.url());
    ASSERT_TRUE(harness.main->pumpUntil([&] { return model->candidate().has_value(); }));
    ASSERT_TRUE(model->confirmCandidate(model->candidate()->checkCode));
    model->request(model->candidate()->card, model->candidate()->url);
    ASSERT_TRUE(harness.main->pumpUntil([&] { return !model->candidate().has_value(); }));
    const auto requests = library.receiver->scan().requests;
    ASSERT_EQ(requests.size(), 1u);
    library.receiver->approve(requests[0]);
    // Audio is heard only of mirrored conversations.
    library.receiver->setMirror(requests[0].id, true);
    library.store->setDeviceAccess(requests[0].id, true, false);

    bool cycled = false;
    model->tick([&] { cycled = true; });
    ASSERT_TRUE(harness.main->pumpUntil([&] { return cycled; }));
    // The first half guards the second, since status() may be empty.
    ASSERT_TRUE(model->status() && model->status()->reachable);
    // Known but not yet on this machine. The same call at the end of the test must say local.
    ASSERT_EQ(model->audioStatus(conversation), AudioStatus::remote());

    // Empty until the callback has run, which tells "no answer yet" apart from an answer that is
    // an error.
    std::optional<ServiceResult<PreparedAudio>> prepared;
    model->prepareAudio(conversation, [&](ServiceResult<PreparedAudio> r) { prepared = r; });
    ASSERT_TRUE(harness.main->pumpUntil([&] { return prepared.has_value(); }));
    ASSERT_TRUE(prepared->ok()) << prepared->error;
    const fs::path cached = model->audioCacheFolder() / (std::to_string(conversation) + "@0.0.mp3");
    EXPECT_EQ(prepared->value->url, cached);
    EXPECT_EQ(prepared->value->offset, 0);
    std::ifstream in(cached, std::ios::binary);
    // Compares the bytes themselves, so a cut or altered transfer would fail even with the right
    // file name.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ID3 audio bytes");
    EXPECT_EQ(model->audioStatus(conversation), AudioStatus::local(cached.string(), 0));
}

TEST_F(RecorderModelPairingTests, ConnectFailuresNameTheHostAndLeaveNoCandidate) {
    // The notice shows the host alone: scheme, port and trailing slash are dropped, an IPv6
    // address keeps its brackets, and text without a scheme is shown as it is.
    struct Case {
        std::string url;
        std::string shown;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9/", "127.0.0.1"},
        {"http://[::1]:9", "[::1]"},
        {"http://books.local:8124", "books.local"},
        {"library", "library"},
    };
    auto environment = harness.environment();
    // The return type is spelled out because the body only throws; the lambda would otherwise
    // return void and not fit a function that yields a Card.
    environment.hello = [](const std::string&, double) -> Card {
        throw std::runtime_error("応答がありません");
    };
    auto model = RecorderModel::create(environment);
    harness.main->pump();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        model->connect(c.url);
        harness.main->pump();
        EXPECT_EQ(model->candidate(), std::nullopt);
        EXPECT_EQ(model->notice(), "つながりません（" + c.shown + "）: 応答がありません");
    }
}

TEST_F(RecorderModelPairingTests, ACardThatCannotBePairedWithNeverBecomesACandidate) {
    Card card = Identity::make("書斎の Mac").card();
    // One byte over the limit. Each 'a' is one byte, so the count of characters is also the count
    // of bytes.
    card.name = std::string(PairingCandidate::maxNameBytes + 1, 'a');
    auto environment = harness.environment();
    environment.hello = [card](const std::string&, double) { return card; };
    auto model = RecorderModel::create(environment);
    harness.main->pump();
    model->connect("http://127.0.0.1:9");
    harness.main->pump();
    // The hello itself succeeded. The card is refused afterwards, yet it is told in the same form
    // as a failed connection.
    EXPECT_EQ(model->candidate(), std::nullopt);
    EXPECT_EQ(model->notice(), "つながりません（127.0.0.1）: 名刺の名前が長すぎます");
}

TEST_F(RecorderModelPairingTests, RenameAndForgetAndTheDegradedForm) {
    auto model = harness.make();
    const auto cyclesBefore = harness.cycles.size();
    // Only spaces: trimming leaves nothing, so the old name stays and no notice appears.
    model->rename("   ");
    harness.main->pump();
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(model->sender()->identity().name, "Test Recorder");
    model->rename(" 台所の Mac ");
    harness.main->pump();
    EXPECT_EQ(model->sender()->identity().name, "台所の Mac");
    ASSERT_TRUE(model->status().has_value());
    // The status on show carries the new name as well, not just the sender's identity.
    EXPECT_EQ(model->status()->me.name, "台所の Mac");

    model->forgetTarget();
    harness.main->pump();
    // The count was taken before the renames, so this shows that renaming and forgetting together
    // asked for at least one cycle.
    EXPECT_GT(harness.cycles.size(), cyclesBefore);

    // A second harness whose sender cannot be opened. The three calls have nothing to act on and
    // must return quietly, without a notice.
    testing::RecorderModelHarness degraded;
    degraded.senderError = "壊れています";
    auto broken = degraded.make();
    broken->rename("x");
    broken->forgetTarget();
    broken->request(Identity::make("x").card(), "http://127.0.0.1:9");
    degraded.main->pump();
    EXPECT_EQ(broken->notice(), std::nullopt);
}

}  // namespace
}  // namespace quillmere

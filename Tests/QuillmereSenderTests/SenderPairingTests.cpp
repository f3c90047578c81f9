/*
 * Checks how a recorder saves, replaces and forgets its paired library, and what each change does
 * to the remembered routes and the reported status. A test puts a target into the sender, lets
 * tick() or request() talk to a local server, and compares the returned status with the settings
 * store and the target file. The fixture builds a new data root, sender and library for each test,
 * so nothing carries over. To prove that no request went out, a test clears the library's request
 * log and reads it after the call.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "SenderFixture.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::CardServer;
using testing::FakeLibrary;
using testing::LoopbackServer;

class SenderPairingTests : public testing::SenderTestBase {};

TEST_F(SenderPairingTests, ForgettingWhenNothingWasSavedIsNoError) {
    // The routes are written straight into the store with no target beside them. Clearing a target
    // that is not there must leave them alone, so they show whether the call did nothing or wiped
    // every sender setting.
    sender->store->setSettingValue("sender_routes", R"({"tailnet":"a:1"})");
    sender->setTarget(std::nullopt);
    EXPECT_EQ(setting("sender_url"), std::nullopt);
    EXPECT_EQ(setting("sender_library"), std::nullopt);
    EXPECT_EQ(setting("sender_routes"), R"({"tailnet":"a:1"})");
    EXPECT_FALSE(fs::exists(SenderTarget::file(root.path())));
    EXPECT_EQ(sender->status().libraryStatus, Box::PairingStatus::none);
}

TEST_F(SenderPairingTests, SavedTargetIsKeptInSettingsAndTheKeysFile) {
    pairWithoutAsking(library.url());
    EXPECT_EQ(setting("sender_url"), library.url());
    // The card is compared as exact compact JSON text, so a change in how it is encoded fails here
    // even if it still decodes to the same card.
    EXPECT_EQ(setting("sender_library"), JSONEncoder::compact().encode(library.card()));
    EXPECT_EQ(sender->target(), (SenderTarget{library.url(), library.card()}));
    EXPECT_EQ(SenderTarget::load(root.path()), sender->target());
    sender->setTarget(std::nullopt);
    EXPECT_FALSE(fs::exists(SenderTarget::file(root.path())));
    EXPECT_EQ(sender->target(), std::nullopt);
}

TEST_F(SenderPairingTests, RoutesStayForTheSameLibraryAndGoForAnother) {
    pairApproved();
    // The routes are set on the library's side and reach the sender's settings through the tick.
    // The assertion stops the test if they did not, as the later checks would then prove nothing.
    library.receiver.setRoutes({"studio.tail:8124", std::nullopt, std::nullopt});
    sender->tick();
    ASSERT_TRUE(setting("sender_routes"));
    // Each call changes one thing. A new address with the same card keeps the routes; the same
    // address with another card drops them, so routes belong to the library's identity and not to
    // its URL.
    sender->setTarget(SenderTarget{"http://127.0.0.2:8124", library.card()});
    EXPECT_TRUE(setting("sender_routes"));
    EXPECT_EQ(setting("sender_url"), "http://127.0.0.2:8124");
    sender->setTarget(SenderTarget{"http://127.0.0.2:8124", Identity::make("別の本体").card()});
    EXPECT_EQ(setting("sender_routes"), std::nullopt);
    EXPECT_EQ(sender->routes(), std::nullopt);
}

TEST_F(SenderPairingTests, RepairingWithAnotherLibraryClearsTheRoute) {
    pairApproved();
    ASSERT_EQ(sender->tick().route, library.url());

    // The new library's saved address answers with a card of another id: a mismatch, which
    // counts as reachable. Neither the status nor an audio fetch may then use the old address.
    FakeLibrary other("居間の Mac");
    CardServer elsewhere(Identity::make("第三の本体").card());
    sender->setTarget(SenderTarget{elsewhere.url(), other.card()});
    const auto status = sender->tick();
    EXPECT_TRUE(status.reachable);
    EXPECT_EQ(status.route, std::nullopt);
    try {
        sender->fetchAudio(1);
        ADD_FAILURE() << "fetched";
    } catch (const TransferError& e) {
        EXPECT_EQ(e.kind(), TransferError::Kind::unreachable);
    }
    // The log is emptied so that it holds just this fetch. Throwing is not enough: the previous
    // library must not even be asked.
    library.clearRequests();
    EXPECT_ANY_THROW(sender->fetchAudio(1));
    EXPECT_TRUE(library.requests().empty());
}

TEST_F(SenderPairingTests, CycleThatSeesTheTargetChangeKeepsNothingOfThePreviousLibrary) {
    pairApproved();
    queueChunk();
    const Card other = Identity::make("居間の Mac").card();
    // The hook runs while tick() waits for its answer. Returning nullopt lets the normal reply go
    // out, so the cycle gets a good answer from a library that is no longer the target and must
    // discard it.
    library.setIntercept(
        [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
            // The user pairs with another library while the cycle waits for the status.
            if (r.target == "/v1/status")
                sender->setTarget(SenderTarget{"http://127.0.0.1:9", other});
            return std::nullopt;
        });
    const auto status = sender->tick();
    EXPECT_EQ(status.library, other);
    EXPECT_FALSE(status.reachable);
    EXPECT_EQ(status.route, std::nullopt);
    EXPECT_EQ(status.libraryStatus, Box::PairingStatus::requested);
    EXPECT_EQ(status.pending, 1);  // nothing went to the previous library after the change
    EXPECT_EQ(library.count("PUT"), 0);
    EXPECT_THROW(sender->fetchAudio(1), TransferError);
}

TEST_F(SenderPairingTests, PairingSavesTheTargetFirstAndReturnsTheLibrarysAnswer) {
    EXPECT_EQ(sender->request(library.card(), library.url()), Box::PairingStatus::requested);
    const auto status = sender->status();
    EXPECT_EQ(status.libraryStatus, Box::PairingStatus::requested);
    EXPECT_TRUE(status.reachable);
    EXPECT_EQ(status.route, std::nullopt);  // the next cycle chooses it
    EXPECT_EQ(library.box.requests(library.identity.id), std::vector<Card>{me()});

    library.receiver.approve(me());
    EXPECT_EQ(sender->request(library.card(), library.url()), Box::PairingStatus::approved);
}

TEST_F(SenderPairingTests, PairingWithAnAddressThatDoesNotAnswerKeepsTheTarget) {
    // The target is saved before the network call, so the exception leaves it in place and the
    // status reads requested, not none.
    EXPECT_ANY_THROW(sender->request(library.card(), "http://127.0.0.1:9"));
    EXPECT_EQ(sender->target(), (SenderTarget{"http://127.0.0.1:9", library.card()}));
    EXPECT_EQ(sender->status().libraryStatus, Box::PairingStatus::requested);
    EXPECT_FALSE(sender->status().reachable);
}

TEST_F(SenderPairingTests, RenameTrimsAndWritesOnlyAChange) {
    const auto file = Identity::senderFile(root.path());
    struct Case {
        const char* typed;
        const char* name;
        bool written;
    };
    // The order matters: the second case sets the name that the third types again, which is why
    // the third expects no write.
    const Case cases[] = {
        {"   ", "録音機", false},
        {"  会議室の Mac \n", "会議室の Mac", true},
        {"会議室の Mac", "会議室の Mac", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Moving the file an hour back makes a rewrite visible even where file times are coarse.
        // The time is read back because the file system may round it.
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
        const auto before = fs::last_write_time(file);
        sender->rename(c.typed);
        EXPECT_EQ(sender->identity().name, c.name);
        EXPECT_EQ(Identity::load(file)->name, c.name);
        EXPECT_EQ(fs::last_write_time(file) != before, c.written);
    }
    EXPECT_EQ(sender->status().me.name, "会議室の Mac");
}

TEST_F(SenderPairingTests, StoredTargetThatDoesNotReadIsNoTarget) {
    pairWithoutAsking(library.url());
    struct Case {
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"sender_url", "not a url"},
        {"sender_url", "ftp://127.0.0.1:21"},
        {"sender_library", "{\"id\":1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The previous round left one setting broken, so a good pair is saved again before the
        // next one is spoiled.
        pairWithoutAsking(library.url());
        sender->store->setSettingValue(c.key, c.value);
        EXPECT_EQ(sender->target(), std::nullopt);
        library.clearRequests();
        EXPECT_FALSE(sender->tick().url);
        EXPECT_TRUE(library.requests().empty());
    }
}

}  // namespace
}  // namespace quillmere

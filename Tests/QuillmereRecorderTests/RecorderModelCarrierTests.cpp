#include "QuillmereRecorder/RecorderModel.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "QuillmereRecorderTests/Fakes/FakeCarrier.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "Support/Checked.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::FakeCarrier;
using testing::RecorderModelHarness;
using namespace std::chrono_literals;

/// A recorder whose library publishes the routes the test sets, with the fake carriers.
class CarrierTest : public ::testing::Test {
protected:
    CarrierTest() : carrier(harness.home / "carriers-bin") {
        harness.carrierFolder = carrier.folder();
        harness.shapeStatus = [this](Sender::Status& status) {
            status.routes = routes;
            if (library)
                status.library =
                    Card::make(*library, "書斎の Mac",
                               "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", Date(1'600'000'000));
        };
    }

    /// Runs one cycle with the routes as they are now and waits for what it starts.
    void cycle() {
        model->kick();
        harness.main->pump();
    }
    bool waitFor(const std::function<bool()>& done) { return harness.main->pumpUntil(done, 10s); }
    /// A `then` for a dial started by hand that holds `token`: the carrier's handler keeps it, and
    /// so does each of its events on the way to the main thread. Once the token has expired no
    /// event of that carrier can arrive any more.
    static std::function<void(const std::string&)> holding(const std::shared_ptr<int>& token) {
        return [token](const std::string&) {};
    }

    RecorderModelHarness harness;
    FakeCarrier carrier;
    std::optional<BoxHTTP::Routes> routes;
    std::optional<std::string> library;
    std::shared_ptr<RecorderModel> model;
};

TEST_F(CarrierTest, TheDirectCarrierFollowsThePublishedNode) {
    carrier.setMode("nodex", "ready", 41001);
    carrier.setMode("nodey", "ready", 41002);
    model = harness.make();
    EXPECT_EQ(model->p2pProcess(), nullptr);  // nothing published yet

    routes = BoxHTTP::Routes{std::nullopt, std::nullopt, "nodex"};
    cycle();
    ASSERT_TRUE(waitFor([&] { return model->p2pURL().has_value(); }));
    EXPECT_EQ(model->p2pURL(), "http://127.0.0.1:41001");
    EXPECT_EQ(model->p2pState(), "使えます");
    EXPECT_EQ(model->p2pNode(), "nodex");
    ASSERT_EQ(carrier.launches().size(), 1u);
    EXPECT_NE(quillmere::testing::item(carrier.launches(), 0).find("dial nodex"),
              std::string::npos);
    EXPECT_NE(
        quillmere::testing::item(carrier.launches(), 0).find("--listen 127.0.0.1:0 --lifeline"),
        std::string::npos);

    // Same node, carrier running: nothing happens. A cycle decides on the main thread, so a
    // carrier it replaced or stopped would show as another process (or none) at once.
    const auto first = model->p2pProcess();
    cycle();
    cycle();
    EXPECT_EQ(model->p2pProcess(), first);
    EXPECT_TRUE(first->isRunning());
    EXPECT_EQ(carrier.launches().size(), 1u);

    // The library's node changes: the old carrier goes, one for the new node comes.
    const auto old = model->p2pProcess();
    routes = BoxHTTP::Routes{std::nullopt, std::nullopt, "nodey"};
    cycle();
    ASSERT_TRUE(waitFor([&] { return model->p2pURL() == "http://127.0.0.1:41002"; }));
    EXPECT_EQ(model->p2pNode(), "nodey");
    ASSERT_TRUE(waitFor([&] { return !old->isRunning(); }));
    EXPECT_EQ(carrier.launches().size(), 2u);

    // Nothing published any more: the running carrier is left alone.
    const auto current = model->p2pProcess();
    routes = BoxHTTP::Routes{};
    cycle();
    EXPECT_EQ(model->p2pProcess(), current);
    EXPECT_TRUE(current->isRunning());
    EXPECT_EQ(model->p2pURL(), "http://127.0.0.1:41002");
    EXPECT_EQ(carrier.launches().size(), 2u);
}

TEST_F(CarrierTest, ACarrierThatEndsWithOneIsShownAndRestartedByTheNextCycle) {
    carrier.setMode("nodex", "fail");
    model = harness.make();
    routes = BoxHTTP::Routes{std::nullopt, std::nullopt, "nodex"};
    cycle();
    ASSERT_TRUE(waitFor([&] { return model->p2pState() == "P2P の部品が止まりました（1）"; }))
        << model->p2pState();
    EXPECT_EQ(model->p2pURL(), std::nullopt);

    carrier.setMode("nodex", "ready", 41003);
    cycle();
    ASSERT_TRUE(waitFor([&] { return model->p2pURL() == "http://127.0.0.1:41003"; }));
    EXPECT_EQ(carrier.launches().size(), 2u);
}

TEST_F(CarrierTest, ANormalStopKeepsTheStatusText) {
    carrier.setMode("nodex", "exit15", 41004);
    model = harness.make();
    // Started by hand, with no node published, so that no cycle starts it again once it ended.
    model->startP2PDial("nodex");
    ASSERT_TRUE(waitFor([&] { return model->p2pURL().has_value(); }));
    const auto process = model->p2pProcess();
    // The address goes when the model sees the carrier's exit, the last event of a run: nothing
    // of it can come after.
    ASSERT_TRUE(waitFor([&] { return !model->p2pURL(); }));
    EXPECT_FALSE(process->isRunning());
    EXPECT_EQ(model->p2pProcess(), process);
    EXPECT_EQ(model->p2pState(), "使えます");
}

TEST_F(CarrierTest, ALateEventOfAReplacedCarrierChangesNothing) {
    carrier.setMode("nodex", "slowterm", 41005);
    carrier.setMode("nodey", "ready", 41006);
    model = harness.make();
    auto token = std::make_shared<int>(0);
    model->startP2PDial("nodex", holding(token));
    ASSERT_TRUE(waitFor([&] { return model->p2pURL().has_value(); }));
    auto old = model->p2pProcess();

    // The library publishes another node: its carrier replaces the one started by hand.
    routes = BoxHTTP::Routes{std::nullopt, std::nullopt, "nodey"};
    cycle();
    ASSERT_TRUE(waitFor([&] { return model->p2pURL() == "http://127.0.0.1:41006"; }));
    // The replaced carrier ends (with 15) only after its successor is ready: it waits to be let
    // go once it was told to stop.
    ASSERT_TRUE(old->isRunning());
    carrier.release("nodex");
    ASSERT_TRUE(waitFor([&] { return !old->isRunning(); }));
    // Once the token is gone, every event of the old run (its exit last) has reached the model.
    const std::weak_ptr<int> watched = token;
    token.reset();
    old.reset();
    ASSERT_TRUE(waitFor([&] { return watched.expired(); }));
    EXPECT_EQ(model->p2pURL(), "http://127.0.0.1:41006");
    EXPECT_EQ(model->p2pState(), "使えます");
}

TEST_F(CarrierTest, StoppingTheDirectCarrierKeepsItsTextAndTheOverlayOneSaysStopped) {
    model = harness.make();
    model->startP2PDial("nodez");
    ASSERT_TRUE(waitFor([&] { return model->p2pURL().has_value(); }));
    model->stopP2P();
    EXPECT_EQ(model->p2pProcess(), nullptr);
    EXPECT_EQ(model->p2pURL(), std::nullopt);
    EXPECT_EQ(model->p2pNode(), std::nullopt);
    EXPECT_EQ(model->p2pState(), "使えます");

    // With the overlay route off its stop says so.
    model->startTailnetDial("lib.tailnet.ts.net:8124");
    EXPECT_EQ(model->tailnetState(), "tailnet を始めています");
    model->stopTailnet();
    EXPECT_EQ(model->tailnetState(), "止まっています");
    EXPECT_EQ(model->tailnetTarget(), std::nullopt);
}

TEST_F(CarrierTest, MissingProgramsAreNamed) {
    harness.carrierFolder = harness.home / "nowhere";
    model = harness.make();
    model->startP2PDial("nodex");
    EXPECT_EQ(model->p2pState(), "P2P の部品（qm-direct）が見つかりません");
    model->startTailnetDial("lib:8124");
    EXPECT_EQ(model->tailnetState(), "tailnet の部品（qm-overlay）が見つかりません");
    model->findTailnetPeers();
    EXPECT_EQ(model->tailnetState(), "tailnet の部品（qm-overlay）が見つかりません");
}

TEST_F(CarrierTest, TheOverlaySwitchStoresTheTrimmedAddressAndDialsInTheNextCycle) {
    model = harness.make();
    routes = BoxHTTP::Routes{"lib.tailnet.ts.net:8124", std::nullopt, std::nullopt};
    cycle();
    // The cycle decides on the main thread: a carrier it started would be there now.
    EXPECT_EQ(model->tailnetProcess(), nullptr);  // the route is off
    EXPECT_TRUE(carrier.launches().empty());

    model->setTailnet(true, " \thttps://hs.example.org\u3000 ");
    EXPECT_EQ(model->tailnetControl(), "https://hs.example.org");
    EXPECT_EQ(harness.stored(*model, "recorder_tailnet"), "1");
    EXPECT_EQ(harness.stored(*model, "recorder_tailnet_control"), "https://hs.example.org");
    harness.main->pump();
    ASSERT_TRUE(waitFor([&] { return model->tailnetURL().has_value(); }));
    EXPECT_EQ(model->tailnetState(), "つながっています（lib.tailnet.ts.net:8124）");
    ASSERT_EQ(carrier.launches().size(), 1u);
    const std::string launch = quillmere::testing::item(carrier.launches(), 0);
    EXPECT_NE(launch.find("--control https://hs.example.org"), std::string::npos) << launch;
    EXPECT_NE(launch.find("--hostname quillmere-rec-"), std::string::npos) << launch;

    // Off: the carrier is stopped and the empty address is stored as such.
    const auto stopped = model->tailnetProcess();
    model->setTailnet(false, "");
    EXPECT_EQ(model->tailnetProcess(), nullptr);
    EXPECT_EQ(model->tailnetState(), "止まっています");
    EXPECT_EQ(harness.stored(*model, "recorder_tailnet_control"), "");
    // Once the stopped carrier has ended it can ask for nothing more, and a carrier started
    // after it would be there now.
    ASSERT_TRUE(waitFor([&] { return !stopped->isRunning(); }));
    harness.main->pump();
    EXPECT_EQ(model->tailnetProcess(), nullptr);
    EXPECT_EQ(carrier.launches().size(), 1u);
}

TEST_F(CarrierTest, APeersSearchCountsTheLibrariesAndForgetsTheKey) {
    // The overlay route is on, so the cycles the ready carriers ask for keep it.
    harness.settings["recorder_tailnet"] = "1";
    model = harness.make();
    model->setPendingAuthKey("tskey-auth-123");
    model->findTailnetPeers();
    EXPECT_EQ(model->tailnetState(), "tailnet で Quillmere を探しています");
    ASSERT_TRUE(waitFor([&] { return model->tailnetPeers().size() == 2u; }));
    EXPECT_EQ(model->tailnetState(), "tailnet に Quillmere が 2 台");
    EXPECT_EQ(model->pendingAuthKey(), "");
    EXPECT_EQ(quillmere::testing::item(model->tailnetPeers(), 0).at("host"), "lib-a");
    ASSERT_EQ(carrier.launches().size(), 1u);
    // The key travels in the environment, never among the arguments.
    EXPECT_EQ(quillmere::testing::item(carrier.launches(), 0)
                  .rfind("peers peers tskey-auth-123 peers --dir ", 0),
              0u)
        << quillmere::testing::item(carrier.launches(), 0);
    const std::string arguments = quillmere::testing::item(carrier.launches(), 0)
                                      .substr(std::string("peers peers tskey-auth-123 ").size());
    EXPECT_EQ(arguments.find("tskey"), std::string::npos) << arguments;
}

TEST_F(CarrierTest, ATailnetPeerIsDialledAtTheLibrarysPort) {
    // The overlay route is on, so the cycles the ready carriers ask for keep it.
    harness.settings["recorder_tailnet"] = "1";
    model = harness.make();
    model->connectViaTailnet("lib-a");
    ASSERT_TRUE(waitFor([&] { return model->tailnetURL().has_value(); }));
    EXPECT_EQ(model->tailnetTarget(), "lib-a:8124");
    EXPECT_NE(quillmere::testing::item(carrier.launches(), 0).find("--target lib-a:8124"),
              std::string::npos);
}

TEST_F(CarrierTest, TheOverlaySignInLinkIsShown) {
    carrier.setMode("lib:8124", "login");
    // The overlay route is on, so the cycles the ready carriers ask for keep it.
    harness.settings["recorder_tailnet"] = "1";
    model = harness.make();
    model->startTailnetDial("lib:8124");
    ASSERT_TRUE(waitFor([&] { return model->tailnetLogin().has_value(); }));
    EXPECT_EQ(model->tailnetLogin(), "https://login.example.com/a");
    EXPECT_EQ(model->tailnetState(), "サインインを待っています");
}

TEST_F(CarrierTest, AlternatesAreTheLibrarysAdvertisementsThenTheOverlayThenTheDirectRoute) {
    carrier.setMode("nodex", "ready", 41010);
    carrier.setMode("lib.tailnet.ts.net:8124", "ready", 41011);
    harness.settings["recorder_tailnet"] = "1";
    model = harness.make();
    harness.bonjour->deliver({
        {"ほかの Mac",
         std::map<std::string, std::string>{{"host", "other.local"}, {"id", "ffeeddccbbaa9988"}}},
        {"書斎の Mac",
         std::map<std::string, std::string>{{"host", "study.local"}, {"id", "00112233445566ff"}}},
    });
    library = "00112233445566ff";
    routes = BoxHTTP::Routes{"lib.tailnet.ts.net:8124", std::nullopt, "nodex"};
    cycle();
    ASSERT_TRUE(waitFor([&] { return model->p2pURL() && model->tailnetURL(); }));
    cycle();
    EXPECT_EQ(quillmere::testing::lastItem(harness.cycles),
              (std::vector<std::string>{"http://study.local:8124", "http://127.0.0.1:41011",
                                        "http://127.0.0.1:41010"}));
}

TEST_F(CarrierTest, CarrierFoldersAreTheUsersOnly) {
    model = harness.make();
    model->startP2PDial("nodex");
    model->startTailnetDial("lib:8124");
    for (const auto& folder :
         {model->p2pFolder(), model->tailnetFolder(), model->p2pFolder().parent_path()}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

}  // namespace
}  // namespace quillmere

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "ReceiverFixture.hpp"
#include "Support/TempDir.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using State = InboxReceiver::CarrierState;

/// The states one carrier reported, in order, from whichever thread. Every copy of the handler
/// holds a token, so a test can wait until nothing holds the handler any more: from then on no
/// state can come.
class States {
public:
    InboxReceiver::CarrierStateHandler handler() {
        return [this, token = token_](const State& s) {
            std::lock_guard guard(lock_);
            states_.push_back(s);
            changed_.notify_all();
        };
    }
    /// Waits until `count` states have arrived; all of them.
    std::vector<State> wait(std::size_t count, std::chrono::milliseconds limit = waitDeadline) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, limit, [&] { return states_.size() >= count; });
        return states_;
    }
    /// Waits until no copy of the handler is held (the carrier that had it is gone and its
    /// threads have ended); whether that came within the deadline.
    bool released() {
        const std::weak_ptr<int> watched = token_;
        token_.reset();
        return waitUntil([&] { return watched.expired(); });
    }

private:
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<State> states_;
};

/// Stand-ins for qm-overlay and qm-direct in a folder that the carrier lookup searches first:
/// each prints the event lines it is given, then ends with the given status, or, without one,
/// waits for its life-line and ends with 0. Each run leaves its arguments beside it.
class FakeCarriers {
public:
    void script(const std::string& name, const std::vector<std::string>& lines,
                std::optional<int> status = std::nullopt) {
        std::ofstream(folder / (name + ".lines")) << [&] {
            std::string text;
            for (const auto& l : lines)
                text += l + "\n";
            return text;
        }();
        const auto program = folder / name;
        std::ofstream(program) << "#!/bin/sh\n"
                               << "here=$(dirname \"$0\")\n"
                               << "printf '%s\\n' \"$@\" > \"$here/" << name << ".args\"\n"
                               << "cat \"$here/" << name << ".lines\"\n"
                               << (status ? "exit " + std::to_string(*status) + "\n"
                                          : "cat > /dev/null\nexit 0\n");
        fs::permissions(program, fs::perms::owner_all);
    }
    std::vector<std::string> arguments(const std::string& name) {
        std::vector<std::string> out;
        std::ifstream in(folder / (name + ".args"));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    TempDir temp{"quillmere-fake-carriers"};
    fs::path folder = temp.path();
    ScopedEnv carriers{"QUILLMERE_CARRIERS", temp.path().c_str()};
};

class ServeCarrierTest : public ReceiverFixture {
protected:
    BoxHTTP::Routes routes() { return receiver->routesHolder()->get(); }
    /// Waits until the published routes satisfy `test`.
    template <class Test> bool routesBecome(Test test) {
        return waitUntil([&] { return test(routes()); });
    }
    void TearDown() override {
        receiver->stopTailnet();
        receiver->stopP2P();
    }
    FakeCarriers fakes;
    const std::string node = std::string(64, 'c');
};

TEST_F(ServeCarrierTest, TheDirectCarrierPublishesItsNodeCode) {
    fakes.script("qm-direct", {R"({"event":"ready","node":")" + node + R"("})"});
    States states;
    receiver->startP2P(8124, states.handler());
    EXPECT_EQ(states.wait(2), (std::vector<State>{State::starting(), State::ready(node)}));
    EXPECT_EQ(routes().directNode, node);
    // The router answers the routes request with it.
    EXPECT_EQ(receiver->routerService(std::nullopt).routes().directNode, node);
    EXPECT_EQ(
        fakes.arguments("qm-direct"),
        (std::vector<std::string>{"serve", "--dir", (library.root() / "carriers" / "p2p").string(),
                                  "--forward", "127.0.0.1:8124", "--lifeline"}));
    // Stopping withdraws the route and reports nothing; the exit by the signal stays quiet, up
    // to the moment the stopped carrier's threads let go of the handler.
    receiver->stopP2P();
    EXPECT_FALSE(routes().directNode);
    ASSERT_TRUE(states.released());
    EXPECT_EQ(states.wait(3, 0ms).size(), 2u);
}

TEST_F(ServeCarrierTest, DirectEventsBecomeStates) {
    struct Case {
        std::vector<std::string> lines;
        std::optional<int> status;
        std::vector<State> states;
    };
    // Each run first publishes a node code; its exit is what withdraws it, so the withdrawn
    // route says the exit has been handled.
    const std::string ready = R"({"event":"ready","node":")" + node + R"("})";
    const Case cases[] = {
        // A ready event without a node code changes nothing; a clean exit says nothing.
        {{ready, R"({"event":"ready"})", R"({"event":"ready","listen":"127.0.0.1:1"})"},
         0,
         {State::starting(), State::ready(node)}},
        {{ready, R"({"event":"error","message":"--dir が要ります"})"},
         1,
         {State::starting(), State::ready(node), State::failed("--dir が要ります"),
          State::failed("P2P の部品が止まりました（1）")}},
        {{ready}, 15, {State::starting(), State::ready(node)}},
        {{ready},
         2,
         {State::starting(), State::ready(node), State::failed("P2P の部品が止まりました（2）")}},
        {{ready, R"({"event":"login","url":"https://x.example/a"})", R"({"event":"approval"})"},
         0,
         {State::starting(), State::ready(node)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.lines));
        fakes.script("qm-direct", c.lines, c.status);
        States states;
        receiver->startP2P(8124, states.handler());
        ASSERT_GE(states.wait(2).size(), 2u);  // the node code was published
        ASSERT_TRUE(routesBecome([](const auto& r) { return !r.directNode; }));
        // The exit is being handled; stopping waits for a handler call in flight, and after it
        // the carrier's threads let go of the handler: no state can come after that.
        receiver->stopP2P();
        ASSERT_TRUE(states.released());
        EXPECT_EQ(states.wait(c.states.size() + 1, 0ms), c.states);
    }
}

TEST_F(ServeCarrierTest, AnExitAfterAnErrorClearsTheNodeCode) {
    fakes.script("qm-direct",
                 {R"({"event":"ready","node":")" + node + R"("})",
                  R"({"event":"error","message":"落ちた"})"},
                 1);
    States states;
    receiver->startP2P(8124, states.handler());
    EXPECT_EQ(states.wait(4),
              (std::vector<State>{State::starting(), State::ready(node), State::failed("落ちた"),
                                  State::failed("P2P の部品が止まりました（1）")}));
    EXPECT_TRUE(routesBecome([](const auto& r) { return !r.directNode; }));
}

TEST_F(ServeCarrierTest, TheExitOfAReplacedCarrierLeavesTheNewerRouteAlone) {
    fakes.script("qm-direct", {R"({"event":"ready","node":")" + std::string(64, 'a') + R"("})"});
    States first;
    receiver->startP2P(8124, first.handler());
    ASSERT_EQ(first.wait(2).size(), 2u);
    fakes.script("qm-direct", {R"({"event":"ready","node":")" + node + R"("})"});
    States second;
    receiver->startP2P(8124, second.handler());
    EXPECT_EQ(second.wait(2), (std::vector<State>{State::starting(), State::ready(node)}));
    // The first carrier's end (by the stop that the second start made) comes late: wait until
    // its threads have let go of its handler, after which it can change nothing.
    ASSERT_TRUE(first.released());
    EXPECT_EQ(routes().directNode, node);
    EXPECT_EQ(first.wait(3, 0ms).size(), 2u);
}

TEST_F(ServeCarrierTest, AMissingProgramIsAFailedStateAndStillStopsTheRunningOne) {
    fakes.script("qm-direct", {R"({"event":"ready","node":")" + node + R"("})"});
    States running;
    receiver->startP2P(8124, running.handler());
    ASSERT_TRUE(routesBecome([&](const auto& r) { return r.directNode == node; }));
    fs::remove(fakes.folder / "qm-direct");
    ScopedEnv nowhere("PATH", "");
    States missing;
    receiver->startP2P(8124, missing.handler());
    EXPECT_EQ(missing.wait(1),
              (std::vector<State>{State::failed("P2P の部品（qm-direct）が見つかりません")}));
    EXPECT_FALSE(routes().directNode);
}

TEST_F(ServeCarrierTest, TheOverlayRouteIsMadeFromHostOrIpAndPort) {
    struct Case {
        std::string ready;
        std::string control;
        std::string route;
    };
    const Case cases[] = {
        {R"({"event":"ready","host":"quillmere-studio.tail.ts.net","ip":"100.64.0.1","port":8124})",
         "", "quillmere-studio.tail.ts.net:8124"},
        {R"({"event":"ready","host":"","ip":"100.64.0.1","port":9000})", "https://hs.example",
         "100.64.0.1:9000"},
        {R"({"event":"ready","ip":"100.64.0.1"})", "", "100.64.0.1:8200"},
        {R"({"event":"ready"})", "", ":8200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ready);
        fakes.script("qm-overlay", {c.ready});
        States states;
        receiver->startTailnet(TailnetConfig(c.control), 8200, states.handler());
        EXPECT_EQ(states.wait(2), (std::vector<State>{State::starting(), State::ready(c.route)}));
        EXPECT_EQ(routes().tailnet, c.route);
        EXPECT_EQ(routes().tailnetControl,
                  c.control.empty() ? std::nullopt : std::optional(c.control));
    }
    // Stopping withdraws the route but keeps the control address that was published.
    fakes.script("qm-overlay", {R"({"event":"ready","ip":"100.64.0.1"})"});
    States last;
    receiver->startTailnet(TailnetConfig("https://hs.example"), 8200, last.handler());
    ASSERT_EQ(last.wait(2).size(), 2u);
    receiver->stopTailnet();
    EXPECT_FALSE(routes().tailnet);
    EXPECT_EQ(routes().tailnetControl, "https://hs.example");
}

TEST_F(ServeCarrierTest, OverlaySignInApprovalAndFailuresBecomeStates) {
    fakes.script("qm-overlay",
                 {R"({"event":"login","url":"https://login.example/a"})",
                  R"({"event":"approval","host":""})",
                  R"({"event":"error","message":"tailnet で待ち受けられません: x"})"},
                 1);
    States states;
    receiver->startTailnet(TailnetConfig(), 8124, states.handler());
    EXPECT_EQ(states.wait(5),
              (std::vector<State>{State::starting(), State::needsLogin("https://login.example/a"),
                                  State::needsApproval(),
                                  State::failed("tailnet で待ち受けられません: x"),
                                  State::failed("tailnet の部品が止まりました（1）")}));
    const auto arguments = fakes.arguments("qm-overlay");
    ASSERT_GE(arguments.size(), 4u);
    EXPECT_EQ(arguments[0], "serve");
    EXPECT_EQ(arguments[2], (library.root() / "carriers" / "tailnet").string());
    struct stat st {};
    ASSERT_EQ(::stat((library.root() / "carriers" / "tailnet").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace quillmere::testing

namespace quillmere::testing {
namespace {

class ReceiverServerTest : public ReceiverFixture {
protected:
    /// Waits until the receiver keeps `text` as its server's state.
    bool stateBecomes(const std::string& text) {
        return waitUntil([&] { return receiver->serverState() == text; });
    }
    void TearDown() override { receiver->stopServer(); }
};

TEST_F(ReceiverServerTest, WithoutAFolderThereIsNoServer) {
    auto bare = InboxReceiver::make(library.shared(), libraryIdentity, nullptr);
    EXPECT_THROW(bare->startServer(0, false, std::nullopt), TransferError);
    EXPECT_EQ(bare->serverState(), "止まっています");
}

TEST_F(ReceiverServerTest, ASecondStartReplacesTheFirstServer) {
    std::mutex lock;
    std::vector<std::string> first, second;
    receiver->startServer(0, false, std::nullopt, [&](const std::string& text) {
        std::lock_guard guard(lock);
        first.push_back(text);
    });
    const auto readyText = [&](const std::vector<std::string>& texts) {
        std::lock_guard guard(lock);
        for (const auto& t : texts)
            if (t.starts_with("待ち受け中"))
                return t;
        return std::string();
    };
    std::string firstReady;
    ASSERT_TRUE(waitUntil([&] { return !(firstReady = readyText(first)).empty(); }));
    EXPECT_TRUE(stateBecomes(firstReady));

    receiver->startServer(0, false, std::nullopt, [&](const std::string& text) {
        std::lock_guard guard(lock);
        second.push_back(text);
    });
    {
        // The first server was told to stop before the second one started.
        std::lock_guard guard(lock);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.back(), "止まっています");
    }
    std::string secondReady;
    ASSERT_TRUE(waitUntil([&] { return !(secondReady = readyText(second)).empty(); }));
    // The first server's late "stopped" text does not overwrite the second's state. The first
    // server was gone before the second start returned, and each read of the state waits its
    // turn behind every text handed over before it: a read after the second's ready text comes
    // after all of the first server's texts.
    EXPECT_TRUE(stateBecomes(secondReady));
    EXPECT_EQ(receiver->serverState(), secondReady);

    receiver->stopServer();
    EXPECT_EQ(receiver->serverState(), "止まっています");
}

}  // namespace
}  // namespace quillmere::testing

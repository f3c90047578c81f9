/*
 * Runs the qm-overlay program through CarrierProcess, the control that applications use, and
 * checks the events it reports. The fixture finds the program and sets its environment, the
 * coordinator plays the tailnet's side, and a Heard object gathers the events of one run. The
 * tests move in step with those events: they wait for one kind, act on the coordinator or start
 * the next carrier, and wait again. One test follows the sign-in of a serve carrier, another the
 * dial and peers roles and an unknown role.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "OverlayFixture.hpp"
#include "QuillmereTransfer/Carriers/CarrierProcess.hpp"
#include "QuillmereTransfer/Carriers/TailnetConfig.hpp"
#include "Support/LoopbackServer.hpp"

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;
using Event = CarrierProcess::Event;
using Kind = Event::Kind;

/// The events of one carrier run, as the applications receive them.
class Heard {
public:
    // The handler keeps a pointer to this object, so the Heard must still exist whenever an event
    // is delivered. The lock lets events arrive on another thread than the one that waits.
    CarrierProcess::Handler handler() {
        return [this](const Event& e) {
            std::lock_guard guard(lock_);
            events_.push_back(e);
            changed_.notify_all();
        };
    }
    // Events are never removed, so this gives the first one of the kind even if it came before the
    // call. A second wait for the same kind returns that same event again. Absent means that the
    // limit passed.
    std::optional<Event> waitFor(Kind kind, std::chrono::milliseconds limit = 20s) {
        std::unique_lock guard(lock_);
        std::optional<Event> found;
        changed_.wait_for(guard, limit, [&] {
            for (const auto& e : events_)
                if (e.kind == kind) {
                    // The copy is made while the lock is held; a reference into events_ could
                    // break when the vector grows.
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<Kind> kinds() {
        std::lock_guard guard(lock_);
        std::vector<Kind> out;
        for (const auto& e : events_)
            out.push_back(e.kind);
        return out;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

class OverlayCarrierControlTest : public OverlayTest {
protected:
    std::unique_ptr<CarrierProcess> process(std::vector<std::string> arguments,
                                            const TailnetConfig& config) {
        auto environment = config.environment();
        // This is set after the configuration's own entries, so it wins over a value of the same
        // name.
        environment["QUILLMERE_TAILNET"] = "loopnet";
        const auto program = CarrierProcess::locate("qm-overlay");
        // A failed lookup is recorded without ending the test, and the run goes on with the
        // fixture's own program path.
        EXPECT_TRUE(program);
        return std::make_unique<CarrierProcess>(program.value_or(overlayProgram()),
                                                std::move(arguments), environment);
    }
    // As members, these settings are in place before a test body starts and last until the fixture
    // is destroyed.
    ScopedEnv carriers{"QUILLMERE_CARRIERS", QUILLMERE_HELPERS_DIR};
    ScopedEnv noKey{"TS_AUTHKEY", nullptr};
};

TEST_F(OverlayCarrierControlTest, TheCarrierControlFindsTheProgram) {
    EXPECT_EQ(CarrierProcess::locate("qm-overlay"), std::filesystem::path(overlayProgram()));
}

TEST_F(OverlayCarrierControlTest, ReadsSignInApprovalAndReadyOfAServeCarrier) {
    useCoordinator({true, {}});
    LoopbackServer server([](const LoopbackServer::Request&) {
        return LoopbackServer::Reply{200, {}, {'o', 'k'}};
    });
    const TailnetConfig config(coordinator->url());
    const auto hostname = TailnetConfig::hostname("Studio", false);
    auto serve = process(config.serveArguments(temp / "tailnet", hostname, server.port()), config);
    Heard heard;
    serve->start(heard.handler());
    // Each step is driven by the one before: the login event comes first, opening the login leads
    // to approval, and approving leads to ready. Waiting in between keeps the test from acting on
    // the coordinator too early.
    const auto login = heard.waitFor(Kind::login);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->url, coordinator->machine(hostname)->authURL);
    ASSERT_TRUE(coordinator->openLogin(hostname));
    ASSERT_TRUE(heard.waitFor(Kind::approval));
    ASSERT_TRUE(coordinator->approve(hostname));
    const auto ready = heard.waitFor(Kind::ready);
    ASSERT_TRUE(ready);
    // The whole map is compared, so an extra or missing entry fails too. The values are text,
    // including the port.
    EXPECT_EQ(ready->values, (CarrierProcess::TextMap{{"host", "quillmere-studio.loopnet.test"},
                                                      {"ip", "100.64.0.1"},
                                                      {"port", std::to_string(server.port())}}));
    EXPECT_TRUE(serve->isRunning());
    serve->stop();
    const auto exited = heard.waitFor(Kind::exited);
    ASSERT_TRUE(exited);
    // The code is the bare number 15, that of SIGTERM; ChildRun::wait would report an end by that
    // signal as 128 + 15 = 143.
    EXPECT_EQ(exited->code, 15);
    // The full list shows that no event came twice and none came in between.
    EXPECT_EQ(heard.kinds(),
              (std::vector<Kind>{Kind::login, Kind::approval, Kind::ready, Kind::exited}));
}

TEST_F(OverlayCarrierControlTest, ReadsReadyOfDialPeersAndErrors) {
    LoopbackServer server([](const LoopbackServer::Request&) {
        return LoopbackServer::Reply{200, {}, {'o', 'k'}};
    });
    // The key is padded with spaces and a line break, and the carriers below must still reach
    // ready with it, with no login step by the test.
    const TailnetConfig config(coordinator->url(), "  " + testAuthKey + "\n");
    const auto library = TailnetConfig::hostname("Studio", false);
    const auto recorder = TailnetConfig::hostname("Air", true);
    auto serve = process(config.serveArguments(temp / "library", library, server.port()), config);
    Heard served;
    serve->start(served.handler());
    // The library has to be ready before the recorder dials it, or the request below could find
    // nobody there.
    ASSERT_TRUE(served.waitFor(Kind::ready));

    auto dial = process(config.dialArguments(temp / "recorder", recorder,
                                             library + ":" + std::to_string(server.port())),
                        config);
    Heard dialled;
    dial->start(dialled.handler());
    const auto ready = dialled.waitFor(Kind::ready);
    ASSERT_TRUE(ready);
    // The local address is known only from the event. The request then goes through the dial
    // carrier and the serve carrier to the server, and "ok" has to come back the same way.
    const auto listen = ready->values.at("listen");
    const auto run =
        runToEnd("/usr/bin/curl", {"-sS", "--max-time", "20", "http://" + listen + "/"});
    EXPECT_EQ(run.out, "ok") << run.err;

    // The role has to be the first word, so it is put in front of the common arguments. The
    // listing uses the directory and name of the dial carrier, which is still running.
    auto peersArguments = config.common(temp / "recorder", recorder);
    peersArguments.insert(peersArguments.begin(), "peers");
    auto peers = process(peersArguments, config);
    Heard listed;
    peers->start(listed.handler());
    const auto list = listed.waitFor(Kind::peers);
    ASSERT_TRUE(list);
    // The library is the single entry expected: the recorder that asks is not listed. The online
    // state is text as well.
    EXPECT_EQ(list->list,
              (std::vector<CarrierProcess::TextMap>{{{"host", library + ".loopnet.test"},
                                                     {"ip", "100.64.0.1"},
                                                     {"name", library},
                                                     {"online", "true"}}}));
    const auto peersExit = listed.waitFor(Kind::exited);
    ASSERT_TRUE(peersExit);
    // The listing ends by itself with 0; no stop is needed.
    EXPECT_EQ(peersExit->code, 0);

    // An unknown role must give an error event that names the role, and then exit code 1.
    auto relayArguments = config.common(temp / "recorder", recorder);
    relayArguments.insert(relayArguments.begin(), "relay");
    auto relay = process(relayArguments, config);
    Heard refused;
    relay->start(refused.handler());
    const auto error = refused.waitFor(Kind::error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "知らない役です: relay");
    const auto relayExit = refused.waitFor(Kind::exited);
    ASSERT_TRUE(relayExit);
    EXPECT_EQ(relayExit->code, 1);

    // Both are told to stop before either end is awaited, so the two shut down side by side.
    dial->stop();
    serve->stop();
    EXPECT_TRUE(dialled.waitFor(Kind::exited));
    EXPECT_TRUE(served.waitFor(Kind::exited));
}

}  // namespace
}  // namespace quillmere::testing

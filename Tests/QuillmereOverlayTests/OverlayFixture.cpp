/*
 * Runs the overlay program as child processes against a coordinator object owned by the test. The
 * argument list for a child always names the coordinator's URL, so a coordinator must exist before
 * a role is started. The serve and dial helpers return a running child after waiting for its
 * "ready" event.
 */
#include "OverlayFixture.hpp"

#include <asio.hpp>

namespace quillmere::testing {

// Port 0 lets the system pick an unused port. The acceptor closes on return, so the caller can
// bind the number, but nothing reserves it meanwhile.
std::uint16_t freePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

void OverlayTest::useCoordinator(loopnet::Coordinator::Options options) {
    // Destroys the old coordinator first; assignment alone would build the new one while the old
    // one still lived.
    coordinator.reset();
    coordinator = std::make_unique<loopnet::Coordinator>(std::move(options));
}

std::map<std::string, std::string> OverlayTest::environment(const std::string& authKey) const {
    return {{"QUILLMERE_TAILNET", "loopnet"},
            {"QUILLMERE_TAILSCALED_SOCKET", ""},
            {"TS_AUTHKEY", authKey}};
}

std::vector<std::string> OverlayTest::common(const std::string& name,
                                             const std::string& hostname) const {
    return {"--dir",     (temp / name).string(), "--hostname", hostname,
            "--control", coordinator->url()};
}

std::unique_ptr<ChildRun> OverlayTest::carrier(const std::string& role, const std::string& name,
                                               const std::string& hostname,
                                               const std::vector<std::string>& extra,
                                               const std::string& authKey) const {
    std::vector<std::string> args{role};
    for (const auto& a : common(name, hostname))
        args.push_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ChildRun>(overlayProgram(), args, environment(authKey));
}

std::unique_ptr<ChildRun> OverlayTest::readyServe(const std::string& hostname, std::uint16_t port,
                                                  const std::string& forward) {
    auto serve = carrier("serve", hostname, hostname,
                         {"--port", std::to_string(port), "--forward", forward, "--lifeline"});
    const auto ready = serve->waitForEvent("ready");
    // ASSERT needs a function returning void, so a child that is not ready is reported and still
    // returned.
    EXPECT_TRUE(ready) << serve->output();
    return serve;
}

std::unique_ptr<ChildRun> OverlayTest::readyDial(const std::string& target, std::string& listen) {
    auto dial =
        carrier("dial", "recorder", "quillmere-rec-air", {"--target", target, "--lifeline"});
    const auto ready = dial->waitForEvent("ready");
    EXPECT_TRUE(ready) << dial->output();
    // Without a ready event, the caller's `listen` keeps its earlier value.
    if (ready)
        listen = ready->value("listen", "");
    return dial;
}

}  // namespace quillmere::testing

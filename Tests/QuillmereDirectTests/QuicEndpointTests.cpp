#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "DirectFixture.hpp"
#include "QuillmereDirect/NodeKey.hpp"
#include "QuillmereDirect/QuicEndpoint.hpp"

namespace quillmere::testing {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Forty recorders dial the library's endpoint at once, straight to its address (a relay that
// only tells them where it is): every one of them gets its connection, but the endpoint begins
// no more handshakes than its allowance, a quarter of a second's worth at once and then 64 a
// second; the others' first packets are dropped and come again, as after a loss. Without the
// allowance all forty were done within a fraction of a second, and a flood of first packets
// cost the endpoint a key exchange and a signature each.
TEST(QuicEndpointTests, TheEndpointBeginsHandshakesOnlyWithinItsAllowance) {
    asio::io_context io(1);
    QuicEndpoint::Options serverOptions;
    serverOptions.bind = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    serverOptions.localDiscovery = false;
    auto server = std::make_shared<QuicEndpoint>(io, NodeKey::generate(), serverOptions);
    server->start();
    server->accept([](std::shared_ptr<QuicStream>) {});
    const LyingRelay relay({server->localEndpoint()});
    const auto relayAddress = relay.address();
    const udp::endpoint relayEndpoint(
        asio::ip::make_address("127.0.0.1"),
        static_cast<std::uint16_t>(std::stoi(relayAddress.substr(relayAddress.rfind(':') + 1))));

    constexpr std::size_t clients = 40;
    std::vector<std::shared_ptr<QuicEndpoint>> dialers;
    std::vector<double> done;
    std::size_t failed = 0;
    const auto start = SteadyClock::now();
    for (std::size_t i = 0; i < clients; ++i) {
        QuicEndpoint::Options options;
        options.bind = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        options.localDiscovery = false;
        options.relay = relayEndpoint;
        auto dialer = std::make_shared<QuicEndpoint>(io, NodeKey::generate(), options);
        dialer->start();
        asio::co_spawn(
            io,
            [&, dialer, node = server->key().publicKey()]() -> asio::awaitable<void> {
                try {
                    co_await dialer->connect(node);
                    done.push_back(
                        std::chrono::duration<double>(SteadyClock::now() - start).count());
                } catch (const std::exception&) {
                    ++failed;
                }
            },
            asio::detached);
        dialers.push_back(std::move(dialer));
    }
    // Until every one has its answer, or two minutes have passed.
    const auto deadline = SteadyClock::now() + 120s;
    while (done.size() + failed < clients && SteadyClock::now() < deadline)
        io.run_for(100ms);
    io.stop();

    EXPECT_EQ(failed, 0U);
    ASSERT_EQ(done.size(), clients);
    std::sort(done.begin(), done.end());
    // The k-th handshake to finish began no sooner than the allowance let it: 16 at once, then
    // 64 a second. A busy machine only makes them later.
    for (std::size_t k = 0; k < done.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_LE(static_cast<double>(k + 1), 16 + 64 * done[k] + 1);
    }
}

}  // namespace
}  // namespace quillmere::testing

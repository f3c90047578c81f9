#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <asio.hpp>

#include "QuillmereDirect/RelayLogins.hpp"
#include "QuillmereDirect/RelayWire.hpp"

namespace quillmere {

/// The relay that endpoints meet at: it knows each endpoint that proved its key by signing a
/// challenge, tells its addresses to other logged-in endpoints that ask by key, and forwards
/// datagrams between two logged-in endpoints that cannot reach each other, one of which looked
/// the other up, each within its allowance (see `RelayLogins`). It reads nothing of
/// what it forwards (QUIC keeps it encrypted end to end) and keeps nothing on disk; a login is
/// forgotten when it is not renewed within `loginLifetime`. Runs on one thread of `io`.
class Relay {
public:
    struct Options {
        std::chrono::steady_clock::duration loginLifetime = std::chrono::seconds(45);
        /// Most endpoints known at once; more logins are refused until older ones lapse.
        std::size_t maxLogins = 100'000;
        /// Most endpoints known at once from one IPv4 /24 or IPv6 /64, so that one network
        /// cannot fill the table.
        std::size_t maxLoginsPerSource = 64;
        /// Most endpoints known at once from one IP address.
        std::size_t maxLoginsPerAddress = 16;
        /// What one login may have forwarded in a second: datagrams and bytes.
        double forwardDatagrams = 65'536;
        double forwardBytes = 64.0 * 1024 * 1024;
    };

    /// Binds the relay's socket; throws std::system_error when it cannot.
    Relay(asio::io_context& io, const asio::ip::udp::endpoint& bind, Options options);
    Relay(asio::io_context& io, const asio::ip::udp::endpoint& bind) : Relay(io, bind, Options{}) {}
    void start();
    asio::ip::udp::endpoint localEndpoint() const { return socket_.local_endpoint(); }

private:
    asio::awaitable<void> receiveLoop();
    void handle(const asio::ip::udp::endpoint& from, const relayWire::Message& m);
    relayWire::Nonce challenge(const asio::ip::udp::endpoint& from, const NodePublicKey& key,
                               std::int64_t window) const;
    void send(const asio::ip::udp::endpoint& to, const relayWire::Message& m);
    /// Passes on a `send` datagram as `from` to its target; false for any other datagram.
    bool forward(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram);
    /// Sends the forwarded datagrams gathered so far.
    void flushForwarded();

    asio::ip::udp::socket socket_;
    std::array<std::uint8_t, 32> secret_{};
    RelayLogins logins_;

    // Forwarded datagrams for one target, all of one size but the last, sent as one block.
    std::vector<std::uint8_t> forwarded_;
    asio::ip::udp::endpoint forwardedTo_;
    std::size_t forwardedSize_ = 0, forwardedCount_ = 0;
};

}  // namespace quillmere

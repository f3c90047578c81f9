#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio.hpp>

#include "QuillmereDirect/RelayLogins.hpp"
#include "QuillmereDirect/RelayRests.hpp"
#include "QuillmereDirect/RelayShares.hpp"
#include "QuillmereDirect/RelayWire.hpp"

namespace quillmere {

/// The relay that endpoints meet at: it knows each endpoint that proved its key by signing a
/// challenge, tells its addresses to other logged-in endpoints that ask by key, and forwards
/// datagrams between two logged-in endpoints that cannot reach each other, one of which looked
/// the other up, each within its allowance (see `RelayLogins`). It reads nothing of
/// what it forwards (QUIC keeps it encrypted end to end) and keeps nothing on disk; a login is
/// forgotten when it is not renewed within `loginLifetime`. Runs on one thread of `io`.
///
/// Each login that looked another up or was looked up has its datagrams come in on a socket of its
/// own (connected to the login's address, on the relay's port), which the relay reads in turn with
/// the others, a few datagrams at a time. A login that sends faster than the relay can read fills
/// only its own queue, and the system drops its excess there: it cannot crowd out the datagrams of
/// the others. What comes from addresses not logged in arrives on the relay's first socket, read in
/// its turn as well.
///
/// The relay's own time is shared among the endpoints it forwards to as well (`RelayShares`):
/// when forwarding to them would take more than `forwardingTime` of it, each gets an even part,
/// and within an endpoint's part each of its named peers, all its strangers together counting
/// as one; a login beyond its part is not read until the part is renewed. A flood at a decoy
/// takes no more of the relay than its part, and the rest keeps the relay quick to read a paired
/// transfer beside it.
///
/// Bound to an IPv6 address, "::" most often, it serves IPv4 endpoints on the same sockets. It
/// knows each of them by its IPv4 address, never by the IPv4-mapped IPv6 one the system gives
/// (::ffff:a.b.c.d): a login's bounds and networks are those of its IPv4 address however it
/// arrived, and it tells endpoints IPv4 addresses, which IPv4 endpoints can reach.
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
        /// Most endpoints known at once from one IPv6 /56 and one /48.
        std::size_t maxLoginsPer56 = 256;
        std::size_t maxLoginsPer48 = 1'024;
        /// What one login may have forwarded to one peer in a second: datagrams and bytes;
        /// to all its peers together, `peersAtFullRate` times that. All logins of one IP
        /// address, and of one IPv4 /24 or IPv6 /64, /56 and /48, share one such allowance
        /// towards each peer. 16 MiB/s (134 Mbit/s) is
        /// more than the path to a relay usually carries; on loopback, where a pair could go at
        /// about 75 MiB/s, a stranger given 64 MiB/s kept the library so busy answering him that
        /// a paired 64 MiB transfer took 20 s instead of 1, while at 16 MiB/s he slows it by
        /// about a tenth (see the relay's flood benchmark).
        double forwardDatagrams = 16'384;
        double forwardBytes = 16.0 * 1024 * 1024;
        double peersAtFullRate = 4;
        /// What all strangers together may have forwarded to one endpoint in a second: those
        /// whose keys it did not name as its peers when it logged in.
        double strangerDatagrams = 1'024;
        double strangerBytes = 1024.0 * 1024;
        /// The part of the relay's time that forwarding may take when the endpoints it forwards
        /// to want more, shared evenly among them.
        double forwardingTime = 0.5;
        /// The receive buffer of each login's socket.
        int loginReceiveBuffer = 1 << 20;
        /// Most logins with a socket of their own; 0: half the descriptors the process may
        /// open. Logins beyond it are read from the first socket.
        std::size_t maxLoginSockets = 0;
    };

    /// Binds the relay's socket (an IPv6 one that takes IPv4 as well when `bind` is IPv6); throws
    /// std::system_error when it cannot.
    Relay(asio::io_context& io, const asio::ip::udp::endpoint& bind, Options options);
    Relay(asio::io_context& io, const asio::ip::udp::endpoint& bind) : Relay(io, bind, Options{}) {}
    void start();
    asio::ip::udp::endpoint localEndpoint() const { return socket_.local_endpoint(); }

private:
    /// Reads `socket` in turn with the relay's other sockets until it is closed; `login`: the
    /// address of the login it is the socket of (none: the first socket).
    asio::awaitable<void> receiveLoop(std::shared_ptr<asio::ip::udp::socket> socket,
                                      std::optional<asio::ip::udp::endpoint> login);
    void take(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data);
    /// Gives the login at `address` a socket of its own, unless it has one; when the system
    /// refuses one (no descriptors left), its datagrams keep coming on the first socket.
    void openLoginSocket(const asio::ip::udp::endpoint& address,
                         std::chrono::steady_clock::time_point now);
    void handle(const asio::ip::udp::endpoint& from, const relayWire::Message& m);
    relayWire::Nonce challenge(const asio::ip::udp::endpoint& from, const NodePublicKey& key,
                               std::chrono::steady_clock::time_point issued) const;
    /// When the relay handed out `nonce` to `key` at `from`; absent when it did not, or when
    /// that is too long ago.
    std::optional<std::chrono::steady_clock::time_point>
    challengeTime(const asio::ip::udp::endpoint& from, const NodePublicKey& key,
                  const relayWire::Nonce& nonce, std::chrono::steady_clock::time_point now) const;
    void send(const asio::ip::udp::endpoint& to, const relayWire::Message& m);
    /// `to` as the relay's sockets take it: an IPv4 address as IPv4-mapped on an IPv6 socket.
    asio::ip::udp::endpoint onSocket(const asio::ip::udp::endpoint& to) const;
    /// Passes on a `send` datagram as `from` to its target; false for any other datagram.
    bool forward(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram);
    /// Sends the forwarded datagrams gathered so far.
    void flushForwarded();
    /// Notes that a `send` datagram of the turn being taken is for `key`.
    void noteTarget(const NodePublicKey& key);
    static constexpr std::size_t maxTurnTargets = 8;
    /// Counts the time a turn of reading the login at `from` took against the endpoints its
    /// datagrams went to; gives the endpoint most of them went to and the sender they count as
    /// there, by which the login's next turn is held back (none: nothing to count).
    std::optional<std::pair<NodePublicKey, asio::ip::udp::endpoint>>
    chargeTurn(const asio::ip::udp::endpoint& from, std::chrono::steady_clock::duration spent,
               std::chrono::steady_clock::time_point now);

    Options options_;
    bool dualStack_ = false;        // IPv6 sockets that take IPv4 too
    std::size_t loginSockets_ = 0;  // open now
    std::shared_ptr<asio::ip::udp::socket> first_;
    asio::ip::udp::socket& socket_;  // the first socket, which also sends everything
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
    std::array<std::uint8_t, 32> secret_{};
    RelayLogins logins_;
    RelayShares shares_;
    RelayRests rests_;

    // Forwarded datagrams for one target, all of one size but the last, sent as one block:
    // where they came in, in `buffer_`, their headers rewritten.
    std::span<const std::uint8_t> forwarded_;
    asio::ip::udp::endpoint forwardedTo_;
    std::size_t forwardedSize_ = 0, forwardedCount_ = 0;
    /// When the datagrams of the read being taken came: the clock is read for the first one
    /// of them that is forwarded (none: not read yet).
    std::optional<std::chrono::steady_clock::time_point> readAt_;
    /// `send` datagrams of the read being taken that were not forwarded, and those forwarded to
    /// an endpoint that named their sender as its peer.
    std::size_t refused_ = 0, listed_ = 0;
    /// The most peers that any receiver of the read's listed datagrams has sending to it.
    std::size_t receiverPeers_ = 1;
    /// The endpoints the `send` datagrams of the turn being taken were for, forwarded or not,
    /// with how many went to each: a turn's datagrams mostly go to one.
    std::vector<std::pair<NodePublicKey, std::size_t>> turnTargets_;
};

}  // namespace quillmere

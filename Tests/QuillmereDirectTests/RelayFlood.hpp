#pragma once

// A stranger who floods the relay, and a transfer to time beside him: shared by the relay's
// flood tests and its benchmark.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <asio.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QuillmereCarrier/HostPort.hpp"
#include "QuillmereDirect/NodeKey.hpp"
#include "QuillmereDirect/RelayWire.hpp"

namespace quillmere::testing::relayFlood {

using SteadyClock = std::chrono::steady_clock;
using asio::ip::udp;

/// The size of the QUIC datagrams qm-direct hands the relay, with the relay's framing.
inline constexpr std::size_t floodPayload = 1300;

/// IPV6_FREEBIND, which the C library's headers do not all name.
inline constexpr int ipv6FreeBind = 78;

/// A UDP socket of its own on one loopback address, with a self-made key, speaking the relay's
/// messages as any endpoint may. An IPv6 address may be one that no interface holds, of a
/// prefix routed to this computer as local (a private network namespace's 2001:db8::/48).
class RelayUser {
public:
    explicit RelayUser(const std::string& address) : key_(NodeKey::generate()) {
        const bool v6 = address.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        sockaddr_in6 local6{};
        local6.sin6_family = AF_INET6;
        const int on = 1;
        const bool bound =
            fd_ >= 0 &&
            (v6 ? ::inet_pton(AF_INET6, address.c_str(), &local6.sin6_addr) == 1 &&
                      ::setsockopt(fd_, IPPROTO_IPV6, ipv6FreeBind, &on, sizeof on) == 0 &&
                      ::bind(fd_, reinterpret_cast<sockaddr*>(&local6), sizeof local6) == 0
                : ::inet_pton(AF_INET, address.c_str(), &local.sin_addr) == 1 &&
                      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
        if (!bound) {
            if (fd_ >= 0)
                ::close(fd_);
            throw std::runtime_error("cannot bind " + address);
        }
        // Room for what arrives while the counting thread is not scheduled.
        const int room = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    RelayUser(const RelayUser&) = delete;
    RelayUser& operator=(const RelayUser&) = delete;
    ~RelayUser() { ::close(fd_); }

    NodePublicKey publicKey() const { return key_.publicKey(); }

    void send(const udp::endpoint& to, const relayWire::Message& m) const {
        const auto bytes = relayWire::encode(m);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), to.size());
    }

    /// The next relay message of `type`, or nothing when none comes within `wait`.
    std::optional<relayWire::Message> receive(relayWire::Type type,
                                              SteadyClock::duration wait) const {
        const auto deadline = SteadyClock::now() + wait;
        std::vector<std::uint8_t> buffer(2048);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - SteadyClock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                continue;
            if (auto m = relayWire::decode({buffer.data(), static_cast<std::size_t>(n)});
                m && m->type == type)
                return m;
        }
    }

    /// Logs in to the relay by signing its challenge, naming `peers` as its own; whether it was
    /// welcomed. Tries a few times, since a busy relay may have lost a datagram.
    bool logIn(const udp::endpoint& relay, const std::vector<NodePublicKey>& peers = {}) const {
        for (int attempt = 0; attempt < 5; ++attempt) {
            relayWire::Message hello;
            hello.type = relayWire::Type::hello;
            hello.key = key_.publicKey();
            send(relay, hello);
            const auto challenge = receive(relayWire::Type::challenge, std::chrono::seconds(2));
            if (!challenge)
                continue;
            relayWire::Message login;
            login.type = relayWire::Type::login;
            login.key = key_.publicKey();
            login.nonce = challenge->nonce;
            login.peers = peers;
            login.signature =
                key_.sign(relayWire::loginText(login.nonce, login.key, {}, login.peers));
            send(relay, login);
            if (receive(relayWire::Type::welcome, std::chrono::seconds(2)))
                return true;
        }
        return false;
    }

    /// Looks `key` up at the relay, which from then on forwards between the two; whether the
    /// relay knew it.
    bool lookUp(const udp::endpoint& relay, const NodePublicKey& key) const {
        for (int attempt = 0; attempt < 5; ++attempt) {
            relayWire::Message lookup;
            lookup.type = relayWire::Type::lookup;
            lookup.key = key;
            send(relay, lookup);
            if (const auto m = receive(relayWire::Type::found, std::chrono::seconds(2));
                m && m->key == key)
                return true;
        }
        return false;
    }

    /// Sends `send` messages to `target`, each carrying `floodPayload` bytes that read as a
    /// short QUIC packet of no connection, 64 to a system call, as fast as this thread can,
    /// until `stop` is set or `limit` has passed. Gives the number sent.
    std::uint64_t flood(const udp::endpoint& relay, const NodePublicKey& target,
                        const std::atomic<bool>& stop, SteadyClock::duration limit) const {
        return floodTogether({this}, relay, target, stop, limit);
    }

    /// The same from several users in turn, 64 datagrams from each to a system call, on this
    /// one thread: many logins of one network flooding at once.
    static std::uint64_t floodTogether(const std::vector<const RelayUser*>& users,
                                       const udp::endpoint& relay, const NodePublicKey& target,
                                       const std::atomic<bool>& stop, SteadyClock::duration limit) {
        constexpr std::size_t batch = 64;
        std::mt19937 random(7);
        std::vector<std::vector<std::uint8_t>> datagrams;
        for (std::size_t i = 0; i < batch; ++i) {
            relayWire::Message m;
            m.type = relayWire::Type::send;
            m.key = target;
            m.payload.resize(floodPayload);
            for (auto& b : m.payload)
                b = static_cast<std::uint8_t>(random());
            m.payload[0] =
                static_cast<std::uint8_t>(0x40 | (m.payload[0] & 0x3f));  // checked: resized above
            datagrams.push_back(relayWire::encode(m));
        }
        std::array<iovec, batch> pieces{};
        std::array<mmsghdr, batch> messages{};
        for (std::size_t i = 0; i < batch; ++i) {
            pieces[i] = {datagrams[i].data(), datagrams[i].size()};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(relay.data());
            messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(relay.size());
        }
        const auto end = SteadyClock::now() + limit;
        std::uint64_t sent = 0;
        while (!stop && SteadyClock::now() < end) {
            for (const RelayUser* user : users) {
                const int n = ::sendmmsg(user->fd_, messages.data(), batch, MSG_DONTWAIT);
                if (n > 0)
                    sent += static_cast<std::uint64_t>(n);
            }
        }
        return sent;
    }

    /// Counts the `from` messages of `source` that arrive until `stop` is set or `limit` has
    /// passed, and the bytes of their datagrams.
    struct Arrivals {
        std::uint64_t datagrams = 0, bytes = 0;
        SteadyClock::time_point first{}, last{};
    };
    Arrivals count(const NodePublicKey& source, const std::atomic<bool>& stop,
                   SteadyClock::duration limit) const {
        constexpr std::size_t batch = 64;
        std::vector<std::array<std::uint8_t, 2048>> buffers(batch);
        std::array<iovec, batch> pieces{};
        std::array<mmsghdr, batch> messages{};
        Arrivals arrivals;
        const auto end = SteadyClock::now() + limit;
        while (!stop && SteadyClock::now() < end) {
            for (std::size_t i = 0; i < batch; ++i) {
                pieces[i] = {buffers[i].data(), buffers[i].size()};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &pieces[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int n = ::recvmmsg(fd_, messages.data(), batch, MSG_DONTWAIT, nullptr);
            const auto now = SteadyClock::now();
            for (int i = 0; i < n; ++i) {
                const std::span<const std::uint8_t> data(
                    buffers[static_cast<std::size_t>(i)].data(),
                    messages[static_cast<std::size_t>(i)].msg_len);
                if (data.size() < relayWire::forwardHeaderSize || data[0] != 0 ||
                    data[1] != static_cast<std::uint8_t>(relayWire::Type::from) ||
                    !std::equal(source.begin(), source.end(), data.begin() + 2))
                    continue;
                if (arrivals.datagrams == 0)
                    arrivals.first = now;
                arrivals.last = now;
                ++arrivals.datagrams;
                arrivals.bytes += data.size();
            }
        }
        return arrivals;
    }

private:
    int fd_ = -1;
    NodeKey key_;
};

/// Bytes that tell their place apart, so that a lost, doubled or reordered datagram shows.
inline std::vector<char> pattern(std::size_t size) {
    std::vector<char> out(size);
    std::uint32_t x = 12345;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

/// A TCP socket's descriptor, closed with it.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

/// Plain system calls with time limits that hold: a stuck transfer fails its test instead of
/// hanging it.
inline void limitWaits(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

/// What a download from a `CheckingSink` starts with.
inline const std::string downloadAsk = "GET\n";

/// Takes one upload per connection, reads it to its end, compares it with `expected` and
/// answers "whole" or "damaged", with the number of bytes it read. A connection that starts
/// with "GET\n" is a download instead: it is sent `expected` and closed.
class CheckingSink {
public:
    explicit CheckingSink(const std::vector<char>& expected)
        : expected_(expected), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (listener_.get() < 0 ||
            ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(listener_.get(), 8) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    CheckingSink(const CheckingSink&) = delete;
    CheckingSink& operator=(const CheckingSink&) = delete;
    ~CheckingSink() {
        stopping_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        std::vector<char> buffer(1 << 16);
        while (!stopping_) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const Descriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.get() < 0)
                continue;
            limitWaits(connection.get(), 120);
            std::size_t got = 0;
            bool whole = true;
            ssize_t n = 0;
            // The first bytes tell a download from an upload.
            std::string opening;
            while (opening.size() < downloadAsk.size() &&
                   (n = ::recv(connection.get(), buffer.data(), downloadAsk.size() - opening.size(),
                               0)) > 0)
                opening.append(buffer.data(), static_cast<std::size_t>(n));
            if (opening == downloadAsk) {
                for (std::size_t at = 0; at < expected_.size();) {
                    const ssize_t sent = ::send(connection.get(), expected_.data() + at,
                                                expected_.size() - at, MSG_NOSIGNAL);
                    if (sent <= 0)
                        break;
                    at += static_cast<std::size_t>(sent);
                }
                continue;
            }
            if (!opening.empty()) {
                whole = opening.size() <= expected_.size() &&
                        std::equal(opening.begin(), opening.end(), expected_.begin());
                got = opening.size();
            }
            while (n > 0 && (n = ::recv(connection.get(), buffer.data(), buffer.size(), 0)) > 0) {
                const auto size = static_cast<std::size_t>(n);
                if (got + size > expected_.size() ||
                    !std::equal(buffer.begin(), buffer.begin() + n,
                                expected_.begin() + static_cast<std::ptrdiff_t>(got)))
                    whole = false;
                got += size;
            }
            whole = whole && n == 0 && got == expected_.size();
            const std::string answer = (whole ? "whole " : "damaged ") + std::to_string(got);
            ::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }

    const std::vector<char>& expected_;
    Descriptor listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

/// One upload of `data` to "host:port", half-closed, and the sink's answer (empty when the
/// transfer failed or stalled for two minutes); with how long it took from the connection to
/// the answer.
struct Upload {
    std::string answer;
    double seconds = 0;
};
inline Upload upload(const std::string& hostPort, const std::vector<char>& data) {
    const auto split = HostPort::split(hostPort);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (!split || !split->number() || ::inet_pton(AF_INET, split->host.c_str(), &to.sin_addr) != 1)
        throw std::invalid_argument("no IPv4 address: " + hostPort);
    to.sin_port = htons(static_cast<std::uint16_t>(*split->number()));
    const Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    limitWaits(socket.get(), 120);
    Upload result;
    const auto start = SteadyClock::now();
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return result;
    for (std::size_t at = 0; at < data.size();) {
        const ssize_t n = ::send(socket.get(), data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return result;
        at += static_cast<std::size_t>(n);
    }
    ::shutdown(socket.get(), SHUT_WR);
    std::array<char, 256> buffer{};
    ssize_t n = 0;
    while ((n = ::recv(socket.get(), buffer.data(), buffer.size(), 0)) > 0)
        result.answer.append(buffer.data(), static_cast<std::size_t>(n));
    result.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return result;
}

/// One download from a `CheckingSink` at "host:port": "whole" and the size when what came is
/// `expected` to the byte, else "damaged" and how many came; with how long it took.
inline Upload download(const std::string& hostPort, const std::vector<char>& expected) {
    const auto split = HostPort::split(hostPort);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (!split || !split->number() || ::inet_pton(AF_INET, split->host.c_str(), &to.sin_addr) != 1)
        throw std::invalid_argument("no IPv4 address: " + hostPort);
    to.sin_port = htons(static_cast<std::uint16_t>(*split->number()));
    const Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    limitWaits(socket.get(), 120);
    Upload result;
    const auto start = SteadyClock::now();
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(socket.get(), downloadAsk.data(), downloadAsk.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(downloadAsk.size()))
        return result;
    ::shutdown(socket.get(), SHUT_WR);
    std::vector<char> buffer(1 << 16);
    std::size_t got = 0;
    bool whole = true;
    ssize_t n = 0;
    while ((n = ::recv(socket.get(), buffer.data(), buffer.size(), 0)) > 0) {
        const auto size = static_cast<std::size_t>(n);
        if (got + size > expected.size() ||
            !std::equal(buffer.begin(), buffer.begin() + n,
                        expected.begin() + static_cast<std::ptrdiff_t>(got)))
            whole = false;
        got += size;
    }
    whole = whole && n == 0 && got == expected.size();
    result.answer = (whole ? "whole " : "damaged ") + std::to_string(got);
    result.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return result;
}

}  // namespace quillmere::testing::relayFlood

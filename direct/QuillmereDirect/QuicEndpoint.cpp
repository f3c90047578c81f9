#include "QuillmereDirect/QuicConnectionState.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "QuillmereDirect/Datagrams.hpp"

namespace quillmere {

using namespace quic;

namespace {

using asio::ip::udp;

constexpr auto relayRefresh = 15s;
constexpr auto directWait = 1500ms;
constexpr auto relayedWait = 10s;

/// Waits for `signal` until `deadline`; false when the deadline passed.
asio::awaitable<bool> waitWithin(std::shared_ptr<Signal> signal, Clock::time_point deadline) {
    if (Clock::now() >= deadline)
        co_return false;
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    timer->async_wait([timer, weak = std::weak_ptr<Signal>(signal)](asio::error_code ec) {
        if (auto s = weak.lock(); s && !ec)
            s->notify();
    });
    co_await signal->wait();
    timer->cancel();
    co_return Clock::now() < deadline;
}

std::array<std::uint8_t, 16> virtualAddress(const NodePublicKey& key) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0xfd;
    std::copy_n(key.begin(), 15, bytes.begin() + 1);
    return bytes;
}

sockaddr_in6 virtualSockaddr(const std::array<std::uint8_t, 16>& bytes) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, bytes.data(), 16);
    return a;
}

}  // namespace

QuicEndpoint::QuicEndpoint(asio::io_context& io, NodeKey key, Options options)
    : io_(io), key_(std::move(key)), options_(std::move(options)), socket_(io),
      credentials_(std::make_unique<Credentials>(key_)),
      relayChanged_(std::make_shared<Signal>(io.get_executor())),
      discoveryChanged_(std::make_shared<Signal>(io.get_executor())) {
    socket_.open(options_.bind.protocol());
    socket_.bind(options_.bind);
    asio::error_code ignored;
    socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
    // Reads drain what is waiting without blocking; a send that finds the buffer full drops its
    // datagram, which QUIC sends again.
    socket_.non_blocking(true);
    datagrams::enableCoalescedReceive(socket_);
    static constexpr std::string_view label = "quillmere stateless reset";
    std::vector<std::uint8_t> material(label.begin(), label.end());
    material.insert(material.end(), key_.secret().begin(), key_.secret().end());
    SHA256(material.data(), material.size(), resetSecret_.data());
}

QuicEndpoint::~QuicEndpoint() = default;

std::uint16_t QuicEndpoint::preferredPort(const NodePublicKey& key) {
    return static_cast<std::uint16_t>(20000 + (key[0] << 8 | key[1]) % 40000);
}

void QuicEndpoint::start() {
    // The receiving keeps the endpoint alive as long as the event loop runs.
    asio::co_spawn(io_, receiveLoop(shared_from_this()), asio::detached);
    if (options_.relay)
        asio::co_spawn(io_, relayLoop(), asio::detached);
}

void QuicEndpoint::accept(StreamHandler handler) {
    streamHandler_ = std::move(handler);
    accepting_ = true;
    if (!options_.localDiscovery)
        return;
    // Answer who asks for this key on the local network. Several endpoints of one computer
    // share the group's port; each hears every question.
    try {
        discoverySocket_.emplace(io_);
        discoverySocket_->open(udp::v4());
        discoverySocket_->set_option(asio::socket_base::reuse_address(true));
        discoverySocket_->bind(
            udp::endpoint(asio::ip::address_v4::any(), options_.discoveryGroup.port()));
        const auto group = options_.discoveryGroup.address().to_v4();
        asio::error_code ec;
        discoverySocket_->set_option(
            asio::ip::multicast::join_group(group, asio::ip::address_v4::loopback()), ec);
        if (!options_.discoveryLoopbackOnly) {
            for (const auto& a : offeredAddresses())
                discoverySocket_->set_option(
                    asio::ip::multicast::join_group(group, a.address().to_v4()), ec);
        }
        asio::co_spawn(io_, discoveryLoop(), asio::detached);
    } catch (const std::system_error&) {
        // Without the group the endpoint is still found through the relay.
        discoverySocket_.reset();
    }
}

asio::awaitable<void> QuicEndpoint::homeRelayConnected() {
    if (!options_.relay)
        co_return;
    while (!welcomed_)
        co_await relayChanged_->wait();
}

void QuicEndpoint::streamOpened(std::shared_ptr<QuicStream> stream) {
    if (streamHandler_)
        asio::post(io_, [handler = streamHandler_, stream] { handler(stream); });
}

void QuicEndpoint::addConnectionID(const std::vector<std::uint8_t>& cid,
                                   const std::shared_ptr<QuicConnectionState>& connection) {
    connections_[cid] = connection;
    lastFound_ = nullptr;
}

void QuicEndpoint::removeConnectionID(const std::vector<std::uint8_t>& cid) {
    connections_.erase(cid);
    lastFound_ = nullptr;
}

asio::awaitable<void> QuicEndpoint::discoveryLoop() {
    std::vector<std::uint8_t> buffer(2048);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await discoverySocket_->async_receive_from(
            asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted)
                co_return;
            continue;
        }
        const auto m = relayWire::decode({buffer.data(), n});
        if (!m || m->type != relayWire::Type::who || m->key != key_.publicKey())
            continue;
        relayWire::Message here;
        here.type = relayWire::Type::here;
        here.key = key_.publicKey();
        asio::error_code ignored;
        socket_.send_to(asio::buffer(relayWire::encode(here)), from, 0, ignored);
    }
}

void QuicEndpoint::handleDatagram(const udp::endpoint& from, std::span<const std::uint8_t> data) {
    // A short packet of a peer that clears its fixed bit can start with a zero byte as relay
    // messages do; taken for one, it was lost, and the connection slowed down for it.
    const auto isConnectionID = [this](std::span<const std::uint8_t> id) {
        return connectionOf(id) != nullptr;
    };
    if (relayWire::isRelayMessage(data, cidLength, isConnectionID)) {
        // Most of them carry a peer's datagram: read where it lies, not copied into a message.
        if (const auto f = relayWire::decodeForward(data)) {
            // Only the relay forwards; an endpoint is never asked to.
            if (f->type == relayWire::Type::from && options_.relay && from == *options_.relay)
                handleRelayed(f->key, f->payload);
            return;
        }
        if (const auto m = relayWire::decode(data))
            handleRelayMessage(from, *m);
        return;
    }
    handleQuic(from.data(), from.size(), data);
}

void QuicEndpoint::handleRelayMessage(const udp::endpoint& from, const relayWire::Message& m) {
    using relayWire::Type;
    if (m.type == Type::here) {
        if (auto it = heard_.find(m.key); it != heard_.end()) {
            if (std::find(it->second.begin(), it->second.end(), from) == it->second.end())
                it->second.push_back(from);
            discoveryChanged_->notify();
        }
        return;
    }
    // Everything else comes from the relay alone.
    if (!options_.relay || from != *options_.relay)
        return;
    switch (m.type) {
    case Type::challenge: {
        relayWire::Message login;
        login.type = Type::login;
        login.key = key_.publicKey();
        login.nonce = m.nonce;
        login.addresses = offeredAddresses();
        login.peers = relayPeers();
        login.signature =
            key_.sign(relayWire::loginText(m.nonce, login.key, login.addresses, login.peers));
        loggedPeers_ = login.peers;
        sendRelayMessage(login);
        break;
    }
    case Type::welcome:
        welcomed_ = true;
        relayChanged_->notify();
        break;
    case Type::found:
    case Type::unknown:
        if (auto it = lookups_.find(m.key); it != lookups_.end()) {
            it->second.answered = true;
            it->second.candidates = m.addresses;
            relayChanged_->notify();
        }
        break;
    case Type::from:
        handleRelayed(m.key, m.payload);
        break;
    default:
        break;
    }
}

void QuicEndpoint::handleRelayed(const NodePublicKey& peer, std::span<const std::uint8_t> data) {
    const auto bytes = virtualAddress(peer);
    relayedPeers_.insert_or_assign(bytes, peer);
    const auto address = virtualSockaddr(bytes);
    handleQuic(reinterpret_cast<const sockaddr*>(&address), sizeof address, data);
}

QuicConnectionState* QuicEndpoint::connectionOf(std::span<const std::uint8_t> id) {
    if (lastFound_ && id.size() == lastFoundID_.size() &&
        std::equal(id.begin(), id.end(), lastFoundID_.begin()))
        return lastFound_;
    const auto it = connections_.find(id);
    if (it == connections_.end())
        return nullptr;
    lastFoundID_ = it->first;
    lastFound_ = it->second.get();
    return lastFound_;
}

void QuicEndpoint::handleQuic(const sockaddr* remote, std::size_t remoteLength,
                              std::span<const std::uint8_t> data) {
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), cidLength) != 0)
        return;
    if (QuicConnectionState* connection =
            connectionOf(std::span<const std::uint8_t>(vc.dcid, vc.dcidlen))) {
        // Not copied: the connection keeps itself alive while it reads.
        connection->read(data);
        return;
    }
    if (vc.version == 0) {
        // A stateless reset carries no connection id of ours: it is known by its token, which
        // only the connection it ends can check. Such a packet goes to the connections with
        // that peer.
        std::vector<std::shared_ptr<QuicConnectionState>> peers;
        for (const auto& [cid, connection] : connections_)
            if (connection->remoteLength == remoteLength &&
                std::memcmp(&connection->remote, remote, remoteLength) == 0 &&
                std::find(peers.begin(), peers.end(), connection) == peers.end())
                peers.push_back(connection);
        for (const auto& connection : peers)
            connection->read(data);
        if (!peers.empty())
            return;
    }
    if (!accepting_)
        return;
    if (vc.version == 0) {
        // A packet of a connection this endpoint does not know, perhaps one it had before a
        // restart: a stateless reset tells the peer at once instead of after its idle time-out.
        // The reset is smaller than what caused it, so two endpoints never keep resetting, and
        // of the smallest size that cannot be told from a packet, however large the cause:
        // anybody can have one sent to anybody. Beyond their own allowance none are sent.
        if (data.size() <= resetSize)
            return;
        const auto now = std::chrono::steady_clock::now();
        resetsLeft_ = std::min(
            resetsPerSecond / 4,
            resetsLeft_ +
                resetsPerSecond * std::chrono::duration<double>(now - resetsToppedUp_).count());
        resetsToppedUp_ = now;
        if (resetsLeft_ < 1)
            return;
        resetsLeft_ -= 1;
        ngtcp2_cid cid{};
        cid.datalen = vc.dcidlen;
        std::memcpy(cid.data, vc.dcid, vc.dcidlen);
        std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
        if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), resetSecret_.data(),
                                                         resetSecret_.size(), &cid) != 0)
            return;
        std::array<std::uint8_t, maxPayload> random{};
        std::array<std::uint8_t, maxPayload> out{};
        const std::size_t size = resetSize;
        randomBytes(random.data(), size);
        const auto n =
            ngtcp2_pkt_write_stateless_reset(out.data(), size, token.data(), random.data(), size);
        if (n > 0)
            sendDatagram(remote, {out.data(), static_cast<std::size_t>(n)});
        return;
    }
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, data.data(), data.size()) != 0)
        return;
    {
        // A flood of first packets, whoever sends them, costs no more than its allowance; the
        // peers that lost theirs try again, as QUIC does after a lost packet.
        const auto now = std::chrono::steady_clock::now();
        handshakesLeft_ = std::min(
            handshakesPerSecond / 4,
            handshakesLeft_ + handshakesPerSecond *
                                  std::chrono::duration<double>(now - handshakesToppedUp_).count());
        handshakesToppedUp_ = now;
        if (handshakesLeft_ < 1)
            return;
        handshakesLeft_ -= 1;
    }

    auto state = std::make_shared<QuicConnectionState>(
        this, true, remote->sa_family == AF_INET6 && options_.bind.address().is_v4());
    const auto localEndpoint = socket_.local_endpoint();
    std::memcpy(&state->local, localEndpoint.data(), localEndpoint.size());
    state->localLength = static_cast<socklen_t>(localEndpoint.size());
    std::memcpy(&state->remote, remote, remoteLength);
    state->remoteLength = static_cast<socklen_t>(remoteLength);

    // The connection starts now: what it reads from here on is read at a time after its start,
    // not at the time the read it came in was first looked at.
    arrivedAt_ = 0;
    ngtcp2_settings settings = connectionSettings();
    ngtcp2_transport_params params = transportParams(100);
    params.original_dcid = header.dcid;
    const ngtcp2_cid scid = randomCID();
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(
            params.stateless_reset_token, resetSecret_.data(), resetSecret_.size(), &scid) != 0)
        return;
    const auto callbacks = QuicConnectionState::callbacks(true);
    ngtcp2_path path = state->path();
    if (ngtcp2_conn_server_new(&state->conn, &header.scid, &scid, &path, header.version, &callbacks,
                               &settings, &params, nullptr, state.get()) != 0)
        return;
    try {
        state->setupTLS(*credentials_);
    } catch (const std::exception&) {
        return;
    }
    state->registerCID(scid.data, scid.datalen);
    state->registerCID(header.dcid.data, header.dcid.datalen);
    state->read(data);
}

std::shared_ptr<QuicConnectionState>
QuicEndpoint::startClient(const NodePublicKey& node, const sockaddr* remote,
                          std::size_t remoteLength, bool relayed, std::shared_ptr<Signal> watcher) {
    auto state = std::make_shared<QuicConnectionState>(this, false, relayed);
    state->expected = node;
    state->watcher = std::move(watcher);
    const auto localEndpoint = socket_.local_endpoint();
    std::memcpy(&state->local, localEndpoint.data(), localEndpoint.size());
    state->localLength = static_cast<socklen_t>(localEndpoint.size());
    std::memcpy(&state->remote, remote, remoteLength);
    state->remoteLength = static_cast<socklen_t>(remoteLength);

    ngtcp2_settings settings = connectionSettings();
    // The library never opens streams towards a recorder.
    ngtcp2_transport_params params = transportParams(0);
    const ngtcp2_cid dcid = randomCID();
    const ngtcp2_cid scid = randomCID();
    const auto callbacks = QuicConnectionState::callbacks(false);
    ngtcp2_path path = state->path();
    if (ngtcp2_conn_client_new(&state->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                               &settings, &params, nullptr, state.get()) != 0)
        throw std::runtime_error("cannot make a QUIC connection");
    state->setupTLS(*credentials_);
    ngtcp2_conn_set_keep_alive_timeout(state->conn, std::chrono::nanoseconds(keepAlive).count());
    state->registerCID(scid.data, scid.datalen);
    state->writeAll();
    return state;
}

std::vector<udp::endpoint> QuicEndpoint::offeredAddresses() const {
    std::vector<udp::endpoint> out;
    if (options_.discoveryLoopbackOnly)
        return out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    const auto port = socket_.local_endpoint().port();
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP) ||
            (a->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), port);
        if (out.size() == relayWire::maxAddresses - 1)
            break;
    }
    ::freeifaddrs(list);
    return out;
}

asio::awaitable<void> QuicEndpoint::relayLoop() {
    asio::steady_timer timer(io_);
    for (;;) {
        relayWire::Message hello;
        hello.type = relayWire::Type::hello;
        hello.key = key_.publicKey();
        sendRelayMessage(hello);
        // Until the first welcome, ask again every second; then renew the login well within
        // the relay's memory of it.
        timer.expires_after(welcomed_ ? relayRefresh : 1s);
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<std::vector<udp::endpoint>> QuicEndpoint::lookup(const NodePublicKey& node) {
    const auto deadline = Clock::now() + 3s;
    while (!welcomed_)
        if (!co_await waitWithin(relayChanged_, deadline))
            co_return std::vector<udp::endpoint>{};
    lookups_[node] = {};
    for (int attempt = 0; attempt < 6; ++attempt) {
        relayWire::Message ask;
        ask.type = relayWire::Type::lookup;
        ask.key = node;
        sendRelayMessage(ask);
        const auto next = Clock::now() + 500ms;
        while (!lookups_[node].answered && co_await waitWithin(relayChanged_, next)) {
        }
        if (lookups_[node].answered)
            break;
    }
    auto found = std::move(lookups_[node]);
    lookups_.erase(node);
    co_return found.candidates;
}

asio::awaitable<std::vector<udp::endpoint>> QuicEndpoint::discover(const NodePublicKey& node) {
    heard_[node] = {};
    relayWire::Message who;
    who.type = relayWire::Type::who;
    who.key = node;
    const auto question = relayWire::encode(who);
    for (int attempt = 0; attempt < 3 && heard_[node].empty(); ++attempt) {
        asio::error_code ec;
        socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
        socket_.set_option(
            asio::ip::multicast::outbound_interface(asio::ip::address_v4::loopback()), ec);
        socket_.send_to(asio::buffer(question), options_.discoveryGroup, 0, ec);
        if (!options_.discoveryLoopbackOnly) {
            for (const auto& a : offeredAddresses()) {
                socket_.set_option(asio::ip::multicast::outbound_interface(a.address().to_v4()),
                                   ec);
                socket_.send_to(asio::buffer(question), options_.discoveryGroup, 0, ec);
            }
        }
        const auto next = Clock::now() + 100ms;
        while (heard_[node].empty() && co_await waitWithin(discoveryChanged_, next)) {
        }
    }
    auto found = std::move(heard_[node]);
    heard_.erase(node);
    co_return found;
}

void QuicEndpoint::peersChanged() {
    // Once the current work is done: a connection that ends in a callback of ngtcp2 is still
    // being taken apart there.
    if (!options_.relay || peersPending_)
        return;
    peersPending_ = true;
    asio::post(io_, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self)
            return;
        self->peersPending_ = false;
        if (self->relayPeers() == self->loggedPeers_)
            return;
        // The new list goes with a new login, on a new challenge.
        relayWire::Message hello;
        hello.type = relayWire::Type::hello;
        hello.key = self->key_.publicKey();
        self->sendRelayMessage(hello);
    });
}

std::vector<NodePublicKey> QuicEndpoint::relayPeers() const {
    std::vector<NodePublicKey> peers;
    const auto add = [&peers](const NodePublicKey& key) {
        if (peers.size() < relayWire::maxPeers &&
            std::find(peers.begin(), peers.end(), key) == peers.end())
            peers.push_back(key);
    };
    for (auto it = dialled_.rbegin(); it != dialled_.rend(); ++it)
        add(*it);
    // Anybody can complete a handshake with a library, so the connections that stood longest
    // come first: a crowd of new ones cannot push its recorders out of the list.
    std::vector<const QuicConnectionState*> connected;
    for (const auto& [cid, connection] : connections_)
        if (connection->handshakeDone && !connection->ended &&
            std::find(connected.begin(), connected.end(), connection.get()) == connected.end())
            connected.push_back(connection.get());
    std::sort(connected.begin(), connected.end(),
              [](const auto* a, const auto* b) { return a->established < b->established; });
    for (const auto* connection : connected)
        if (const NodePublicKey* peer =
                relayedPeer(reinterpret_cast<const sockaddr*>(&connection->remote)))
            add(*peer);
    return peers;
}

asio::awaitable<QuicConnection> QuicEndpoint::connect(NodePublicKey node) {
    // The node this endpoint dials is its peer from now on: what it sends through the relay
    // comes ahead of strangers' datagrams.
    constexpr std::size_t maxDialled = 4;
    std::erase(dialled_, node);
    dialled_.push_back(node);
    if (dialled_.size() > maxDialled)
        dialled_.erase(dialled_.begin());
    peersChanged();
    std::vector<udp::endpoint> candidates;
    if (options_.localDiscovery)
        candidates = co_await discover(node);
    bool relayKnows = false;
    if (options_.relay) {
        for (const auto& c : co_await lookup(node)) {
            relayKnows = true;
            if (std::find(candidates.begin(), candidates.end(), c) == candidates.end())
                candidates.push_back(c);
        }
    }
    if (candidates.empty())
        throw std::runtime_error("node が見つかりません");

    auto watcher = std::make_shared<Signal>(io_.get_executor());
    std::vector<std::shared_ptr<QuicConnectionState>> attempts;
    auto settle =
        [&](Clock::time_point deadline) -> asio::awaitable<std::shared_ptr<QuicConnectionState>> {
        for (;;) {
            bool open = false;
            for (auto& a : attempts) {
                if (a->handshakeDone && !a->ended)
                    co_return a;
                open = open || !a->ended;
            }
            if (!open || !co_await waitWithin(watcher, deadline))
                co_return nullptr;
        }
    };
    auto winner = [&](std::shared_ptr<QuicConnectionState> chosen) {
        for (auto& a : attempts)
            if (a != chosen)
                a->end();
        chosen->watcher.reset();
        return QuicConnection(chosen);
    };

    for (const auto& c : candidates) {
        if (!c.address().is_v4() || options_.relayOnly)
            continue;
        try {
            attempts.push_back(startClient(node, c.data(), c.size(), false, watcher));
        } catch (const std::exception&) {
            // That candidate is skipped; the others and the relay remain.
        }
    }
    const bool relayPossible = relayKnows && welcomed_;
    if (auto chosen = co_await settle(Clock::now() + (relayPossible ? directWait : relayedWait)))
        co_return winner(chosen);
    if (relayPossible) {
        const auto bytes = virtualAddress(node);
        relayedPeers_[bytes] = node;
        const auto address = virtualSockaddr(bytes);
        attempts.push_back(startClient(node, reinterpret_cast<const sockaddr*>(&address),
                                       sizeof address, true, watcher));
        if (auto chosen = co_await settle(Clock::now() + relayedWait))
            co_return winner(chosen);
    }
    for (auto& a : attempts)
        a->end();
    throw std::runtime_error("node につながりません");
}

}  // namespace quillmere

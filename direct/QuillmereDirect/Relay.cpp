#include "QuillmereDirect/Relay.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/resource.h>

#include "QuillmereDirect/Datagrams.hpp"

namespace quillmere {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

/// How long a challenge stays good: long enough that a login never fails for a slow answer.
constexpr auto challengeLifetime = std::chrono::seconds(60);

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

/// Closes a login's socket once the relay's current work is done: the login may be forgotten
/// while that very socket is being read.
struct LoginSocket {
    LoginSocket(std::shared_ptr<udp::socket> s, std::size_t& open)
        : socket(std::move(s)), open(open) {
        ++open;
    }
    LoginSocket(const LoginSocket&) = delete;
    LoginSocket& operator=(const LoginSocket&) = delete;
    std::shared_ptr<udp::socket> socket;
    std::size_t& open;
    ~LoginSocket() {
        --open;
        asio::post(socket->get_executor(), [socket = socket] {
            asio::error_code ignored;
            socket->close(ignored);
        });
    }
};

}  // namespace

Relay::Relay(asio::io_context& io, const udp::endpoint& bind, Options options)
    : options_(options), dualStack_(bind.address().is_v6()),
      first_(std::make_shared<udp::socket>(io)), socket_(*first_),
      logins_({.lifetime = options.loginLifetime,
               .maxLogins = options.maxLogins,
               .maxPerSource = options.maxLoginsPerSource,
               .maxPerAddress = options.maxLoginsPerAddress,
               .maxPer56 = options.maxLoginsPer56,
               .maxPer48 = options.maxLoginsPer48,
               .forwardDatagrams = options.forwardDatagrams,
               .forwardBytes = options.forwardBytes,
               .peersAtFullRate = options.peersAtFullRate,
               .strangerDatagrams = options.strangerDatagrams,
               .strangerBytes = options.strangerBytes}),
      shares_({.busiest = options.forwardingTime}) {
    // The logins' own sockets share the port, and only this user's sockets can join it. A port
    // another socket holds is still refused: it is taken first without sharing.
    // On an IPv6 address (such as "::") the relay takes IPv4 senders on the same sockets too,
    // whatever the system's default; it keeps their addresses as IPv4 ones (see `take`).
    udp::socket probe(io, bind.protocol());
    if (dualStack_)
        probe.set_option(asio::ip::v6_only(false));
    probe.bind(bind);
    const auto port = probe.local_endpoint();
    probe.close();
    socket_.open(bind.protocol());
    if (dualStack_)
        socket_.set_option(asio::ip::v6_only(false));
    socket_.set_option(ReusePort(true));
    socket_.bind(port);
    asio::error_code ignored;
    socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
    datagrams::enableCoalescedReceive(socket_);
    if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1)
        throw std::runtime_error("no random bytes");
    if (options_.maxLoginSockets == 0) {
        rlimit files{};
        options_.maxLoginSockets =
            ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                ? static_cast<std::size_t>(files.rlim_cur / 2)
                : 1024;
    }
}

udp::endpoint Relay::onSocket(const udp::endpoint& to) const {
    if (!dualStack_ || !to.address().is_v4())
        return to;
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port()};
}

void Relay::start() {
    asio::co_spawn(socket_.get_executor(), receiveLoop(first_, std::nullopt), asio::detached);
}

void Relay::take(const udp::endpoint& from, std::span<const std::uint8_t> data) {
    if (forward(from, data))
        return;
    flushForwarded();
    if (const auto m = relayWire::decode(data))
        handle(from, *m);
}

asio::awaitable<void> Relay::receiveLoop(std::shared_ptr<udp::socket> socket,
                                         std::optional<udp::endpoint> login) {
    // A few datagrams, then the next socket that has some: each login gets its turn, however
    // much another one sends. A login whose datagrams went to an endpoint that named it as its
    // peer gets a longer turn: what strangers send waits behind the endpoints' own peers. That
    // turn is shared by all the peers that endpoint named and that send to it: a decoy that
    // names a crowd of senders gets no more of the relay's time than an endpoint with one.
    // A login that rested for sending only strangers' datagrams beyond their allowance reads
    // a few at its next turn: a crowd of them, each back from its rest, once read a full turn
    // each only to drop it, and a paired transfer waited behind all of them.
    constexpr std::size_t turn = 64, peersTurn = 256, leastPeersTurn = 16, restedTurn = 32;
    const auto take = [this](const udp::endpoint& from, std::span<const std::uint8_t> data) {
        this->take(dualStack_ ? RelayLogins::canonical(from) : from, data);
    };
    // A login that sends beyond its allowance (or its address's or network's) is read less
    // often, longer each turn it goes on (see `RelayRests`). One turn within its allowance ends
    // the rest.
    RelayRests::Login rest;
    // Where this login's last turn went, and whom it counted as there: the relay's time is
    // shared among the endpoints it forwards to (see `RelayShares`), and a login whose
    // datagrams go beyond their part waits until the part is renewed.
    std::optional<std::pair<NodePublicKey, udp::endpoint>> sharing;
    bool listed = false;
    std::size_t listedTurn = peersTurn;
    asio::steady_timer resting(socket->get_executor());
    for (;;) {
        auto [ec] = co_await socket->async_wait(udp::socket::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !socket->is_open()) {
            rests_.gone(rest);
            co_return;
        }
        if (sharing) {
            const auto wait = shares_.rest(sharing->first, sharing->second, Clock::now());
            if (wait > Clock::duration{}) {
                resting.expires_after(wait);
                co_await resting.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
                if (!socket->is_open()) {
                    rests_.gone(rest);
                    co_return;
                }
                continue;
            }
        }
        // The forwarded datagrams lie in the buffer: they go before it is read into again.
        readAt_.reset();
        refused_ = 0;
        listed_ = 0;
        receiverPeers_ = 1;
        turnTargets_.clear();
        const auto started = Clock::now();
        const std::size_t budget = rest.strangers ? restedTurn : listed ? listedTurn : turn;
        datagrams::receiveWaiting(*socket, buffer_, budget, take, [this] {
            flushForwarded();
            readAt_.reset();
        });
        if (login) {
            const auto ended = Clock::now();
            sharing = chargeTurn(*login, ended - started, ended);
        }
        listed = listed_ > 0;
        listedTurn = std::max(leastPeersTurn, peersTurn / receiverPeers_);
        if (socket != first_ && refused_ > 0) {
            resting.expires_after(rests_.refused(rest, listed));
            co_await resting.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            if (!socket->is_open()) {
                rests_.gone(rest);
                co_return;
            }
            continue;
        }
        rests_.passed(rest);
        // Let the other sockets that are ready have their turn before this one's next.
        co_await asio::post(socket->get_executor(), asio::use_awaitable);
    }
}

void Relay::openLoginSocket(const udp::endpoint& address, Clock::time_point now) {
    // Called for the two ends of a look-up: only a login that may have datagrams forwarded
    // needs a queue of its own.
    const RelayLogins::Login* login = logins_.at(address, now);
    if (!login || login->attachment || loginSockets_ >= options_.maxLoginSockets)
        return;
    auto socket = std::make_shared<udp::socket>(socket_.get_executor());
    asio::error_code ec;
    const auto local = socket_.local_endpoint(ec);
    if (!ec)
        socket->open(local.protocol(), ec);
    if (!ec && dualStack_)
        socket->set_option(asio::ip::v6_only(false), ec);
    if (!ec)
        socket->set_option(ReusePort(true), ec);
    if (!ec)
        socket->bind(local, ec);
    if (!ec)
        socket->connect(onSocket(address), ec);
    if (ec)
        return;
    asio::error_code ignored;
    socket->set_option(asio::socket_base::receive_buffer_size(options_.loginReceiveBuffer),
                       ignored);
    datagrams::enableCoalescedReceive(*socket);
    logins_.attach(address, std::make_shared<LoginSocket>(socket, loginSockets_), now);
    asio::co_spawn(socket_.get_executor(), receiveLoop(socket, address), asio::detached);
}

void Relay::noteTarget(const NodePublicKey& key) {
    if (!turnTargets_.empty() && turnTargets_.back().first == key) {
        ++turnTargets_.back().second;
        return;
    }
    const auto known = std::find_if(turnTargets_.begin(), turnTargets_.end(),
                                    [&](const auto& t) { return t.first == key; });
    if (known != turnTargets_.end())
        ++known->second;
    else if (turnTargets_.size() < maxTurnTargets)
        turnTargets_.emplace_back(key, 1);
    else
        ++turnTargets_.back().second;  // a turn to many endpoints: the last counts for the rest
}

std::optional<std::pair<NodePublicKey, udp::endpoint>>
Relay::chargeTurn(const udp::endpoint& from, Clock::duration spent, Clock::time_point now) {
    std::size_t total = 0;
    for (const auto& t : turnTargets_)
        total += t.second;
    std::optional<std::pair<NodePublicKey, udp::endpoint>> most;
    std::size_t mostCount = 0;
    const RelayLogins::Login* sender = logins_.at(from, now);
    for (const auto& [key, count] : turnTargets_) {
        const RelayLogins::Login* receiver = sender ? logins_.find(key, now) : nullptr;
        if (!receiver)
            continue;
        // The receiver's own peers each count on their own; all its strangers as one.
        const bool named = std::find(receiver->peers.begin(), receiver->peers.end(), sender->key) !=
                           receiver->peers.end();
        const auto as = named ? from : RelayShares::strangers();
        shares_.charge(
            key, as, spent * static_cast<Clock::rep>(count) / static_cast<Clock::rep>(total), now);
        if (count > mostCount) {
            mostCount = count;
            most.emplace(key, as);
        }
    }
    turnTargets_.clear();
    return most;
}

bool Relay::forward(const udp::endpoint& from, std::span<const std::uint8_t> datagram) {
    if (datagram.size() < relayWire::forwardHeaderSize || datagram[0] != 0 ||
        datagram[1] != static_cast<std::uint8_t>(relayWire::Type::send))
        return false;
    // The datagrams of one read came together: one reading of the clock serves them all.
    if (!readAt_)
        readAt_ = Clock::now();
    const auto now = *readAt_;
    NodePublicKey key{};
    std::copy_n(datagram.begin() + 2, key.size(), key.begin());
    noteTarget(key);
    // Dropped unless both are logged in, one looked the other up and the sender has allowance
    // left; a sender over its allowance loses datagrams, which its QUIC connection recovers
    // from by sending more slowly.
    const auto ends = logins_.forward(from, key, datagram.size(), now);
    if (!ends) {
        ++refused_;
        return true;
    }
    const RelayLogins::Login* source = ends->from;
    const RelayLogins::Login* target = ends->to;
    if (ends->listed) {
        ++listed_;
        receiverPeers_ = std::max(receiverPeers_, ends->receiverPeers);
    }
    // The `send` message becomes the `from` message where it lies: its header is as long. The
    // datagrams of one read lie one after another, so a run of them for one target goes out as
    // it came in, without being copied.
    auto* at = const_cast<std::uint8_t*>(datagram.data());
    if (forwardedCount_ > 0 &&
        (target->address != forwardedTo_ || datagram.size() > forwardedSize_ ||
         at != forwarded_.data() + forwarded_.size()))
        flushForwarded();
    if (forwardedCount_ == 0) {
        forwardedTo_ = target->address;
        forwardedSize_ = datagram.size();
        forwarded_ = {at, 0};
    }
    relayWire::writeForwardHeader({at, relayWire::forwardHeaderSize}, relayWire::Type::from,
                                  source->key);
    forwarded_ = {forwarded_.data(), forwarded_.size() + datagram.size()};
    ++forwardedCount_;
    // A shorter datagram can only be the last of its block.
    if (datagram.size() < forwardedSize_ || forwardedCount_ == datagrams::maxSegments)
        flushForwarded();
    return true;
}

void Relay::flushForwarded() {
    if (forwardedCount_ > 0)
        datagrams::sendSegments(socket_, onSocket(forwardedTo_), forwarded_, forwardedSize_);
    forwarded_ = {};
    forwardedCount_ = 0;
}

relayWire::Nonce Relay::challenge(const udp::endpoint& from, const NodePublicKey& key,
                                  Clock::time_point issued) const {
    // The time it was handed out, then a MAC over it bound to the asker's address and key: the
    // relay keeps no state for challenges it handed out, a challenge seen by a third party is
    // of no use elsewhere, and a login tells when its challenge was handed out. Endpoints sign
    // the nonce as it is, whatever is in it.
    const auto ticks = static_cast<std::uint64_t>(issued.time_since_epoch().count());
    relayWire::Nonce nonce{};
    for (std::size_t i = 0; i < 8; ++i)
        nonce[i] = static_cast<std::uint8_t>(ticks >> (8 * (7 - i)));
    std::vector<std::uint8_t> text;
    const auto* address = reinterpret_cast<const std::uint8_t*>(from.data());
    text.insert(text.end(), address, address + from.size());
    text.insert(text.end(), key.begin(), key.end());
    text.insert(text.end(), nonce.begin(), nonce.begin() + 8);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned length = mac.size();
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), text.data(), text.size(),
         mac.data(), &length);
    std::copy_n(mac.begin(), nonce.size() - 8, nonce.begin() + 8);
    return nonce;
}

std::optional<Clock::time_point> Relay::challengeTime(const udp::endpoint& from,
                                                      const NodePublicKey& key,
                                                      const relayWire::Nonce& nonce,
                                                      Clock::time_point now) const {
    std::uint64_t ticks = 0;
    for (std::size_t i = 0; i < 8; ++i)
        ticks = (ticks << 8) | nonce[i];
    const Clock::time_point issued{Clock::duration(static_cast<Clock::rep>(ticks))};
    if (issued > now || now - issued > challengeLifetime)
        return std::nullopt;
    const auto expected = challenge(from, key, issued);
    if (CRYPTO_memcmp(expected.data(), nonce.data(), nonce.size()) != 0)
        return std::nullopt;
    return issued;
}

void Relay::send(const udp::endpoint& to, const relayWire::Message& m) {
    asio::error_code ignored;
    socket_.send_to(asio::buffer(relayWire::encode(m)), onSocket(to), 0, ignored);
}

void Relay::handle(const udp::endpoint& from, const relayWire::Message& m) {
    using relayWire::Type;
    // One time for the whole message: a login the table has kept at this time is not forgotten
    // by a later look-up at it.
    const auto now = Clock::now();
    switch (m.type) {
    case Type::hello: {
        relayWire::Message reply;
        reply.type = Type::challenge;
        reply.nonce = challenge(from, m.key, now);
        send(from, reply);
        break;
    }
    case Type::login: {
        const auto challenged = challengeTime(from, m.key, m.nonce, now);
        if (!challenged)
            return;
        // A login the table would refuse is refused before its signature is checked: the check
        // costs more than all the rest, and a full table is when logins come in floods.
        if (logins_.admits(m.key, from, now, *challenged) != RelayLogins::Admission::admitted)
            return;
        if (!verifyNodeSignature(m.key, relayWire::loginText(m.nonce, m.key, m.addresses, m.peers),
                                 m.signature))
            return;
        logins_.logIn(m.key, from, m.addresses, now, *challenged, m.peers);
        relayWire::Message reply;
        reply.type = Type::welcome;
        reply.addresses = {from};
        send(from, reply);
        break;
    }
    case Type::lookup: {
        if (!logins_.at(from, now))
            return;
        relayWire::Message reply;
        reply.key = m.key;
        if (const RelayLogins::Login* login = logins_.find(m.key, now)) {
            // The asker may now have datagrams forwarded to it (and it to the asker).
            logins_.noteLookup(from, m.key, now);
            openLoginSocket(from, now);
            openLoginSocket(login->address, now);
            reply.type = Type::found;
            reply.addresses.push_back(login->address);
            for (const auto& a : login->offered)
                if (std::find(reply.addresses.begin(), reply.addresses.end(), a) ==
                    reply.addresses.end())
                    reply.addresses.push_back(a);
        } else {
            reply.type = Type::unknown;
        }
        send(from, reply);
        break;
    }
    default:
        break;
    }
}

}  // namespace quillmere

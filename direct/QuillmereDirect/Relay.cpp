#include "QuillmereDirect/Relay.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace quillmere {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

/// A challenge stays good for one window and the next, so a login never fails for having
/// started just before a window's end.
constexpr std::int64_t windowSeconds = 30;

std::int64_t windowOf(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() /
           windowSeconds;
}

}  // namespace

Relay::Relay(asio::io_context& io, const udp::endpoint& bind, Options options)
    : socket_(io), options_(options) {
    socket_.open(bind.protocol());
    socket_.bind(bind);
    asio::error_code ignored;
    socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
    if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1)
        throw std::runtime_error("no random bytes");
}

void Relay::start() { asio::co_spawn(socket_.get_executor(), receiveLoop(), asio::detached); }

asio::awaitable<void> Relay::receiveLoop() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await socket_.async_receive_from(
            asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted)
                co_return;
            continue;
        }
        if (const auto m = relayWire::decode({buffer.data(), n}))
            handle(from, *m);
    }
}

relayWire::Nonce Relay::challenge(const udp::endpoint& from, const NodePublicKey& key,
                                  std::int64_t window) const {
    // Bound to the asker's address, its key and the time: the relay keeps no state for
    // challenges it handed out, and a challenge seen by a third party is of no use elsewhere.
    std::vector<std::uint8_t> text;
    const auto* address = reinterpret_cast<const std::uint8_t*>(from.data());
    text.insert(text.end(), address, address + from.size());
    text.insert(text.end(), key.begin(), key.end());
    for (int i = 0; i < 8; ++i)
        text.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(window) >> (8 * i)));
    relayWire::Nonce nonce{};
    unsigned length = nonce.size();
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), text.data(), text.size(),
         nonce.data(), &length);
    return nonce;
}

const Relay::Login* Relay::current(const NodePublicKey& key) {
    auto it = logins_.find(key);
    if (it == logins_.end())
        return nullptr;
    if (Clock::now() - it->second.seen > options_.loginLifetime) {
        byAddress_.erase(it->second.address);
        logins_.erase(it);
        return nullptr;
    }
    return &it->second;
}

const NodePublicKey* Relay::loggedIn(const udp::endpoint& from) {
    auto it = byAddress_.find(from);
    if (it == byAddress_.end())
        return nullptr;
    const Login* login = current(it->second);
    if (!login || login->address != from)
        return nullptr;
    return &byAddress_.find(from)->second;
}

void Relay::send(const udp::endpoint& to, const relayWire::Message& m) {
    asio::error_code ignored;
    socket_.send_to(asio::buffer(relayWire::encode(m)), to, 0, ignored);
}

void Relay::handle(const udp::endpoint& from, const relayWire::Message& m) {
    using relayWire::Type;
    switch (m.type) {
    case Type::hello: {
        relayWire::Message reply;
        reply.type = Type::challenge;
        reply.nonce = challenge(from, m.key, windowOf(Clock::now()));
        send(from, reply);
        break;
    }
    case Type::login: {
        const auto window = windowOf(Clock::now());
        if (m.nonce != challenge(from, m.key, window) &&
            m.nonce != challenge(from, m.key, window - 1))
            return;
        if (!verifyNodeSignature(m.key, relayWire::loginText(m.nonce, m.key, m.addresses),
                                 m.signature))
            return;
        if (!logins_.contains(m.key) && logins_.size() >= options_.maxLogins) {
            // Keys cost nothing to make: make room only from logins that have lapsed.
            std::erase_if(logins_, [this](const auto& entry) {
                const bool lapsed = Clock::now() - entry.second.seen > options_.loginLifetime;
                if (lapsed)
                    byAddress_.erase(entry.second.address);
                return lapsed;
            });
            if (logins_.size() >= options_.maxLogins)
                return;
        }
        if (auto old = logins_.find(m.key); old != logins_.end())
            byAddress_.erase(old->second.address);
        if (auto other = byAddress_.find(from); other != byAddress_.end())
            logins_.erase(other->second);
        logins_[m.key] = Login{from, m.addresses, Clock::now()};
        byAddress_[from] = m.key;
        relayWire::Message reply;
        reply.type = Type::welcome;
        reply.addresses = {from};
        send(from, reply);
        break;
    }
    case Type::lookup: {
        if (!loggedIn(from))
            return;
        relayWire::Message reply;
        reply.key = m.key;
        if (const Login* login = current(m.key)) {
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
    case Type::send: {
        const NodePublicKey* source = loggedIn(from);
        if (!source)
            return;
        const Login* target = current(m.key);
        if (!target)
            return;
        relayWire::Message forward;
        forward.type = Type::from;
        forward.key = *source;
        forward.payload = m.payload;
        send(target->address, forward);
        break;
    }
    default:
        break;
    }
}

}  // namespace quillmere

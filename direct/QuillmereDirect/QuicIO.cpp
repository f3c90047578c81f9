#include "QuillmereDirect/QuicConnectionState.hpp"

#include <algorithm>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>

namespace quillmere {

using namespace quic;
using asio::ip::udp;

namespace {

udp::endpoint toEndpoint(const sockaddr* address) {
    udp::endpoint out;
    if (address->sa_family == AF_INET)
        std::memcpy(out.data(), address, sizeof(sockaddr_in));
    else
        std::memcpy(out.data(), address, sizeof(sockaddr_in6));
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A connection's packets.

void QuicConnectionState::read(std::span<const std::uint8_t> data) {
    if (ended)
        return;
    auto keep = shared_from_this();
    ngtcp2_path p = path();
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn, &p, &info, data.data(), data.size(), now());
    if (rv != 0) {
        fail(rv);
        return;
    }
    // Answered once the datagrams that arrived together are all read: one write pass
    // (and one acknowledgement) for the lot.
    scheduleWrite();
}

void QuicConnectionState::scheduleWrite() {
    if (writeScheduled || ended)
        return;
    writeScheduled = true;
    asio::post(endpoint->executor(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->writeScheduled = false;
            self->writeAll();
        }
    });
}

QuicStream* QuicConnectionState::nextSendable() {
    for (auto& [id, s] : streams) {
        if (s->blocked_ || s->stopped_)
            continue;
        if (s->sent_ < s->queued_ || (s->finQueued_ && !s->finSent_))
            return s.get();
    }
    return nullptr;
}

void QuicConnectionState::writeAll() {
    if (ended)
        return;
    auto keep = shared_from_this();
    for (auto& [id, s] : streams)
        s->blocked_ = false;
    std::array<std::uint8_t, maxPayload> buffer{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const ngtcp2_tstamp ts = now();
    for (int rounds = 0; rounds < 4096; ++rounds) {
        QuicStream* s = nextSendable();
        std::array<ngtcp2_vec, 16> vecs{};
        std::size_t count = 0;
        std::uint64_t total = 0;
        std::int64_t streamID = -1;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s) {
            streamID = s->id_;
            std::uint64_t position = s->base_;
            for (auto& chunk : s->chunks_) {
                const std::uint64_t end = position + chunk.size();
                if (end > s->sent_ && count < vecs.size()) {
                    const std::uint64_t skip = s->sent_ > position ? s->sent_ - position : 0;
                    vecs[count].base = chunk.data() + skip;
                    vecs[count].len = chunk.size() - skip;
                    total += vecs[count].len;
                    ++count;
                }
                position = end;
            }
            if (s->finQueued_ && s->sent_ + total == s->queued_)
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize written = -1;
        ngtcp2_pkt_info info{};
        const auto n =
            ngtcp2_conn_writev_stream(conn, &ps.path, &info, buffer.data(), buffer.size(),
                                      &written, flags, streamID, vecs.data(), count, ts);
        if (n < 0) {
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (s)
                    s->blocked_ = true;
                continue;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                account(s, written, flags);
                continue;
            }
            fail(static_cast<int>(n));
            return;
        }
        account(s, written, flags);
        if (n == 0)
            break;
        endpoint->sendDatagram(ps.path.remote.addr,
                               {buffer.data(), static_cast<std::size_t>(n)});
    }
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    arm();
}

void QuicConnectionState::account(QuicStream* s, ngtcp2_ssize written, std::uint32_t flags) {
    if (!s || written < 0)
        return;
    s->sent_ += static_cast<std::uint64_t>(written);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_ == s->queued_)
        s->finSent_ = true;
}

// ---------------------------------------------------------------------------------------------
// The endpoint's socket.

void QuicEndpoint::sendDatagram(const sockaddr* remote, std::span<const std::uint8_t> data) {
    asio::error_code ec;
    if (remote->sa_family == AF_INET6 && options_.bind.address().is_v4()) {
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(remote)->sin6_addr, 16);
        auto it = relayedPeers_.find(bytes);
        if (it == relayedPeers_.end() || !options_.relay)
            return;
        relayWire::Message m;
        m.type = relayWire::Type::send;
        m.key = it->second;
        m.payload.assign(data.begin(), data.end());
        socket_.send_to(asio::buffer(relayWire::encode(m)), *options_.relay, 0, ec);
        return;
    }
    // Failures (no route, a full buffer) count as a lost datagram, which QUIC recovers from.
    socket_.send_to(asio::buffer(data.data(), data.size()), toEndpoint(remote), 0, ec);
}

void QuicEndpoint::sendRelayMessage(const relayWire::Message& m) {
    if (!options_.relay)
        return;
    asio::error_code ec;
    socket_.send_to(asio::buffer(relayWire::encode(m)), *options_.relay, 0, ec);
}

asio::awaitable<void> QuicEndpoint::receiveLoop(std::shared_ptr<QuicEndpoint>) {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await socket_.async_receive_from(
            asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted)
                co_return;
            continue;  // an ICMP error of an earlier datagram, for example
        }
        handleDatagram(from, {buffer.data(), n});
        // Whatever else is waiting already, read at once.
        for (int more = 0; more < 64 && !ec; ++more) {
            const std::size_t m = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
            if (!ec)
                handleDatagram(from, {buffer.data(), m});
            else if (ec != asio::error::would_block && ec != asio::error::try_again)
                ec.clear();  // a reported error of an earlier datagram: go on reading
        }
    }
}
}  // namespace quillmere

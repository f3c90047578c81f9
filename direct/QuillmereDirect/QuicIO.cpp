#include "QuillmereDirect/QuicConnectionState.hpp"

#include <algorithm>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>

#include "QuillmereDirect/Datagrams.hpp"

namespace quillmere {

using namespace quic;
using asio::ip::udp;

namespace {

/// Datagrams read in one go before the connections answer.
constexpr std::size_t receiveBudget = 256;
/// Packets one write pass sends at most before what arrived is read.
constexpr std::size_t maxPacketsPerPass = 1024;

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
    const int rv =
        ngtcp2_conn_read_pkt(conn, &p, &info, data.data(), data.size(), endpoint->arrivalTime());
    if (rv != 0) {
        fail(rv);
        return;
    }
    // Answered once the datagrams that arrived together are all read: one write pass
    // (and one acknowledgement) for the lot, before anything else runs, so that the
    // acknowledgement is not held back behind the stream readers' work.
    if (!answerDue) {
        answerDue = true;
        endpoint->answerAfterReceive(keep);
    }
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
    // Packets of one size for one address go out together, as one block that the system cuts
    // back into datagrams: one system call for as many as one call takes. Through the relay
    // each packet goes in a message of the relay's, whose header is left room for before it,
    // so that the block is sent as it is.
    constexpr std::size_t slot = maxPayload + relayWire::forwardHeaderSize;
    sendBlock.resize(datagrams::maxSegments * slot);
    std::size_t used = 0, segment = 0, count = 0, framing = 0;
    sockaddr_storage blockRemote{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    auto flush = [&] {
        if (count > 0) {
            const auto* remote = reinterpret_cast<const sockaddr*>(&blockRemote);
            if (framing > 0)
                endpoint->sendFramedDatagrams(remote, {sendBlock.data(), used}, segment);
            else
                endpoint->sendDatagrams(remote, {sendBlock.data(), used}, segment);
        }
        used = count = 0;
    };
    // Room for the relay's header is left when the connection goes through the relay; a packet
    // for another path (a path check) is moved into place.
    const std::size_t expectedFraming = relayed ? relayWire::forwardHeaderSize : 0;
    const ngtcp2_tstamp ts = now();
    // A pass ends when nothing more is due, or after `maxPacketsPerPass` packets, so that what
    // arrived meanwhile is read; another pass then follows. It never ends inside a packet that
    // ngtcp2 is still filling (NGTCP2_ERR_WRITE_MORE): that packet lives in this pass's buffer.
    std::size_t packets = 0;
    std::size_t passBytes = 0;
    bool more = false;
    for (;;) {
        if (packets == maxPacketsPerPass) {
            more = true;
            break;
        }
        QuicStream* s = nextSendable();
        // Left unset: ngtcp2 reads the first `vecCount` only (zeroing all sixteen for every
        // packet was a third of this loop's own time).
        std::array<ngtcp2_vec, 16> vecs;
        std::size_t vecCount = 0;
        std::uint64_t total = 0;
        std::int64_t streamID = -1;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s) {
            streamID = s->id_;
            std::uint64_t position = s->base_;
            for (auto& chunk : s->chunks_) {
                const std::uint64_t end = position + chunk.size();
                if (end > s->sent_ && vecCount < vecs.size()) {
                    const std::uint64_t skip = s->sent_ > position ? s->sent_ - position : 0;
                    vecs[vecCount].base = chunk.data() + skip;
                    vecs[vecCount].len = chunk.size() - skip;
                    total += vecs[vecCount].len;
                    ++vecCount;
                }
                position = end;
            }
            if (s->finQueued_ && s->sent_ + total == s->queued_)
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize written = -1;
        ngtcp2_pkt_info info{};
        std::uint8_t* into = sendBlock.data() + used + expectedFraming;
        const auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &info, into, maxPayload, &written,
                                                 flags, streamID, vecs.data(), vecCount, ts);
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
            flush();
            fail(static_cast<int>(n));
            return;
        }
        account(s, written, flags);
        if (n == 0)
            break;
        ++packets;
        passBytes += static_cast<std::size_t>(n);
        const auto* remoteAddress = ps.path.remote.addr;
        const auto remoteSize = static_cast<std::size_t>(ps.path.remote.addrlen);
        const std::size_t packetFraming = endpoint->framingFor(remoteAddress);
        // The datagram: the packet with the room for the relay's header before it, if any.
        const std::size_t size = packetFraming + static_cast<std::size_t>(n);
        if (count > 0 && (size > segment || packetFraming != framing ||
                          std::memcmp(&blockRemote, remoteAddress, remoteSize) != 0)) {
            // It cannot join the block: the block goes, and this datagram starts the next one.
            flush();
        }
        std::uint8_t* at = sendBlock.data() + used;
        if (at + packetFraming != into)
            std::memmove(at + packetFraming, into, static_cast<std::size_t>(n));
        if (count == 0) {
            std::memcpy(&blockRemote, remoteAddress, std::min(remoteSize, sizeof blockRemote));
            segment = size;
            framing = packetFraming;
        }
        used += size;
        ++count;
        // A shorter datagram can only be the last of its block; a block goes as soon as it is
        // as full as one system call takes (a 1200-byte datagram fills it at 54, not 64).
        if (size < segment || count == datagrams::segmentsPerBlock(segment))
            flush();
    }
    flush();
    // Pacing spaces out what a pass sent. A pass of less than one full packet (an
    // acknowledgement, a window update) is not paced on its own: set from it, the pacer's next
    // time would wake the timer a moment later for nothing (it did once per acknowledgement
    // sent). Its bytes still count, with the next pass that sends more.
    if (passBytes >= ngtcp2_conn_get_path_max_tx_udp_payload_size(conn))
        ngtcp2_conn_update_pkt_tx_time(conn, ts);
    arm();
    if (more)
        scheduleWrite();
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
    sendDatagrams(remote, data, data.size());
}

void QuicEndpoint::sendDatagrams(const sockaddr* remote, std::span<const std::uint8_t> data,
                                 std::size_t segmentSize) {
    // Failures (no route, a full buffer) count as lost datagrams, which QUIC recovers from.
    if (remote->sa_family == AF_INET6 && options_.bind.address().is_v4()) {
        const NodePublicKey* peer = relayedPeer(remote);
        if (!peer || !options_.relay)
            return;
        // Each datagram in a message of its own; all but the last still of one size.
        relayBlock_.clear();
        for (std::size_t at = 0; at < data.size(); at += segmentSize)
            relayWire::appendForward(relayBlock_, relayWire::Type::send, *peer,
                                     data.subspan(at, std::min(segmentSize, data.size() - at)));
        datagrams::sendSegments(socket_, *options_.relay, relayBlock_,
                                segmentSize + relayWire::forwardHeaderSize);
        return;
    }
    datagrams::sendSegments(socket_, toEndpoint(remote), data, segmentSize);
}

std::size_t QuicEndpoint::framingFor(const sockaddr* remote) const {
    return relayedPeer(remote) ? relayWire::forwardHeaderSize : 0;
}

void QuicEndpoint::sendFramedDatagrams(const sockaddr* remote, std::span<std::uint8_t> data,
                                       std::size_t segmentSize) {
    const NodePublicKey* peer = relayedPeer(remote);
    if (!peer || !options_.relay || segmentSize < relayWire::forwardHeaderSize)
        return;
    for (std::size_t at = 0; at < data.size(); at += segmentSize)
        relayWire::writeForwardHeader(data.subspan(at), relayWire::Type::send, *peer);
    datagrams::sendSegments(socket_, *options_.relay, data, segmentSize);
}

const NodePublicKey* QuicEndpoint::relayedPeer(const sockaddr* remote) const {
    // Relayed peers appear under made-up IPv6 addresses, which an IPv4 socket never sees.
    if (remote->sa_family != AF_INET6 || !options_.bind.address().is_v4())
        return nullptr;
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(remote)->sin6_addr, 16);
    const auto it = relayedPeers_.find(bytes);
    return it == relayedPeers_.end() ? nullptr : &it->second;
}

ngtcp2_tstamp QuicEndpoint::arrivalTime() {
    if (!receiving_)
        return now();
    if (arrivedAt_ == 0)
        arrivedAt_ = now();
    return arrivedAt_;
}

void QuicEndpoint::answerAfterReceive(std::shared_ptr<QuicConnectionState> connection) {
    // Outside a receive batch nothing would take up the list: the write is posted instead.
    if (!receiving_) {
        connection->answerDue = false;
        connection->scheduleWrite();
        return;
    }
    answering_.push_back(std::move(connection));
}

void QuicEndpoint::sendRelayMessage(const relayWire::Message& m) {
    if (!options_.relay)
        return;
    asio::error_code ec;
    socket_.send_to(asio::buffer(relayWire::encode(m)), *options_.relay, 0, ec);
}

asio::awaitable<void> QuicEndpoint::receiveLoop(std::shared_ptr<QuicEndpoint>) {
    std::vector<std::uint8_t> buffer(65536);
    std::vector<std::shared_ptr<QuicConnectionState>> answered;
    const auto take = [this](const udp::endpoint& from, std::span<const std::uint8_t> data) {
        handleDatagram(from, data);
    };
    // The datagrams of one read came together: the clock is read for the first of them only.
    const auto afterRead = [this] { arrivedAt_ = 0; };
    for (;;) {
        auto [ec] = co_await socket_.async_wait(udp::socket::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted)
            co_return;
        // What is waiting, read at once; each connection that got some answers it with one
        // write pass right after the batch. A bounded share, so that acknowledgements go out
        // while the peer still sends.
        receiving_ = true;
        arrivedAt_ = 0;
        datagrams::receiveWaiting(socket_, buffer, receiveBudget, take, afterRead);
        receiving_ = false;
        answering_.swap(answered);
        for (auto& connection : answered) {
            connection->answerDue = false;
            connection->writeAll();
        }
        answered.clear();
    }
}

}  // namespace quillmere

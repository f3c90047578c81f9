/*
 * Moves stream bytes between ngtcp2's callbacks and coroutines that read and write them. Incoming
 * data is gathered in a stream's received_ blocks until consume takes it and hands flow-control
 * credit back through giveCredit. Outgoing data waits in chunks_ until acknowledged, while
 * scheduleWrite has the connection turn it into packets. Positions are stream offsets that keep
 * base_ <= acked_ <= sent_ <= queued_. The callbacks change a stream's state and notify changed_,
 * on which waiting coroutines look at that state again.
 */
#include "QuillmereDirect/QuicConnectionState.hpp"

#include <algorithm>
#include <cstring>

namespace quillmere {

using namespace quic;

// Does no bounds check: the caller makes sure that room() is at least n. Bytes already held do not
// move, so pointers to them stay good.
void StreamBytes::append(const std::uint8_t* from, std::size_t n) {
    std::memcpy(bytes_.get() + size_, from, n);
    size_ += n;
}

namespace {

QuicConnectionState* stateOf(void* userData) { return static_cast<QuicConnectionState*>(userData); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// What ngtcp2 tells of the streams.

namespace quic {

int receiveStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                      const std::uint8_t* data, std::size_t length, void* userData, void*) {
    auto* state = stateOf(userData);
    QuicStream* s = state->stream(id);
    if (!s) {
        // Nobody reads it any more: give the credit back so the connection goes on.
        ngtcp2_conn_extend_max_stream_offset(state->conn, id, length);
        ngtcp2_conn_extend_max_offset(state->conn, length);
        return 0;
    }
    if (length > 0) {
        // Packets' data join blocks of `chunkSize` rather than each taking an allocation of
        // its own: one packet is barely more than a kilobyte.
        auto& blocks = s->received_;
        // One packet's data is not split: with 500 bytes of room left and 1100 arriving, a new
        // block is started and the 500 stay unused. The max covers data longer than chunkSize.
        if (blocks.empty() || blocks.back().room() < length)
            blocks.emplace_back(std::max(chunkSize, length));
        blocks.back().append(data, length);
        s->confirmed_ = true;
    }
    // Outside the length check because the end of a stream can arrive with no data.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN)
        s->finReceived_ = true;
    s->changed_.notify();
    return 0;
}

int ackedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length,
                    void* userData, void*) {
    QuicStream* s = stateOf(userData)->stream(id);
    if (!s)
        return 0;
    // ngtcp2 keeps pointers to stream data rather than copies, so a chunk must live until its last
    // byte is acknowledged. With chunks of 1000 and 500 bytes, base_ 0 and acked_ 1200, the first
    // goes and base_ becomes 1000; the second ends at 1500 and stays.
    s->acked_ = std::max(s->acked_, offset + length);
    while (!s->chunks_.empty() && s->base_ + s->chunks_.front().size() <= s->acked_) {
        s->base_ += s->chunks_.front().size();
        s->chunks_.pop_front();
    }
    s->confirmed_ = true;
    s->changed_.notify();
    return 0;
}

int streamOpen(ngtcp2_conn*, std::int64_t id, void* userData) {
    auto* state = stateOf(userData);
    if (!state->server || !ngtcp2_is_bidi_stream(id))
        return 0;
    auto stream =
        std::make_shared<QuicStream>(state->weak_from_this(), id, state->endpoint->executor());
    state->streams[id] = stream;
    state->endpoint->streamOpened(stream);
    return 0;
}

int streamClose(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* userData,
                void*) {
    auto* state = stateOf(userData);
    if (auto it = state->streams.find(id); it != state->streams.end()) {
        it->second->changed_.notify();
        // The stream object stays with whoever still reads what it received.
        it->second->stopped_ = true;
        state->streams.erase(it);
    }
    // QUIC's stream limit counts streams ever opened, so without this the peer would in time be
    // unable to open another.
    if (state->server && !ngtcp2_conn_is_local_stream(conn, id))
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
}

int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* userData,
                void*) {
    if (QuicStream* s = stateOf(userData)->stream(id)) {
        // Blocks already received stay readable: waitReadable looks at them before it looks at
        // reset_.
        s->reset_ = true;
        s->changed_.notify();
    }
    return 0;
}

int streamStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* userData, void*) {
    if (QuicStream* s = stateOf(userData)->stream(id)) {
        s->stopped_ = true;
        s->changed_.notify();
    }
    return 0;
}

int extendStreamData(ngtcp2_conn*, std::int64_t, std::uint64_t, void* userData, void*) {
    // Posted, not written here, since ngtcp2 must not be asked for packets from inside its own
    // callback. The pass clears blocked_ on the streams, so the id is not needed.
    stateOf(userData)->scheduleWrite();
    return 0;
}

int extendLocalStreams(ngtcp2_conn*, std::uint64_t, void* userData) {
    stateOf(userData)->streamCredit->notify();
    return 0;
}

}  // namespace quic

void QuicConnectionState::giveCredit(std::int64_t id, std::size_t n) {
    if (ended)
        return;
    // Received bytes count against both the stream's window and the connection's, so both are
    // raised. The peer learns of it only from a packet, hence the write.
    ngtcp2_conn_extend_max_stream_offset(conn, id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    scheduleWrite();
}

// ---------------------------------------------------------------------------------------------
// Streams as their users see them.

QuicStream::QuicStream(std::weak_ptr<QuicConnectionState> connection, std::int64_t id,
                       asio::any_io_executor executor)
    : connection_(std::move(connection)), id_(id), changed_(executor) {}

// Returns 0 at the end of the stream, or for an empty buffer. With readOffset_ 300, a first block
// of 1000 and a buffer of 800, it copies 700 bytes, then 100 from the next block if it has them.
asio::awaitable<std::size_t> QuicStream::readSome(asio::mutable_buffer buffer) {
    if (!co_await waitReadable())
        co_return 0;
    // Copied out of the blocks `readable` would show, then taken as `consume` takes them.
    auto* into = static_cast<std::uint8_t*>(buffer.data());
    std::size_t n = 0, skip = readOffset_;
    for (const auto& block : received_) {
        if (n == buffer.size())
            break;
        const std::size_t part = std::min(buffer.size() - n, block.size() - skip);
        std::memcpy(into + n, block.data() + skip, part);
        n += part;
        skip = 0;
    }
    consume(n);
    co_return n;
}

// The order matters: received data is delivered before the end or an error is reported, and a
// finished stream ends normally even if the connection has ended since.
asio::awaitable<bool> QuicStream::waitReadable() {
    for (;;) {
        if (!received_.empty())
            co_return true;
        if (finReceived_)
            co_return false;
        if (reset_)
            throw QuicStreamError("stream reset by the peer");
        if (ended_)
            throw QuicStreamError("connection ended");
        co_await changed_.wait();
    }
}

// The limit counts blocks, not bytes. The buffers point into the blocks themselves and hold until
// consume drops them.
void QuicStream::readable(std::vector<asio::const_buffer>& into, std::size_t limit) const {
    into.clear();
    std::size_t skip = readOffset_;
    for (const auto& block : received_) {
        if (into.size() == limit)
            break;
        into.emplace_back(block.data() + skip, block.size() - skip);
        skip = 0;
    }
}

void QuicStream::consume(std::size_t n) {
    const std::size_t taken = n;
    while (n > 0 && !received_.empty()) {
        const std::size_t part = std::min(n, received_.front().size() - readOffset_);
        n -= part;
        readOffset_ += part;
        if (readOffset_ == received_.front().size()) {
            received_.pop_front();
            readOffset_ = 0;
        }
    }
    // Credit covers what was really taken: asked for 500 with 300 held, n ends at 200 and 300 is
    // given back. A slow reader thus holds the peer back.
    if (auto c = connection_.lock())
        c->giveCredit(id_, taken - n);
}

asio::awaitable<void> QuicStream::write(asio::const_buffer data) {
    // Queued even when the stream can no longer send them: `queuedBytes` then still has them.
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
        // The data is copied in full before the first suspension, filling the last chunk's free
        // room first.
        if (chunks_.empty() || chunks_.back().room() == 0)
            chunks_.emplace_back(chunkSize);
        auto& back = chunks_.back();
        const std::size_t n = std::min(left, back.room());
        back.append(bytes, n);
        bytes += n;
        left -= n;
        queued_ += n;
    }
    co_await sendQueued();
}

asio::awaitable<void> QuicStream::write(StreamBytes bytes) {
    if (bytes.size() > 0) {
        queued_ += bytes.size();
        chunks_.push_back(std::move(bytes));
    }
    co_await sendQueued();
}

// Starts at base_, not acked_, so acknowledged bytes at the front of a partly acknowledged chunk
// are included.
std::vector<std::uint8_t> QuicStream::queuedBytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(queued_ - base_));
    for (const auto& chunk : chunks_)
        out.insert(out.end(), chunk.data(), chunk.data() + chunk.size());
    return out;
}

asio::awaitable<void> QuicStream::sendQueued() {
    if (ended_ || stopped_)
        throw QuicStreamError(ended_ ? "connection ended" : "the peer stopped reading");
    if (auto c = connection_.lock())
        c->scheduleWrite();
    // Holds the writer back until at most maxUnacked bytes are unacknowledged; returning does not
    // mean that the peer has the data.
    while (queued_ - acked_ > maxUnacked) {
        if (ended_ || stopped_)
            throw QuicStreamError(ended_ ? "connection ended" : "the peer stopped reading");
        co_await changed_.wait();
    }
}

void QuicStream::finish() {
    if (finQueued_)
        return;
    // Only marks the end: writeAll sends it with the last queued bytes, or alone if they have
    // already gone.
    finQueued_ = true;
    if (auto c = connection_.lock())
        c->scheduleWrite();
}

void QuicStream::abort() {
    auto c = connection_.lock();
    if (!c || c->ended || ended_)
        return;
    // Shuts down both directions. ngtcp2 only notes this, so a write must follow to tell the peer.
    ngtcp2_conn_shutdown_stream(c->conn, id_, 0);
    c->scheduleWrite();
}
}  // namespace quillmere

#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio.hpp>

#include "QuillmereDirect/NodeKey.hpp"
#include "QuillmereDirect/RelayWire.hpp"
#include "QuillmereDirect/Signal.hpp"

namespace quillmere {

/// The application protocol every endpoint offers and requires.
inline constexpr std::string_view directProtocol = "quillmere/box/1";

struct QuicConnectionState;
class QuicEndpoint;

/// Thrown when a stream or connection can no longer carry data: the connection ended, or the
/// peer reset the stream.
struct QuicStreamError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Bytes of a stream in room of their own: `size()` of them used of `capacity()`. Unlike a
/// vector's, the room is not zeroed first, and it never moves: bytes are only ever added after
/// the last, so what ngtcp2 or a pending socket write points into stays where it is.
class StreamBytes {
public:
    StreamBytes() = default;
    explicit StreamBytes(std::size_t capacity)
        : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t room() const { return capacity_ - size_; }
    /// Where bytes written in place go; `added(n)` then counts them.
    std::uint8_t* end() { return bytes_.get() + size_; }
    void added(std::size_t n) { size_ += n; }
    /// Copies `n` bytes (at most `room()`) after the last.
    void append(const std::uint8_t* from, std::size_t n);
    void clear() { size_ = 0; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0, capacity_ = 0;
};

/// One bidirectional stream of a connection. Everything runs on the endpoint's one thread.
class QuicStream {
public:
    QuicStream(std::weak_ptr<QuicConnectionState> connection, std::int64_t id,
               asio::any_io_executor executor);

    /// Up to `buffer.size()` bytes that arrived; 0 once the peer finished the stream. Throws
    /// QuicStreamError when the peer reset it or the connection ended before its end.
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer);
    /// Waits until bytes arrived that were not taken yet (true), or the peer finished the
    /// stream and all was taken (false). Throws as `readSome` does.
    asio::awaitable<bool> waitReadable();
    /// The bytes that arrived and were not taken yet, in order, as up to `limit` pieces that
    /// stay where they are until `consume` takes them (what arrives meanwhile goes after them).
    void readable(std::vector<asio::const_buffer>& into, std::size_t limit) const;
    /// Takes the first `n` bytes of what `readable` shows, giving the peer credit for them.
    void consume(std::size_t n);
    /// Queues the bytes for sending, waiting while much is still unacknowledged. Throws
    /// QuicStreamError when the peer no longer reads or the connection ended (the bytes are
    /// queued all the same, for `queuedBytes`).
    asio::awaitable<void> write(asio::const_buffer data);
    /// The same for bytes the stream takes over as they are, without copying them.
    asio::awaitable<void> write(StreamBytes bytes);
    /// A copy of the queued bytes not acknowledged yet; before the stream is `confirmed()`,
    /// every byte ever written to it.
    std::vector<std::uint8_t> queuedBytes() const;
    /// The far side sees the end of the stream after the queued bytes.
    void finish();
    /// Ends both directions at once (a fault of the carried connection).
    void abort();
    /// Whether the peer has shown that it has this stream: it acknowledged data of it or sent
    /// some. A stream that ends before that never reached a living peer and can be tried again.
    bool confirmed() const { return confirmed_; }

    std::int64_t id() const { return id_; }

    // The connection's bookkeeping of the stream, kept by the endpoint's QUIC callbacks.
    std::weak_ptr<QuicConnectionState> connection_;
    std::int64_t id_;
    Signal changed_;

    // Sending: the bytes from `base_` on, of which those below `sent_` went out and those below
    // `acked_` were acknowledged (and dropped).
    std::deque<StreamBytes> chunks_;
    std::uint64_t base_ = 0, sent_ = 0, acked_ = 0, queued_ = 0;
    bool finQueued_ = false, finSent_ = false, blocked_ = false, stopped_ = false;

    // Receiving.
    std::deque<StreamBytes> received_;
    std::size_t readOffset_ = 0;  // into received_.front()
    bool finReceived_ = false, reset_ = false;

    bool confirmed_ = false;
    bool ended_ = false;  // the connection is gone

private:
    /// After bytes were queued: has them sent, and waits while much is unacknowledged.
    asio::awaitable<void> sendQueued();
};

/// A QUIC connection to one peer.
class QuicConnection {
public:
    explicit QuicConnection(std::shared_ptr<QuicConnectionState> state)
        : state_(std::move(state)) {}
    /// Whether the connection has ended (closed by either side, timed out, reset).
    bool closed() const;
    /// A new bidirectional stream; throws QuicStreamError once the connection has ended.
    asio::awaitable<std::shared_ptr<QuicStream>> openStream();
    /// Whether it goes through the relay rather than directly.
    bool relayed() const;
    bool operator==(const QuicConnection& other) const { return state_ == other.state_; }

private:
    std::shared_ptr<QuicConnectionState> state_;
};

/// A peer-to-peer QUIC endpoint addressed by its Ed25519 key. It presents a self-signed
/// certificate of its key with the protocol `directProtocol`; when it connects to a node code it
/// accepts only the certificate of that key. Peers are found through the relay (when one is set)
/// and by asking on the local network; a peer that cannot be reached directly is reached through
/// the relay, which forwards the QUIC datagrams it cannot read. Runs on one thread of `io`.
class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
public:
    struct Options {
        std::optional<asio::ip::udp::endpoint> relay;  // none: no relay
        asio::ip::udp::endpoint bind{asio::ip::address_v4::any(), 0};
        /// Ask on (and answer from) the local network's discovery group.
        bool localDiscovery = true;
        /// The discovery group; tests use a port of their own.
        asio::ip::udp::endpoint discoveryGroup{asio::ip::make_address_v4("239.255.81.24"), 8126};
        /// Ask, answer and offer addresses on loopback only (tests), not on every interface.
        bool discoveryLoopbackOnly = false;
        /// Reach peers through the relay only, never directly (to measure the relay path).
        bool relayOnly = false;
    };
    using StreamHandler = std::function<void(std::shared_ptr<QuicStream>)>;

    /// The UDP port an endpoint of this key tries first. A library whose carrier restarts
    /// comes back on the same port, so that recorders still holding a connection to the old
    /// run hear at once that it is gone (a stateless reset) instead of after a time-out.
    static std::uint16_t preferredPort(const NodePublicKey& key);

    /// Binds the endpoint's socket; throws std::system_error when it cannot.
    QuicEndpoint(asio::io_context& io, NodeKey key, Options options);
    ~QuicEndpoint();
    QuicEndpoint(const QuicEndpoint&) = delete;
    QuicEndpoint& operator=(const QuicEndpoint&) = delete;

    /// Starts receiving and, with a relay, logging in to it.
    void start();
    /// Accepts connections from now on; each stream a peer opens goes to `handler`.
    void accept(StreamHandler handler);
    /// Returns once the relay has welcomed this endpoint, at once without a relay.
    asio::awaitable<void> homeRelayConnected();
    /// A connection to the endpoint of `node`, directly or through the relay. Throws
    /// std::runtime_error when it cannot be found or reached, or its certificate is not its.
    asio::awaitable<QuicConnection> connect(NodePublicKey node);

    const NodeKey& key() const { return key_; }
    asio::ip::udp::endpoint localEndpoint() const { return socket_.local_endpoint(); }

    // Used by connections.
    void sendDatagram(const struct sockaddr* remote, std::span<const std::uint8_t> data);
    /// Datagrams of `segmentSize` bytes each, the last one perhaps shorter, one after another
    /// in `data`: sent as one block where the system allows.
    void sendDatagrams(const struct sockaddr* remote, std::span<const std::uint8_t> data,
                       std::size_t segmentSize);
    /// How many bytes the relay's message puts before each datagram to `remote`: its
    /// `forwardHeaderSize` when `remote` is a peer reached through the relay, else 0.
    std::size_t framingFor(const struct sockaddr* remote) const;
    /// As `sendDatagrams`, for datagrams to a peer reached through the relay each of which
    /// already starts with `framingFor(remote)` bytes of room, `segmentSize` counting them:
    /// the relay's message is written there, and nothing is copied.
    void sendFramedDatagrams(const struct sockaddr* remote, std::span<std::uint8_t> data,
                             std::size_t segmentSize);
    /// When the datagram being read now arrived, on the clock of `quic::now()`: the datagrams
    /// of one read of the socket share one reading of the clock. Outside the receive loop, now.
    std::uint64_t arrivalTime();
    /// Has `connection` write once the datagrams being read now are all taken.
    void answerAfterReceive(std::shared_ptr<QuicConnectionState> connection);
    void addConnectionID(const std::vector<std::uint8_t>& cid,
                         const std::shared_ptr<QuicConnectionState>& connection);
    void removeConnectionID(const std::vector<std::uint8_t>& cid);
    const std::array<std::uint8_t, 32>& resetSecret() const { return resetSecret_; }
    void streamOpened(std::shared_ptr<QuicStream> stream);
    /// A connection completed its handshake or ended: the relay learns soon which peers this
    /// endpoint has now.
    void peersChanged();
    /// The keys the relay is told are this endpoint's own peers: those it dialled lately, newest
    /// first, then those it has a relayed connection with, the longest-standing first (at most
    /// `relayWire::maxPeers`).
    std::vector<NodePublicKey> relayPeers() const;
    asio::any_io_executor executor() { return io_.get_executor(); }
    struct Credentials;
    Credentials& credentials() { return *credentials_; }

private:
    asio::awaitable<void> receiveLoop(std::shared_ptr<QuicEndpoint> self);
    asio::awaitable<void> discoveryLoop();
    asio::awaitable<void> relayLoop();
    void handleDatagram(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data);
    void handleRelayMessage(const asio::ip::udp::endpoint& from, const relayWire::Message& m);
    /// A QUIC datagram of `peer` that the relay forwarded.
    void handleRelayed(const NodePublicKey& peer, std::span<const std::uint8_t> data);
    void handleQuic(const struct sockaddr* remote, std::size_t remoteLength,
                    std::span<const std::uint8_t> data);
    /// The connection known by `id`, or null. Datagrams come in runs for one connection: the
    /// one found last is tried first.
    QuicConnectionState* connectionOf(std::span<const std::uint8_t> id);
    void sendRelayMessage(const relayWire::Message& m);
    asio::awaitable<std::vector<asio::ip::udp::endpoint>> lookup(const NodePublicKey& node);
    asio::awaitable<std::vector<asio::ip::udp::endpoint>> discover(const NodePublicKey& node);
    std::shared_ptr<QuicConnectionState> startClient(const NodePublicKey& node,
                                                     const struct sockaddr* remote,
                                                     std::size_t remoteLength, bool relayed,
                                                     std::shared_ptr<Signal> watcher);
    std::vector<asio::ip::udp::endpoint> offeredAddresses() const;
    /// The key of the peer reached through the relay under the made-up address `remote`;
    /// null for any other address.
    const NodePublicKey* relayedPeer(const struct sockaddr* remote) const;

    asio::io_context& io_;
    NodeKey key_;
    Options options_;
    asio::ip::udp::socket socket_;
    std::optional<asio::ip::udp::socket> discoverySocket_;
    std::unique_ptr<Credentials> credentials_;
    std::array<std::uint8_t, 32> resetSecret_{};
    /// Stateless resets still to be sent, topped up at `resetsPerSecond` with a quarter of a
    /// second in hand: a reset answers anybody's datagram, so they are limited on their own
    /// and kept small, and a stranger's flood of them never takes what this endpoint may have
    /// forwarded to its peers through the relay.
    static constexpr double resetsPerSecond = 100;
    static constexpr std::size_t resetSize = 41;
    double resetsLeft_ = resetsPerSecond / 4;
    std::chrono::steady_clock::time_point resetsToppedUp_ = std::chrono::steady_clock::now();
    /// Handshakes that may still begin, topped up the same way: each costs this endpoint a
    /// key exchange and a signature, and anybody can ask for one.
    static constexpr double handshakesPerSecond = 64;
    double handshakesLeft_ = handshakesPerSecond / 4;
    std::chrono::steady_clock::time_point handshakesToppedUp_ = std::chrono::steady_clock::now();
    /// Orders connection ids as vectors of bytes are ordered, and finds one from its bytes where
    /// they lie in a packet, without copying them first.
    struct IDOrder {
        using is_transparent = void;
        bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
        }
    };
    std::map<std::vector<std::uint8_t>, std::shared_ptr<QuicConnectionState>, IDOrder> connections_;
    // The connection found last, and the id it was found by (null: none kept; let go
    // whenever an id is added or removed).
    QuicConnectionState* lastFound_ = nullptr;
    std::vector<std::uint8_t> lastFoundID_;
    StreamHandler streamHandler_;
    std::vector<std::shared_ptr<QuicConnectionState>> answering_;  // read from, to write
    bool receiving_ = false;       // inside a batch of the receive loop
    std::uint64_t arrivedAt_ = 0;  // when this read's datagrams came; 0: not read yet
    bool accepting_ = false;

    // Relay.
    bool welcomed_ = false;
    /// The nodes `connect` was asked for lately, newest last.
    std::vector<NodePublicKey> dialled_;
    /// The peers named in the last login sent; a change is sent at once.
    std::vector<NodePublicKey> loggedPeers_;
    bool peersPending_ = false;  // a check of them is posted
    std::shared_ptr<Signal> relayChanged_;
    // Relayed peers appear to QUIC under made-up addresses, one per peer key.
    std::map<std::array<std::uint8_t, 16>, NodePublicKey> relayedPeers_;
    std::vector<std::uint8_t> relayBlock_;  // datagrams for the relay, each in its message
    struct Lookup {
        bool answered = false;
        std::vector<asio::ip::udp::endpoint> candidates;
    };
    std::map<NodePublicKey, Lookup> lookups_;
    // Discovery answers, by key.
    std::map<NodePublicKey, std::vector<asio::ip::udp::endpoint>> heard_;
    std::shared_ptr<Signal> discoveryChanged_;
};

}  // namespace quillmere

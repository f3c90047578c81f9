#pragma once

// The inside of the QUIC endpoint, shared by its parts: the connection (QuicConnection.cpp),
// its streams (QuicStream.cpp), its timers (QuicTimers.cpp) and its packet I/O (QuicIO.cpp).
// Nothing outside QuillmereDirect includes this.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "QuillmereDirect/QuicEndpoint.hpp"

namespace quillmere {

namespace quic {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t cidLength = 18;
inline constexpr std::size_t maxPayload = 1300;  // leaves room for the relay's framing on any path
inline constexpr std::uint64_t streamWindow = 4 << 20;
inline constexpr std::uint64_t connectionWindow = 16 << 20;
inline constexpr std::uint64_t maxUnacked = 4 << 20;  // per stream, before a writer waits
inline constexpr std::size_t chunkSize = 64 * 1024;
inline constexpr auto idleTimeout = 30s;
inline constexpr auto keepAlive = 10s;
inline constexpr auto handshakeTimeout = 10s;
inline constexpr const char* priorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

/// Now on the clock that ngtcp2 is given: steady nanoseconds.
ngtcp2_tstamp now();
void randomBytes(std::uint8_t* data, std::size_t length);
ngtcp2_cid randomCID();
/// Settings both ends of a connection start with.
ngtcp2_settings connectionSettings();
/// Transport parameters both ends offer; `streams` is how many streams the peer may open.
ngtcp2_transport_params transportParams(std::uint64_t streams);
inline std::vector<std::uint8_t> cidBytes(const std::uint8_t* data, std::size_t length) {
    return {data, data + length};
}

// The stream callbacks of ngtcp2 (QuicStream.cpp).
int receiveStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                      const std::uint8_t* data, std::size_t length, void* userData, void*);
int ackedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length,
                    void* userData, void*);
int streamOpen(ngtcp2_conn*, std::int64_t id, void* userData);
int streamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                void* userData, void*);
int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t size, std::uint64_t code,
                void* userData, void*);
int streamStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* userData, void*);
int extendStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t limit, void* userData, void*);
int extendLocalStreams(ngtcp2_conn*, std::uint64_t limit, void* userData);

}  // namespace quic

/// The endpoint's self-signed certificate, and the check of the dialled peer's.
struct QuicEndpoint::Credentials {
    gnutls_certificate_credentials_t server = nullptr;
    gnutls_certificate_credentials_t client = nullptr;
    gnutls_x509_crt_t certificate = nullptr;
    gnutls_x509_privkey_t privateKey = nullptr;

    explicit Credentials(const NodeKey& key);
    ~Credentials();
};

/// One QUIC connection of the endpoint, on its one thread.
struct QuicConnectionState : std::enable_shared_from_this<QuicConnectionState> {
    QuicEndpoint* endpoint;
    bool server;
    bool relayed;
    NodePublicKey expected{};  // a client's peer
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    sockaddr_storage local{}, remote{};
    socklen_t localLength = 0, remoteLength = 0;
    asio::steady_timer timer;
    std::map<std::int64_t, std::shared_ptr<QuicStream>> streams;
    std::vector<std::vector<std::uint8_t>> cids;
    bool handshakeDone = false;
    /// When the handshake completed: the relay is told of the longest-standing peers first.
    std::chrono::steady_clock::time_point established{};
    bool ended = false;
    bool writeScheduled = false;
    bool answerDue = false;               // read something: a write pass follows the receive batch
    ngtcp2_tstamp armedFor = UINT64_MAX;  // when the timer fires (UINT64_MAX: not set)
    bool handledWhenDue = false;          // the last arm() found its expiry passed and handled it
    std::shared_ptr<Signal> watcher;  // told when the handshake completes or the connection ends
    std::shared_ptr<Signal> streamCredit;
    std::vector<std::uint8_t> sendBlock;  // the packets of one write pass, before they go

    QuicConnectionState(QuicEndpoint* endpoint, bool server, bool relayed);
    ~QuicConnectionState();

    ngtcp2_path path() {
        return ngtcp2_path{{reinterpret_cast<sockaddr*>(&local), localLength},
                           {reinterpret_cast<sockaddr*>(&remote), remoteLength},
                           nullptr};
    }
    QuicStream* stream(std::int64_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }

    // Connection (QuicConnection.cpp).
    void registerCID(const std::uint8_t* data, std::size_t length);
    void setupTLS(QuicEndpoint::Credentials& credentials);
    static ngtcp2_callbacks callbacks(bool server);
    /// Ends the connection after a library error: a closing packet when one is due.
    void fail(int rv);
    /// Forgets the connection: its streams fail, its ids are released.
    void end();

    // Packets (QuicIO.cpp).
    /// Takes one datagram that arrived for this connection; the endpoint answers (with one
    /// write pass) once the datagrams that arrived together are all read.
    void read(std::span<const std::uint8_t> data);
    /// Writes everything that is due, soon: once the current handler is done.
    void scheduleWrite();
    void writeAll();
    QuicStream* nextSendable();
    static void account(QuicStream* s, ngtcp2_ssize written, std::uint32_t flags);

    // Timers (QuicTimers.cpp).
    /// Sets the timer to the connection's next expiry.
    void arm();
    /// Has ngtcp2 handle what is due at `ts`; false when that ended the connection.
    bool handleExpiry(ngtcp2_tstamp ts);

    // Streams (QuicStream.cpp).
    /// Gives the peer back the credit of `n` bytes read from stream `id`.
    void giveCredit(std::int64_t id, std::size_t n);
};

}  // namespace quillmere

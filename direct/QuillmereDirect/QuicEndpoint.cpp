#include "QuillmereDirect/QuicEndpoint.hpp"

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

namespace quillmere {

namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t cidLength = 18;
constexpr std::size_t maxPayload = 1300;  // leaves room for the relay's framing on any path
constexpr std::uint64_t streamWindow = 1 << 20;
constexpr std::uint64_t connectionWindow = 16 << 20;
constexpr std::uint64_t maxUnacked = 1 << 20;  // per stream, before a writer waits
constexpr std::size_t chunkSize = 64 * 1024;
constexpr auto idleTimeout = 30s;
constexpr auto keepAlive = 10s;
constexpr auto handshakeTimeout = 10s;
constexpr auto relayRefresh = 15s;
constexpr auto directWait = 1500ms;
constexpr auto relayedWait = 10s;
constexpr const char* priorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

void randomBytes(std::uint8_t* data, std::size_t length) {
    if (RAND_bytes(data, static_cast<int>(length)) != 1)
        throw std::runtime_error("no random bytes");
}

ngtcp2_cid randomCID() {
    ngtcp2_cid cid{};
    cid.datalen = cidLength;
    randomBytes(cid.data, cidLength);
    return cid;
}

/// Settings both ends of a connection start with.
ngtcp2_settings connectionSettings() {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    settings.max_tx_udp_payload_size = maxPayload;
    settings.no_pmtud = 1;
    // Rate-based: on a busy computer the delays of scheduling look like losses to a
    // loss-based controller, which then keeps the window at a few packets.
    settings.cc_algo = NGTCP2_CC_ALGO_BBR;
    settings.handshake_timeout = std::chrono::nanoseconds(handshakeTimeout).count();
    return settings;
}

/// Transport parameters both ends offer; `streams` is how many streams the peer may open.
ngtcp2_transport_params transportParams(std::uint64_t streams) {
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = streams;
    params.initial_max_stream_data_bidi_local = streamWindow;
    params.initial_max_stream_data_bidi_remote = streamWindow;
    params.initial_max_data = connectionWindow;
    params.max_idle_timeout = std::chrono::nanoseconds(idleTimeout).count();
    return params;
}

std::vector<std::uint8_t> cidBytes(const std::uint8_t* data, std::size_t length) {
    return {data, data + length};
}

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
// Credentials: the endpoint's self-signed certificate, and the check of the dialled peer's.

struct QuicEndpoint::Credentials {
    gnutls_certificate_credentials_t server = nullptr;
    gnutls_certificate_credentials_t client = nullptr;
    gnutls_x509_crt_t certificate = nullptr;
    gnutls_x509_privkey_t privateKey = nullptr;

    explicit Credentials(const NodeKey& key);
    ~Credentials() {
        if (server)
            gnutls_certificate_free_credentials(server);
        if (client)
            gnutls_certificate_free_credentials(client);
        if (certificate)
            gnutls_x509_crt_deinit(certificate);
        if (privateKey)
            gnutls_x509_privkey_deinit(privateKey);
    }
};

namespace {

void check(int rv, const char* what) {
    if (rv < 0)
        throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

}  // namespace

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
    bool ended = false;
    bool writeScheduled = false;
    ngtcp2_tstamp armedFor = UINT64_MAX;  // the expiry the timer waits for
    std::shared_ptr<Signal> watcher;  // told when the handshake completes or the connection ends
    std::shared_ptr<Signal> streamCredit;

    QuicConnectionState(QuicEndpoint* endpoint, bool server, bool relayed)
        : endpoint(endpoint), server(server), relayed(relayed), timer(endpoint->executor()),
          streamCredit(std::make_shared<Signal>(endpoint->executor())) {
        ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
            return static_cast<QuicConnectionState*>(r->user_data)->conn;
        };
        ref.user_data = this;
    }
    ~QuicConnectionState() {
        if (conn)
            ngtcp2_conn_del(conn);
        if (session)
            gnutls_deinit(session);
    }

    ngtcp2_path path() {
        return ngtcp2_path{{reinterpret_cast<sockaddr*>(&local), localLength},
                           {reinterpret_cast<sockaddr*>(&remote), remoteLength},
                           nullptr};
    }

    void registerCID(const std::uint8_t* data, std::size_t length) {
        auto bytes = cidBytes(data, length);
        cids.push_back(bytes);
        endpoint->addConnectionID(bytes, shared_from_this());
    }

    void setupTLS(QuicEndpoint::Credentials& credentials);
    static ngtcp2_callbacks callbacks(bool server);

    void read(std::span<const std::uint8_t> data) {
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

    /// Ends the connection after a library error: a closing packet when one is due.
    void fail(int rv) {
        if (ended)
            return;
        if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_DROP_CONN &&
            rv != NGTCP2_ERR_IDLE_CLOSE && rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            ngtcp2_connection_close_error error{};
            if (rv == NGTCP2_ERR_CRYPTO)
                ngtcp2_connection_close_error_set_transport_error_tls_alert(
                    &error, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
            else
                ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
            std::array<std::uint8_t, maxPayload> buffer{};
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info info{};
            const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &info, buffer.data(),
                                                              buffer.size(), &error, now());
            if (n > 0)
                endpoint->sendDatagram(ps.path.remote.addr,
                                       {buffer.data(), static_cast<std::size_t>(n)});
        }
        end();
    }

    /// Forgets the connection: its streams fail, its ids are released.
    void end() {
        if (ended)
            return;
        ended = true;
        auto keep = shared_from_this();
        timer.cancel();
        for (const auto& cid : cids)
            endpoint->removeConnectionID(cid);
        cids.clear();
        for (auto& [id, stream] : streams) {
            stream->ended_ = true;
            stream->changed_.notify();
        }
        streams.clear();
        streamCredit->notify();
        if (watcher)
            watcher->notify();
    }

    void scheduleWrite() {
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

    QuicStream* nextSendable() {
        for (auto& [id, s] : streams) {
            if (s->blocked_ || s->stopped_)
                continue;
            if (s->sent_ < s->queued_ || (s->finQueued_ && !s->finSent_))
                return s.get();
        }
        return nullptr;
    }

    void writeAll() {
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

    static void account(QuicStream* s, ngtcp2_ssize written, std::uint32_t flags) {
        if (!s || written < 0)
            return;
        s->sent_ += static_cast<std::uint64_t>(written);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_ == s->queued_)
            s->finSent_ = true;
    }

    void arm() {
        if (ended)
            return;
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
        if (expiry == armedFor)
            return;
        armedFor = expiry;
        if (expiry == UINT64_MAX) {
            timer.cancel();
            return;
        }
        timer.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
        timer.async_wait([weak = weak_from_this()](asio::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->ended)
                return;
            self->armedFor = UINT64_MAX;
            const int rv = ngtcp2_conn_handle_expiry(self->conn, now());
            if (rv != 0) {
                self->fail(rv);
                return;
            }
            self->writeAll();
        });
    }

    QuicStream* stream(std::int64_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }

    void giveCredit(std::int64_t id, std::size_t n) {
        if (ended)
            return;
        ngtcp2_conn_extend_max_stream_offset(conn, id, n);
        ngtcp2_conn_extend_max_offset(conn, n);
        scheduleWrite();
    }
};

namespace {

QuicConnectionState* stateOf(void* userData) { return static_cast<QuicConnectionState*>(userData); }

void ngtcp2Random(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    randomBytes(dest, length);
}

int newConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                    void* userData) {
    auto* state = stateOf(userData);
    cid->datalen = length;
    randomBytes(cid->data, length);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, state->endpoint->resetSecret().data(),
                                                     state->endpoint->resetSecret().size(),
                                                     cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    state->registerCID(cid->data, cid->datalen);
    return 0;
}

int removeConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
    auto* state = stateOf(userData);
    auto bytes = cidBytes(cid->data, cid->datalen);
    state->endpoint->removeConnectionID(bytes);
    std::erase(state->cids, bytes);
    return 0;
}

int handshakeCompleted(ngtcp2_conn*, void* userData) {
    auto* state = stateOf(userData);
    // A peer that did not agree on the protocol is refused even when the TLS library let the
    // handshake through without one.
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(state->session, &selected) != 0 ||
        std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) !=
            directProtocol)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    state->handshakeDone = true;
    if (state->watcher)
        state->watcher->notify();
    return 0;
}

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
        s->received_.emplace_back(data, data + length);
        s->confirmed_ = true;
    }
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
    if (state->server && !ngtcp2_conn_is_local_stream(conn, id))
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
}

int streamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* userData,
                void*) {
    if (QuicStream* s = stateOf(userData)->stream(id)) {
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
    stateOf(userData)->scheduleWrite();
    return 0;
}

int extendLocalStreams(ngtcp2_conn*, std::uint64_t, void* userData) {
    stateOf(userData)->streamCredit->notify();
    return 0;
}

int verifyPeer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* state = static_cast<QuicConnectionState*>(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
    if (!certificates || count == 0)
        return GNUTLS_E_CERTIFICATE_ERROR;
    gnutls_x509_crt_t certificate = nullptr;
    if (gnutls_x509_crt_init(&certificate) < 0)
        return GNUTLS_E_CERTIFICATE_ERROR;
    bool matches = false;
    if (gnutls_x509_crt_import(certificate, &certificates[0], GNUTLS_X509_FMT_DER) >= 0 &&
        gnutls_x509_crt_get_pk_algorithm(certificate, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
        gnutls_ecc_curve_t curve{};
        gnutls_datum_t x{};
        if (gnutls_x509_crt_get_pk_ecc_raw(certificate, &curve, &x, nullptr) >= 0) {
            matches = x.size == state->expected.size() &&
                      std::memcmp(x.data, state->expected.data(), x.size) == 0;
            gnutls_free(x.data);
        }
    }
    gnutls_x509_crt_deinit(certificate);
    return matches ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

ngtcp2_callbacks QuicConnectionState::callbacks(bool server) {
    ngtcp2_callbacks c{};
    if (server)
        c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    else {
        c.client_initial = ngtcp2_crypto_client_initial_cb;
        c.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    c.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    c.encrypt = ngtcp2_crypto_encrypt_cb;
    c.decrypt = ngtcp2_crypto_decrypt_cb;
    c.hp_mask = ngtcp2_crypto_hp_mask_cb;
    c.update_key = ngtcp2_crypto_update_key_cb;
    c.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    c.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    c.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    c.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    c.rand = ngtcp2Random;
    c.get_new_connection_id = newConnectionID;
    c.remove_connection_id = removeConnectionID;
    c.handshake_completed = handshakeCompleted;
    c.recv_stream_data = receiveStreamData;
    c.acked_stream_data_offset = ackedStreamData;
    c.stream_open = streamOpen;
    c.stream_close = streamClose;
    c.stream_reset = streamReset;
    c.stream_stop_sending = streamStopSending;
    c.extend_max_stream_data = extendStreamData;
    c.extend_max_local_streams_bidi = extendLocalStreams;
    return c;
}

void QuicConnectionState::setupTLS(QuicEndpoint::Credentials& credentials) {
    check(gnutls_init(&session,
                      (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA),
          "gnutls_init");
    check(gnutls_priority_set_direct(session, priorities, nullptr), "priorities");
    if (server) {
        if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0)
            throw std::runtime_error("QUIC TLS setup failed");
        check(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.server),
              "credentials");
    } else {
        if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0)
            throw std::runtime_error("QUIC TLS setup failed");
        check(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.client),
              "credentials");
    }
    gnutls_datum_t protocol{
        reinterpret_cast<unsigned char*>(const_cast<char*>(directProtocol.data())),
        static_cast<unsigned>(directProtocol.size())};
    check(gnutls_alpn_set_protocols(session, &protocol, 1, GNUTLS_ALPN_MANDATORY), "alpn");
    gnutls_session_set_ptr(session, &ref);
    ngtcp2_conn_set_tls_native_handle(conn, session);
}

QuicEndpoint::Credentials::Credentials(const NodeKey& key) {
    check(gnutls_x509_privkey_init(&privateKey), "key");
    gnutls_datum_t x{const_cast<unsigned char*>(key.publicKey().data()), 32};
    gnutls_datum_t k{const_cast<unsigned char*>(key.secret().data()), 32};
    check(gnutls_x509_privkey_import_ecc_raw(privateKey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k),
          "key");
    check(gnutls_x509_crt_init(&certificate), "certificate");
    check(gnutls_x509_crt_set_version(certificate, 3), "certificate");
    std::array<std::uint8_t, 8> serial{};
    randomBytes(serial.data(), serial.size());
    serial[0] &= 0x7f;
    check(gnutls_x509_crt_set_serial(certificate, serial.data(), serial.size()), "certificate");
    const std::time_t t = std::time(nullptr);
    check(gnutls_x509_crt_set_activation_time(certificate, t - 86400), "certificate");
    check(gnutls_x509_crt_set_expiration_time(certificate, t + 20LL * 365 * 86400), "certificate");
    check(gnutls_x509_crt_set_key(certificate, privateKey), "certificate");
    const std::string name = key.nodeCode();
    check(gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                        static_cast<unsigned>(name.size())),
          "certificate");
    check(gnutls_x509_crt_sign2(certificate, certificate, privateKey, GNUTLS_DIG_SHA512, 0),
          "certificate");
    check(gnutls_certificate_allocate_credentials(&server), "credentials");
    check(gnutls_certificate_set_x509_key(server, &certificate, 1, privateKey), "credentials");
    check(gnutls_certificate_allocate_credentials(&client), "credentials");
    gnutls_certificate_set_verify_function(client, verifyPeer);
}

// ---------------------------------------------------------------------------------------------
// Streams

QuicStream::QuicStream(std::weak_ptr<QuicConnectionState> connection, std::int64_t id,
                       asio::any_io_executor executor)
    : connection_(std::move(connection)), id_(id), changed_(executor) {}

asio::awaitable<std::size_t> QuicStream::readSome(asio::mutable_buffer buffer) {
    for (;;) {
        if (!received_.empty()) {
            std::size_t n = 0;
            auto* into = static_cast<std::uint8_t*>(buffer.data());
            while (n < buffer.size() && !received_.empty()) {
                auto& front = received_.front();
                const std::size_t part = std::min(buffer.size() - n, front.size() - readOffset_);
                std::memcpy(into + n, front.data() + readOffset_, part);
                n += part;
                readOffset_ += part;
                if (readOffset_ == front.size()) {
                    received_.pop_front();
                    readOffset_ = 0;
                }
            }
            if (auto c = connection_.lock())
                c->giveCredit(id_, n);
            co_return n;
        }
        if (finReceived_)
            co_return 0;
        if (reset_)
            throw QuicStreamError("stream reset by the peer");
        if (ended_)
            throw QuicStreamError("connection ended");
        co_await changed_.wait();
    }
}

asio::awaitable<void> QuicStream::write(asio::const_buffer data) {
    if (ended_ || stopped_)
        throw QuicStreamError(ended_ ? "connection ended" : "the peer stopped reading");
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
        if (chunks_.empty() || chunks_.back().size() >= chunkSize) {
            chunks_.emplace_back();
            chunks_.back().reserve(chunkSize);
        }
        auto& back = chunks_.back();
        const std::size_t n = std::min(left, chunkSize - back.size());
        back.insert(back.end(), bytes, bytes + n);
        bytes += n;
        left -= n;
        queued_ += n;
    }
    if (auto c = connection_.lock())
        c->scheduleWrite();
    while (queued_ - acked_ > maxUnacked) {
        if (ended_ || stopped_)
            throw QuicStreamError(ended_ ? "connection ended" : "the peer stopped reading");
        co_await changed_.wait();
    }
}

void QuicStream::finish() {
    if (finQueued_)
        return;
    finQueued_ = true;
    if (auto c = connection_.lock())
        c->scheduleWrite();
}

void QuicStream::abort() {
    auto c = connection_.lock();
    if (!c || c->ended || ended_)
        return;
    ngtcp2_conn_shutdown_stream(c->conn, id_, 0);
    c->scheduleWrite();
}

// ---------------------------------------------------------------------------------------------
// Connections

bool QuicConnection::closed() const { return state_->ended; }
bool QuicConnection::relayed() const { return state_->relayed; }

asio::awaitable<std::shared_ptr<QuicStream>> QuicConnection::openStream() {
    auto state = state_;
    for (;;) {
        if (state->ended)
            throw QuicStreamError("connection ended");
        std::int64_t id = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(state->conn, &id, nullptr);
        if (rv == 0) {
            auto stream = std::make_shared<QuicStream>(state, id, state->endpoint->executor());
            state->streams[id] = stream;
            co_return stream;
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            throw QuicStreamError(ngtcp2_strerror(rv));
        // As many streams as the peer allows are open: wait until one closes.
        co_await state->streamCredit->wait();
    }
}

// ---------------------------------------------------------------------------------------------
// Endpoint

namespace {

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
}

void QuicEndpoint::removeConnectionID(const std::vector<std::uint8_t>& cid) {
    connections_.erase(cid);
}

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
    if (relayWire::isRelayMessage(data)) {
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
        login.signature = key_.sign(relayWire::loginText(m.nonce, login.key, login.addresses));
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
    case Type::from: {
        const auto bytes = virtualAddress(m.key);
        relayedPeers_[bytes] = m.key;
        const auto address = virtualSockaddr(bytes);
        handleQuic(reinterpret_cast<const sockaddr*>(&address), sizeof address, m.payload);
        break;
    }
    default:
        break;
    }
}

void QuicEndpoint::handleQuic(const sockaddr* remote, std::size_t remoteLength,
                              std::span<const std::uint8_t> data) {
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), cidLength) != 0)
        return;
    if (auto it = connections_.find(cidBytes(vc.dcid, vc.dcidlen)); it != connections_.end()) {
        auto connection = it->second;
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
        // The reset is smaller than what caused it, so two endpoints never keep resetting.
        if (data.size() < 42)
            return;
        ngtcp2_cid cid{};
        cid.datalen = vc.dcidlen;
        std::memcpy(cid.data, vc.dcid, vc.dcidlen);
        std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
        if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), resetSecret_.data(),
                                                         resetSecret_.size(), &cid) != 0)
            return;
        std::array<std::uint8_t, maxPayload> random{};
        std::array<std::uint8_t, maxPayload> out{};
        const std::size_t size = std::min(data.size() - 1, out.size());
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

    auto state = std::make_shared<QuicConnectionState>(
        this, true, remote->sa_family == AF_INET6 && options_.bind.address().is_v4());
    const auto localEndpoint = socket_.local_endpoint();
    std::memcpy(&state->local, localEndpoint.data(), localEndpoint.size());
    state->localLength = static_cast<socklen_t>(localEndpoint.size());
    std::memcpy(&state->remote, remote, remoteLength);
    state->remoteLength = static_cast<socklen_t>(remoteLength);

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

asio::awaitable<QuicConnection> QuicEndpoint::connect(NodePublicKey node) {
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

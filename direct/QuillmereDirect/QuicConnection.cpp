/*
 * Sets up, authenticates and ends QUIC connections, joining ngtcp2, which runs the protocol, to
 * GnuTLS, which runs the handshake. ngtcp2 hands its callbacks the QuicConnectionState as user
 * data, and the TLS session reaches the same state through ref. The ngtcp2 connection must exist
 * before setupTLS, which attaches the session to it. Connection ids are recorded both at the
 * endpoint and in cids, so that end can release them. Code that waits sleeps on signals and looks
 * at the state again when woken, so flags are set before a signal is given.
 */
#include "QuillmereDirect/QuicConnectionState.hpp"

#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>

namespace quillmere {

namespace quic {

// A steady clock is needed because ngtcp2 expects time that never runs backwards; a wall clock can
// be set back.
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
    // Path MTU discovery would probe with packets larger than maxPayload, so it is off and the
    // size stays at 1300 bytes.
    settings.no_pmtud = 1;
    // The library's own default. BBR sizes its window from the least round trip it has seen:
    // on loopback that is tens of microseconds while a busy computer answers in hundreds, and
    // the window then holds the transfer to a fraction of what the path carries.
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // ngtcp2 counts durations in nanoseconds: 10 s becomes 10,000,000,000.
    settings.handshake_timeout = std::chrono::nanoseconds(handshakeTimeout).count();
    return settings;
}

/// Transport parameters both ends offer; `streams` is how many streams the peer may open.
ngtcp2_transport_params transportParams(std::uint64_t streams) {
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Only bidirectional streams are granted. The limit for unidirectional ones keeps the
    // library's default of zero, so the peer cannot open any.
    params.initial_max_streams_bidi = streams;
    params.initial_max_stream_data_bidi_local = streamWindow;
    params.initial_max_stream_data_bidi_remote = streamWindow;
    // Shared by all streams of the connection: four streams that each have a full 4 MiB window
    // unread use up these 16 MiB, and a fifth then has to wait for credit.
    params.initial_max_data = connectionWindow;
    params.max_idle_timeout = std::chrono::nanoseconds(idleTimeout).count();
    return params;
}

}  // namespace quic

using namespace quic;

namespace {

// GnuTLS reports errors as negative codes; zero and positive results pass.
void check(int rv, const char* what) {
    if (rv < 0)
        throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

QuicConnectionState* stateOf(void* userData) { return static_cast<QuicConnectionState*>(userData); }

void ngtcp2Random(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    randomBytes(dest, length);
}

// Called when ngtcp2 wants another id for the peer to address this end by. The id must be filled
// in first, since the reset token is computed from it and the endpoint's secret; the same token
// can thus be worked out again from the id alone, without the connection's state.
int newConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                    void* userData) {
    auto* state = stateOf(userData);
    cid->datalen = length;
    randomBytes(cid->data, length);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, state->endpoint->resetSecret().data(),
                                                     state->endpoint->resetSecret().size(),
                                                     cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    // Registered before ngtcp2 can announce the id, so that it is already known to the endpoint
    // when the peer starts using it.
    state->registerCID(cid->data, cid->datalen);
    return 0;
}

int removeConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
    auto* state = stateOf(userData);
    auto bytes = cidBytes(cid->data, cid->datalen);
    state->endpoint->removeConnectionID(bytes);
    // Dropped here as well, or end would later release an id that the connection has already given
    // up.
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
    // Set before the watcher is told, so that a woken waiter finds it true. It also decides
    // whether end reports a change of peers; a handshake refused above never sets it.
    state->handshakeDone = true;
    state->established = std::chrono::steady_clock::now();
    if (state->watcher)
        state->watcher->notify();
    state->endpoint->peersChanged();
    return 0;
}

int verifyPeer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* state = static_cast<QuicConnectionState*>(ref->user_data);
    unsigned count = 0;
    // The list belongs to the session and is not freed here; its first entry is the peer's own
    // certificate.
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
            // The size is compared first, so that memcmp never reads beyond the 32 expected bytes.
            matches = x.size == state->expected.size() &&
                      std::memcmp(x.data, state->expected.data(), x.size) == 0;
            gnutls_free(x.data);
        }
    }
    gnutls_x509_crt_deinit(certificate);
    return matches ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The connection's life: its ids, its TLS session, its end.

QuicConnectionState::QuicConnectionState(QuicEndpoint* endpoint, bool server, bool relayed)
    : endpoint(endpoint), server(server), relayed(relayed), timer(endpoint->executor()),
      streamCredit(std::make_shared<Signal>(endpoint->executor())) {
    // ngtcp2's TLS helpers ask for the connection through this function at the time they need it,
    // so conn may still be null now and be set later. Because ref keeps the address of this
    // object, the object must not be moved or copied.
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
        return static_cast<QuicConnectionState*>(r->user_data)->conn;
    };
    ref.user_data = this;
}

QuicConnectionState::~QuicConnectionState() {
    // The connection goes first because it holds the session as its TLS handle. Either may be null
    // when setting up stopped early.
    if (conn)
        ngtcp2_conn_del(conn);
    if (session)
        gnutls_deinit(session);
}

void QuicConnectionState::registerCID(const std::uint8_t* data, std::size_t length) {
    auto bytes = cidBytes(data, length);
    cids.push_back(bytes);
    // shared_from_this needs an object already owned by a shared_ptr, so ids cannot be registered
    // from the constructor.
    endpoint->addConnectionID(bytes, shared_from_this());
}

void QuicConnectionState::fail(int rv) {
    if (ended)
        return;
    // These endings send nothing: when draining, the peer has already closed, and a dropped or
    // timed-out connection is given up silently.
    if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_DROP_CONN && rv != NGTCP2_ERR_IDLE_CLOSE &&
        rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        ngtcp2_connection_close_error error{};
        // A failed handshake is reported with its TLS alert, so the peer learns the TLS reason;
        // other library errors are translated to a QUIC transport error code.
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
        // With zero or an error there is no packet to send, and the connection is ended all the
        // same.
        if (n > 0)
            endpoint->sendDatagram(ps.path.remote.addr,
                                   {buffer.data(), static_cast<std::size_t>(n)});
    }
    end();
}

void QuicConnectionState::end() {
    if (ended)
        return;
    // Set first, so that a nested call to end or fail returns at once and those woken below see
    // that the connection is over.
    ended = true;
    // Releasing the ids may drop the last other reference to this object; this one keeps it alive
    // until the function returns.
    auto keep = shared_from_this();
    timer.cancel();
    for (const auto& cid : cids)
        endpoint->removeConnectionID(cid);
    cids.clear();
    // Users may still hold these streams after the map is cleared, so each is marked as ended
    // before its waiters are woken.
    for (auto& [id, stream] : streams) {
        stream->ended_ = true;
        stream->changed_.notify();
    }
    streams.clear();
    // Wakes openStream calls waiting for a free stream; they loop, find ended set and throw.
    streamCredit->notify();
    if (watcher)
        watcher->notify();
    // Mirrors handshakeCompleted: a connection that never finished its handshake was not announced
    // as a peer, so its end changes nothing.
    if (handshakeDone)
        endpoint->peersChanged();
}

// The ngtcp2_crypto functions handle keys and packet protection, while the others lead back into
// this connection and its streams. The two roles differ only at the start: a server derives its
// first keys from the client's first packet, whereas a client begins the handshake itself and must
// be able to start over after a Retry.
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
    // QUIC does not use the TLS EndOfEarlyData message, so GnuTLS is told to leave it out.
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
        // These credentials carry the check of the peer but no certificate, so a client does not
        // identify itself through TLS.
        check(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.client),
              "credentials");
    }
    gnutls_datum_t protocol{
        reinterpret_cast<unsigned char*>(const_cast<char*>(directProtocol.data())),
        static_cast<unsigned>(directProtocol.size())};
    check(gnutls_alpn_set_protocols(session, &protocol, 1, GNUTLS_ALPN_MANDATORY), "alpn");
    // The pointer must be to ref, not to this object: both ngtcp2's GnuTLS helpers and verifyPeer
    // read it back as an ngtcp2_crypto_conn_ref.
    gnutls_session_set_ptr(session, &ref);
    ngtcp2_conn_set_tls_native_handle(conn, session);
}

QuicEndpoint::Credentials::~Credentials() {
    if (server)
        gnutls_certificate_free_credentials(server);
    if (client)
        gnutls_certificate_free_credentials(client);
    if (certificate)
        gnutls_x509_crt_deinit(certificate);
    if (privateKey)
        gnutls_x509_privkey_deinit(privateKey);
}

// Wraps the node key in a self-signed certificate, since TLS needs one to carry the key. The
// server side presents it; the client side gets only verifyPeer.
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
    // A set top bit would make the serial a negative number in DER; 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    check(gnutls_x509_crt_set_serial(certificate, serial.data(), serial.size()), "certificate");
    const std::time_t t = std::time(nullptr);
    // Valid from a day ago (86400 s), so that a computer whose clock is somewhat behind does not
    // see a certificate from the future.
    check(gnutls_x509_crt_set_activation_time(certificate, t - 86400), "certificate");
    check(gnutls_x509_crt_set_expiration_time(certificate, t + 20LL * 365 * 86400), "certificate");
    check(gnutls_x509_crt_set_key(certificate, privateKey), "certificate");
    const std::string name = key.nodeCode();
    // The node code has 64 characters, exactly the longest common name that X.509 allows.
    check(gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                        static_cast<unsigned>(name.size())),
          "certificate");
    // Issuer and subject are the same certificate, which makes it self-signed. SHA-512 is named
    // because it is the hash built into Ed25519.
    check(gnutls_x509_crt_sign2(certificate, certificate, privateKey, GNUTLS_DIG_SHA512, 0),
          "certificate");
    check(gnutls_certificate_allocate_credentials(&server), "credentials");
    check(gnutls_certificate_set_x509_key(server, &certificate, 1, privateKey), "credentials");
    check(gnutls_certificate_allocate_credentials(&client), "credentials");
    gnutls_certificate_set_verify_function(client, verifyPeer);
}

// ---------------------------------------------------------------------------------------------
// The connection as its users see it.

bool QuicConnection::closed() const { return state_->ended; }
bool QuicConnection::relayed() const { return state_->relayed; }

asio::awaitable<std::shared_ptr<QuicStream>> QuicConnection::openStream() {
    // The coroutine keeps its own reference, so the state outlives a QuicConnection that is
    // destroyed during the wait.
    auto state = state_;
    for (;;) {
        // Checked on each turn, because the connection may have ended while this call was waiting.
        if (state->ended)
            throw QuicStreamError("connection ended");
        std::int64_t id = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(state->conn, &id, nullptr);
        if (rv == 0) {
            auto stream = std::make_shared<QuicStream>(state, id, state->endpoint->executor());
            // Entered in the map with no suspension since the id was given out, so the stream
            // callbacks can find it from the first event on.
            state->streams[id] = stream;
            co_return stream;
        }
        // Only the peer's stream limit is worth waiting for; other errors would not pass with more
        // credit.
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            throw QuicStreamError(ngtcp2_strerror(rv));
        // As many streams as the peer allows are open: wait until one closes.
        co_await state->streamCredit->wait();
    }
}

}  // namespace quillmere

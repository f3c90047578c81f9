/*
 * Uploads bytes over a real QUIC connection between two loopback UDP sockets, using ngtcp2 and
 * GnuTLS directly, and reports how many bytes arrived. Each end is a `Peer` driven by its own
 * thread through `step`, which waits, reads datagrams, forwards to TCP, handles timers, reads the
 * TCP source and writes packets, in that order. An upload is handed to the client thread as a job;
 * the client sends one stream with an end mark, the server counts the bytes, and the count comes
 * back as decimal text on the same stream. With TCP legs the bytes also enter from one socket and
 * leave through another. After the handshake a `Peer` is touched by its own thread, except for
 * `sinkPort`, `wake` and the fields set while the client thread is idle.
 */
#include "BareQuicTransfer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <time.h>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QuillmereDirect/Datagrams.hpp"

namespace quillmere::benchmarks {

namespace {

// Bounds every UDP payload, and so also the room that `write` needs for each packet in its block.
constexpr std::size_t maxPayload = 1300;
// 4 << 20 is 4,194,304 bytes of unread data per stream. The connection window below is four times
// that, so a single stream meets its own limit first.
constexpr std::uint64_t streamWindow = 4 << 20;
constexpr std::uint64_t connectionWindow = 16 << 20;
constexpr std::string_view alpn = "quillmere/bench";
// QUIC runs on TLS 1.3 alone and does without its middlebox compatibility mode, hence the version
// list and the last flag. Both ends use this same string, so they share a cipher and a group.
constexpr const char* priorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

// Nanoseconds of the steady clock. Every timestamp given to ngtcp2 must come from this one clock,
// since its expiries are compared with it in `step`.
ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Only for GnuTLS results, where a negative value is an error. ngtcp2 codes have their own error
// texts and are tested where they occur.
void check(int rv, const char* what) {
    if (rv < 0)
        throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

void randomBytes(std::uint8_t* data, std::size_t length) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, data, length) != 0)
        throw std::runtime_error("no random bytes");
}

ngtcp2_cid randomCID() {
    ngtcp2_cid cid{};
    cid.datalen = 18;
    randomBytes(cid.data, cid.datalen);
    return cid;
}

}  // namespace

// One end of the connection. `ref` and the ngtcp2 and GnuTLS handles keep pointers to this object,
// so it must not move in memory; the owner holds it by unique_ptr.
struct BareQuicTransfer::Peer {
    bool server = false;
    int fd = -1;
    sockaddr_in local{}, remote{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_x509_crt_t certificate = nullptr;
    gnutls_x509_privkey_t privateKey = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    std::vector<std::uint8_t> pinned;  // the client's: the server certificate it accepts
    bool handshakeDone = false;
    // Zero while the connection works. Once set it stops `write` and ends the client's wait loops;
    // nothing resets it, so the connection cannot be used again.
    int error = 0;
    // Large enough for the biggest UDP payload, and so for a merged block of datagrams too.
    std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(65536);
    std::vector<std::uint8_t> sendBuffer;

    // The client's upload: `data`, or what comes from `tcpIn` (into `inBytes`) until its end.
    std::int64_t stream = -1;
    // Borrowed from the caller of `upload`, which blocks until the transfer is over, so the bytes
    // outlive their use here.
    std::span<const std::uint8_t> data;
    int tcpIn = -1;
    bool tcpInEnded = false;
    int wake = -1;  // the server's: readable when the transfer ends
    // Allocated once at full size and never grown: ngtcp2 keeps pointers to stream data until it
    // is acknowledged, so bytes already handed over must stay where they are.
    std::unique_ptr<std::uint8_t[]> inBytes;
    std::size_t inCapacity = 0, inLength = 0;
    // Bytes of the source that ngtcp2 has accepted, not those acknowledged. It never exceeds the
    // source's length, which keeps the unsigned subtraction `inLength - sent` valid.
    std::uint64_t sent = 0;
    bool finSent = false, closed = false;
    std::string answer;

    // The server's streams: what arrived, and the answer once the end came.
    struct Incoming {
        std::uint64_t received = 0;
        bool ended = false;
        // The decimal count of received bytes. It is not changed after the end of the stream,
        // because packets in flight refer to its characters.
        std::string reply;
        std::uint64_t replySent = 0;
        bool replyFinSent = false;
        // With TCP legs: what arrived, written to the sink's connection after each receive.
        int tcpOut = -1;
        std::vector<std::uint8_t> out;
    };
    // A map, because its nodes stay put when other streams are added or removed; `pending` hands
    // out pointers into an entry.
    std::map<std::int64_t, Incoming> incoming;
    // Atomic because the thread calling `uploadThroughTcp` sets it while the server's thread reads
    // it in the receive callback.
    std::atomic<std::uint16_t> sinkPort{0};  // the server's: non-zero for TCP legs

    Peer() {
        // The crypto helpers know only the TLS session. They follow its pointer to `ref`, and this
        // function leads from there to the connection.
        ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
            return static_cast<Peer*>(r->user_data)->conn;
        };
        ref.user_data = this;
    }
    // The session goes before the credentials it refers to. Each handle is tested first, since a
    // constructor that throws midway leaves some of them unset.
    ~Peer() {
        if (conn)
            ngtcp2_conn_del(conn);
        if (session)
            gnutls_deinit(session);
        if (credentials)
            gnutls_certificate_free_credentials(credentials);
        if (certificate)
            gnutls_x509_crt_deinit(certificate);
        if (privateKey)
            gnutls_x509_privkey_deinit(privateKey);
        if (fd >= 0)
            ::close(fd);
        for (auto& [id, in] : incoming)
            if (in.tcpOut >= 0)
                ::close(in.tcpOut);
        if (tcpIn >= 0)
            ::close(tcpIn);
        if (wake >= 0)
            ::close(wake);
    }

    void bindSocket() {
        // Non-blocking, so that `read` can empty the socket and stop at the first receive that
        // would wait.
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            throw std::runtime_error("socket");
        const int size = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        // Runs of datagrams from one sender come as one block, cut up again in read().
        const int on = 1;
        ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("bind");
        // The bind used port 0, so the system chose the port; it is read back here because the
        // client needs it as its destination.
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    }

    // Points at this object's own addresses, so a path must not outlive the peer.
    ngtcp2_path path() {
        return {{reinterpret_cast<sockaddr*>(&local), sizeof local},
                {reinterpret_cast<sockaddr*>(&remote), sizeof remote},
                nullptr};
    }

    static ngtcp2_settings settings() {
        ngtcp2_settings s;
        ngtcp2_settings_default(&s);
        s.initial_ts = now();
        s.max_tx_udp_payload_size = maxPayload;
        // With path MTU discovery off, no larger probe packets are sent and full datagrams keep to
        // one size, which suits sending them in blocks.
        s.no_pmtud = 1;
        s.cc_algo = NGTCP2_CC_ALGO_CUBIC;  // the carrier's choice
        return s;
    }

    // `streams` is how many bidirectional streams the other end may open: 0 in the client's
    // parameters, 100 in the server's.
    static ngtcp2_transport_params params(std::uint64_t streams) {
        ngtcp2_transport_params p;
        ngtcp2_transport_params_default(&p);
        p.initial_max_streams_bidi = streams;
        p.initial_max_stream_data_bidi_local = streamWindow;
        p.initial_max_stream_data_bidi_remote = streamWindow;
        p.initial_max_data = connectionWindow;
        // In nanoseconds: 30 seconds without traffic ends the connection.
        p.max_idle_timeout = 30'000'000'000ULL;
        return p;
    }

    static Peer* of(void* userData) { return static_cast<Peer*>(userData); }

    static ngtcp2_callbacks callbacks(bool server) {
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
        c.rand = [](std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
            randomBytes(dest, length);
        };
        c.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                     std::size_t length, void*) {
            cid->datalen = length;
            randomBytes(cid->data, length);
            randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return 0;
        };
        c.handshake_completed = [](ngtcp2_conn*, void* userData) {
            of(userData)->handshakeDone = true;
            return 0;
        };
        c.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id,
                                std::uint64_t, const std::uint8_t* data, std::size_t length,
                                void* userData, void*) {
            Peer* p = of(userData);
            // Both windows are reopened by what just arrived, as the bytes are consumed at once.
            // Without this an upload would stall after 4 MiB, when the stream's window is used up.
            ngtcp2_conn_extend_max_stream_offset(conn, id, length);
            ngtcp2_conn_extend_max_offset(conn, length);
            const bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
            if (p->server) {
                auto& in = p->incoming[id];
                in.received += length;
                if (const std::uint16_t port = p->sinkPort; port != 0) {
                    // The sink's connection is opened with the stream's first data. Failing to
                    // open it fails the callback, which `take` then records as the connection's
                    // error.
                    if (in.tcpOut < 0 && (in.tcpOut = connectLoopback(port)) < 0)
                        return NGTCP2_ERR_CALLBACK_FAILURE;
                    // Only collected here, as ngtcp2's buffer is valid just during the callback.
                    // `forward` writes it out after the whole receive pass.
                    in.out.insert(in.out.end(), data, data + length);
                }
                // The end flag makes the answer ready for `pending`. After 1,048,576 bytes the
                // reply is the seven characters "1048576"; an empty stream gives "0".
                if (fin) {
                    in.ended = true;
                    in.reply = std::to_string(in.received);
                }
            } else if (id == p->stream) {
                p->answer.append(reinterpret_cast<const char*>(data), length);
            }
            return 0;
        };
        c.stream_close = [](ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                            void* userData, void*) {
            Peer* p = of(userData);
            if (p->server) {
                // `forward` normally closes the sink's connection and sets -1. One still open here
                // belongs to a stream that closed before that.
                if (auto it = p->incoming.find(id);
                    it != p->incoming.end() && it->second.tcpOut >= 0)
                    ::close(it->second.tcpOut);
                p->incoming.erase(id);
                // Gives the client one new stream for the one finished. Otherwise it could open no
                // more after the first 100.
                ngtcp2_conn_extend_max_streams_bidi(conn, 1);
            } else if (id == p->stream) {
                p->closed = true;
            }
            return 0;
        };
        return c;
    }

    // Needs `credentials` and `conn` to exist already: the first is attached to the session here,
    // and the connection takes the session as its TLS handle. The same code serves both roles,
    // chosen by `server`.
    void setupTLS() {
        check(gnutls_init(&session,
                          (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA),
              "gnutls_init");
        check(gnutls_priority_set_direct(session, priorities, nullptr), "priorities");
        if ((server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                    : ngtcp2_crypto_gnutls_configure_client_session(session)) != 0)
            throw std::runtime_error("QUIC TLS setup failed");
        check(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials), "credentials");
        gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                                static_cast<unsigned>(alpn.size())};
        // QUIC requires an agreed application protocol, so the handshake fails when the two ends
        // do not share this name.
        check(gnutls_alpn_set_protocols(session, &protocol, 1, GNUTLS_ALPN_MANDATORY), "alpn");
        gnutls_session_set_ptr(session, &ref);
        ngtcp2_conn_set_tls_native_handle(conn, session);
    }

    /// The server's self-signed Ed25519 certificate, made for this run.
    void makeCertificate() {
        check(gnutls_x509_privkey_init(&privateKey), "key");
        check(gnutls_x509_privkey_generate(privateKey, GNUTLS_PK_EDDSA_ED25519, 256, 0), "key");
        check(gnutls_x509_crt_init(&certificate), "certificate");
        check(gnutls_x509_crt_set_version(certificate, 3), "certificate");
        const std::uint8_t serial[] = {1};
        check(gnutls_x509_crt_set_serial(certificate, serial, sizeof serial), "certificate");
        const std::time_t t = std::time(nullptr);
        // Valid from an hour ago until a day ahead of the current time.
        check(gnutls_x509_crt_set_activation_time(certificate, t - 3600), "certificate");
        check(gnutls_x509_crt_set_expiration_time(certificate, t + 86400), "certificate");
        check(gnutls_x509_crt_set_key(certificate, privateKey), "certificate");
        // Issuer and subject are the same certificate, signed with its own key, so no authority
        // stands behind it. The client compares it byte for byte instead.
        check(gnutls_x509_crt_sign2(certificate, certificate, privateKey, GNUTLS_DIG_SHA512, 0),
              "certificate");
        check(gnutls_certificate_allocate_credentials(&credentials), "credentials");
        check(gnutls_certificate_set_x509_key(credentials, &certificate, 1, privateKey),
              "credentials");
    }

    std::vector<std::uint8_t> certificateDER() const {
        gnutls_datum_t der{};
        check(gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_DER, &der), "certificate");
        std::vector<std::uint8_t> out(der.data, der.data + der.size);
        // GnuTLS allocated the exported bytes, so they are copied into the vector and then
        // released with its own function.
        gnutls_free(der.data);
        return out;
    }

    /// The client accepts only the server's own certificate.
    void pin(std::vector<std::uint8_t> der) {
        pinned = std::move(der);
        check(gnutls_certificate_allocate_credentials(&credentials), "credentials");
        // Runs during the handshake; a non-zero result aborts it. The sizes are compared before
        // the bytes, so `memcmp` never reads past the shorter certificate.
        gnutls_certificate_set_verify_function(credentials, [](gnutls_session_t s) {
            auto* r = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
            const Peer* p = static_cast<Peer*>(r->user_data);
            unsigned count = 0;
            const gnutls_datum_t* list = gnutls_certificate_get_peers(s, &count);
            const bool ok = list && count > 0 && list[0].size == p->pinned.size() &&
                            std::memcmp(list[0].data, p->pinned.data(), list[0].size) == 0;
            return ok ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
        });
    }

    // Creates the connection before TLS, which needs it, and then sends the first packet. The
    // handshake advances only as `step` is called afterwards.
    void startClient(const sockaddr_in& server) {
        remote = server;
        // The destination id is a random placeholder, as QUIC prescribes, until the server names
        // its own.
        const ngtcp2_cid dcid = randomCID(), scid = randomCID();
        const auto s = settings();
        const auto p = params(0);
        const auto c = callbacks(false);
        ngtcp2_path ps = path();
        if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &ps, NGTCP2_PROTO_VER_V1, &c, &s, &p,
                                   nullptr, this) != 0)
            throw std::runtime_error("ngtcp2_conn_client_new");
        setupTLS();
        write();
    }

    // Makes the server's connection from a client's first packet. Anything ngtcp2 does not take
    // for one is dropped and `conn` stays null, so the next datagram gets another try.
    void accept(const std::uint8_t* data, std::size_t length) {
        ngtcp2_pkt_hd header{};
        if (ngtcp2_accept(&header, data, length) != 0)
            return;
        const ngtcp2_cid scid = randomCID();
        const auto s = settings();
        auto p = params(100);
        // The server must repeat the id the client first addressed; the client checks it and gives
        // up the handshake if it differs.
        p.original_dcid = header.dcid;
        const auto c = callbacks(true);
        ngtcp2_path ps = path();
        if (ngtcp2_conn_server_new(&conn, &header.scid, &scid, &ps, header.version, &c, &s, &p,
                                   nullptr, this) != 0)
            throw std::runtime_error("ngtcp2_conn_server_new");
        setupTLS();
    }

    // Empties the socket, passing each datagram to `take`. It ends when a receive fails, normally
    // because nothing is waiting, or when the connection reports a fatal error.
    void read() {
        for (;;) {
            sockaddr_in from{};
            iovec iov{readBuffer.data(), readBuffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd, &message, 0);
            if (n < 0)
                return;
            // Without a size from the kernel the block is a single datagram. With one, 3,300 bytes
            // and a segment of 1,300 give datagrams of 1,300, 1,300 and 700; only the last may be
            // shorter.
            std::size_t segment = static_cast<std::size_t>(n);
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof size);
                    if (size > 0)
                        segment = static_cast<std::size_t>(size);
                }
            for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += segment)
                if (!take(from, readBuffer.data() + at,
                          std::min(segment, static_cast<std::size_t>(n) - at)))
                    return;
        }
    }

    /// The client with TCP legs: what its TCP source holds, while little of it waits unsent.
    void readSource() {
        constexpr std::size_t readSize = 256 * 1024;
        // Reading stops at 512 KiB of unsent bytes, so a fast source is held back by TCP instead
        // of running ahead of the QUIC connection. `transfer` resets `sent` before the first call
        // of an upload.
        while (tcpIn >= 0 && !tcpInEnded && inLength - sent < 2 * readSize) {
            std::uint8_t spare[1];
            const std::size_t room = inCapacity - inLength;
            // When the buffer is full, one byte is still asked for: a receive of length zero would
            // return 0 and look like the end. The spare byte tells the real end from surplus data.
            std::uint8_t* into = room > 0 ? inBytes.get() + inLength : spare;
            const ssize_t n = ::recv(tcpIn, into, room > 0 ? std::min(room, readSize) : 1, 0);
            if (n == 0)
                tcpInEnded = true;
            // After the end, or when nothing is waiting on the non-blocking socket, there is
            // nothing more to do in this round.
            if (n <= 0)
                return;
            if (room == 0)
                throw std::runtime_error("the TCP source sent more than announced");
            inLength += static_cast<std::size_t>(n);
        }
    }

    /// The server with TCP legs: what arrived goes on to the sink, each stream's in one write.
    void forward() {
        for (auto& [id, in] : incoming) {
            std::size_t at = 0;
            while (in.tcpOut >= 0 && at < in.out.size()) {
                // The socket is blocking, so this waits when the sink is slow. The loop covers
                // sends that take only part of the bytes.
                const ssize_t n = ::send(in.tcpOut, in.out.data() + at, in.out.size() - at, 0);
                if (n <= 0) {
                    error = NGTCP2_ERR_CALLBACK_FAILURE;
                    return;
                }
                at += static_cast<std::size_t>(n);
            }
            in.out.clear();
            // Closed only after the last bytes were written, so that the sink reads all of them
            // and then the end. Setting -1 keeps `stream_close` and the destructor from closing
            // the descriptor again.
            if (in.ended && in.tcpOut >= 0) {
                ::close(in.tcpOut);
                in.tcpOut = -1;
            }
        }
    }

    /// A TCP connection to `port` on loopback; -1 when there is none.
    static int connectLoopback(std::uint16_t port) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            return -1;
        }
        if (s < 0)
            return -1;
        // Room for what several receive passes bring, so that a write seldom waits for the
        // reader while acknowledgements are due.
        const int size = 4 << 20;
        ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        return s;
    }

    /// One datagram; false after a fatal error of the connection.
    bool take(const sockaddr_in& from, const std::uint8_t* data, std::size_t length) {
        // The first datagram fixes the address the server answers. Once a connection exists,
        // `remote` no longer changes.
        if (!conn) {
            remote = from;
            accept(data, length);
            // A datagram that started no connection is no error; `read` goes on with the next.
            if (!conn)
                return true;
        }
        ngtcp2_path ps = path();
        ngtcp2_pkt_info info{};
        const int rv = ngtcp2_conn_read_pkt(conn, &ps, &info, data, length, now());
        if (rv != 0) {
            error = rv;
            return false;
        }
        return true;
    }

    /// The stream data to send next, if any: its id, bytes and whether they end the stream.
    bool pending(std::int64_t& id, ngtcp2_vec& vec, std::uint64_t*& sentCounter, bool*& finFlag,
                 std::uint64_t& total, bool& fin) {
        if (!server) {
            if (stream < 0 || finSent)
                return false;
            const bool fromTcp = tcpIn >= 0;
            const std::span<const std::uint8_t> source =
                fromTcp ? std::span<const std::uint8_t>(inBytes.get(), inLength) : data;
            // Bytes from memory are complete from the start, so the end mark goes along at once.
            // From TCP the end is known only when the source has closed.
            fin = !fromTcp || tcpInEnded;
            // Everything read so far is sent and more may come. With `fin` set, an empty piece
            // still has to go out, as it carries the end mark alone.
            if (sent == source.size() && !fin)
                return false;
            id = stream;
            vec = {const_cast<std::uint8_t*>(source.data()) + sent, source.size() - sent};
            sentCounter = &sent;
            finFlag = &finSent;
            total = source.size();
            return true;
        }
        for (auto& [streamID, in] : incoming) {
            if (!in.ended || in.replyFinSent)
                continue;
            id = streamID;
            vec = {reinterpret_cast<std::uint8_t*>(in.reply.data()) + in.replySent,
                   in.reply.size() - in.replySent};
            sentCounter = &in.replySent;
            finFlag = &in.replyFinSent;
            total = in.reply.size();
            fin = true;
            return true;
        }
        return false;
    }

    // Builds packets until ngtcp2 has nothing more to send or may not send now. Acknowledgements
    // and handshake data go out this way too, so it also runs when no stream has data.
    void write() {
        if (!conn || error)
            return;
        // Packets go out in blocks of datagrams of one size, as many as the carrier puts in one
        // system call, through the carrier's own sending; a shorter packet ends its block.
        std::vector<std::uint8_t>& block = sendBuffer;
        // Room for a full block of the largest packets; each is written in place behind the one
        // before it.
        block.resize(datagrams::maxSegments * maxPayload);
        std::size_t used = 0, count = 0, segment = 0;
        auto flush = [&] {
            if (count > 0)
                datagrams::sendSegments(fd, reinterpret_cast<const sockaddr*>(&remote),
                                        sizeof remote, {block.data(), used}, segment);
            used = count = 0;
        };
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        const ngtcp2_tstamp ts = now();
        // Set when the stream cannot take more data now. The loop then goes on without a stream,
        // so that a begun packet is finished and acknowledgements still leave.
        bool blocked = false;
        for (;;) {
            std::int64_t id = -1;
            ngtcp2_vec vec{};
            std::uint64_t* sentCounter = nullptr;
            bool* finFlag = nullptr;
            std::uint64_t total = 0;
            bool fin = false;
            const bool has = !blocked && pending(id, vec, sentCounter, finFlag, total, fin);
            // Lets ngtcp2 leave a packet open for further frames. An open packet is completed by
            // further calls with the same buffer, finally one without stream data.
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (has && fin)
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize written = -1;
            ngtcp2_pkt_info info{};
            const auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &info, block.data() + used,
                                                     maxPayload, &written, flags, has ? id : -1,
                                                     has ? &vec : nullptr, has ? 1 : 0, ts);
            // `written` stays -1 when no stream data was taken. Zero is valid for an end mark
            // alone: counter and total are then equal and the stream is marked finished.
            if (has && written >= 0) {
                *sentCounter += static_cast<std::uint64_t>(written);
                if (fin && *sentCounter == total)
                    *finFlag = true;
            }
            // The packet is not complete yet, so `used` must not move; the next round writes on at
            // the same place.
            if (n == NGTCP2_ERR_WRITE_MORE)
                continue;
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
                blocked = true;
                continue;
            }
            // Packets already built are still sent before the error is recorded.
            if (n < 0) {
                flush();
                error = static_cast<int>(n);
                return;
            }
            // Zero means nothing left to send, or that congestion control or pacing holds the rest
            // back until a later call.
            if (n == 0)
                break;
            const auto size = static_cast<std::size_t>(n);
            if (count > 0 && size > segment) {
                // Longer than the block's datagrams: the block goes, this one starts the next.
                std::uint8_t* packet = block.data() + used;
                flush();
                std::memmove(block.data(), packet, size);
            }
            // The first packet sets the size of its block. Flushing had to come before this, since
            // it sends the old block with the old size.
            if (count == 0)
                segment = size;
            used += size;
            ++count;
            // Sizes 1,300, 1,300 and 700 leave as one block of 3,300 bytes: only the last datagram
            // of a block may be shorter, so the 700 closes it.
            if (size < segment || count == datagrams::segmentsPerBlock(segment))
                flush();
        }
        flush();
        // Tells ngtcp2 when this burst was sent, from which it works out the time of the next one.
        // Pacing relies on it.
        ngtcp2_conn_update_pkt_tx_time(conn, ts);
    }

    /// One round of the event loop: waits for datagrams or the next timer (at most `limit`),
    /// reads, handles what expired, writes.
    void step(std::chrono::milliseconds limit) {
        // The wait ends at the connection's next expiry to the nanosecond: pacing and
        // acknowledgement timers on loopback are tens of microseconds away, and a wait rounded
        // up to whole milliseconds would hold every paced burst back by up to a millisecond.
        std::uint64_t wait = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count());
        if (conn) {
            // The largest value means that no timer is set, and the wait then keeps to `limit`. An
            // expiry already past gives a wait of zero.
            const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn), t = now();
            if (expiry != UINT64_MAX)
                wait = expiry <= t ? 0 : std::min<std::uint64_t>(wait, expiry - t);
        }
        // A timer 35 microseconds away gives 0 seconds and 35,000 nanoseconds; the server's limit
        // of one hour gives 3,600 seconds and 0.
        const timespec timeout{static_cast<time_t>(wait / 1'000'000'000),
                               static_cast<long>(wait % 1'000'000'000)};
        // With TCP legs the client also wakes for its source, while little of it waits unsent.
        const bool wantSource = tcpIn >= 0 && !tcpInEnded && inLength - sent < 256 * 1024;
        // The server also wakes when it is told to stop (`wake`), and otherwise sleeps as the
        // carriers do, until a datagram comes or its connection's next expiry.
        std::array<pollfd, 2> p{{{fd, POLLIN, 0}, {wantSource ? tcpIn : wake, POLLIN, 0}}};
        // The second entry is watched only when it holds a source or a wake descriptor. A client
        // without a source polls its UDP socket alone.
        const nfds_t count = wantSource || wake >= 0 ? 2 : 1;
        if (::ppoll(p.data(), count, &timeout, nullptr) > 0 && (p[0].revents & POLLIN))
            read();
        if (server)
            forward();
        // Checked after reading, as what arrived may have moved the timer. Handling an expiry only
        // updates the state; the packets it calls for, such as retransmissions, are sent by
        // `write` below.
        if (conn && !error && ngtcp2_conn_get_expiry(conn) <= now()) {
            const int rv = ngtcp2_conn_handle_expiry(conn, now());
            if (rv != 0)
                error = rv;
        }
        readSource();
        write();
    }
};

// Sets up both ends completely before the server's thread starts, then runs the handshake on the
// calling thread. When the constructor returns, the connection is ready for uploads.
BareQuicTransfer::BareQuicTransfer()
    : server_(std::make_unique<Peer>()), client_(std::make_unique<Peer>()) {
    server_->server = true;
    server_->bindSocket();
    server_->makeCertificate();
    client_->bindSocket();
    // The certificate is copied directly from one peer to the other, so the server's must exist
    // before this line.
    client_->pin(server_->certificateDER());
    server_->wake = ::eventfd(0, EFD_NONBLOCK);
    if (server_->wake < 0)
        throw std::runtime_error("eventfd");
    serverThread_ = std::thread([this] {
        while (!stopping_)
            server_->step(std::chrono::hours(1));
    });
    client_->startClient(server_->local);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Short steps of at most 20 ms let the loop notice the 5-second deadline even when no datagram
    // comes.
    while (!client_->handshakeDone && !client_->error &&
           std::chrono::steady_clock::now() < deadline)
        client_->step(std::chrono::milliseconds(20));
    if (!client_->handshakeDone) {
        // A throwing constructor runs no destructor of this class, and destroying a thread that is
        // still joinable ends the program. So the server's thread is stopped and joined first.
        stopServer();
        throw std::runtime_error("the bare QUIC handshake did not complete");
    }
    // From here on the client runs on a thread of its own, which sleeps between uploads as the
    // carriers' dial side does (see the header).
    clientThread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        for (;;) {
            // A waiting job is taken even when stopping has begun; the thread leaves only when
            // there is none.
            changed_.wait(lock, [&] { return job_ != nullptr || stopping_; });
            if (!job_)
                return;
            const auto* job = job_;
            // The job runs unlocked. The function `job` points to stays alive, because `onClient`
            // does not return before `jobDone_` is set.
            lock.unlock();
            std::uint64_t result = 0;
            std::exception_ptr failure;
            try {
                result = (*job)();
            } catch (...) {
                // An exception must not leave the thread, which would end the program; it is
                // carried over and thrown again in the caller.
                failure = std::current_exception();
            }
            lock.lock();
            job_ = nullptr;
            result_ = result;
            failure_ = failure;
            jobDone_ = true;
            changed_.notify_all();
        }
    });
}

BareQuicTransfer::~BareQuicTransfer() {
    {
        // Set under the mutex, so the client's thread cannot miss the change between testing its
        // condition and going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    clientThread_.join();
    stopServer();
}

// Ends the server's loop and waits for its thread. The flag must be set before the wake-up, so
// that the woken loop sees it; without the wake-up it could sleep for up to an hour.
void BareQuicTransfer::stopServer() {
    stopping_ = true;
    const std::uint64_t one = 1;
    // Should the write fail, the server still sees `stopping_` at its connection's next expiry.
    [[maybe_unused]] const ssize_t written = ::write(server_->wake, &one, sizeof one);
    serverThread_.join();
}

// Runs `job` on the client's thread and waits for its result or exception. There is a single slot
// for the job, so calls must not overlap.
std::uint64_t BareQuicTransfer::onClient(const std::function<std::uint64_t()>& job) {
    std::unique_lock lock(mutex_);
    job_ = &job;
    jobDone_ = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return jobDone_; });
    if (failure_)
        std::rethrow_exception(std::exchange(failure_, nullptr));
    return result_;
}

std::uint64_t BareQuicTransfer::upload(std::span<const std::uint8_t> data) {
    return onClient([&] { return transfer(data); });
}

// Must run on the client's thread. With TCP legs `data` is empty and `pending` takes the bytes
// from `inBytes` instead.
std::uint64_t BareQuicTransfer::transfer(std::span<const std::uint8_t> data) {
    Peer& c = *client_;
    if (ngtcp2_conn_open_bidi_stream(c.conn, &c.stream, nullptr) != 0)
        throw std::runtime_error("no stream");
    // The state of the upload before is cleared here, ahead of the first `write`, which would
    // otherwise see the old counter and end mark.
    c.data = data;
    c.sent = 0;
    c.finSent = false;
    c.closed = false;
    c.answer.clear();
    c.write();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for the stream to close, not merely for the answer, so the text is complete when it is
    // parsed. The 20 ms steps keep the 60-second deadline in sight.
    while (!c.closed && !c.error && std::chrono::steady_clock::now() < deadline)
        c.step(std::chrono::milliseconds(20));
    if (!c.closed)
        throw std::runtime_error(c.error ? std::string("bare QUIC: ") + ngtcp2_strerror(c.error)
                                         : "bare QUIC: the upload did not finish");
    c.stream = -1;
    return std::stoull(c.answer);
}

namespace {

/// A loopback TCP listener on a port of its own, whose connections have a receive buffer of
/// `receiveBuffer` bytes (0: the system's default, grown as it reads).
int listenLoopback(std::uint16_t& port, int receiveBuffer = 0) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set on the listener before it listens: accepted connections inherit the size, and TCP fixes
    // its window scaling when the connection is set up.
    if (s >= 0 && receiveBuffer > 0)
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // Port 0 lets the system choose a free one; the last call reads it back for the caller.
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(a.sin_port);
    return s;
}

// CPU time the thread has used since it started, not elapsed time: 2 s and 500,000,000 ns give
// 2.5. It returns 0 when the clock cannot be read.
double threadCPUSeconds(pthread_t thread) {
    clockid_t clock{};
    timespec t{};
    if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &t) != 0)
        return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

// Sends `data` from a writer thread over TCP to the client, over QUIC to the server and over TCP
// to a counting reader. The client's fields are set from this thread, which is sound only while no
// job runs; the mutex in `onClient` then passes them on.
std::uint64_t BareQuicTransfer::uploadThroughTcp(std::span<const std::uint8_t> data) {
    Peer& c = *client_;
    std::uint16_t sourcePort = 0, sinkPort = 0;
    // The carrier's dial side listens with a receive buffer of this size: so does the client.
    const int sourceListener = listenLoopback(sourcePort, 4 << 20);
    const int sinkListener = listenLoopback(sinkPort);
    std::atomic<std::uint64_t> sunk{0};
    // The two ends outside the transfer: a writer of the bytes and a reader that counts them,
    // as the carriers' local program and sink are.
    std::thread source([&] {
        const int s = Peer::connectLoopback(sourcePort);
        for (std::size_t at = 0; s >= 0 && at < data.size();) {
            const ssize_t n = ::send(s, data.data() + at, data.size() - at, 0);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        if (s >= 0)
            ::close(s);
    });
    std::thread sink([&] {
        const int s = ::accept(sinkListener, nullptr, nullptr);
        std::vector<std::uint8_t> buffer(256 * 1024);
        std::uint64_t total = 0;
        for (ssize_t n; s >= 0 && (n = ::recv(s, buffer.data(), buffer.size(), 0)) > 0;)
            total += static_cast<std::uint64_t>(n);
        if (s >= 0)
            ::close(s);
        sunk = total;
    });
    c.tcpIn = ::accept(sourceListener, nullptr, nullptr);
    ::close(sourceListener);
    ::fcntl(c.tcpIn, F_SETFL, O_NONBLOCK);
    // Exactly the announced length, so that `readSource` can detect a source that sends more.
    c.inBytes = std::make_unique<std::uint8_t[]>(data.size());
    c.inCapacity = data.size();
    c.inLength = 0;
    c.tcpInEnded = false;
    // Switches the server to TCP legs. The listener is already open, so the server can connect as
    // soon as the first data arrives.
    server_->sinkPort = sinkPort;
    std::uint64_t answered = 0;
    std::exception_ptr failure;
    try {
        if (c.tcpIn < 0)
            throw std::runtime_error("the bare transfer's TCP source did not connect");
        answered = onClient([&] { return transfer({}); });
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed transfer may leave the writer blocked and the reader waiting for a connection:
    // both are let go.
    if (c.tcpIn >= 0)
        ::close(c.tcpIn);
    // Returns the client to uploads from memory and keeps its destructor from closing the
    // descriptor a second time.
    c.tcpIn = -1;
    ::shutdown(sinkListener, SHUT_RDWR);
    // Both threads use locals of this function by reference, so they are joined on every path,
    // before a failure is thrown again. The join also makes the reader's count final.
    source.join();
    sink.join();
    ::close(sinkListener);
    // Later plain uploads must not open connections to a sink that is gone.
    server_->sinkPort = 0;
    if (failure)
        std::rethrow_exception(failure);
    // Two independent counts, the server's answer over QUIC and the reader's over TCP, must agree.
    if (answered != sunk)
        throw std::runtime_error("the bare transfer's sink got another count than the server");
    return sunk;
}

// A running total over both transfer threads; the cost of one upload is the difference between two
// calls. The client's part of the handshake and the TCP writer and reader ran on other threads and
// are not included.
double BareQuicTransfer::cpuSeconds() const {
    return threadCPUSeconds(const_cast<std::thread&>(clientThread_).native_handle()) +
           threadCPUSeconds(const_cast<std::thread&>(serverThread_).native_handle());
}

}  // namespace quillmere::benchmarks

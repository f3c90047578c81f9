// qm-direct: the peer-to-peer carrier. It carries TCP over a QUIC endpoint addressed by its
// key: "serve" forwards every stream that recorders open to the application's HTTP port,
// "dial" forwards each local connection as one stream of a connection shared by all of them to
// the library's node code. It talks to its parent only through event lines on standard output.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include "QuillmereCarrier/EventLine.hpp"
#include "QuillmereCarrier/HostPort.hpp"
#include "QuillmereDirect/DirectArguments.hpp"
#include "QuillmereDirect/NodeKey.hpp"
#include "QuillmereDirect/QuicEndpoint.hpp"
#include "QuillmereDirect/Signal.hpp"
#include "QuillmereDirect/Splice.hpp"

namespace quillmere {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
/// The system's buffer for each local TCP connection, each way the carrier mostly moves bytes:
/// what the recorder sends (dial) and what goes on to the application (serve). The system
/// caps it at its own limit (net.core.rmem_max, net.core.wmem_max), then doubles it for its
/// bookkeeping.
constexpr int localBuffer = 4 << 20;

EventWriter& out = EventWriter::standard();

/// An error with the error that caused it; its text is both, joined by ": ".
struct CarrierError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string getenv(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

/// The endpoint's settings from the environment the application gives its carriers:
/// QUILLMERE_DIRECT_RELAY names the relay ("host:port"; none by default) and
/// QUILLMERE_DIRECT_DISCOVERY limits the asking on the local network ("off", "loopback"), and
/// QUILLMERE_DIRECT_RELAY_ONLY=1 sends everything through the relay (for measurements).
QuicEndpoint::Options endpointOptions(asio::io_context& io) {
    QuicEndpoint::Options options;
    const std::string relay = getenv("QUILLMERE_DIRECT_RELAY");
    if (!relay.empty()) {
        const auto hostPort = HostPort::split(relay);
        if (!hostPort)
            throw CarrierError("中継の宛先が読めません: " + relay);
        udp::resolver resolver(io);
        asio::error_code ec;
        const auto results = resolver.resolve(udp::v4(), hostPort->host, hostPort->port, ec);
        if (ec || results.empty())
            throw CarrierError("中継の宛先が読めません: " + relay + ": " + ec.message());
        options.relay = results.begin()->endpoint();
    }
    const std::string discovery = getenv("QUILLMERE_DIRECT_DISCOVERY");
    options.localDiscovery = discovery != "off";
    options.discoveryLoopbackOnly = discovery == "loopback";
    options.relayOnly = options.relay && getenv("QUILLMERE_DIRECT_RELAY_ONLY") == "1";
    return options;
}

/// An asynchronous lock: waiters queue, and the holder may wait while holding it.
class AsyncLock {
public:
    explicit AsyncLock(asio::any_io_executor executor) : released_(executor) {}
    asio::awaitable<void> lock() {
        while (held_)
            co_await released_.wait();
        held_ = true;
    }
    void unlock() {
        held_ = false;
        released_.notify();
    }

private:
    bool held_ = false;
    Signal released_;
};

/// The connection that every local connection of a "dial" carrier shares.
struct Slot {
    explicit Slot(asio::any_io_executor executor) : lock(executor) {}
    AsyncLock lock;
    std::optional<QuicConnection> connection;
};

/// Where "serve" forwards each stream. A literal address (the usual case: the application's
/// own port on this computer) is connected to at once; a name is looked up for each stream,
/// so that a change of its address is followed. The look-up runs on a thread of the resolver's
/// own and came back to this one a round of the event loop later: 0.2 to 6 ms, measured, at
/// the start of every upload, while the recorder's bytes waited at this end.
struct ForwardTarget {
    HostPort written;
    std::optional<tcp::endpoint> literal;

    explicit ForwardTarget(HostPort forward) : written(std::move(forward)) {
        asio::error_code ec;
        const auto address = asio::ip::make_address(written.host, ec);
        if (const auto port = written.number(); !ec && port)
            literal.emplace(address, *port);
    }
};

asio::awaitable<void> serveStream(std::shared_ptr<QuicStream> stream, ForwardTarget forward) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    asio::error_code connectError;
    if (forward.literal) {
        std::tie(connectError) = co_await socket.async_connect(*forward.literal, tuple);
    } else {
        tcp::resolver resolver(executor);
        auto [resolveError, results] =
            co_await resolver.async_resolve(forward.written.host, forward.written.port, tuple);
        connectError = resolveError;
        if (!connectError)
            std::tie(connectError, std::ignore) =
                co_await asio::async_connect(socket, results, tuple);
    }
    if (connectError) {
        stream->abort();
        co_return;
    }
    // Room for what several receive passes bring, so that a write seldom waits on the
    // application while acknowledgements are due.
    asio::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(localBuffer), ignored);
    co_await splice(socket, *stream);
}

/// Carries one local connection: at most two attempts, the second when the first connection
/// turned out closed or stale before the stream reached the library.
asio::awaitable<void> forwardOne(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<Slot> slot,
                                 NodePublicKey node, tcp::socket local) {
    SpliceReplay replay;
    for (int attempt = 0; attempt < 2; ++attempt) {
        co_await slot->lock.lock();
        if (!slot->connection || slot->connection->closed()) {
            // Connecting while holding the lock: local connections that arrive meanwhile wait
            // for this one handshake instead of starting their own.
            try {
                slot->connection = co_await endpoint->connect(node);
            } catch (const std::exception&) {
                slot->connection.reset();
                slot->lock.unlock();
                co_return;
            }
        }
        QuicConnection connection = *slot->connection;
        slot->lock.unlock();

        std::shared_ptr<QuicStream> stream;
        try {
            stream = co_await connection.openStream();
        } catch (const QuicStreamError&) {
        }
        if (stream && !co_await splice(local, *stream, &replay))
            co_return;
        co_await slot->lock.lock();
        if (slot->connection && *slot->connection == connection)
            slot->connection.reset();
        slot->lock.unlock();
    }
}

asio::awaitable<void> serve(asio::io_context& io, std::shared_ptr<QuicEndpoint> endpoint,
                            HostPort forward) {
    endpoint->start();
    co_await endpoint->homeRelayConnected();
    out.emit({{"event", "ready"}, {"node", endpoint->key().nodeCode()}});
    endpoint->accept([&io, target = ForwardTarget(forward)](std::shared_ptr<QuicStream> stream) {
        asio::co_spawn(io, serveStream(std::move(stream), target), asio::detached);
    });
}

asio::awaitable<void> dial(asio::io_context& io, std::shared_ptr<QuicEndpoint> endpoint,
                           NodePublicKey node, const std::string& listen) {
    const auto hostPort = HostPort::split(listen);
    if (!hostPort)
        throw CarrierError("手元で待ち受けられません: " + listen);
    tcp::resolver resolver(io);
    asio::error_code ec;
    const auto results = resolver.resolve(hostPort->host, hostPort->port, ec);
    if (ec)
        throw CarrierError(ec.message());
    std::optional<tcp::acceptor> acceptor;
    asio::error_code lastError = asio::error::host_not_found;
    for (const auto& r : results) {
        tcp::acceptor candidate(io);
        asio::error_code e;
        candidate.open(r.endpoint().protocol(), e);
        if (!e)
            candidate.set_option(asio::socket_base::reuse_address(true), e);
        if (!e) {
            // Set before listening, so that every accepted connection has it from its start.
            // Grown from the system's small default instead, the window kept the local
            // program's bytes in its own buffer, and the system sent them on each time a read
            // of this carrier opened the window again: on the carrier's one thread.
            asio::error_code ignored;
            candidate.set_option(asio::socket_base::receive_buffer_size(localBuffer), ignored);
            candidate.bind(r.endpoint(), e);
        }
        if (!e)
            candidate.listen(asio::socket_base::max_listen_connections, e);
        if (!e) {
            acceptor.emplace(std::move(candidate));
            break;
        }
        lastError = e;
    }
    if (!acceptor)
        throw CarrierError(lastError.message());
    endpoint->start();
    const auto local = acceptor->local_endpoint();
    out.emit({{"event", "ready"},
              {"listen", joinHostPort(local.address().to_string(), std::to_string(local.port()))},
              {"node", endpoint->key().nodeCode()}});
    auto slot = std::make_shared<Slot>(io.get_executor());
    for (;;) {
        auto [acceptError, socket] = co_await acceptor->async_accept(tuple);
        if (acceptError)
            throw CarrierError(acceptError.message());
        asio::co_spawn(io, forwardOne(endpoint, slot, node, std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> run(asio::io_context& io, std::vector<std::string> words) {
    if (hasDirectFlag(words, "--lifeline"))
        startLifeline();
    const auto dir = directArgument(words, "--dir");
    if (!dir)
        throw CarrierError("--dir が要ります");
    NodeKey key = loadNodeKey(*dir);
    const std::string& role = words[1];
    auto options = endpointOptions(io);
    std::shared_ptr<QuicEndpoint> endpoint;
    if (role == "serve") {
        try {
            options.bind.port(QuicEndpoint::preferredPort(key.publicKey()));
            endpoint = std::make_shared<QuicEndpoint>(io, key, options);
        } catch (const std::system_error&) {
            options.bind.port(0);  // taken: any port will do, only restarts are slower to notice
        }
    }
    if (!endpoint)
        endpoint = std::make_shared<QuicEndpoint>(io, key, options);
    if (role == "dial") {
        const auto nodeText = directArgument(words, "--node");
        if (!nodeText)
            throw CarrierError("--node が要ります");
        NodePublicKey node{};
        try {
            node = parseNodeCode(*nodeText);
        } catch (const std::invalid_argument& e) {
            throw CarrierError(std::string("node が読めません: ") + e.what());
        }
        co_await dial(io, endpoint, node,
                      directArgument(words, "--listen").value_or("127.0.0.1:0"));
    } else if (role == "serve") {
        const std::string forwardText =
            directArgument(words, "--forward").value_or("127.0.0.1:8124");
        const auto forward = HostPort::split(forwardText);
        if (!forward)
            throw CarrierError("流す先が読めません: " + forwardText);
        co_await serve(io, endpoint, *forward);
    } else {
        out.fail("知らない役です: " + role);
    }
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
    using namespace quillmere;
    std::vector<std::string> words(argv, argv + argc);
    if (words.size() < 2)
        out.fail("使い方: qm-direct serve|dial …");
    // The carried bytes pass through blocks of 64 KiB that come and go by the hundred per
    // second. Freed memory stays with the process for the next ones instead of going back to
    // the system at each lull and being faulted in (and zeroed) again a moment later.
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    asio::io_context io(1);
    asio::co_spawn(io, run(io, words), [](std::exception_ptr error) {
        if (!error)
            return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            out.fail(e.what());
        } catch (...) {
            out.fail("不明なエラー");
        }
    });
    io.run();
    return 0;
}

/*
 * Starts the carrier and relay programs for the tests, and provides the in-process servers and
 * probes used around them. The child-process helpers wait for the ready event and hand back the
 * node code or address it reports. LyingRelay and CountingProxy share one pattern: the constructor
 * binds loopback sockets, coroutines loop on a private io_context in a thread of its own, and the
 * destructor stops the context and joins the thread. serveAddress joins the two halves, as it
 * finds the UDP port of a running carrier for a relay or proxy to use.
 */
#include "DirectFixture.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <asio/experimental/as_tuple.hpp>

#include "QuillmereCarrier/HostPort.hpp"
#include "QuillmereDirect/QuicEndpoint.hpp"
#include "QuillmereDirect/RelayWire.hpp"
#include "Support/TestThreads.hpp"

namespace quillmere::testing {

namespace {

using asio::ip::udp;
// Makes an awaited operation return its error code beside the result. A failed receive can then be
// skipped in the loop, where an exception would end the coroutine.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

/// What the library's server does with one request: the router's answer, headers and all.
LoopbackServer::Handler routerHandler(const BoxHTTP::Service& service) {
    // Holds the service by reference, so the service must outlive the server that calls this.
    return [&service](const LoopbackServer::Request& raw) {
        const BoxHTTP::Request request(raw.method, raw.target, raw.headers, raw.body);
        const BoxHTTP::Response response = service.handle(request, Date::now());
        LoopbackServer::Reply reply{
            response.status, {{"Content-Type", response.contentType}}, response.body};
        // Added after Content-Type without replacing it, so a header of the same name would be
        // there twice.
        for (const auto& [name, value] : response.headers)
            reply.headers.emplace_back(name, value);
        return reply;
    };
}

}  // namespace

// Members are built in the order of their declaration, not of this list: box, library and receiver
// exist before the service that uses them, and the server comes last. It is also destroyed first,
// before the service its handler refers to.
LibraryServer::LibraryServer(const std::filesystem::path& root)
    : box(root / "box"), service(receiver.service(box, library)), server(routerHandler(service)) {}

LyingRelay::LyingRelay(std::vector<udp::endpoint> candidates) : candidates_(std::move(candidates)) {
    socket_.open(udp::v4());
    socket_.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    // Started last, when the socket is bound, so address() is good as soon as the constructor
    // returns.
    thread_ = std::thread(quillmere::testing::failuresReported([this] { serve(); }));
}

LyingRelay::~LyingRelay() {
    // The receive loop never ends by itself, so run returns only through stop, even when stop
    // comes before the thread has reached run. The join must follow, because destroying a joinable
    // thread ends the program.
    io_.stop();
    thread_.join();
}

std::string LyingRelay::address() const {
    const auto local = socket_.local_endpoint();
    return local.address().to_string() + ":" + std::to_string(local.port());
}

void LyingRelay::serve() {
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buffer(65536);
            for (;;) {
                udp::endpoint from;
                auto [ec, n] =
                    co_await socket_.async_receive_from(asio::buffer(buffer), from, tuple);
                if (ec)
                    continue;
                const auto m = relayWire::decode({buffer.data(), n});
                if (!m)
                    continue;
                // A client goes through hello, challenge, login, welcome, lookup and found. Each
                // reply depends only on the message at hand, so the relay keeps no state for its
                // clients.
                relayWire::Message reply;
                if (m->type == relayWire::Type::hello) {
                    reply.type = relayWire::Type::challenge;
                } else if (m->type == relayWire::Type::login) {
                    reply.type = relayWire::Type::welcome;
                    // Tells the client its own address as the relay sees it.
                    reply.addresses = {from};
                } else if (m->type == relayWire::Type::lookup) {
                    reply.type = relayWire::Type::found;
                    // The key asked for is sent back unchanged, so the answer claims that the
                    // candidates belong to that node, whoever really listens there.
                    reply.key = m->key;
                    reply.addresses = candidates_;
                } else {
                    // Other messages get no reply and are not passed on, so a connection can only
                    // come about directly at a candidate.
                    continue;
                }
                asio::error_code ignored;
                // An exception here would end the loop for good, so a failed send is dropped like
                // a lost datagram.
                socket_.send_to(asio::buffer(relayWire::encode(reply)), from, 0, ignored);
            }
        },
        asio::detached);
    io_.run();
}

CountingProxy::CountingProxy(udp::endpoint server) : server_(std::move(server)) {
    // The client talks to front_ and the server to back_. The server sees back_ as its peer and
    // answers there, which tells the two directions apart.
    front_.open(udp::v4());
    front_.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    back_.open(udp::v4());
    back_.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    // Both loops are spawned before the thread starts, since run returns at once when it has no
    // work.
    asio::co_spawn(io_, fromClient(), asio::detached);
    asio::co_spawn(io_, fromServer(), asio::detached);
    thread_ = std::thread(quillmere::testing::failuresReported([this] { io_.run(); }));
}

CountingProxy::~CountingProxy() {
    io_.stop();
    thread_.join();
}

udp::endpoint CountingProxy::address() const { return front_.local_endpoint(); }

// The test's thread calls this while the proxy's thread may be inserting, hence the lock. The set
// keeps each source id once, so a repeated Initial packet is not a second handshake.
int CountingProxy::handshakes() {
    std::lock_guard guard(lock_);
    return static_cast<int>(initials_.size());
}

asio::awaitable<void> CountingProxy::fromClient() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buffer), from, tuple);
        if (ec)
            continue;
        // Answers go to the latest sender, which is why the proxy serves one client only. No lock
        // is needed, as both coroutines run on the same thread.
        client_ = from;
        // A long header (0b11) of type Initial (0b00): version, the destination id, then the
        // client's own id, which stays the same for all Initial packets of one handshake.
        if (n > 6 && (buffer[0] & 0xf0) == 0xc0) {
            // The index of the source id's length byte. With a destination id of 8 bytes it is 6 +
            // 8 = 14; if byte 14 holds 8 too, the source id is bytes 15 to 22 and the datagram
            // needs at least 23 bytes.
            const std::size_t source = 6 + std::size_t(buffer[5]);
            // Both lengths come from the packet, so they are checked against n first. The buffer
            // is reused, and bytes past n may be left from an earlier datagram.
            if (source < n && source + 1 + buffer[source] <= n) {
                std::lock_guard guard(lock_);
                initials_.insert(
                    {buffer.begin() + source + 1, buffer.begin() + source + 1 + buffer[source]});
            }
        }
        asio::error_code ignored;
        // Every datagram goes on unchanged, whether it was counted or not.
        back_.send_to(asio::buffer(buffer.data(), n), server_, 0, ignored);
    }
}

asio::awaitable<void> CountingProxy::fromServer() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await back_.async_receive_from(asio::buffer(buffer), from, tuple);
        if (ec)
            continue;
        asio::error_code ignored;
        // The server hears from back_ only after a client's packet has been forwarded, so client_
        // is set before a reply arrives.
        front_.send_to(asio::buffer(buffer.data(), n), client_, 0, ignored);
    }
}

void DirectTest::startRelay() {
    relay = std::make_unique<ChildRun>(relayProgram(),
                                       std::vector<std::string>{"--listen", "127.0.0.1:0"});
    const auto ready = relay->waitForEvent("ready");
    // ASSERT leaves this function only, not the test that called it; relayAddress then keeps its
    // old value.
    ASSERT_TRUE(ready) << relay->errors();
    relayAddress = (*ready)["listen"];
}

std::map<std::string, std::string> DirectTest::environment() const {
    std::map<std::string, std::string> env{{"QUILLMERE_DIRECT_DISCOVERY", "loopback"},
                                           {"QUILLMERE_DIRECT_RELAY", relayAddress},
                                           {"QUILLMERE_DIRECT_RELAY_ONLY", ""}};
    // Applied last, so a test's own setting wins: discovery "off" replaces "loopback".
    for (const auto& [k, v] : extraEnvironment)
        env[k] = v;
    return env;
}

std::unique_ptr<ChildRun> DirectTest::serve(const std::string& name, std::uint16_t port,
                                            std::string& node, const std::string& host) {
    auto run = std::make_unique<ChildRun>(
        directProgram(),
        std::vector<std::string>{"serve", "--dir", (temp / name).string(), "--forward",
                                 host + ":" + std::to_string(port), "--lifeline"},
        environment());
    const auto ready = run->waitForEvent("ready");
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. If the
    // carrier never gets ready, node is left as it was and the run is still returned.
    EXPECT_TRUE(ready) << run->output();
    if (ready)
        node = (*ready)["node"];
    return run;
}

std::unique_ptr<ChildRun> DirectTest::dial(const std::string& name, const std::string& node,
                                           std::string& listen) {
    auto run = std::make_unique<ChildRun>(
        directProgram(),
        std::vector<std::string>{"dial", "--dir", (temp / name).string(), "--node", node,
                                 "--listen", "127.0.0.1:0", "--lifeline"},
        environment());
    // Ready means that the local port is open, not that the node was found.
    const auto ready = run->waitForEvent("ready");
    EXPECT_TRUE(ready) << run->output();
    if (ready)
        listen = (*ready)["listen"];
    return run;
}

/// The inodes of the sockets a process holds open.
static std::set<std::string> socketInodes(const std::filesystem::path& process) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(process / "fd", error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with("socket:[") && target.ends_with("]"))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

udp::endpoint serveAddress(const ChildRun& run, const std::string& node) {
    // The port of the key is only the first choice: when another program holds it (the range
    // overlaps the system's ephemeral ports), the carrier takes any port. The UDP sockets the
    // carrier holds are read from /proc instead, that port first when it is among them; the
    // sockets it inherited from this process are not its own.
    const auto process = std::filesystem::path("/proc") / std::to_string(run.pid());
    std::set<std::string> inodes = socketInodes(process);
    for (const auto& inherited : socketInodes("/proc/self"))
        inodes.erase(inherited);
    const std::uint16_t preferred = QuicEndpoint::preferredPort(parseNodeCode(node));
    const std::uint16_t discoveryPort = QuicEndpoint::Options{}.discoveryGroup.port();
    std::vector<std::uint16_t> ports;
    // This table lists the IPv4 UDP sockets of the whole network namespace, not of one process, so
    // the rows must be matched by inode.
    std::ifstream table(process / "net" / "udp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // The port is written in hex after the colon: a local field of 0100007F:1F90 gives 0x1F90,
        // which is 8080.
        const auto colon = local.find(':');
        if (colon == std::string::npos || !inodes.contains(inode))
            continue;
        const auto port =
            static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        // The discovery group's socket answers questions, not connections.
        if (port != discoveryPort)
            ports.push_back(port);
    }
    EXPECT_FALSE(ports.empty()) << "no UDP socket found for the serve carrier";
    // With no socket found the test has already failed, and the preferred port only serves to
    // return something.
    std::uint16_t port = ports.empty() ? preferred : ports.front();
    if (std::find(ports.begin(), ports.end(), preferred) != ports.end())
        port = preferred;
    return udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

std::string halfClosedExchange(const std::string& hostPort, const std::string& request,
                               asio::error_code* ended) {
    // The host must be a literal address, as make_address throws on a name, and the port must be a
    // number.
    const auto split = HostPort::split(hostPort);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(split->host),
                                           static_cast<unsigned short>(*split->number())));
    timeval tv{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The far side may have closed already (a carrier that cannot reach its node): what it
    // answered, if anything, is the result.
    asio::error_code ignored;
    asio::write(socket, asio::buffer(request), ignored);
    // Ends the sending side only; the socket can still read the answer.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    std::string answer;
    std::array<char, 4096> buffer{};
    for (;;) {
        asio::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        // Appended before the error is looked at, so what came before the end is kept. An orderly
        // close arrives here as eof, so the loop ends with an error code in that case too.
        answer.append(buffer.data(), n);
        if (ec) {
            if (ended)
                *ended = ec;
            break;
        }
    }
    return answer;
}

}  // namespace quillmere::testing

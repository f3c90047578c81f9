#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "OverlayFixture.hpp"
#include "QuillmereCarrier/HostPort.hpp"
#include "QuillmereTailnet/LoopnetWire.hpp"
#include "Support/Checked.hpp"
#include "Support/LoopbackServer.hpp"
#include "Support/TestThreads.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Json = nlohmann::json;

/// A server on 127.0.0.1 that reads each connection to its end and only then answers
/// "got <bytes>": it answers only when the end of input really arrived. The first `resets`
/// connections are instead reset once their first bytes have come.
class ReadToEndServer {
public:
    explicit ReadToEndServer(int resets = 0)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread(quillmere::testing::failuresReported([this, resets] {
            for (;;) {
                asio::error_code ec;
                tcp::socket socket(io_);
                acceptor_.accept(socket, ec);
                if (ec || stopping_)
                    return;
                if (++connections_ <= resets) {
                    char first[1000];
                    asio::read(socket, asio::buffer(first), ec);
                    const linger abort{1, 0};
                    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abort,
                                 sizeof abort);
                    socket.close(ec);
                    continue;
                }
                std::thread(quillmere::testing::failuresReported([s = std::move(socket)]() mutable {
                    std::size_t total = 0;
                    char buffer[4096];
                    asio::error_code rec;
                    for (;;) {
                        const auto n = s.read_some(asio::buffer(buffer), rec);
                        total += n;
                        if (rec)
                            break;
                    }
                    if (rec == asio::error::eof)
                        asio::write(s, asio::buffer("got " + std::to_string(total)), rec);
                    s.close(rec);
                })).detach();
            }
        }));
    }
    ~ReadToEndServer() {
        stopping_ = true;
        asio::error_code ec;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int connections() const { return connections_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
};

/// Connects to "host:port", sends `request`, half-closes when asked, and reads to the end (at
/// most `limit`). Gives what came back, or absent when the connection was reset.
std::optional<std::string> exchange(const std::string& address, const std::string& request,
                                    bool halfClose, std::chrono::seconds limit = 10s) {
    const auto hp = HostPort::split(address);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address(hp->host), *hp->number()));
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The far side may already have closed: what matters is what comes back.
    asio::error_code ignored;
    asio::write(socket, asio::buffer(request), ignored);
    if (halfClose)
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::string answer;
    char buffer[4096];
    for (;;) {
        asio::error_code ec;
        const auto n = socket.read_some(asio::buffer(buffer), ec);
        answer.append(buffer, n);
        if (ec == asio::error::eof)
            return answer;
        if (ec)
            return std::nullopt;
    }
}

LoopbackServer::Reply sizeReply(const LoopbackServer::Request& request) {
    const std::string body =
        "received " + std::to_string(request.body.size()) + " bytes at " + request.target;
    return {200, {}, std::vector<std::uint8_t>(body.begin(), body.end())};
}

TEST_F(OverlayTest, CurlThroughDialAndServeReachesTheServerBehindServe) {
    LoopbackServer server(sizeReply);
    const auto port = freePort();
    auto serve = readyServe("quillmere-studio", port, "127.0.0.1:" + std::to_string(server.port()));
    std::string listen;
    auto dial = readyDial("quillmere-studio:" + std::to_string(port), listen);
    ASSERT_EQ(listen.rfind("127.0.0.1:", 0), 0u) << listen;
    EXPECT_NE(listen, "127.0.0.1:0") << "the chosen port is reported";
    const auto ready = quillmere::testing::lastItem(dial->events());
    EXPECT_EQ(ready.value("host", ""), "quillmere-rec-air.loopnet.test");
    EXPECT_EQ(ready.value("ip", ""), "100.64.0.2");

    const auto upload = temp / "upload.bin";
    std::ofstream(upload, std::ios::binary) << std::string(300000, 'q');
    const auto run =
        runToEnd("/usr/bin/curl", {"-sS", "--max-time", "20", "--data-binary",
                                   "@" + upload.string(), "http://" + listen + "/upload?x=1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "received 300000 bytes at /upload?x=1");

    // The tailnet address names the library as well as its name.
    std::string byAddress;
    auto dial2 = readyDial("100.64.0.1:" + std::to_string(port), byAddress);
    const auto second =
        runToEnd("/usr/bin/curl", {"-sS", "--max-time", "20", "http://" + byAddress + "/b"});
    EXPECT_EQ(second.out, "received 0 bytes at /b") << second.err;
    EXPECT_EQ(server.requestCount(), 2);
    EXPECT_TRUE(serve->running());
    EXPECT_EQ(serve->events().size(), 1u) << "no event after ready";
}

TEST_F(OverlayTest, AHalfClosedRequestArrivesWithItsEndAndTheAnswerStillFlowsBack) {
    ReadToEndServer server;
    const auto port = freePort();
    auto serve = readyServe("quillmere-studio", port, "127.0.0.1:" + std::to_string(server.port()));
    std::string listen;
    auto dial = readyDial("quillmere-studio:" + std::to_string(port), listen);
    EXPECT_EQ(exchange(listen, "ping", true), "got 4");
    EXPECT_EQ(exchange(listen, std::string(200000, 'x'), true), "got 200000");
}

TEST_F(OverlayTest, ConnectionsOpenAtTheSameTimeAreEachCarriedToTheirEnd) {
    // The first connection stays on the accepting loop; the ones that come while it is open
    // go to other loops. Each must arrive whole and get its own answer, whichever ends first,
    // and a connection that ends frees the accepting loop for the next one.
    ReadToEndServer server;
    const auto port = freePort();
    auto serve = readyServe("quillmere-studio", port, "127.0.0.1:" + std::to_string(server.port()));
    std::string listen;
    auto dial = readyDial("quillmere-studio:" + std::to_string(port), listen);
    const auto hp = HostPort::split(listen);
    asio::io_context io;
    std::vector<tcp::socket> open;
    for (int i = 0; i < 6; ++i) {
        auto& socket = open.emplace_back(io);
        socket.connect(tcp::endpoint(asio::ip::make_address(hp->host), *hp->number()));
        timeval tv{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        asio::write(socket, asio::buffer(std::string(1000 * (i + 1), 'a')));
    }
    // The last opened ends first, the first opened last.
    for (int i = 5; i >= 0; --i) {
        auto& socket = open[static_cast<std::size_t>(i)];
        asio::write(socket, asio::buffer(std::string(70000, 'b')));
        socket.shutdown(tcp::socket::shutdown_send);
        std::string answer;
        char buffer[256];
        asio::error_code ec;
        while (!ec) {
            const auto n = socket.read_some(asio::buffer(buffer), ec);
            answer.append(buffer, n);
        }
        EXPECT_EQ(ec, asio::error::eof) << "connection " << i;
        EXPECT_EQ(answer, "got " + std::to_string(1000 * (i + 1) + 70000)) << "connection " << i;
    }
    EXPECT_EQ(server.connections(), 6);
    EXPECT_EQ(exchange(listen, "after", true), "got 5");
}

TEST_F(OverlayTest, BytesOfAConnectionCutOffMidwayNeverReachTheNextOne) {
    // The server resets the first upload while megabytes of it are still on their way, so the
    // carriers stop with bytes of it in hand; the next connections carry only their own.
    ReadToEndServer server(1);
    const auto port = freePort();
    auto serve = readyServe("quillmere-studio", port, "127.0.0.1:" + std::to_string(server.port()));
    std::string listen;
    auto dial = readyDial("quillmere-studio:" + std::to_string(port), listen);
    EXPECT_NE(exchange(listen, std::string(8 << 20, 'x'), true).value_or(""), "got 8388608");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(exchange(listen, "ping", true), "got 4") << "connection " << i + 2;
    EXPECT_EQ(exchange(listen, std::string(300000, 'y'), true), "got 300000");
    EXPECT_EQ(server.connections(), 5);
}

TEST_F(OverlayTest, AForwardTargetThatIsDownClosesEachConnectionAndServeGoesOn) {
    const auto downPort = freePort();  // nothing listens there any more
    const auto port = freePort();
    auto serve = readyServe("quillmere-studio", port, "127.0.0.1:" + std::to_string(downPort));
    std::string listen;
    auto dial = readyDial("quillmere-studio:" + std::to_string(port), listen);
    for (int i = 0; i < 2; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const auto answer = exchange(listen, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false);
        EXPECT_EQ(answer.value_or(""), "");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    EXPECT_TRUE(serve->running());
    EXPECT_TRUE(dial->running());
    EXPECT_EQ(serve->events().size(), 1u);
    EXPECT_EQ(dial->events().size(), 1u);
}

TEST_F(OverlayTest, ADialToAnUnknownLibraryClosesTheLocalConnectionAndGoesOn) {
    std::string listen;
    auto dial = readyDial("quillmere-nowhere:8124", listen);
    EXPECT_EQ(exchange(listen, "GET / HTTP/1.1\r\n\r\n", true).value_or(""), "");
    EXPECT_TRUE(dial->running());
}

TEST_F(OverlayTest, OnlyTailnetTrafficReachesServe) {
    LoopbackServer server(sizeReply);
    const auto port = freePort();
    auto serve = readyServe("quillmere-studio", port, "127.0.0.1:" + std::to_string(server.port()));
    const auto data = coordinator->machine("quillmere-studio")->dataAddress;
    const std::string address = data + ":" + std::to_string(port);
    const std::string request = "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    // A plain connection, and one with a preamble sealed with a key that is not the tailnet's.
    EXPECT_EQ(exchange(address, std::string(80, ' ') + request, true).value_or(""), "");
    loopnet::Preamble forged;
    forged.from = {100, 64, 0, 9};
    forged.to = {100, 64, 0, 1};
    forged.port = port;
    const auto bytes = forged.seal("not-the-tailnet-key");
    EXPECT_EQ(
        exchange(address, std::string(bytes.begin(), bytes.end()) + request, true).value_or(""),
        "");
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(serve->running());
}

TEST_F(OverlayTest, ClosingStandardInputEndsTheCarrierWithStatusZero) {
    ReadToEndServer server;
    const auto port = freePort();
    auto serve = readyServe("quillmere-studio", port, "127.0.0.1:" + std::to_string(server.port()));
    std::string listen;
    auto dial = readyDial("quillmere-studio:" + std::to_string(port), listen);
    // A connection is being carried (the server waits for its end) while the life-line closes.
    const auto hp = HostPort::split(listen);
    asio::io_context io;
    tcp::socket open(io);
    open.connect(tcp::endpoint(asio::ip::make_address(hp->host), *hp->number()));
    asio::write(open, asio::buffer("pending"));
    ASSERT_TRUE(waitUntil([&] { return server.connections() != 0; }));
    ASSERT_EQ(server.connections(), 1);
    dial->closeInput();
    EXPECT_EQ(dial->wait(5s), 0);
    serve->closeInput();
    EXPECT_EQ(serve->wait(5s), 0);
    EXPECT_EQ(dial->events().size(), 1u);
}

TEST_F(OverlayTest, WithoutLifelineStandardInputIsNotWatched) {
    auto serve =
        carrier("serve", "library", "quillmere-studio", {"--port", std::to_string(freePort())});
    ASSERT_TRUE(serve->waitForEvent("ready"));
    // A twin with the life-line, its input closed at the same moment: once it has ended by its
    // watch, a watch in the first one would have had the same chance to act.
    auto twin = carrier("serve", "library-twin", "quillmere-twin",
                        {"--port", std::to_string(freePort()), "--lifeline"});
    ASSERT_TRUE(twin->waitForEvent("ready")) << twin->output();
    serve->closeInput();
    twin->closeInput();
    EXPECT_EQ(twin->wait(), 0);
    EXPECT_TRUE(serve->running());
}

TEST_F(OverlayTest, AListenAddressThatCannotBeOpenedIsFatal) {
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    auto dial = carrier("dial", "recorder", "quillmere-rec-air",
                        {"--target", "quillmere-studio:8124", "--listen", busy});
    EXPECT_EQ(dial->wait(), 1);
    dial->drain();
    ASSERT_EQ(dial->events().size(), 1u) << dial->output();
    EXPECT_EQ(dial->events().at(0).value("message", "").rfind("手元で待ち受けられません: ", 0), 0u);

    auto serve = carrier("serve", "library", "quillmere-studio", {"--port", "70000"});
    EXPECT_EQ(serve->wait(), 1);
    serve->drain();
    ASSERT_EQ(serve->events().size(), 1u) << serve->output();
    EXPECT_EQ(serve->events().at(0).value("message", "").rfind("tailnet で待ち受けられません: ", 0),
              0u);
}

}  // namespace
}  // namespace quillmere::testing

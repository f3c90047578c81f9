#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "DirectFixture.hpp"
#include "QuillmereCarrier/HostPort.hpp"
#include "Support/TestThreads.hpp"

namespace quillmere::testing {
namespace {

using asio::ip::tcp;

/// Bytes that tell their place apart, so that a lost, doubled or reordered datagram shows.
std::vector<char> pattern(std::size_t size) {
    std::vector<char> out(size);
    std::uint32_t x = 12345;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

/// Takes one connection, reads it to its end, then sends the same bytes back and closes: what
/// went through the carriers comes back through them.
class EchoAtEnd {
public:
    EchoAtEnd() {
        thread_ = std::thread(quillmere::testing::failuresReported([this] {
            asio::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec)
                return;
            std::vector<char> got, buffer(1 << 16);
            for (;;) {
                const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
                got.insert(got.end(), buffer.data(), buffer.data() + n);
                if (ec)
                    break;
            }
            asio::write(socket, asio::buffer(got), ec);
        }));
    }
    ~EchoAtEnd() {
        asio::error_code ec;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::thread thread_;
};

class DirectBulkTest : public DirectTest {};

// Many megabytes each way, so that datagrams go out and come in as blocks, the windows fill
// and credit comes back, and the relay forwards runs of datagrams: every byte must arrive, in
// order, on the direct path and through the relay.
TEST_F(DirectBulkTest, ManyMegabytesArriveWholeBothWays) {
    struct Case {
        std::string name;
        bool relayOnly;
    };
    for (const Case& c : {Case{"direct", false}, Case{"through the relay", true}}) {
        SCOPED_TRACE(c.name);
        startRelay();
        extraEnvironment["QUILLMERE_DIRECT_RELAY_ONLY"] = c.relayOnly ? "1" : "";
        EchoAtEnd echo;
        std::string node, listen;
        auto server = serve("library-" + c.name, echo.port(), node);
        auto carrier = dial("recorder-" + c.name, node, listen);
        ASSERT_FALSE(listen.empty());

        const auto sent = pattern(12 << 20);
        const auto address = HostPort::split(listen);
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address(address->host), *address->number()});
        std::thread writer(quillmere::testing::failuresReported([&] {
            asio::error_code ec;
            asio::write(socket, asio::buffer(sent), ec);
            socket.shutdown(tcp::socket::shutdown_send, ec);
        }));
        std::vector<char> back, buffer(1 << 16);
        asio::error_code ec;
        for (;;) {
            const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
            back.insert(back.end(), buffer.data(), buffer.data() + n);
            if (ec)
                break;
        }
        writer.join();
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        EXPECT_EQ(back.size(), sent.size());
        EXPECT_TRUE(back == sent);
        relay.reset();
    }
}

}  // namespace
}  // namespace quillmere::testing

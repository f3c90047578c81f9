#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "QuillmereCarrier/Pipe.hpp"
#include "Support/TestThreads.hpp"

namespace quillmere::testing {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

/// Bytes that tell their place apart, so that a lost, doubled or moved piece shows.
std::vector<char> pattern(std::size_t size, unsigned seed) {
    std::vector<char> out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

std::vector<char> readToEnd(tcp::socket& socket) {
    std::vector<char> out;
    std::vector<char> buffer(1 << 16);
    asio::error_code ec;
    for (;;) {
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        out.insert(out.end(), buffer.data(), buffer.data() + n);
        if (ec)
            break;
    }
    return out;
}

/// A connected pair of loopback sockets: `outer` for the test's thread, `inner` on `io`.
void connectPair(asio::io_context& io, tcp::socket& outer, tcp::socket& inner) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    outer.connect(acceptor.local_endpoint());
    acceptor.accept(inner);
}

// The carrier joins the connection it accepted to the one it dialled. Here the near end sends
// a large request and half-closes; the far end reads it to the end and only then answers with a
// large reply and closes, as the library's HTTP side does. Everything must arrive whole, and
// the far end's end must reach the near end, also when one side reads slowly (so that the
// carrier has to wait for room to write).
TEST(JoinStreamsTests, CarriesBothWaysWholeWithHalfClose) {
    struct Case {
        std::string name;
        std::size_t request, reply;
        std::chrono::milliseconds farPause, nearPause;
    };
    const Case cases[] = {
        {"large both ways", 8 << 20, 3 << 20, 0ms, 0ms},
        {"a far end that is slow to read", 6 << 20, 1 << 10, 150ms, 0ms},
        {"a near end that is slow to read the reply", 1 << 10, 6 << 20, 0ms, 150ms},
        {"nothing sent", 0, 0, 0ms, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io(1);
        tcp::socket nearOuter(io), nearInner(io), farInner(io), farOuter(io);
        connectPair(io, nearOuter, nearInner);
        connectPair(io, farOuter, farInner);

        bool joined = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await joinStreams(nearInner, farInner);
                joined = true;
            },
            asio::detached);
        std::thread carrier(quillmere::testing::failuresReported([&io] { io.run(); }));

        const auto request = pattern(c.request, 1), reply = pattern(c.reply, 2);
        std::vector<char> farGot, nearGot;
        std::thread far(quillmere::testing::failuresReported([&] {
            std::this_thread::sleep_for(c.farPause);
            farGot = readToEnd(farOuter);
            asio::error_code ec;
            asio::write(farOuter, asio::buffer(reply), ec);
            farOuter.close(ec);
        }));
        asio::error_code ec;
        asio::write(nearOuter, asio::buffer(request), ec);
        EXPECT_FALSE(ec) << ec.message();
        nearOuter.shutdown(tcp::socket::shutdown_send, ec);
        std::this_thread::sleep_for(c.nearPause);
        nearGot = readToEnd(nearOuter);
        far.join();
        carrier.join();

        EXPECT_TRUE(joined);
        EXPECT_EQ(farGot.size(), request.size());
        EXPECT_TRUE(farGot == request);
        EXPECT_EQ(nearGot.size(), reply.size());
        EXPECT_TRUE(nearGot == reply);
    }
}

}  // namespace
}  // namespace quillmere::testing

#include "QuillmereDirect/Splice.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>

namespace quillmere {

namespace {

/// What one direction carries at most in one go: from TCP, enough for a few full blocks of
/// packets, so that one write pass sends them together; towards TCP, what arrived in a few
/// blocks, in one write.
constexpr std::size_t bufferSize = 256 * 1024;
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Join {
    explicit Join(asio::any_io_executor e) : ended(e) {}
    Signal ended;
    int running = 2;
    bool streamFailed = false;
    bool tcpFailed = false;
};

/// Reads without waiting what the socket holds, up to `size` bytes; `ec` is would_block when it
/// had nothing (more).
std::size_t readWaiting(asio::ip::tcp::socket& tcp, char* into, std::size_t size,
                        asio::error_code& ec) {
    const ssize_t n = ::recv(tcp.native_handle(), into, size, MSG_DONTWAIT);
    if (n > 0)
        return static_cast<std::size_t>(n);
    if (n == 0)
        ec = asio::error::eof;
    else if (errno == EAGAIN || errno == EWOULDBLOCK)
        ec = asio::error::would_block;
    else
        ec = asio::error_code(errno, asio::system_category());
    return 0;
}

}  // namespace

asio::awaitable<bool> splice(asio::ip::tcp::socket& tcp, QuicStream& stream, SpliceReplay* replay) {
    auto executor = co_await asio::this_coro::executor;
    auto join = std::make_shared<Join>(executor);
    auto finished = [join](std::exception_ptr) {
        if (--join->running == 0)
            join->ended.notify();
    };

    // TCP to stream.
    auto forward = [&tcp, &stream, replay, join]() -> asio::awaitable<void> {
        try {
            if (replay && !replay->bytes.empty())
                co_await stream.write(asio::buffer(replay->bytes));
            if (replay && replay->inputEnded) {
                stream.finish();
                co_return;
            }
            std::vector<char> buffer(bufferSize);
            for (;;) {
                auto [ec, n] = co_await tcp.async_read_some(asio::buffer(buffer), tuple);
                // What else is already waiting joins it, without another round of the event
                // loop: one write on the stream, and one write pass, for the lot.
                while (!ec && n > 0 && n < buffer.size()) {
                    asio::error_code more;
                    const std::size_t m =
                        readWaiting(tcp, buffer.data() + n, buffer.size() - n, more);
                    n += m;
                    if (m == 0) {
                        if (more != asio::error::would_block)
                            ec = more;  // the end of input (or a failure) comes after these bytes
                        break;
                    }
                }
                if (n > 0) {
                    if (replay && !stream.confirmed())
                        replay->bytes.insert(replay->bytes.end(), buffer.data(), buffer.data() + n);
                    else if (replay)
                        replay->bytes.clear();
                    co_await stream.write(asio::buffer(buffer.data(), n));
                }
                if (ec == asio::error::eof) {
                    if (replay)
                        replay->inputEnded = true;
                    stream.finish();
                    co_return;
                }
                if (ec) {
                    if (ec != asio::error::operation_aborted)
                        join->tcpFailed = true;
                    co_return;
                }
            }
        } catch (const QuicStreamError&) {
            join->streamFailed = true;
            asio::error_code ignored;
            tcp.cancel(ignored);
        }
    };

    // Stream to TCP.
    auto back = [&tcp, &stream, join]() -> asio::awaitable<void> {
        std::vector<char> buffer(bufferSize);
        try {
            for (;;) {
                const std::size_t n = co_await stream.readSome(asio::buffer(buffer));
                if (n == 0) {
                    asio::error_code ignored;
                    tcp.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                    co_return;
                }
                auto [ec, written] =
                    co_await asio::async_write(tcp, asio::buffer(buffer.data(), n), tuple);
                (void)written;
                if (ec) {
                    join->tcpFailed = true;
                    co_return;
                }
            }
        } catch (const QuicStreamError&) {
            // The connection is gone: nothing more will come, and what the local side sends
            // cannot go anywhere.
            join->streamFailed = true;
            asio::error_code ignored;
            tcp.cancel(ignored);
        }
    };

    asio::co_spawn(executor, forward(), finished);
    asio::co_spawn(executor, back(), finished);
    while (join->running > 0)
        co_await join->ended.wait();

    if (join->streamFailed && replay && !stream.confirmed())
        co_return true;
    if (join->streamFailed || join->tcpFailed)
        stream.abort();
    co_return false;
}

}  // namespace quillmere

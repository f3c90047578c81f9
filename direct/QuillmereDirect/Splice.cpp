#include "QuillmereDirect/Splice.hpp"

#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>

namespace quillmere {

namespace {

/// What is read from TCP at most in one go: enough for a few full blocks of packets, so that
/// one write pass sends them together.
constexpr std::size_t bufferSize = 256 * 1024;
/// A read of at least this much is handed to the stream in the room it was read into.
constexpr std::size_t handOverSize = bufferSize / 4;
/// Towards TCP: the stream's blocks (of about 64 KiB) written in one system call at most.
constexpr std::size_t maxPieces = 4;
/// Has `async_write` go on until all is written, offering the system all that is left in each
/// call: its own default (`transfer_all`) hands it 64 KiB at most, one block a call.
std::size_t allLeft(const asio::error_code& ec, std::size_t) {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
}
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

    // TCP to stream. What is read goes to the stream as it is: a large read is handed over
    // whole, in the room it was read into; only a small one is copied, into room the stream
    // shares between such reads, so that many small reads do not each hold a large buffer until
    // they are acknowledged.
    auto forward = [&tcp, &stream, replay, join]() -> asio::awaitable<void> {
        try {
            if (replay && !replay->bytes.empty())
                co_await stream.write(asio::buffer(replay->bytes));
            if (replay && replay->inputEnded) {
                stream.finish();
                co_return;
            }
            StreamBytes buffer(bufferSize);
            for (;;) {
                auto [ec, n] = co_await tcp.async_read_some(
                    asio::buffer(buffer.data(), buffer.capacity()), tuple);
                // What else is already waiting joins it, without another round of the event
                // loop: one write on the stream, and one write pass, for the lot.
                while (!ec && n > 0 && n < buffer.capacity()) {
                    asio::error_code more;
                    const std::size_t m =
                        readWaiting(tcp, reinterpret_cast<char*>(buffer.data()) + n,
                                    buffer.capacity() - n, more);
                    n += m;
                    if (m == 0) {
                        if (more != asio::error::would_block)
                            ec = more;  // the end of input (or a failure) comes after these bytes
                        break;
                    }
                }
                if (n > 0) {
                    // What an unconfirmed stream was given stays queued on it (nothing of it
                    // was acknowledged): a replay is taken from there, if it is needed.
                    if (replay && stream.confirmed() && !replay->bytes.empty())
                        replay->bytes = {};
                    if (n >= handOverSize) {
                        buffer.added(n);
                        co_await stream.write(std::exchange(buffer, StreamBytes(bufferSize)));
                    } else {
                        co_await stream.write(asio::buffer(buffer.data(), n));
                    }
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

    // Stream to TCP, written from where the stream keeps what arrived: several of its blocks
    // in one system call, taken from the stream once TCP took them.
    auto back = [&tcp, &stream, join]() -> asio::awaitable<void> {
        std::vector<asio::const_buffer> pieces;
        try {
            for (;;) {
                if (!co_await stream.waitReadable()) {
                    asio::error_code ignored;
                    tcp.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                    co_return;
                }
                stream.readable(pieces, maxPieces);
                auto [ec, written] = co_await asio::async_write(tcp, pieces, allLeft, tuple);
                stream.consume(written);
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

    if (join->streamFailed && replay && !stream.confirmed()) {
        replay->bytes = stream.queuedBytes();
        co_return true;
    }
    if (join->streamFailed || join->tcpFailed)
        stream.abort();
    co_return false;
}

}  // namespace quillmere

#include "QuillmereDirect/Splice.hpp"

#include <array>
#include <memory>

#include <asio/experimental/as_tuple.hpp>

namespace quillmere {

namespace {

constexpr std::size_t bufferSize = 64 * 1024;
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Join {
    explicit Join(asio::any_io_executor e) : ended(e) {}
    Signal ended;
    int running = 2;
    bool streamFailed = false;
    bool tcpFailed = false;
};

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
            std::array<char, bufferSize> buffer{};
            for (;;) {
                auto [ec, n] = co_await tcp.async_read_some(asio::buffer(buffer), tuple);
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
        std::array<char, bufferSize> buffer{};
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

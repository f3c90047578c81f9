#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace quillmere {

// Every coroutine here runs on one strand (or one loop of one thread) per carried connection, so
// a connection's two
// directions, its deadline and its sockets never run on two threads at once.

/// Opens the far side of one carried connection; throws std::system_error when it cannot.
using DialOperation = std::function<asio::awaitable<asio::ip::tcp::socket>()>;

/// Calls `expire` once `timeout` has passed, unless the object went away first. Create it and
/// let it go on the strand that runs the guarded operation.
class Deadline {
public:
    Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration timeout,
             std::function<void()> expire);
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline();
    bool expired() const { return state_->expired; }

private:
    struct State {
        bool done = false;
        bool expired = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

/// Closes only the sending side, so the far end sees the end of input while answers still flow
/// back. Errors are dropped: a carried connection's faults are never reported.
inline void halfClose(asio::ip::tcp::socket& socket) {
    asio::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

/// Copies from `from` to `to` until the end of input or an error, then half-closes `to`.
template <class From, class To> asio::awaitable<void> copyThenHalfClose(From& from, To& to) {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    auto buffer = std::make_unique<std::array<char, 64 * 1024>>();
    for (;;) {
        auto [readError, n] = co_await from.async_read_some(asio::buffer(*buffer), tuple);
        if (n > 0) {
            auto [writeError, written] =
                co_await asio::async_write(to, asio::buffer(buffer->data(), n), tuple);
            (void)written;
            if (writeError)
                break;
        }
        if (readError)
            break;
    }
    halfClose(to);
}

/// The same between two TCP connections, with the bytes moved inside the system (splice(2)
/// through a pipe) rather than read into this process and written out again; the copy above
/// where the system cannot.
asio::awaitable<void> copyThenHalfClose(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to);

/// Joins two streams in both directions and returns when both directions have ended (there
/// is no idle time-out).
template <class A, class B> asio::awaitable<void> joinStreams(A& a, B& b) {
    auto executor = co_await asio::this_coro::executor;
    struct Join {
        explicit Join(asio::any_io_executor e) : ended(e, asio::steady_timer::time_point::max()) {}
        asio::steady_timer ended;
        int running = 2;
    };
    auto join = std::make_shared<Join>(executor);
    auto finished = [join](std::exception_ptr) {
        if (--join->running == 0)
            join->ended.cancel();
    };
    asio::co_spawn(executor, copyThenHalfClose(a, b), finished);
    asio::co_spawn(executor, copyThenHalfClose(b, a), finished);
    while (join->running > 0)
        co_await join->ended.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

/// Joins an accepted connection to one that `dial` opens, then closes the dialled connection and
/// the accepted one. When the dial fails the accepted connection is closed and nothing is
/// reported.
asio::awaitable<void> pipe(asio::ip::tcp::socket accepted, DialOperation dial);

/// A system TCP connection to host and port (a name is resolved by the system), or
/// std::system_error (asio::error::timed_out when `timeout` passes first).
asio::awaitable<asio::ip::tcp::socket> connectWithin(std::string host, std::string port,
                                                     std::chrono::steady_clock::duration timeout);

}  // namespace quillmere

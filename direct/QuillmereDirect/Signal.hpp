#pragma once

#include <chrono>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace quillmere {

/// Wakes the coroutines that wait on it. Waiters test their condition before waiting and again
/// after waking, so a notice that comes while nobody waits is never needed later. Used on one
/// thread only.
class Signal {
public:
    explicit Signal(asio::any_io_executor executor)
        : timer_(executor, asio::steady_timer::time_point::max()) {}
    void notify() { timer_.cancel(); }
    asio::awaitable<void> wait() {
        co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }

private:
    asio::steady_timer timer_;
};

}  // namespace quillmere

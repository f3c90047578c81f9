#include "QuillmereCarrier/Pipe.hpp"

#include <optional>

namespace quillmere {

Deadline::Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration timeout,
                   std::function<void()> expire)
    : timer_(executor, timeout), state_(std::make_shared<State>()) {
    timer_.async_wait([state = state_, expire = std::move(expire)](const asio::error_code& ec) {
        if (ec || state->done)
            return;
        state->expired = true;
        expire();
    });
}

Deadline::~Deadline() {
    state_->done = true;
    timer_.cancel();
}

asio::awaitable<void> pipe(asio::ip::tcp::socket accepted, DialOperation dial) {
    std::optional<asio::ip::tcp::socket> dialled;
    // Awaited values go into named objects first: temporaries inside a co_await expression
    // are not safe with every compiler this builds on.
    try {
        auto opening = dial();
        auto socket = co_await std::move(opening);
        dialled.emplace(std::move(socket));
    } catch (const std::exception&) {
    }
    if (dialled) {
        co_await joinStreams(accepted, *dialled);
        asio::error_code ec;
        dialled->close(ec);
    }
    asio::error_code ec;
    accepted.close(ec);
}

asio::awaitable<asio::ip::tcp::socket> connectWithin(std::string host, std::string port,
                                                     std::chrono::steady_clock::duration timeout) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    asio::ip::tcp::socket socket(executor);
    std::optional<asio::system_error> failure;
    {
        Deadline deadline(executor, timeout, [&] {
            resolver.cancel();
            asio::error_code ec;
            socket.close(ec);
        });
        try {
            const auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
            co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
        } catch (const asio::system_error& e) {
            failure = deadline.expired() ? asio::system_error(asio::error::timed_out) : e;
        }
    }
    if (failure)
        throw *failure;
    co_return socket;
}

}  // namespace quillmere

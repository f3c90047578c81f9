#include "QuillmereCarrier/Pipe.hpp"

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QuillmereCarrier/HostPort.hpp"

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

namespace {

/// The two ends of a system pipe, closed with it.
struct SystemPipe {
    int read = -1, write = -1;
    SystemPipe() = default;
    ~SystemPipe() {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
    }
    SystemPipe(SystemPipe&& other) noexcept
        : read(std::exchange(other.read, -1)), write(std::exchange(other.write, -1)) {}
    SystemPipe& operator=(SystemPipe&&) = delete;
    SystemPipe(const SystemPipe&) = delete;
    SystemPipe& operator=(const SystemPipe&) = delete;

    /// A fresh pipe, or one without ends when the system has none to give.
    static SystemPipe make() {
        SystemPipe made;
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            return made;
        made.read = fds[0];
        made.write = fds[1];
        // A larger pipe moves more per call; the system may keep its own limit.
        ::fcntl(made.write, F_SETPIPE_SZ, 1 << 20);
        return made;
    }
};

/// Empty pipes kept by one thread for the next connections it carries: making a pipe and
/// growing it costs four system calls for each direction of each connection otherwise. Each
/// thread touches only its own shelf, and a pipe is used by one direction of one connection at
/// a time. Only a pipe known to be empty goes back: bytes of one connection never reach another.
class PipeShelf {
public:
    SystemPipe take() {
        if (idle_.empty())
            return SystemPipe::make();
        SystemPipe pipe(std::move(idle_.back()));
        idle_.pop_back();
        return pipe;
    }
    void putBack(SystemPipe pipe) {
        if (pipe.read >= 0 && idle_.size() < kept)
            idle_.push_back(std::move(pipe));
    }

private:
    static constexpr std::size_t kept = 8;
    std::vector<SystemPipe> idle_;
};

thread_local PipeShelf pipeShelf;

constexpr std::size_t spliceChunk = 1 << 20;

}  // namespace

asio::awaitable<void> copyThenHalfClose(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    SystemPipe pipe = pipeShelf.take();
    asio::error_code ec;
    if (pipe.read >= 0) {
        // The other direction may have set it already: each change is a system call.
        if (!from.non_blocking())
            from.non_blocking(true, ec);
        if (!ec && !to.non_blocking())
            to.non_blocking(true, ec);
    }
    if (pipe.read < 0 || ec) {
        co_await copyThenHalfClose<asio::ip::tcp::socket, asio::ip::tcp::socket>(from, to);
        co_return;
    }
    bool moved = false;
    bool empty = true;  // false once bytes may be left in the pipe
    for (;;) {
        // The pipe is empty here: a wait means the connection has nothing yet.
        const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write, nullptr, spliceChunk,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0)
            break;  // the end of input
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                auto [waitError] =
                    co_await from.async_wait(asio::ip::tcp::socket::wait_read, tuple);
                if (waitError)
                    break;
                continue;
            }
            if (errno == EINVAL && !moved) {
                // A connection the system cannot splice from: copy instead.
                co_await copyThenHalfClose<asio::ip::tcp::socket, asio::ip::tcp::socket>(from, to);
                co_return;
            }
            break;
        }
        moved = true;
        std::size_t inPipe = static_cast<std::size_t>(n);
        bool failed = false;
        while (inPipe > 0) {
            const ssize_t m = ::splice(pipe.read, nullptr, to.native_handle(), nullptr, inPipe,
                                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (m > 0) {
                inPipe -= static_cast<std::size_t>(m);
                continue;
            }
            if (m < 0 && errno == EINTR)
                continue;
            if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                auto [waitError] = co_await to.async_wait(asio::ip::tcp::socket::wait_write, tuple);
                if (!waitError)
                    continue;
            }
            failed = true;
            break;
        }
        if (failed) {
            empty = inPipe == 0;
            break;
        }
    }
    halfClose(to);
    if (empty)
        pipeShelf.putBack(std::move(pipe));
}

namespace {

bool isLoopback(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

/// Sets up one carried connection. What comes in goes on at once: holding small pieces back for
/// a fuller segment (Nagle) is the ends' business, and here it only adds a wait to every
/// exchange. A connection that stays on this computer sends without pacing: a pacing congestion
/// control (BBR, often the system's default) spreads each burst over timer interrupts, which on
/// loopback, where no queue of a network is to be spared, only delays the bytes and moves their
/// sending into interrupts on other cores. Reno is the control every process may choose, and
/// without losses it does nothing else here. Connections over a network keep the system's choice.
void tune(asio::ip::tcp::socket& socket) {
    asio::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    const auto peer = socket.remote_endpoint(ec);
    if (ec || !isLoopback(peer.address()))
        return;
    static constexpr char unpaced[] = "reno";
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, unpaced, sizeof unpaced - 1);
}

}  // namespace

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
        tune(accepted);
        tune(*dialled);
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
            // An address with a port number needs no resolver (which answers on a thread of
            // its own, and costs more than a connection on this computer).
            asio::error_code parseError;
            const auto address = asio::ip::make_address(host, parseError);
            const auto number = HostPort{host, port}.number();
            if (!parseError && number) {
                co_await socket.async_connect({address, *number}, asio::use_awaitable);
            } else {
                const auto endpoints =
                    co_await resolver.async_resolve(host, port, asio::use_awaitable);
                co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
            }
        } catch (const asio::system_error& e) {
            failure = deadline.expired() ? asio::system_error(asio::error::timed_out) : e;
        }
    }
    if (failure)
        throw *failure;
    co_return socket;
}

}  // namespace quillmere

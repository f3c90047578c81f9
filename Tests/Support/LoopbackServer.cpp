/*
 * Serves HTTP from one io_context run by one background thread. The accept loop turns each socket
 * into a Connection, which reads the head, then the body, calls the handler and writes the reply
 * as a chain of asynchronous steps. No list of connections exists: each pending step holds a
 * shared pointer to its Connection, which is freed when no step is left. Connections refer to the
 * handler and counter inside Impl, so the destructor stops the loop and joins the thread before
 * Impl goes away.
 */
#include "Support/LoopbackServer.hpp"

#include <atomic>
#include <charconv>
#include <sstream>
#include <thread>

#include <asio.hpp>

namespace quillmere::testing {

namespace {

using asio::ip::tcp;

// Codes not listed get the neutral word "Status", so a handler may return any number and the
// status line stays well formed.
std::string reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 413:
        return "Content Too Large";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// std::getline leaves the "\r" of each line ending, so it is stripped at the end. For the blank
// line that closes the head, a lone "\r", first is 0 and last is npos; npos + 1 wraps to 0 and the
// result is empty.
std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Header field names are case-insensitive in HTTP. The casts matter because std::tolower is
// undefined for negative char values.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

/// One connection: read the head, then the body, answer, close.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Keeps references to the handler and the counter, so both must outlive the connection.
    Connection(tcp::socket socket, const LoopbackServer::Handler& handler, std::atomic<int>& count)
        : socket_(std::move(socket)), handler_(handler), count_(count) {}

    // Calls shared_from_this, so the object must already be owned by a shared_ptr, as it is in
    // accept().
    void run() {
        auto self = shared_from_this();
        // The read may bring in bytes beyond the blank line; headLength counts up to and including
        // it, and the rest stays in buffer_ as the start of the body. On an error no further step
        // is queued, so the last reference goes and the socket closes.
        asio::async_read_until(socket_, buffer_, "\r\n\r\n",
                               [self](std::error_code ec, std::size_t headLength) {
                                   if (!ec)
                                       self->readHead(headLength);
                               });
    }

private:
    void readHead(std::size_t headLength) {
        std::string head(asio::buffers_begin(buffer_.data()),
                         asio::buffers_begin(buffer_.data()) + static_cast<long>(headLength));
        buffer_.consume(headLength);
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        std::istringstream requestLine(trimmed(line));
        std::string version;
        requestLine >> request_.method >> request_.target >> version;
        // Stays 0 when no Content-Length arrives, and the request is then answered at once with an
        // empty body.
        std::size_t length = 0;
        while (std::getline(lines, line)) {
            line = trimmed(line);
            if (line.empty())
                continue;
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            std::string value = trimmed(line.substr(colon + 1));
            if (equalsIgnoringCase(name, "Content-Length"))
                std::from_chars(value.data(), value.data() + value.size(), length);
            request_.headers.emplace_back(std::move(name), std::move(value));
        }
        remaining_ = length;
        readBody();
    }

    // Takes what is buffered, then waits for more and runs again. With a length of 10 and 4 bytes
    // that came with the head, the first pass takes 4 and leaves 6 to read. The std::min keeps
    // bytes past the announced length out of the body.
    void readBody() {
        const std::size_t available = std::min(buffer_.size(), remaining_);
        auto begin = asio::buffers_begin(buffer_.data());
        request_.body.insert(request_.body.end(), begin, begin + static_cast<long>(available));
        buffer_.consume(available);
        remaining_ -= available;
        if (remaining_ == 0) {
            answer();
            return;
        }
        auto self = shared_from_this();
        asio::async_read(socket_, buffer_, asio::transfer_at_least(1),
                         [self](std::error_code ec, std::size_t) {
                             if (!ec)
                                 self->readBody();
                         });
    }

    void answer() {
        // Counted before the handler runs, so a handler that looks at the count finds its own
        // request included.
        ++count_;
        // Runs on the io thread, so a handler that blocks holds up the other connections and the
        // accept loop.
        const auto reply = handler_(request_);
        std::ostringstream head;
        head << "HTTP/1.1 " << reply.status << ' ' << reasonPhrase(reply.status) << "\r\n";
        bool announced = false;
        for (const auto& [name, value] : reply.headers) {
            head << name << ": " << value << "\r\n";
            announced = announced || equalsIgnoringCase(name, "Content-Length");
        }
        if (!announced)
            head << "Content-Length: " << reply.body.size() << "\r\n";
        head << "Connection: close\r\n\r\n";
        // Kept in a member because asio::buffer doesn't copy: the bytes must stay in place until
        // the asynchronous write completes.
        out_ = head.str();
        out_.append(reply.body.begin(), reply.body.end());
        auto self = shared_from_this();
        // Closes the socket whether or not the write succeeded. Errors are ignored because the
        // client may already have gone.
        asio::async_write(socket_, asio::buffer(out_), [self](std::error_code, std::size_t) {
            std::error_code ignored;
            self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
            self->socket_.close(ignored);
        });
    }

    tcp::socket socket_;
    const LoopbackServer::Handler& handler_;
    std::atomic<int>& count_;
    asio::streambuf buffer_;
    LoopbackServer::Request request_;
    std::size_t remaining_ = 0;
    std::string out_;
};

}  // namespace

struct LoopbackServer::Impl {
    Handler handler;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::atomic<int> count{0};
    std::thread thread;

    // Each accepted socket queues the next accept. An error, such as the acceptor being closed,
    // ends the loop.
    void accept() {
        acceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
            if (ec)
                return;
            std::make_shared<Connection>(std::move(socket), handler, count)->run();
            accept();
        });
    }
};

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    // Port 0 asks the system for a free port; port() reads the real number from the bound socket.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Must come before the thread starts: io.run() returns as soon as it has no pending work, and
    // this accept is the first.
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The shutdown is posted so that the acceptor is closed on the thread that uses it. Stopping
// abandons unfinished connections, and the join ensures that nothing still touches Impl when it is
// destroyed.
LoopbackServer::~LoopbackServer() {
    asio::post(impl_->io, [impl = impl_.get()] {
        std::error_code ignored;
        impl->acceptor.close(ignored);
        impl->io.stop();
    });
    impl_->thread.join();
}

std::uint16_t LoopbackServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

int LoopbackServer::requestCount() const { return impl_->count.load(); }

}  // namespace quillmere::testing

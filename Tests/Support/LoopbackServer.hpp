#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::testing {

/// A small HTTP/1.1 server for tests on 127.0.0.1 with a port chosen by the system. It reads one
/// request per connection (request line, header fields, a body of Content-Length bytes), hands it
/// to the handler on its own single thread, one request at a time, writes the answer and closes
/// the connection.
class LoopbackServer {
public:
    struct Request {
        std::string method;                                        // as received
        std::string target;                                        // as received, query included
        std::vector<std::pair<std::string, std::string>> headers;  // in the order received
        std::vector<std::uint8_t> body;
    };
    /// The server adds Content-Length from the body unless the reply carries one itself: a
    /// larger one ends the connection in the middle of the announced body, like an interrupted
    /// transfer.
    struct Reply {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::uint8_t> body;
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit LoopbackServer(Handler handler);
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer();

    std::uint16_t port() const;
    /// "http://127.0.0.1:<port>"
    std::string url() const;
    /// How many requests have reached the handler.
    int requestCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::testing

#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

/// A transport failure of the HTTP client (no route, refused, timed out, …): the client's own
/// error, passed to callers unchanged.
class HTTPError : public std::runtime_error {
public:
    HTTPError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    /// libcurl's error code.
    int code() const { return code_; }

private:
    int code_;
};

/// The HTTP client of the transfer protocol, on libcurl. It speaks only http and https, follows
/// no redirect, keeps nothing between requests (no cookies, no cache) and sends no header beyond
/// Host, Content-Length and the ones it is given: curl's defaults (Accept, a content type for
/// bodies, Expect) are suppressed. Each request uses a handle of its own, so one session may
/// carry several requests at the same time.
class HTTPSession {
public:
    struct Response {
        long status = 0;
        std::map<std::string, std::string> headers;  // names in lower case
        std::vector<std::uint8_t> body;
    };

    /// `timeout`: seconds without progress (connecting, or no byte moving) after which a request
    /// fails.
    explicit HTTPSession(double timeout = 60);

    /// Throws HTTPError when no HTTP answer arrives.
    Response send(std::string_view method, const std::string& url,
                  const std::map<std::string, std::string>& headers,
                  const std::vector<std::uint8_t>& body) const;

    double timeout() const { return timeout_; }

private:
    double timeout_;
};

}  // namespace quillmere

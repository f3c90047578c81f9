#pragma once

#include <cstddef>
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
    /// `message` is the user's text; `detail` libcurl's own (English) line, for the log.
    HTTPError(int code, const std::string& message, std::string detail = {})
        : std::runtime_error(message), code_(code), detail_(std::move(detail)) {}
    /// libcurl's error code.
    int code() const { return code_; }
    const std::string& detail() const { return detail_; }

    /// What a failure of libcurl's `code` means to the user, in Japanese: no network or name
    /// service ("インターネットに接続できません"), a peer that does not answer, a secure
    /// connection that cannot be checked, a transfer cut short, …
    static std::string describe(int code);

private:
    int code_;
    std::string detail_;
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
    /// fails. `deadline`: seconds after which a request fails however it is progressing, so that
    /// a host that drips its answer cannot hold the caller; 0 sets none.
    explicit HTTPSession(double timeout = 60, double deadline = 0);

    /// Throws HTTPError when no HTTP answer arrives, when the deadline passes, and when the
    /// answer's body (announced or received) is longer than `maxAnswer` bytes: the transfer is
    /// then ended at once (code CURLE_FILESIZE_EXCEEDED), holding no more than that.
    Response send(std::string_view method, const std::string& url,
                  const std::map<std::string, std::string>& headers,
                  const std::vector<std::uint8_t>& body, std::size_t maxAnswer = SIZE_MAX) const;

    double timeout() const { return timeout_; }
    double deadline() const { return deadline_; }

    /// Header bytes of one answer beyond which the transfer ends.
    static constexpr std::size_t maxHeaderBytes = 256 * 1024;

private:
    double timeout_;
    double deadline_;
};

}  // namespace quillmere

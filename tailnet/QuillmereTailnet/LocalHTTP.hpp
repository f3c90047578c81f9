#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quillmere {

/// One answer of a local HTTP service.
struct LocalHTTPReply {
    long status = 0;
    std::string body;
};

/// One HTTP request (http only) to a service on this machine: on loopback, or over the unix
/// socket `unixSocket` when it is not empty (the host part of `url` then only names the service).
/// Throws TailnetError with the transfer library's text when no answer arrives within `timeout`.
LocalHTTPReply localHTTP(const std::string& method, const std::string& url, const std::string& body,
                         const std::string& unixSocket = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(5),
                         const std::vector<std::string>& headers = {});

}  // namespace quillmere

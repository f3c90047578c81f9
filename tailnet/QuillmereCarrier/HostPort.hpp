#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

/// A network address written as host and port joined by a colon: "127.0.0.1:8124",
/// "quillmere-studio:8124", "[::1]:80", ":8124" (empty host).
struct HostPort {
    std::string host;  // without brackets
    std::string port;  // as written; may be a service name

    /// Splits the text at its last colon; an IPv6 host must be in brackets. Absent when there is
    /// no colon, the brackets are unbalanced or misplaced, or a host of digits and dots has a
    /// part with a leading zero ("010.0.0.1", which resolvers read as octal).
    static std::optional<HostPort> split(std::string_view text);
    /// The port as a number 0 to 65535; absent when it is not decimal digits in that range.
    std::optional<unsigned short> number() const;

    bool operator==(const HostPort&) const = default;
};

/// Whether `host` is written as digits and dots alone with a part that starts with 0 and goes on
/// ("010.0.0.1", "127.0.0.01"): a resolver reads such a part as octal, so the address it dials
/// is not the one the text seems to say. Every reader of a dotted address refuses these.
bool hasLeadingZeroPart(std::string_view host);

/// Host and port joined by a colon, the host in brackets when it holds a colon (IPv6).
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace quillmere

/*
 * Turns address text into a host and a port and back, without resolving anything. Splitting judges
 * the form of the host but leaves the port as text, so a service name passes; number() then tells
 * whether that text is a usable port number. Joining puts back the brackets that splitting took
 * off.
 */
#include "QuillmereCarrier/HostPort.hpp"

#include <algorithm>

namespace quillmere {
bool hasLeadingZeroPart(std::string_view host) {
    if (host.empty() || host.find_first_not_of("0123456789.") != std::string_view::npos)
        return false;
    for (std::size_t start = 0; start <= host.size();) {
        // A missing dot counts as one at the end, so the last part is checked too. In "10.0.01"
        // the last part starts at 5 and ends at 7, longer than one character and led by '0', hence
        // true; a lone "0" passes.
        const std::size_t dot = std::min(host.find('.', start), host.size());
        if (dot - start > 1 && host[start] == '0')
            return true;
        start = dot + 1;
    }
    return false;
}

std::optional<HostPort> HostPort::split(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        // A lone "[" fails here, so size() - 2 below cannot wrap.
        if (host.back() != ']')
            return std::nullopt;
        host = host.substr(1, host.size() - 2);
        if (host.find_first_of("[]") != std::string_view::npos)
            return std::nullopt;
    } else if (host.find_first_of("[]:") != std::string_view::npos) {
        return std::nullopt;  // an IPv6 host without brackets, or stray brackets
    }
    if (port.find_first_of("[]") != std::string_view::npos || hasLeadingZeroPart(host))
        return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
}

std::optional<unsigned short> HostPort::number() const {
    // Five digits give at most 99999, so value cannot overflow before the range check.
    if (port.empty() || port.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return static_cast<unsigned short>(value);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos)
        return "[" + std::string(host) + "]:" + std::string(port);
    return std::string(host) + ":" + std::string(port);
}

}  // namespace quillmere

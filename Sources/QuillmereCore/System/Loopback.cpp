/*
 * Strips URL brackets, then tries the text as IPv4 and as IPv6; inet_pton parses numbers only, so
 * no name is looked up.
 */
#include "QuillmereCore/System/Loopback.hpp"

#include <string>

#include <arpa/inet.h>

namespace quillmere {

bool isLoopbackAddress(std::string_view host) {
    std::string text(host);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace quillmere

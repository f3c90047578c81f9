#include "QuillmereTransfer/BoxAdmission.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "QuillmereCore/Numbers.hpp"
#include "QuillmereTransfer/Base64.hpp"
#include "QuillmereTransfer/Card.hpp"

namespace quillmere::BoxHTTP {

namespace {

/// The target's path components after "/v1", the way the router splits them; absent for a
/// target outside the protocol.
std::optional<std::vector<std::string_view>> routeOf(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= target.size();) {
        const std::size_t slash = target.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? target.size() : slash;
        if (end > start)
            parts.push_back(target.substr(start, end - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    if (parts.empty() || parts.front() != version)
        return std::nullopt;
    return std::vector<std::string_view>(parts.begin() + 1, parts.end());
}

const std::string* header(const Request& head, const char* name) {
    const auto it = head.headers.find(name);
    return it == head.headers.end() ? nullptr : &it->second;
}

/// The checks of the signature that do not need the body: an approved sender, a timely signing
/// time and a signature of the right length. Whoever knows a recorder's id (it is sent in clear)
/// can pass them; what they buy is room to send a body, never its acceptance.
bool namesApprovedSender(const Service& service, const Request& head, Date now) {
    const std::string* sender = header(head, "x-quillmere-sender");
    const std::string* time = header(head, "x-quillmere-time");
    const std::string* auth = header(head, "x-quillmere-auth");
    if (!sender || !time || !auth || !Card::isID(*sender))
        return false;
    const auto seconds = numbers::parseDouble(*time);
    if (!seconds || !std::isfinite(*seconds) ||
        std::fabs(*seconds - now.secondsSince1970) > clockSkew)
        return false;
    const auto signature = base64::decode(*auth);
    if (!signature || signature->size() != 32)
        return false;
    if (!service.approved)
        return false;
    try {
        return service.approved(*sender).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

Admission admission(const Service& service, const Request& head, Date now) {
    Admission admitted;
    admitted.refusal = Response::error(413, "大きすぎます");
    const auto route = routeOf(head.path);
    if (!route)
        return admitted;  // a body over the limit gets 413 here; a smaller one, the router's 404
    const auto is = [&](std::string_view method, std::initializer_list<std::string_view> parts) {
        return head.method == method &&
               std::equal(route->begin(), route->end(), parts.begin(), parts.end());
    };
    if (is("POST", {"requests"})) {
        admitted.refusal = unreadableCard();
        return admitted;
    }
    if (is("GET", {"hello"}))
        return admitted;

    if (!namesApprovedSender(service, head, now)) {
        admitted.refusal = Response::error(401, "署名を確かめられません");
        return admitted;
    }
    admitted.trusted = true;
    admitted.sender = *header(head, "x-quillmere-sender");
    if (head.method == "PUT" && route->size() == 2 && route->front() == "envelopes")
        admitted.maxBody = static_cast<std::size_t>(maxEnvelope);
    else if (is("POST", {"commands"}))
        admitted.maxBody = maxCommand;
    return admitted;
}

}  // namespace quillmere::BoxHTTP

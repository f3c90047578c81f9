#include "QuillmereTransfer/Box/BoxAdmission.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "QuillmereCore/Text/Numbers.hpp"
#include "QuillmereTransfer/Basics/Base64.hpp"
#include "QuillmereTransfer/Box/BoxSigning.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"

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

/// The announced body length, read as the server reads it: none is 0, and a length the server
/// would refuse is absent.
std::optional<std::uint64_t> announcedLength(const Request& head) {
    const std::string* text = header(head, "content-length");
    return text ? contentLength(*text) : std::optional<std::uint64_t>(0);
}

}  // namespace

HeadCheck checkHead(const Service& service, const Request& head, Date now, UsedSignatures* used) {
    const std::string* signature = header(head, "x-quillmere-head");
    if (!signature)
        return HeadCheck::missing;
    const std::string* sender = header(head, "x-quillmere-sender");
    const std::string* time = header(head, "x-quillmere-time");
    const std::string* nonce = header(head, "x-quillmere-nonce");
    if (!sender || !time || !nonce || !Card::isID(*sender) || !isNonce(*nonce))
        return HeadCheck::forged;
    const auto seconds = numbers::parseDouble(*time);
    if (!seconds || !std::isfinite(*seconds))
        return HeadCheck::forged;
    if (std::fabs(*seconds - now.secondsSince1970) > clockSkew)
        return HeadCheck::stale;
    const auto given = base64::decode(*signature);
    if (!given || given->size() != 32)
        return HeadCheck::forged;
    // A body signature that cannot be one would only be found out after the whole body.
    const std::string* auth = header(head, "x-quillmere-auth");
    const auto bodySignature = auth ? base64::decode(*auth) : std::nullopt;
    if (!bodySignature || bodySignature->size() != 32)
        return HeadCheck::forged;
    // Only an approved device's card lets a head in: a device still waiting for approval, or a
    // name nobody approved, is a stranger whatever it signs.
    std::optional<Card> card;
    try {
        if (service.approved)
            card = service.approved(*sender);
    } catch (const std::exception&) {
        card.reset();
    }
    if (!card)
        return HeadCheck::missing;
    try {
        const crypto::Digest key = pairKey(service.library, *card);
        const auto length = announcedLength(head);
        if (!length)
            return HeadCheck::forged;
        const std::string text = headMessage(head.method, head.path.substr(0, head.path.find('?')),
                                             *time, *length, *nonce);
        if (!crypto::constantTimeEqual(*given, crypto::hmacSHA256(key, viewOf(text))))
            return HeadCheck::forged;
    } catch (const std::exception&) {
        return HeadCheck::missing;  // a stored card that cannot verify anything
    }
    if (used) {
        switch (used->take(*sender, headSignatureName(*nonce), *seconds, now,
                           UsedSignatures::Use::admit)) {
        case UsedSignatures::Take::fresh:
            break;
        case UsedSignatures::Take::used:
            return HeadCheck::replayed;
        case UsedSignatures::Take::busy:
            return HeadCheck::busy;
        }
    }
    return HeadCheck::good;
}

Admission admission(const Service& service, const Request& head, Date now, UsedSignatures* used) {
    Admission admitted;
    admitted.refusal = Response::error(413, "大きすぎます");
    // The server refuses these before it asks; a head handed here by any other way is refused
    // alike, so that the length the signature covers is the one the body is read with.
    if (!announcedLength(head)) {
        admitted.refused = true;
        admitted.refusal = Response::error(400, unreadableLength);
        return admitted;
    }
    for (const auto& [name, value] : head.headers)
        if (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
            admitted.refused = true;
            admitted.refusal = Response::error(400, "ヘッダが読めません");
            return admitted;
        }
    const auto route = routeOf(head.path);
    admitted.mayAnswerLarge = route && head.method == "GET" && route->size() == 2 &&
                              (route->front() == "audio" || route->front() == "mirror");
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

    const HeadCheck check = checkHead(service, head, now, used);
    if (check != HeadCheck::good) {
        admitted.refusal = check == HeadCheck::busy
                               ? busyAnswer()
                               : Response::error(401, "署名を確かめられません");
        // Without a head signature the body's signature still decides; a head signature that
        // fails is an answer already.
        admitted.refused = check != HeadCheck::missing;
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

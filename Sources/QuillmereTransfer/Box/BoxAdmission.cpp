#include "QuillmereTransfer/Box/BoxAdmission.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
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

/// The announced body length the way the server reads it: an optional sign and digits, anything
/// else 0. (Lengths the server refuses never reach the router, whatever is said here.)
std::uint64_t announcedLength(const Request& head) {
    const std::string* text = header(head, "content-length");
    if (!text)
        return 0;
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 19)
        return 0;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

struct HeadNonces::State {
    std::mutex lock;
    std::size_t capacity = 0;
    std::unordered_map<std::string, double> seen;  // sender and nonce → end of its window
    std::multimap<double, std::string> ending;     // the same, by the end of the window
};

HeadNonces::HeadNonces(std::size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = std::max<std::size_t>(capacity, 1);
}

bool HeadNonces::take(const std::string& sender, const std::string& nonce, double signedAt,
                      Date now) {
    std::lock_guard guard(state_->lock);
    auto& s = *state_;
    while (!s.ending.empty() && s.ending.begin()->first < now.secondsSince1970) {
        s.seen.erase(s.ending.begin()->second);
        s.ending.erase(s.ending.begin());
    }
    std::string key = sender + ":" + nonce;
    if (s.seen.count(key))
        return false;
    while (s.seen.size() >= s.capacity) {
        s.seen.erase(s.ending.begin()->second);
        s.ending.erase(s.ending.begin());
    }
    const double end = signedAt + static_cast<double>(clockSkew);
    s.seen.emplace(key, end);
    s.ending.emplace(end, std::move(key));
    return true;
}

std::size_t HeadNonces::size() const {
    std::lock_guard guard(state_->lock);
    return state_->seen.size();
}

HeadNonces& HeadNonces::shared() {
    static HeadNonces nonces;
    return nonces;
}

HeadCheck checkHead(const Service& service, const Request& head, Date now, HeadNonces* nonces) {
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
        const std::string text = headMessage(head.method, head.path.substr(0, head.path.find('?')),
                                             *time, announcedLength(head), *nonce);
        if (!crypto::constantTimeEqual(*given, crypto::hmacSHA256(key, viewOf(text))))
            return HeadCheck::forged;
    } catch (const std::exception&) {
        return HeadCheck::missing;  // a stored card that cannot verify anything
    }
    if (nonces && !nonces->take(*sender, *nonce, *seconds, now))
        return HeadCheck::replayed;
    return HeadCheck::good;
}

Admission admission(const Service& service, const Request& head, Date now, HeadNonces* nonces) {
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

    const HeadCheck check = checkHead(service, head, now, nonces);
    if (check != HeadCheck::good) {
        admitted.refusal = Response::error(401, "署名を確かめられません");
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
